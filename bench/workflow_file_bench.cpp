// Appending one chat message to a full agent workflow (8 chats, 200 messages at their length
// limits, 50 mandate versions of 2,000 characters) and writing the whole file, side by side with
// one atomic write of the same bytes: the figure that matters is the ratio of the two (goal: at
// most 1.5). The workflow is bound to an account in a temporary folder, as in the application.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/workflow/account_workflow.hpp"
#include "util/fs/atomic_write.hpp"

namespace {

namespace fs = std::filesystem;
using agent::workflow::AccountWorkflow;
using agent::workflow::ChatMessage;
using agent::workflow::MessageRole;
using agent::workflow::Saved;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "workflow file benchmark: %s\n", what);
  std::abort();
}

// A text of exactly `count` characters that is its own safe form.
std::string words(std::size_t count) {
  std::string out;
  while (out.size() < count) out += "quote the sheet wider ";
  out.resize(count);
  while (!out.empty() && out.back() == ' ') out.back() = 'x';
  return out;
}

Saved full_workflow() {
  Saved saved = Saved::fresh();
  for (std::uint64_t id = 2; id <= 8; ++id) {
    saved.conversations.push_back({std::nullopt, id, "Chat " + std::to_string(id), 1, 1, true});
  }
  saved.next_conversation_id = 9;
  for (std::uint64_t version = 1; version <= 50; ++version) {
    saved.mandate_versions.push_back({version, words(2'000)});
  }
  saved.mandate = saved.mandate_versions.back();
  for (std::uint64_t turn = 1; turn <= 100; ++turn) {
    const std::uint64_t chat = 1 + turn % 8;
    saved.message({chat, turn, MessageRole::user, words(1'000), false});
    saved.message({chat, turn, MessageRole::assistant, words(4'096), true});
  }
  return saved;
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/veltrano-workflow-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    dir = pattern;
    flow.configure(dir / "agent-workflows" / "real");
    flow.bind("bench-account");
    const Saved saved = full_workflow();
    if (!flow.persist(saved)) fail("first write failed");
    flow.adopt(saved);
    text = agent::workflow::encode_workflow(saved);
  }
  ~Fixture() { fs::remove_all(dir); }

  fs::path dir;
  AccountWorkflow flow;
  std::uint64_t turn = 101;
  std::string user_text = words(1'000);
  std::string reply_text = words(4'096);
  std::string text;  // the full workflow as written
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_AppendMessageAndWrite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The message that falls out of the log comes back at its limit, so the file stays full.
    Saved next = f.flow.saved();
    const bool user = next.messages.front().role == MessageRole::user;
    next.message({1, f.turn++, next.messages.front().role, user ? f.user_text : f.reply_text, !user});
    if (!f.flow.persist(next)) {
      state.SkipWithError("write failed");
      break;
    }
    f.flow.adopt(std::move(next));
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(f.flow.storage().file.value()));
}

void BM_AtomicWriteOfTheSameBytes(benchmark::State& state) {
  auto& f = fixture();
  const fs::path target = f.dir / "plain.json";
  for (auto _ : state) {
    if (!util::fs::atomic_write(target, f.text, "the benchmark file")) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(f.text.size());
}

BENCHMARK(BM_AppendMessageAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWriteOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace


BENCHMARK_MAIN();
