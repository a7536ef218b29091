// The pricing job task of one admitted RFQ.

#include "lane_b/make/jobs/job.hpp"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/rfq/orchestration/dispatch.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/pool.hpp"
#include "lane_b/make/active.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make::jobs {

namespace job_detail {

namespace orchestration = agent::rfq::orchestration;
using orchestration::Code;
using types::InboxStatus;

constexpr std::int64_t kRetryMs = 5'000;
// A wait for a quote's validity is kept within a day, far inside the monotonic clock's range.
constexpr std::int64_t kLongestWaitMs = 86'400'000;

std::int64_t plus_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace job_detail

WriteBack write_back(bool succeeded, std::optional<agent::rfq::orchestration::Code> failure, bool refresh,
                     std::optional<types::HandlingMode> mode, types::InboxStatus status) {
  using namespace job_detail;
  const bool pricing = status == InboxStatus::pricing;
  if (succeeded) {
    if (!pricing) return {};
    return {mode == types::HandlingMode::approveQuotes ? InboxStatus::awaitingQuoteApproval : InboxStatus::live,
            std::nullopt};
  }
  const Code code = failure.value_or(Code::unavailable);
  if (code == Code::live_quote_limit) {
    if (!pricing) return {};
    return {InboxStatus::received, std::string(kLimitReason)};
  }
  if (refresh) {
    if (!pricing) return {};
    return {InboxStatus::awaitingQuoteApproval, std::string(kRefreshFailedReason)};
  }
  if (code == Code::capacity) return {InboxStatus::declined, std::string(kPoolFullReason)};
  if (code == Code::unsupported_cli) return {InboxStatus::declined, std::string(kNoProgramReason)};
  return {InboxStatus::received, std::string(kFailedReason)};
}

std::optional<std::int64_t> retry_after(bool failed, const types::InboxItem* item,
                                        const std::optional<types::MakeQuote>& starting_quote,
                                        std::int64_t server_now) {
  using namespace job_detail;
  if (!item || item->status == InboxStatus::declined || item->status == InboxStatus::closed) return std::nullopt;
  if (failed || !item->quote || item->mode == types::HandlingMode::approveQuotes) return kRetryMs;
  const types::MakeQuote& quote = *item->quote;
  if (starting_quote && starting_quote->quote_id == quote.quote_id && starting_quote->version == quote.version &&
      starting_quote->valid_until == quote.valid_until && quote.status == "live") {
    std::int64_t delay = 0;
    if (__builtin_sub_overflow(quote.valid_until, server_now, &delay)) {
      delay = server_now < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return std::max<std::int64_t>(delay, 0);
  }
  return std::nullopt;
}

boost::asio::awaitable<void> run(util::async::Runtime& runtime, Job job) {
  using namespace job_detail;
  SessionShared& shared = job.session.shared();
  util::async::Clock& clock = *shared.monotonic;

  // 1. Nothing happens before the admission has registered this job; a dropped admission ends it.
  if (!co_await job.start.receive()) co_return;

  // 2-4. Decide and price.
  std::shared_ptr<agent::rfq::Pool> pool = job.control ? job.control->pool() : nullptr;
  const std::expected<nlohmann::json, orchestration::Error> outcome = co_await orchestration::dispatch(
      job.pricing, std::move(pool), job.mode, std::move(job.approval), std::move(job.program));

  // 5. The outcome and the server time now.
  const bool failed = !outcome.has_value();
  std::optional<Code> failure;
  if (failed) failure = outcome.error().code;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - job.created_at).count();
  const std::int64_t server_now = plus_saturating(job.facts.server_now, static_cast<std::int64_t>(elapsed));

  // 6-8. The write-back, while the gate is still the one the job started under and the binding
  // is still the facts' account.
  std::optional<std::int64_t> retry_ms;
  std::optional<types::MakeQuote> retry_quote;
  std::string retry_token;
  if (job.controller->gate().check(job.gate_epoch)) {
    auto guard = co_await shared.bound_lock.lock();
    if (shared.bound && shared.bound->account_id == job.facts.account_id &&
        shared.bound->flavor == job.facts.flavor && !shared.bound->corrupt) {
      store::Saved& saved = shared.bound->saved;
      types::InboxItem* item = nullptr;
      if (const auto it = saved.inbox.find(job.rfq_id); it != saved.inbox.end()) item = &it->second;
      if (item && item->status != InboxStatus::declined && item->status != InboxStatus::closed) {
        const WriteBack change = write_back(!failed, failure, job.refresh, job.mode, item->status);
        if (change.status) item->status = *change.status;
        if (change.reason) item->reason = *change.reason;
      }
      retry_ms = retry_after(failed, item, job.starting_quote, server_now);
      if (item) {
        retry_quote = item->quote;
        retry_token = item->request_token;
      }
      // A failed save keeps the change in memory for the next save to write.
      (void)co_await active::save(runtime, job.session, job.facts, saved);
    }
  }

  // 9. Only the RFQ's current job clears its entry and sets the next pricing's wait.
  runtime::RunningJob own;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    runtime::State& state = shared.runtime;
    const auto it = state.jobs.find(job.rfq_id);
    if (it != state.jobs.end() && it->second.number == job.number) {
      own = std::move(it->second);
      state.jobs.erase(it);
      if (retry_ms) {
        state.retries.insert_or_assign(
            job.rfq_id, dispatcher::Retry{std::move(retry_quote), std::move(retry_token),
                                          clock.now() + std::chrono::milliseconds(std::min(*retry_ms, kLongestWaitMs))});
      } else {
        state.retries.erase(job.rfq_id);
      }
    }
  }
  // `own` holds this very task's handle; letting it go at the end cancels nothing that still waits.
}

}  // namespace lane_b::make::jobs
