// Quiescing the Make lane: the latch, then the withdrawal of every quote of the bound account
// within 10 seconds; and the probe that tells the updater whether a withdrawal or an exchange
// synchronisation is still running.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <system_error>
#include <variant>

#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/marker.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace quiesce_detail {

namespace asio = boost::asio;

constexpr std::string_view kMayBeLive = "Quotes may still be live: Retry withdraw.";
constexpr std::string_view kStillInFlight =
    "A maker withdrawal is still in flight; installation was not started";
constexpr auto kQuiesceLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(5);

// Quotes may still be live: the flag and the warning in memory, then the marker on disk (a
// failure to write it changes nothing: the flag and the warning say it already).
util::Status unconfirmed(const Session& session) {
  {
    const std::lock_guard lock(session.shared().runtime_mutex);
    session.shared().runtime.withdrawal_unconfirmed = true;
    session.shared().runtime.warning = std::string(kMayBeLive);
  }
  (void)session.persist_override();
  return util::fail(std::string(kMayBeLive));
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

}  // namespace quiesce_detail

boost::asio::awaitable<util::Status> Session::quiesce(util::async::Runtime& runtime) const {
  using namespace quiesce_detail;
  using namespace asio::experimental::awaitable_operators;
  latch();
  util::async::Clock* clock = shared_->monotonic;
  const auto deadline = clock->now() + kQuiesceLimit;
  auto raced = co_await (quiesce_inner(runtime) || clock->sleep_until(deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // The withdrawal was dropped where it stood, its locks given back.
  co_return unconfirmed(*this);
}

boost::asio::awaitable<util::Status> Session::quiesce_inner(util::async::Runtime& runtime) const {
  using namespace quiesce_detail;
  SessionShared& shared = *shared_;
  auto operation = co_await shared.maker_lock.lock();

  std::shared_ptr<transport::Transport> transport;
  types::Flavor flavor = types::Flavor::real;
  {
    const std::lock_guard lock(shared.wire_mutex);
    if (shared.wire && shared.wire->bearer) {
      transport = std::make_shared<transport::Bearer>(transport::Bearer::recovery(*shared.wire->bearer));
      flavor = shared.wire->flavor;
    }
  }
  if (!transport) co_return util::Status{};

  bool available = false;
  {
    const std::lock_guard lock(shared.runtime_mutex);
    available = shared.runtime.make_available;
  }
  const std::filesystem::path store_path = store::path(base_directory_, flavor, transport->account());
  const std::filesystem::path marker_path = marker(transport->account(), flavor);
  if (!available) {
    std::filesystem::path journal_path = store_path;
    journal_path.replace_extension("wire");
    // A marker whose presence cannot be checked counts as present: quotes may still be live.
    if (!file_exists(journal_path) && !marker::exists(marker_path)) co_return util::Status{};
  }

  auto controller = this->controller(runtime, runtime::empty_facts(transport->account(), flavor));
  if (!controller) co_return util::fail(std::string(kMayBeLive));

  auto withdrawn = co_await (*controller)->quiesce(*transport);
  if (!withdrawn) co_return unconfirmed(*this);
  {
    const std::lock_guard lock(shared.runtime_mutex);
    shared.runtime.withdrawal_unconfirmed = false;
    shared.runtime.warning.reset();
    shared.runtime.marker_on_disk = false;
  }
  marker::remove(marker_path);
  co_return util::Status{};
}

boost::asio::awaitable<util::Status> Session::wait_idle() const {
  using namespace quiesce_detail;
  using namespace asio::experimental::awaitable_operators;
  util::async::Clock* clock = shared_->monotonic;
  const auto deadline = clock->now() + kIdleLimit;
  auto raced = co_await (shared_->maker_lock.lock() || clock->sleep_until(deadline));
  if (raced.index() == 0) co_return util::Status{};  // the guard lets go with the variant
  co_return util::fail(std::string(kStillInFlight));
}

}  // namespace lane_b::make
