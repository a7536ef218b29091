// A routed offer through the Make lane in automatic mode: from its frame arriving on the exchange
// socket to its policy-priced quote's request leaving for the exchange, against the sum of the
// floors of that path measured in the same run: decoding the offer frame, pricing the offer with
// the compiled policy, and two durable writes of the operation journal's bytes (the entry written
// before the request and its outcome after it). The goal is a ratio of the medians of at most 1.5.
//
// The real core is signed in to the simulated exchange with a device key, both channels through a
// relay on 127.0.0.1 that notes the moment it hands an offer frame to the application and the
// moment a quote request reaches it from the application; the Make store and journal live in a
// folder on the real file system (TMPDIR). The application's loop starts the observation step on
// its one-second tick; here the step starts as soon as the exchange snapshot shows the offer, so
// that the figure is the code path's and not the tick's. The session keeps its own clocks, so the
// capacity and risk reads fall due in the path as they would in the application. Each quote
// counts against the account's live-quote cap (50) and its aggregate limit while it lives, so the
// run takes 40 offers, each routed while BTC's price is fresh.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/evaluate/evaluate.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "lane_b/make/pipeline_setup.hpp"
#include "lane_b/make/store.hpp"
#include "make_lane.hpp"

void bench::fail(const std::string& why) {
  std::fprintf(stderr, "routed offer benchmark: %s\n", why.c_str());
  std::abort();
}

namespace {

namespace asio = boost::asio;
namespace pipeline = lane_b::make::pipeline_test;
using bench::fail;
using lane_b::make::Session;
using SteadyClock = std::chrono::steady_clock;

// A byte-for-byte TCP relay on 127.0.0.1 to `upstream`. It notes when it has handed the
// application bytes holding `to_app` and when bytes holding `from_app` reach it (a text split
// between two reads is still found).
class Relay {
 public:
  struct Mark {
    std::uint64_t count = 0;
    SteadyClock::time_point at;
  };

  Relay(std::uint16_t upstream, std::string to_app, std::string from_app)
      : upstream_(upstream), to_app_(std::move(to_app)), from_app_(std::move(from_app)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      fail("the relay cannot listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }

  std::uint16_t port() const { return port_; }
  Mark to_app() const { return read(to_app_mark_); }
  Mark from_app() const { return read(from_app_mark_); }

  // Waits (at most 10 s) until more than `seen` texts went from the application; the last one.
  std::optional<Mark> wait_from_app(std::uint64_t seen) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return from_app_mark_.count > seen; })) {
      return std::nullopt;
    }
    return from_app_mark_;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  Mark read(const Mark& mark) const {
    const std::lock_guard lock(mutex_);
    return mark;
  }

  void note(Mark& mark, SteadyClock::time_point at) {
    {
      const std::lock_guard lock(mutex_);
      ++mark.count;
      mark.at = at;
    }
    changed_.notify_all();
  }

  void accept_loop() {
    for (;;) {
      const int app = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (app < 0) return;
      const int exchange = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(upstream_);
      if (exchange < 0 ||
          ::connect(exchange, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(app);
        if (exchange >= 0) ::close(exchange);
        continue;
      }
      for (const int fd : {app, exchange}) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      std::thread([this, app, exchange] { pump(app, exchange); }).detach();
    }
  }

  // Whether `text` is in `tail` followed by `data`; keeps the end of both in `tail`.
  static bool holds(std::string& tail, const char* data, std::size_t size, const std::string& text) {
    tail.append(data, size);
    const bool found = tail.find(text) != std::string::npos;
    if (tail.size() > text.size()) tail.erase(0, tail.size() - text.size());
    return found;
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t wrote = ::send(fd, data, size, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      data += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
    return true;
  }

  void pump(int app, int exchange) {
    std::string from_app_tail, to_app_tail;
    std::vector<char> buffer(1 << 16);
    pollfd fds[2] = {{app, POLLIN, 0}, {exchange, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) break;
      if (fds[0].revents != 0) {
        const ssize_t got = ::recv(app, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        const auto at = SteadyClock::now();
        if (holds(from_app_tail, buffer.data(), static_cast<std::size_t>(got), from_app_)) note(from_app_mark_, at);
        if (!write_all(exchange, buffer.data(), static_cast<std::size_t>(got))) break;
      }
      if (fds[1].revents != 0) {
        const ssize_t got = ::recv(exchange, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        if (!write_all(app, buffer.data(), static_cast<std::size_t>(got))) break;
        if (holds(to_app_tail, buffer.data(), static_cast<std::size_t>(got), to_app_)) {
          note(to_app_mark_, SteadyClock::now());
        }
      }
    }
    ::close(app);
    ::close(exchange);
  }

  std::uint16_t upstream_;
  std::string to_app_, from_app_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Mark to_app_mark_, from_app_mark_;
};

// The URL with its port replaced by `port`.
std::string through(const std::string& url, std::uint16_t port) {
  const auto host = url.find("127.0.0.1:");
  if (host == std::string::npos) fail("unexpected URL " + url);
  const auto start = host + 10;
  const auto end = url.find('/', start);
  return url.substr(0, start) + std::to_string(port) + (end == std::string::npos ? "" : url.substr(end));
}

std::uint16_t port_of(const std::string& url) {
  const auto host = url.find("127.0.0.1:");
  if (host == std::string::npos) fail("unexpected URL " + url);
  return static_cast<std::uint16_t>(std::stoul(url.substr(host + 10)));
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One durable write of `bytes`: the whole content written and flushed to the disk.
void durable_write(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0) {
    fail("the floor's write failed");
  }
  ::close(fd);
}

// Waits until the exchange snapshot lists more than `known` offers, then runs one observation
// step; `done` ends 1 when the step succeeded, 2 otherwise.
asio::awaitable<void> observe_on_arrival(const Session* session, util::async::Runtime* runtime,
                                         std::shared_ptr<core::LockedCore> core,
                                         std::shared_ptr<agent::AgentControl> control,
                                         util::async::WatchReceiver<exchange::ExchangeSnapshot> changes,
                                         std::size_t known, std::shared_ptr<std::atomic<int>> done) {
  while (changes.borrow_and_update()->custom->offers.size() <= known) {
    if (!co_await changes.changed()) {
      *done = 2;
      co_return;
    }
  }
  auto stepped = co_await session->observe(*runtime, std::move(core), std::move(control));
  *done = stepped && *stepped ? 1 : 2;
}

constexpr int kOffers = 40;

struct Lane : bench::MakeLane {
  Relay socket{port_of(sim.ws_url()), "\"custom_rfq_offer\"", "\r\n\r\n"};  // marks offers only
  Relay http{port_of(sim.http_url()), "\r\n\r\n", "/quotes HTTP/1.1\r\n"};  // marks quotes only
  std::filesystem::path store_path, journal_path;
  std::shared_ptr<const agent::rfq::policy::Compiled> policy;
  std::int64_t policy_as_of = 0;
  std::uint64_t policy_version = 0;

  Lane() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veltrano-route-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
    dir = pattern;
    sign_in(through(sim.ws_url(), socket.port()), through(sim.http_url(), http.port()));

    const bool ready =
        connected([](const exchange::ExchangeSnapshot& m) { return m.source_prices.contains("BTCUSDT"); });
    if (!ready) fail("the exchange connection did not become ready");
    set_up_store();

    // The first step syncs with the exchange; Resume opens publication.
    auto first = runtime.block_on(session.observe(runtime, core, control));
    if (!first) fail("the first step failed: " + first.error().message);
    if (!*first) fail("the first step found no account");
    resume(lane_b::make::runtime::facts(bench::app_snapshot(runtime, core)).value());
    journal_path = std::filesystem::path(store_path).replace_extension("wire");
  }

  // A whole thousand above BTC's price now: a digital the policy can price.
  std::string strike() const {
    const auto m = *client->subscribe().borrow();
    const double price = std::stod(m.source_prices.at("BTCUSDT").price);
    return std::to_string(static_cast<long long>(price / 1000) * 1000 + 1000);
  }

  // Whether BTC's price was observed at most half a second ago: the policy prices only on a price
  // at most two seconds old, and the sim's feed ticks about once a second.
  bool fresh_price() const {
    const auto m = *client->subscribe().borrow();
    const auto price = m.source_prices.find("BTCUSDT");
    if (price == m.source_prices.end() || !m.server_clock) return false;
    const auto now = m.server_clock->now();
    return now && *now - price->second.observed_at < 500;
  }

  // The revision of the last snapshot an action answered.
  std::uint64_t revision = 0;

  // `input` at the last revision, through the routing the page's actions take.
  lane_b::make::types::MakeSnapshot act(lane_b::make::types::Input input) {
    std::visit([&](auto& action) {
      if constexpr (requires { action.expected_revision; }) action.expected_revision = revision;
    }, input);
    const lane_b::make::types::Request request{*key.account_id, std::move(input)};
    auto reply = runtime.block_on(session.request(runtime, request, core, control));
    if (!reply) fail("a set-up action was refused: " + reply.error().message);
    revision = reply->revision;
    return std::move(*reply);
  }

  // Settings in automatic mode, the pipeline tests' subscription published to the exchange, and
  // their BTC policy applied.
  void set_up_store() {
    using namespace lane_b::make::types;
    act(Snapshot{});
    MakeSettings settings;
    settings.mode = HandlingMode::automatic;
    settings.limits.allowed_assets = {"BTCUSDT"};
    settings.limits.max_size = "2";
    settings.limits.max_live_quotes = 50;
    settings.limits.aggregate_bps = 10'000;  // forty quotes' worst cases within the account's equity
    const auto staged = act(StageSettings{0, settings});
    act(ApplySettings{0, staged.settings_draft.value().revision});

    const auto drafted = act(StageSubscription{0, std::nullopt, pipeline::reviewed_subscription().reviewed.value()});
    for (const auto& subscription : drafted.subscriptions) {
      if (subscription.draft_revision) act(ApplySubscription{0, *subscription.draft_revision, subscription.id});
    }

    const std::string text = pipeline::btc_policy(2'000);
    const auto policy_staged = act(StagePolicy{0, text});
    const auto applied = act(ApplyPolicy{0, policy_staged.policy.draft.value().version});
    if (!applied.policy.active) fail("no active policy");
    policy_version = applied.policy.active->version;
    policy_as_of = sim.now();
    auto compiled = agent::rfq::policy::parse(text);
    if (!compiled) fail("the policy does not compile");
    policy = std::make_shared<const agent::rfq::policy::Compiled>(std::move(*compiled));
    store_path = lane_b::make::store::path(dir / "lane-b-make", Flavor::real, *key.account_id);
  }

  // The client's connections run through the relays: they end before the relays go.
  ~Lane() { close(); }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Each iteration routes one offer and times its path (the iteration's manual time), then times the
// floors of that same offer: its frame decoded, the offer priced on the market the application
// saw, and the journal's bytes written durably twice.
void BM_RoutedOfferToQuoteRequest(benchmark::State& state) {
  Lane& l = bench::lane<Lane>();
  std::vector<double> paths, floors, decodes, pricings, writes;
  const auto floor_file = l.dir / "floor.wire";
  for (auto _ : state) {
    if (!lane_b_test::eventually([&] { return l.fresh_price(); })) fail("the BTC price is not fresh");
    const auto offers_before = l.socket.to_app().count;
    const auto quotes_before = l.http.from_app().count;
    auto changes = l.client->subscribe();
    const std::size_t known = changes.borrow()->custom->offers.size();
    auto done = std::make_shared<std::atomic<int>>(0);
    const auto stepping =
        l.runtime.spawn(observe_on_arrival(&l.session, &l.runtime, l.core, l.control, std::move(changes), known, done));
    const nlohmann::json routed = l.sim.offer_answer(600, l.strike());
    const auto sent = l.http.wait_from_app(quotes_before);
    if (!sent) {
      const auto now = l.act(lane_b::make::types::Snapshot{});
      fail("no quote request left for the exchange; the inbox: " + util::json::to_text(now.inbox));
    }
    const Relay::Mark quote = *sent;
    const Relay::Mark offer = l.socket.to_app();
    if (offer.count != offers_before + 1) fail("not one offer frame reached the application");
    const double path = micros(quote.at - offer.at);
    state.SetIterationTime(path / 1e6);
    paths.push_back(path);

    // The floors, on the offer as routed.
    const std::string frame = R"({"type":"custom_rfq_offer","id":null,"server_ts":)" +
                              std::to_string(l.sim.now()) + R"(,"payload":)" + routed.at("offer").dump() + "}";
    const auto t0 = SteadyClock::now();
    auto decoded = exchange::protocol::wire::decode_ws(frame);
    const auto t1 = SteadyClock::now();
    if (!decoded) fail("the offer frame does not decode");
    benchmark::DoNotOptimize(decoded);
    const auto read = util::json::decode<exchange::custom::Offer>(routed.at("offer"));
    if (!read) fail("the offer does not read");
    const auto m = *l.client->subscribe().borrow();
    const auto& price = m.source_prices.at("BTCUSDT");
    agent::rfq::policy::evaluate::Input in;
    in.prices = {{pipeline::kBtcContext, "0.01", price.price, price.observed_at, false}};
    in.now = price.observed_at + 1;
    in.policy_as_of = std::min(l.policy_as_of, price.observed_at);
    in.policy_version = l.policy_version;
    in.limits = {{"BTCUSDT"}, "2", 900'000, 2'592'000'000ULL};
    in.publishing = true;
    const auto t2 = SteadyClock::now();
    auto priced = l.policy->evaluate(*read, in);
    const auto t3 = SteadyClock::now();
    if (!priced) fail("the policy does not price the offer: " + util::json::to_text(priced.error()));
    benchmark::DoNotOptimize(priced);
    const std::string journal = read_bytes(l.journal_path);
    if (journal.empty()) fail("no operation journal");
    const auto t4 = SteadyClock::now();
    durable_write(floor_file, journal);
    durable_write(floor_file, journal);
    const auto t5 = SteadyClock::now();
    decodes.push_back(micros(t1 - t0));
    pricings.push_back(micros(t3 - t2));
    writes.push_back(micros(t5 - t4));
    floors.push_back(micros((t1 - t0) + (t3 - t2) + (t5 - t4)));

    // The step and the job end (the quote acknowledged and recorded) before the next offer.
    if (!lane_b_test::eventually([&] { return done->load() != 0; }) || done->load() != 1) fail("a step failed");
    if (!lane_b_test::eventually([&] {
          const std::lock_guard lock(l.session.shared().runtime_mutex);
          return l.session.shared().runtime.jobs.empty();
        })) {
      fail("the pricing job did not end");
    }
  }
  state.counters["path_median_us"] = median(paths);
  state.counters["floors_median_us"] = median(floors);
  state.counters["decode_median_us"] = median(decodes);
  state.counters["price_median_us"] = median(pricings);
  state.counters["two_writes_median_us"] = median(writes);
  state.counters["ratio"] = median(paths) / median(floors);
}
BENCHMARK(BM_RoutedOfferToQuoteRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kOffers);

}  // namespace

BENCHMARK_MAIN();
