/*
 * Chooses how one RFQ is priced and carries the choice out. decide runs its checks from cheap to
 * costly: the request itself, then fresh facts and the policy, and only then the agent program,
 * the job and the pool. The lease is taken last, so no earlier failure leaves one held. dispatch
 * unpacks the resulting variant and turns each alternative into JSON or an error.
 */
#include "agent/rfq/orchestration/dispatch.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/rfq/job.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/orchestration/run_ai.hpp"
#include "agent/rfq/pool.hpp"

namespace agent::rfq::orchestration {

using policy::evaluate::Refusal;

bool qualifies(const detection::DetectedCli& program) {
  return program.found && program.signed_in && program.path && program.certified_profile();
}

boost::asio::awaitable<Decision> decide(std::shared_ptr<const Pricing> pricing,
                                        std::shared_ptr<Pool> pool,
                                        std::optional<lane_b::make::types::HandlingMode> mode,
                                        std::optional<RequestApproval> approval,
                                        std::optional<detection::DetectedCli> program) {
  // 1–3. A chosen mode, an unchanged scope, and the user's approval where the mode asks for it.
  if (!mode) co_return Error(Code::choice_required);
  const auto& scope = pricing->scope;
  // Builds the scope again from the offer held now, with the same revisions and token. A
  // difference means the offer no longer matches what the scope was made for, so nothing is priced
  // on it.
  const auto rebuilt = Scope::create(pricing->offer, scope.revision(),
                                     scope.configuration_revision(), scope.request_token());
  if (!rebuilt || *rebuilt != scope) co_return Error(Code::invalid_scope);
  // A missing approval and one given for another scope are treated alike: both lead to
  // ApprovalNeeded.
  if (*mode == lane_b::make::types::HandlingMode::approveRequests &&
      !(approval && approval->matches(scope)))
    co_return ApprovalNeeded{};

  // 4–6. The reviewed policy on fresh facts.
  const auto frame = co_await pricing->fresh();
  if (!frame) co_return frame.error();
  auto priced = pricing->policy_price(*frame);
  if (priced) co_return PolicyQuote{std::move(*priced)};
  const auto refusal = priced.error();
  // Only these three refusals lead on to an agent program; any other is final. policy_price also
  // answers coverage when there is no compiled policy, so an RFQ without a policy can still be
  // priced by an agent.
  if (refusal != Refusal::model_expired && refusal != Refusal::coverage &&
      refusal != Refusal::joint_requires_ai)
    co_return Error::policy_refusal(refusal);

  // 7–12. An agent program, a job for it and a lease.
  if (!program || !qualifies(*program)) co_return Error(Code::unsupported_cli);
  // The job's window runs from the server time of the first read, not from the later one below.
  const auto spec = JobSpec::from_server_window(scope.rfq_id(), scope.revision(), frame->now,
                                                pricing->offer.window_ends_at, *pricing->clock);
  if (!spec) co_return Error(spec.error().code());
  // Checked only here, since a policy quote needs no pool.
  if (!pool) co_return Error(Code::unavailable);
  if (!co_await pool->prepare_calculation_until(spec->deadline)) co_return Error(Code::unavailable);
  // Waiting for the pool takes time in which the exchange may have stopped or prices aged. This
  // read repeats all the frame checks right before the lease; its facts are dropped, as only
  // success matters.
  if (const auto again = co_await pricing->fresh(); !again) co_return again.error();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto lease = pool->try_start(executor, program->kind, *spec);
  if (!lease) co_return Error(lease.error().code());
  co_return AiPricing{std::move(*lease), std::move(*program)};
}

boost::asio::awaitable<std::expected<nlohmann::json, Error>> dispatch(
    std::shared_ptr<const Pricing> pricing, std::shared_ptr<Pool> pool,
    std::optional<lane_b::make::types::HandlingMode> mode, std::optional<RequestApproval> approval,
    std::optional<detection::DetectedCli> program) {
  // Kept as a local copy, and tested first so that no market read or agent run is spent on a quote
  // that has nowhere to go.
  const auto sink = pricing->quote_sink;
  if (!sink) co_return std::unexpected(Code::quote_transport_unavailable);
  // pricing is passed as a copy because the sink and run_ai still need it afterwards; the other
  // arguments are moved, as decide is their last user.
  auto decision = co_await decide(pricing, std::move(pool), mode, std::move(approval),
                                  std::move(program));
  if (auto* quote = std::get_if<PolicyQuote>(&decision)) {
    QuoteTerms terms{quote->candidate.bands, quote->candidate.premium_usd,
                     quote->candidate.valid_until};
    co_return co_await sink->submit(*pricing, std::move(terms));
  }
  if (std::holds_alternative<ApprovalNeeded>(decision))
    co_return std::unexpected(Code::awaiting_request_approval);
  if (auto* ai = std::get_if<AiPricing>(&decision)) {
    // The lease moves into the run, so this function no longer holds it once run_ai has it.
    auto ran = co_await run_ai(std::move(ai->lease), pricing, std::move(ai->program));
    if (!ran) co_return std::unexpected(ran.error());
    nlohmann::ordered_json done{{"completed", true}, {"filled", false}};
    co_return nlohmann::json::parse(done.dump());
  }
  // The other three alternatives have returned by now, so the variant must hold an Error and
  // std::get cannot throw.
  co_return std::unexpected(std::get<Error>(decision));
}

}  // namespace agent::rfq::orchestration
