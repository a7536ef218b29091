// Runs the real application with a script in its page that invokes commands through the page's
// command transport and reports what it saw on a test channel. Each report is printed as one JSON
// line on standard output; the test script checks them.
//
// Once the page has reported its replies, the harness pushes an event from native code. The test
// then chooses "Settings…" by its shortcut; once the page reports the "open-settings" event, the
// harness closes the window, which runs the quit sequence.
//
// With the argument "notify" the page reports its notification permission; on a key press it asks
// for it and raises two notifications through the web Notification API and reports each one's
// closing; the window closes once it has reported.
//
// With the argument "stuck-quotes" the page is left alone and a Make lane whose quotes cannot be
// withdrawn is attached to the agent control: closing the window then asks the user about the
// live quotes. The lane prints each attempt and the marker it writes.
//
// With the arguments "update MANIFEST_URL AUTHORITY_FILE PUBLIC_KEY" the updater reads the release
// manifest at that URL, trusts that certificate authority's file and verifies releases with that
// key; a sixth argument "stuck-quotes" attaches the Make lane above.
//
// With the argument "drive" the page runs the commands the test writes on standard input, one JSON
// object {"id", "cmd", "args"} a line, through the page's command transport, and prints each reply
// as {"kind":"reply","id","reply"} (the reply {"ok": …} or {"err": …}), and the name of every
// event the page receives ("make-snapshot" with a digest of its text and its notice). It is the
// application as it is in all else: a test drives it like a page.
//
// With the argument "push-memory" the harness pushes a snapshot text of about 20 KB to the page
// through `emit_text`, in batches that each wait for the page to have received their last push
// (the application never has many pushes in flight either): first a warm-up, then the measured
// pushes. It prints its own resident memory after the warm-up and after the page received the last
// measured push, then closes the window.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "lib/run.hpp"

namespace {

constexpr const char* kPageScript = R"JS(
(() => {
  const report = (message) => window.webkit.messageHandlers.smoke.postMessage(message);
  const post = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.veltrano.postMessage({ cmd, args }));
  window.addEventListener("veltrano:event", (event) => report({ kind: "event", detail: event.detail }));
  const rendered = () => new Promise((resolve) => {
    const started = Date.now();
    const check = () => {
      const root = document.getElementById("root");
      if ((root && root.children.length > 0) || Date.now() - started > 10000) resolve(root);
      else setTimeout(check, 50);
    };
    check();
  });
  window.addEventListener("DOMContentLoaded", async () => {
    const root = await rendered();
    report({ kind: "page", title: document.title, text: root ? root.innerText : null });
    const calls = [
      ["nope", {}],
      ["Stop", {}],
      ["get_snapshot", { unrelated: [1, 2, 3] }],
      ["set_quote_assets", {}],
      ["set_quote_assets", { assets: "BTC" }],
      ["set_quote_assets", { assets: ["A".repeat(1 << 20)] }],
      ["get_snapshot", { padding: "x".repeat(17 << 20) }],
      ["get_agent", {}],
      ["make_action", {}],
      ["open_web_link", { url: 5 }],
      ["open_web_link", { url: "http://veltrano.example/account" }],
      ["maker_terminal_view", { accountId: "acct-1" }],
      ["maker_pnl_view", { accountId: "acct-1" }],
      ["recommend_maker_risk", {}],
      ["get_exchange_maker_risk", {}],
      ["save_exchange_maker_risk", { accountId: "acct-1", expectedPolicyVersion: 0, policy: null }],
      ["save_exchange_maker_risk", { accountId: "acct-1", expectedPolicyVersion: 0, policy: { schema_version: 1 } }],
      ["maker_loss_action", { action: { type: "refresh" } }],
      ["maker_loss_action", { action: ["confirm", "0123"] }],
      ["maker_loss_action", { action: { type: "launch" } }],
    ];
    for (const [cmd, args] of calls) {
      report({ kind: "reply", cmd, reply: await post(cmd, args) });
    }
    report({ kind: "ready" });
  });
})();
)JS";

constexpr const char* kNotifyScript = R"JS(
(() => {
  const report = (message) => window.webkit.messageHandlers.smoke.postMessage(message);
  window.addEventListener("DOMContentLoaded", () => {
    report({ kind: "permission", at: "start", value: Notification.permission });
    // The permission is asked for on a key press, as on a click in the settings.
    window.addEventListener("keydown", async () => {
      report({ kind: "permission", at: "asked", value: await Notification.requestPermission() });
      // Each one handed to the desktop is closed in the page: the web view lets go of it. The
      // application hands it to the service from a worker of its own, which a busy machine can
      // keep for a while after the page saw it closed: the window closes 3 s after that.
      let open = 2;
      const raise = (title, body) => {
        new Notification(title, { body }).onclose = () => {
          report({ kind: "closed", body });
          if (--open === 0) setTimeout(() => report({ kind: "done" }), 3000);
        };
      };
      raise("Another title", "Quoting stopped. The maker is paused.");
      raise("Veltrano", "Exchange connection restored.");
      setTimeout(() => report({ kind: "done" }), 10000);
    }, { once: true });
    report({ kind: "listening" });
  });
})();
)JS";

constexpr const char* kPushScript = R"JS(
(() => {
  const report = (message) => window.webkit.messageHandlers.smoke.postMessage(message);
  window.addEventListener("veltrano:event", (event) => {
    const { event: name, payload } = event.detail;
    if (name === "push-probe" && payload.ack) report({ kind: "received", seq: payload.seq });
  });
  window.addEventListener("DOMContentLoaded", () => report({ kind: "listening" }));
})();
)JS";

constexpr const char* kDriveScript = R"JS(
(() => {
  const report = (message) => window.webkit.messageHandlers.smoke.postMessage(message);
  const post = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.veltrano.postMessage({ cmd, args }));
  // A 53-bit hash of a text: two halves of 32-bit multiplicative hashing mixed together.
  const digest = (text) => {
    let h1 = 0xdeadbeef, h2 = 0x41c6ce57;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      h1 = Math.imul(h1 ^ c, 2654435761);
      h2 = Math.imul(h2 ^ c, 1597334677);
    }
    h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
    h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
    return 4294967296 * (2097151 & h2) + (h1 >>> 0);
  };
  window.addEventListener("veltrano:event", async (event) => {
    const { event: name, payload } = event.detail;
    if (name === "make-snapshot") {
      // By a digest of its text, so that the test can tell two pushes apart, and its notice.
      report({ kind: "event", name, digest: digest(JSON.stringify(payload)), notice: payload.notice });
      return;
    }
    if (name !== "harness-call") {
      report({ kind: "event", name });
      return;
    }
    let reply;
    try {
      reply = await post(payload.cmd, payload.args);
    } catch (error) {
      reply = { err: String(error) };
    }
    report({ kind: "reply", id: payload.id, reply });
  });
  window.addEventListener("DOMContentLoaded", () => report({ kind: "listening" }));
})();
)JS";

constexpr int kPushBatch = 100;
constexpr int kWarmUpPushes = 2'000;
constexpr int kMeasuredPushes = 20'000;

// Rows shaped like a snapshot's, about 20 KB of them; each push is a new text around them.
std::string snapshot_rows() {
  std::string rows;
  for (int i = 0; rows.size() < 20'000; ++i) {
    if (!rows.empty()) rows += ',';
    rows += R"({"instrument":"BTC-27JUN25-)" + std::to_string(60'000 + 1'000 * i) +
            R"(-C","bid":"0.0515","ask":"0.0530","bidSize":"1.5","askSize":"2.0","mark":"0.0522"})";
  }
  return rows;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Pushes the texts numbered `first` to `last`; only the last one asks the page to answer.
void push_batch(platform::shell::AppHandle& app, int first, int last) {
  static const std::string rows = snapshot_rows();
  for (int seq = first; seq <= last; ++seq) {
    const bool ack = seq == last;
    (void)app.emit_text("push-probe", "{\"seq\":" + std::to_string(seq) +
                                         ",\"ack\":" + (ack ? "true" : "false") + ",\"rows\":[" +
                                         rows + "]}");
  }
}

// Prints each report of the page as one line; closes the window on `closing_kind`.
void report_and_close_on(lib::RunOptions& options, std::string closing_kind) {
  options.message_channels.emplace_back(
      "smoke", [closing_kind](platform::shell::AppHandle& app, const nlohmann::json& message) {
        std::printf("%s\n", message.dump().c_str());
        std::fflush(stdout);
        if (message.is_object() && message.value("kind", "") == closing_kind) app.request_close();
      });
}

class StuckLane final : public agent::MakerLifecycle {
 public:
  void latch() override {}
  boost::asio::awaitable<util::Status> quiesce() override {
    std::printf("withdraw %d\n", ++attempts_);
    std::fflush(stdout);
    co_return util::fail("the exchange did not confirm");
  }
  util::Status persist_override() override {
    std::printf("marker written\n");
    std::fflush(stdout);
    return {};
  }
  std::optional<std::string> last_expiry() override { return "09:05:07 UTC"; }
  boost::asio::awaitable<util::Status> wait_idle() override { co_return util::Status{}; }

 private:
  std::atomic<int> attempts_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "notify") == 0) {
    lib::RunOptions options;
    options.user_scripts.emplace_back(kNotifyScript);
    report_and_close_on(options, "done");
    lib::run(std::move(options));
  }
  if (argc > 1 && std::strcmp(argv[1], "drive") == 0) {
    lib::RunOptions options;
    options.user_scripts.emplace_back(kDriveScript);
    report_and_close_on(options, "never");
    // Each line of standard input reaches the page as the event it runs; a line that is not JSON
    // is reported and skipped.
    options.after_setup = [](platform::shell::AppHandle& app) {
      std::thread([app]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) {
          const auto call = nlohmann::json::parse(line, nullptr, false);
          if (call.is_discarded()) {
            std::printf("%s\n", nlohmann::json{{"kind", "unreadable"}, {"line", line}}.dump().c_str());
            std::fflush(stdout);
            continue;
          }
          (void)app.emit("harness-call", call);
        }
      }).detach();
    };
    lib::run(std::move(options));
  }
  if (argc > 1 && std::strcmp(argv[1], "push-memory") == 0) {
    lib::RunOptions options;
    options.user_scripts.emplace_back(kPushScript);
    options.message_channels.emplace_back(
        "smoke", [](platform::shell::AppHandle& app, const nlohmann::json& message) {
          static long before_kib = 0;
          const std::string kind = message.value("kind", "");
          const int seq = kind == "received" ? message.value("seq", 0) : 0;
          if (seq == kWarmUpPushes) before_kib = resident_kib();
          if (seq == kWarmUpPushes + kMeasuredPushes) {
            std::printf("%s\n", nlohmann::json{{"kind", "memory"},
                                               {"pushes", kMeasuredPushes},
                                               {"before_kib", before_kib},
                                               {"after_kib", resident_kib()}}
                                     .dump()
                                     .c_str());
            std::fflush(stdout);
            app.request_close();
            return;
          }
          if (kind == "listening" || kind == "received") {
            push_batch(app, seq + 1, seq + kPushBatch);
          }
        });
    lib::run(std::move(options));
  }
  if (argc > 4 && std::strcmp(argv[1], "update") == 0) {
    static auto lane = std::make_shared<StuckLane>();
    lib::RunOptions options;
    updater::UpdaterSettings settings;
    settings.section = std::make_shared<const nlohmann::json>(nlohmann::json{
        {"endpoints", {argv[2]}}, {"pubkey", argv[4]}, {"requireSignedVersion", true}});
    std::ifstream authority(argv[3]);
    settings.extra_trust_anchor_pem.assign(std::istreambuf_iterator<char>(authority), {});
    options.updater = std::move(settings);
    if (argc > 5 && std::strcmp(argv[5], "stuck-quotes") == 0) {
      options.after_setup = [](platform::shell::AppHandle& app) {
        app.state().try_get<agent::AgentControl>()->lifecycle().set(lane);
      };
    }
    lib::run(std::move(options));
  }
  if (argc > 1 && std::strcmp(argv[1], "stuck-quotes") == 0) {
    static auto lane = std::make_shared<StuckLane>();
    lib::RunOptions options;
    options.after_setup = [](platform::shell::AppHandle& app) {
      app.state().try_get<agent::AgentControl>()->lifecycle().set(lane);
    };
    lib::run(std::move(options));
  }
  lib::RunOptions options;
  options.user_scripts.emplace_back(kPageScript);
  options.message_channels.emplace_back(
      "smoke", [](platform::shell::AppHandle& app, const nlohmann::json& message) {
        std::printf("%s\n", message.dump().c_str());
        std::fflush(stdout);
        const std::string kind =
            message.is_object() && message.contains("kind") && message["kind"].is_string()
                ? message["kind"].get<std::string>()
                : std::string();
        if (kind == "ready") {
          app.emit("exchange-snapshot", {{"revision", 7},
                                         {"note", "from native"},
                                         {"text", "a \"quoted\" C:\\path, é and a new line\n"}});
          // Text that is not valid UTF-8 still arrives, with the stray byte replaced.
          app.emit_text("exchange-snapshot", "{\"revision\":8,\"note\":\"stray \xff byte\"}");
        }
        if (kind == "event" && message["detail"]["event"] == "open-settings") app.request_close();
      });
  lib::run(std::move(options));
}
