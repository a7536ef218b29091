// The withdrawal of one published quote: the one exchange action on a single RFQ that reduces
// exposure, so it needs neither the gate nor a clean journal, only the account's own credential.

#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/controller/sending.hpp"

namespace lane_b::make::controller {

namespace asio = boost::asio;
namespace custom = exchange::custom;

asio::awaitable<std::expected<custom::Ack, MakeError>> Controller::withdraw(const Transport& transport,
                                                                           std::string rfq_id,
                                                                           std::string quote_id,
                                                                           std::uint64_t version) {
  if (auto checked = bound(transport); !checked) co_return std::unexpected(std::move(checked.error()));
  // Held until the answer is settled: journaled mutations of one account go out one at a time.
  auto locked = co_await lock_journal();
  auto update_id = co_await locked.journal.allocate(runtime_);
  if (!update_id) co_return std::unexpected(std::move(update_id.error()));
  custom::gateway::Command command(custom::gateway::Withdraw{*update_id, std::move(rfq_id), std::move(quote_id), version});
  if (auto inserted = locked.journal.insert(transport.account(), transport.key_id(), command,
                                            agent::rfq::limits::Usd{}, {});
      !inserted) {
    co_return std::unexpected(std::move(inserted.error()));
  }
  co_return co_await send(locked.journal, transport, std::move(command), *update_id);
}

}  // namespace lane_b::make::controller
