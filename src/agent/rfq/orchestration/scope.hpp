#pragma once

// The immutable identity of one routed RFQ being priced: its id, the Make lane's request token,
// the digest of the offer's terms, the RFQ revision and the Make configuration revision under
// which the pricing started. A changed offer, token or revision makes a different scope; two
// scopes are equal when all five values are.

#include <cstdint>
#include <expected>
#include <string>

#include "agent/rfq/orchestration/error.hpp"

namespace exchange::custom {
struct Offer;
}

namespace agent::rfq::orchestration {

class Scope {
 public:
  static constexpr std::size_t kMaxTokenBytes = 128;

  // (`Scope::new` elsewhere.) invalid_scope, checked in this order: a revision of 0; a token that
  // is empty or longer than 128 bytes; an offer its schema refuses. The digest is the SHA-256 of
  // the offer's compact text.
  static std::expected<Scope, Error> create(const exchange::custom::Offer& offer,
                                            std::uint64_t revision,
                                            std::uint64_t configuration_revision,
                                            std::string request_token);

  const std::string& rfq_id() const { return rfq_id_; }
  const std::string& request_token() const { return request_token_; }
  const std::string& terms_digest() const { return terms_digest_; }  // 64 lower-case hex
  std::uint64_t revision() const { return revision_; }
  std::uint64_t configuration_revision() const { return configuration_revision_; }

  bool operator==(const Scope&) const = default;

 private:
  Scope() = default;

  std::string rfq_id_;
  std::string request_token_;
  std::string terms_digest_;
  std::uint64_t revision_ = 0;
  std::uint64_t configuration_revision_ = 0;
};

// The user's approval of one request: the scope that was shown. It still matches after the RFQ's
// revision moved on, as long as the RFQ, the token, the terms and the configuration are the same.
class RequestApproval {
 public:
  static RequestApproval approve(const Scope& scope) { return RequestApproval(scope); }

  // rfq id, request token, terms digest and configuration revision equal; revision not compared.
  bool matches(const Scope& scope) const;
  const Scope& shown() const { return shown_; }

  bool operator==(const RequestApproval&) const = default;

 private:
  explicit RequestApproval(Scope shown) : shown_(std::move(shown)) {}
  Scope shown_;
};

}  // namespace agent::rfq::orchestration
