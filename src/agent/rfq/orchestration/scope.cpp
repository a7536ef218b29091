/*
 * Fixes the identity under which an RFQ is priced and tests whether an earlier approval still
 * covers it. The fields are filled in only after the checks have passed, so a caller gets a
 * complete scope or an error.
 */
#include "agent/rfq/orchestration/scope.hpp"

#include "exchange/custom/offer.hpp"
#include "exchange/custom/schema/schema.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::orchestration {

std::expected<Scope, Error> Scope::create(const exchange::custom::Offer& offer,
                                          std::uint64_t revision,
                                          std::uint64_t configuration_revision,
                                          std::string request_token) {
  if (revision == 0) return std::unexpected(Code::invalid_scope);
  if (request_token.empty() || request_token.size() > kMaxTokenBytes) {
    return std::unexpected(Code::invalid_scope);
  }
  if (!exchange::custom::schema::validate("custom_rfq_offer", util::json::to_value(offer))) {
    return std::unexpected(Code::invalid_scope);
  }
  Scope scope;
  scope.rfq_id_ = offer.rfq_id;
  scope.request_token_ = std::move(request_token);
  scope.terms_digest_ = exchange::custom::fingerprint(offer);
  scope.revision_ = revision;
  scope.configuration_revision_ = configuration_revision;
  return scope;
}

// An approval shown at revision 3 still matches the same request at revision 4, though the two
// scopes differ under ==. A changed offer gives another digest, so it needs a new approval.
bool RequestApproval::matches(const Scope& scope) const {
  return shown_.rfq_id() == scope.rfq_id() && shown_.request_token() == scope.request_token() &&
         shown_.terms_digest() == scope.terms_digest() &&
         shown_.configuration_revision() == scope.configuration_revision();
}

}  // namespace agent::rfq::orchestration
