/*
 * Sends commands to the exchange and settles their journal entries from what comes back. An entry
 * is inserted under the journal lock first; the send functions then find it by update id, call the
 * transport and finish it as confirmed, failed or unknown. Failed needs an answer that settles the
 * matter, while a missing or unusable answer leaves the entry unknown because the command may have
 * taken effect. The send functions take no lock themselves, so the caller holds it from insertion
 * to settlement, as withdraw_all_latched does.
 */
#include "lane_b/make/controller/controller.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "exchange/custom/schema/schema.hpp"
#include "lane_b/make/controller/sending.hpp"
#include "lane_b/make/recovery/sealed.hpp"
#include "util/json/json.hpp"


namespace lane_b::make::controller {

namespace asio = boost::asio;
namespace custom = exchange::custom;
using types::ErrorCode;
using types::OperationPhase;
namespace sentence = types::sentence;

namespace {

constexpr std::string_view kPaused = "Make publication is paused. Complete exchange sync and explicitly Resume.";

// All four parts must match. A 403 with another rule is not a limit refusal and goes on to the
// sealed check in send.
bool is_live_quote_limit(const transport::MakerError& error) {
  return error.kind == transport::MakerError::Kind::exchange && error.status == 403 &&
         error.code == custom::gateway::PreviewCode::forbidden &&
         error.rule == std::optional<std::string>("maker_live_quote_limit");
}

// No answer came, or the exchange answered that it could not take the request now (rate limit,
// its own failure): asking again may get the answer. An answer that came but cannot be used
// would come back the same.
bool passing_failure(const transport::MakerError& error) {
  using Kind = transport::MakerError::Kind;
  if (error.kind == Kind::unavailable || error.kind == Kind::laneBUnavailable) return true;
  // For example 429 and 503 count as passing, 404 does not.
  return error.kind == Kind::exchange && (error.status == 429 || error.status >= 500);
}

}  // namespace

// ---- shared steps ---------------------------------------------------------------------------------

MakeError unavailable() { return MakeError(ErrorCode::unavailable, sentence::kUnavailable); }
MakeError quotes_may_be_live() { return MakeError(ErrorCode::unavailable, sentence::kQuotesMayBeLive); }
MakeError refused() { return MakeError(ErrorCode::staleRevision, sentence::kStaleAction); }

// In these two phases the exchange may or may not have acted, so the entry cannot be treated as
// settled.
bool uncertain(OperationPhase phase) {
  return phase == OperationPhase::inFlight || phase == OperationPhase::unknown;
}

// Returns a position because journal.finish addresses entries by index; an id that was never
// inserted gives nullopt.
std::optional<std::size_t> entry_of(const journal::Journal& journal, std::uint64_t update_id) {
  const auto& entries = journal.mutations();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].update_id == update_id) return i;
  }
  return std::nullopt;
}

// Called straight after an await, so that a cancelled operation stops by exception before the code
// below it touches the journal.
asio::awaitable<void> abandon_if_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// A record that cannot be turned into JSON gives nullopt instead of letting the exception escape
// into the coroutine.
template <typename Record>
std::optional<journal::Value> json_value(const Record& record) {
  try {
    return std::make_shared<const nlohmann::json>(util::json::to_value(record));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
// The template's body is in this source file, so use from other sources needs an instantiation
// here for each record type.
template std::optional<journal::Value> json_value(const custom::Ack&);
template std::optional<journal::Value> json_value(const custom::maker::WithdrawAllAck&);

// Being well formed is not enough: an acknowledgment of another operation or another update id
// must not settle this entry.
bool acknowledges(const nlohmann::json& value, const custom::Ack& ack, const custom::gateway::Command& command,
                  std::uint64_t update_id) {
  return exchange::custom::schema::validate("custom_ack", value).has_value() && ack.operation == command.name() &&
         ack.update_id == update_id;
}

// ---- the controller -------------------------------------------------------------------------------

Controller::Controller(util::async::Runtime& runtime, std::string account, journal::Journal journal,
                       std::unique_ptr<agent::rfq::limits::Book> book, const util::async::Clock& clock)
    : runtime_(runtime),
      clock_(clock),
      account_(std::move(account)),
      book_(std::move(book)),
      gate_(clock),
      journal_(std::move(journal)) {}

// The journal is opened first and its error passed on unchanged; a book that cannot be created
// becomes invalid input. Either failure leaves no controller.
std::expected<std::shared_ptr<Controller>, MakeError> Controller::create(
    util::async::Runtime& runtime, std::string account, std::filesystem::path journal_path,
    const util::async::Clock& clock) {
  auto opened = journal::Journal::open(std::move(journal_path));
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto book = agent::rfq::limits::Book::create(1000, 5000);
  if (!book) return std::unexpected(types::invalid_input());
  return std::shared_ptr<Controller>(
      new Controller(runtime, std::move(account), std::move(*opened), std::move(*book), clock));
}

// The guard travels with the journal, so the lock lasts as long as the returned value unless its
// guard is unlocked earlier, as sync_capacity does before its closing read.
asio::awaitable<Controller::Locked> Controller::lock_journal() {
  auto guard = co_await journal_lock_.lock();
  co_return Locked{std::move(guard), journal_};
}

// Gives nullopt at once when the lock is taken, for callers that must not wait.
std::optional<Controller::Locked> Controller::try_lock_journal() {
  auto guard = journal_lock_.try_lock();
  if (!guard) return std::nullopt;
  return Locked{std::move(*guard), journal_};
}

// A transport of another account, one without a key id and one no longer current all give the same
// credential error.
std::expected<void, MakeError> Controller::bound(const Transport& transport) const {
  if (transport.account() != account_ || transport.key_id().empty() || !transport.current()) {
    return std::unexpected(MakeError(ErrorCode::accountChanged, sentence::kCredentialChanged));
  }
  return {};
}

std::expected<void, MakeError> Controller::active(const Transport& transport) const {
  // The binding is checked before the gate, so a changed credential is reported as such even while
  // publication is paused.
  if (auto checked = bound(transport); !checked) return checked;
  if (!gate_.enabled()) return std::unexpected(MakeError(ErrorCode::unavailable, kPaused));
  return {};
}

asio::awaitable<std::expected<custom::maker::WithdrawAllAck, MakeError>> Controller::withdraw_all_latched(
    const Transport& transport) {
  // Checks bound and not active: withdrawing everything must also work while publication is
  // paused.
  if (auto checked = bound(transport); !checked) co_return std::unexpected(std::move(checked.error()));
  // One lock spans allocation, insertion and sending, so no other holder of the journal lock can
  // slip in between.
  auto locked = co_await lock_journal();
  auto update_id = co_await locked.journal.allocate(runtime_);
  // A cancellation noticed here leaves no entry behind, since nothing has been inserted yet.
  co_await abandon_if_cancelled();
  if (!update_id) co_return std::unexpected(std::move(update_id.error()));
  custom::gateway::Command command(custom::maker::WithdrawAll{*update_id});
  // Inserted before anything is sent; send_withdraw_all looks the entry up by its id and refuses
  // to send without it.
  auto inserted = locked.journal.insert(transport.account(), transport.key_id(), command,
                                        agent::rfq::limits::Usd{}, {});
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return co_await send_withdraw_all(locked.journal, transport, std::move(command), *update_id);
}

// ---- sending --------------------------------------------------------------------------------------

asio::awaitable<std::expected<custom::Ack, MakeError>> send(journal::Journal& journal,
                                                            const Transport& transport,
                                                            custom::gateway::Command command,
                                                            std::uint64_t update_id, bool* passing) {
  // Becomes true only for a transport error that proves nothing and may pass. Limit refusals,
  // sealed errors and unusable acknowledgments leave it false, so a caller can tell whether asking
  // again may help.
  if (passing) *passing = false;
  const auto index = entry_of(journal, update_id);
  if (!index) co_return std::unexpected(types::invalid_input());
  // Settles the entry; once the request has left, a failed write keeps the entry uncertain (in
  // memory as on disk) and proves nothing about the exchange.
  const auto settle = [&](OperationPhase phase, journal::Value receipt) {
    return journal.finish(*index, phase, std::move(receipt));
  };
  // The binding can change between insertion and sending. Nothing is sent then, and the entry is
  // marked unknown.
  if (!transport.current()) {
    if (auto finished = settle(OperationPhase::unknown, nullptr); !finished) {
      co_return std::unexpected(std::move(finished.error()));
    }
    co_return std::unexpected(unavailable());
  }

  auto outcome = co_await transport.mutate(command);
  // Throws before any settling, so a cancelled send leaves the entry in the phase it already had.
  co_await abandon_if_cancelled();
  if (!outcome) {
    // Tested before the sealed check so that the caller gets the specific limit error and the
    // refusal is counted for its RFQ.
    if (is_live_quote_limit(outcome.error())) {
      if (!settle(OperationPhase::failed, nullptr)) co_return std::unexpected(unavailable());
      auto payload = command.payload();
      if (!payload) co_return std::unexpected(types::invalid_input());
      // A command without a string rfq_id still reports the limit; only the count is skipped.
      const auto rfq = payload->find("rfq_id");
      if (rfq != payload->end() && rfq->is_string()) {
        // The refusal is proven whether or not the count is written.
        (void)journal.record_capacity_refusal(rfq->get<std::string>());
      }
      co_return std::unexpected(MakeError(ErrorCode::liveQuoteLimit, sentence::kLiveQuoteLimit));
    }
    if (recovery::sealed(outcome.error())) {
      // The exchange proved that the mutation did not take effect (the request closed a moment
      // ago, the quote is no longer live …): settled at once, so that an ordinary race never
      // holds back the account's later publications.
      auto receipt = std::make_shared<const nlohmann::json>(custom::gateway::maker::to_json(outcome.error()));
      if (auto finished = settle(OperationPhase::failed, std::move(receipt)); !finished) {
        co_return std::unexpected(std::move(finished.error()));
      }
      co_return std::unexpected(refused());
    }
    // The entry becomes unknown whatever this flag says: a 429 and an unsealed 404 both end there,
    // but only the 429 sets it.
    if (passing) *passing = passing_failure(outcome.error());
    (void)settle(OperationPhase::unknown, nullptr);
    co_return std::unexpected(unavailable());
  }

  const auto value = json_value(*outcome);
  if (!value) co_return std::unexpected(types::invalid_input());
  auto payload = command.payload();
  if (!payload) co_return std::unexpected(types::invalid_input());
  // The id is taken from the payload that was sent. The acknowledges call below receives the
  // answer's own id, so this comparison is what ties the answer to the request.
  const auto sent_id = payload->find("update_id");
  const bool echoed = sent_id != payload->end() && sent_id->is_number_unsigned() &&
                      sent_id->get<std::uint64_t>() == outcome->update_id;
  if (!echoed || !acknowledges(**value, *outcome, command, outcome->update_id)) {
    (void)settle(OperationPhase::unknown, nullptr);
    co_return std::unexpected(unavailable());
  }
  // An acknowledgment with status "error" is still a valid answer: the entry is failed, yet the
  // acknowledgment is returned as a success value, so callers must look at its status.
  const auto phase = outcome->status == "error" ? OperationPhase::failed : OperationPhase::confirmed;
  // If the journal write fails, the caller gets unavailable although the exchange has answered.
  if (!settle(phase, *value)) co_return std::unexpected(unavailable());
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<custom::maker::WithdrawAllAck, MakeError>> send_withdraw_all(
    journal::Journal& journal, const Transport& transport, custom::gateway::Command command,
    std::uint64_t update_id) {
  const auto index = entry_of(journal, update_id);
  // The command serves only as a check of its kind here; the request itself is built from
  // update_id.
  if (!index || !std::holds_alternative<custom::maker::WithdrawAll>(command)) {
    co_return std::unexpected(types::invalid_input());
  }
  if (!transport.current()) {
    if (auto finished = journal.finish(*index, OperationPhase::unknown, nullptr); !finished) {
      co_return std::unexpected(std::move(finished.error()));
    }
    co_return std::unexpected(unavailable());
  }
  auto outcome = co_await transport.withdraw_all(update_id);
  co_await abandon_if_cancelled();
  // Unlike send, no error is examined for proof: any failure leaves the withdrawal unknown.
  if (!outcome) {
    (void)journal.finish(*index, OperationPhase::unknown, nullptr);
    co_return std::unexpected(unavailable());
  }
  const auto value = json_value(*outcome);
  if (!value) co_return std::unexpected(types::invalid_input());
  // Both the id and the schema must fit, because a confirmation here also settles other entries
  // further down.
  if (outcome->update_id != update_id ||
      !exchange::custom::schema::validate("custom_quotes_withdraw_all_ack", **value)) {
    (void)journal.finish(*index, OperationPhase::unknown, nullptr);
    co_return std::unexpected(unavailable());
  }
  // The withdrawal's own entry is confirmed first; if that write fails, the older entries stay
  // untouched.
  if (!journal.finish(*index, OperationPhase::confirmed, *value)) co_return std::unexpected(unavailable());

  // Entries of a key this account no longer uses can never be sent again: after a withdraw-all
  // under the current key none of their quotes can still be live.
  const auto& entries = journal.mutations();
  // With current key k2, an unknown entry of k1 becomes failed and carries this acknowledgment as
  // its receipt. An unknown entry of k2 and a confirmed one of k1 stay as they are, as do entries
  // of other accounts.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.account == transport.account() && entry.key_id != transport.key_id() &&
        uncertain(entry.phase)) {
      // A failed write stops the loop with unavailable; entries settled before it remain settled.
      if (!journal.finish(i, OperationPhase::failed, *value)) co_return std::unexpected(unavailable());
    }
  }
  co_return std::move(*outcome);
}

}  // namespace lane_b::make::controller
