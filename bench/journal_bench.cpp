// One journaled mutation on an operation journal of 199 entries: `insert` (the entry written
// "inFlight" before sending) and `finish` (its outcome), each rewriting and flushing the whole
// file through a temporary file, side by side with writing the same bytes once with one `write`
// and one `fsync`: the figure that matters is the ratio of the two. The files live in the system's
// temporary folder (set TMPDIR to measure another disk).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lane_b/make/journal.hpp"
#include "util/json/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace gateway = exchange::custom::gateway;
using lane_b::make::journal::Journal;
using lane_b::make::journal::Mutation;
using lane_b::make::journal::Saved;
using lane_b::make::types::OperationPhase;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "journal benchmark: %s\n", what);
  std::abort();
}

gateway::Command submit(std::uint64_t id) {
  return gateway::Submit{id, "rfq-" + std::to_string(id), "125.5", 1767224600000, std::nullopt};
}

// 199 settled quote entries, each with a receipt.
Saved journal_of_199() {
  Saved content;
  for (std::uint64_t id = 1; id <= 199; ++id) {
    const gateway::Command command = submit(id);
    Mutation m;
    m.update_id = id;
    m.account = "acct_0123456789";
    m.key_id = "key_0123456789";
    m.kind = std::string(command.name());
    m.payload = std::make_shared<const nlohmann::json>(command.payload().value());
    m.phase = OperationPhase::confirmed;
    m.receipt = std::make_shared<const nlohmann::json>(nlohmann::json{
        {"update_id", id}, {"operation", "custom_quote_submit"}, {"status", "accepted"},
        {"rfq_id", "rfq-" + std::to_string(id)}, {"quote_id", "q-" + std::to_string(id)},
        {"version", 1}});
    content.mutations.push_back(std::move(m));
  }
  return content;
}

struct Folder {
  fs::path path = fs::temp_directory_path() / ("journal-bench-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

void BM_JournalInsertFinish(benchmark::State& state) {
  Folder folder;
  const fs::path file = folder.path / "stem.wire";
  const Saved base = journal_of_199();
  const nlohmann::json receipt = {{"update_id", 0}, {"status", "accepted"}};
  std::uint64_t next_id = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    if (!lane_b::make::journal::persist(file, base)) fail("the journal could not be written");
    auto journal = Journal::open(file);
    if (!journal || journal->mutations().size() != 199) fail("the journal could not be read");
    state.ResumeTiming();

    auto index = journal->insert("acct_0123456789", "key_0123456789", submit(next_id++),
                                 agent::rfq::limits::Usd::from_micros(125'500'000), {});
    if (!index) fail("insert failed");
    if (!journal->finish(*index, OperationPhase::confirmed,
                         std::make_shared<const nlohmann::json>(receipt))) {
      fail("finish failed");
    }
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_JournalInsertFinish)->Unit(benchmark::kMicrosecond);

// The bytes of the journal after one insert and finish, written once over an open file.
void BM_WriteFsyncSameBytes(benchmark::State& state) {
  Folder folder;
  Saved content = journal_of_199();
  content.mutations.push_back(content.mutations.back());
  content.mutations.back().update_id = 1000;
  const std::string bytes = util::json::to_text(content);
  const fs::path file = folder.path / "plain";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("the plain file could not be opened");
  for (auto _ : state) {
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      fail("write failed");
    }
    if (::fsync(fd) != 0) fail("fsync failed");
  }
  ::close(fd);
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteFsyncSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
