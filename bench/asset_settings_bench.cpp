// Recording an unchanged catalog listing of 200 assets in an account's asset settings
// (`observe_catalog`, reached each time the application snapshot is taken) side by side with a
// plain `load` of the same file: the figure that matters is the ratio of the two (goal: at most
// 1.5). The listing changes nothing, so the file and its modification time stay as they are.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "asset_settings/registry.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "asset settings benchmark: %s\n", what);
  std::abort();
}

std::vector<std::string> listing_of_200() {
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) out.push_back("A" + std::to_string(1000 + i) + "USDT");
  return out;
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/veltrano-asset-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    dir = pattern;
    registry = std::make_unique<asset_settings::Registry>(dir, "real");
    auto saved = registry->load("bench-account");
    if (!saved) fail("first load failed");
    // Configure every asset, then record the listing once so later listings change nothing.
    asset_settings::Saved draft = *saved;
    for (const auto& symbol : listing) {
      draft.assets[symbol] = {true, false, "5", "9007199254740991", draft.new_custom_asset_max_size};
    }
    if (!registry->save("bench-account", draft.revision, draft)) fail("save failed");
    if (!registry->observe_catalog("bench-account", listing)) fail("listing failed");
    file = *registry->path("bench-account");
    written = fs::last_write_time(file);
  }
  ~Fixture() { fs::remove_all(dir); }

  std::vector<std::string> listing = listing_of_200();
  fs::path dir;
  fs::path file;
  fs::file_time_type written;
  std::unique_ptr<asset_settings::Registry> registry;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_Load(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.registry->load("bench-account"));
}

void BM_ObserveUnchangedCatalog(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.registry->observe_catalog("bench-account", f.listing));
  }
  if (fs::last_write_time(f.file) != f.written) state.SkipWithError("the file was rewritten");
}

BENCHMARK(BM_Load);
BENCHMARK(BM_ObserveUnchangedCatalog);

}  // namespace

BENCHMARK_MAIN();
