#include "agent/rfq/orchestration/run_ai.hpp"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "agent/console.hpp"
#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/pool.hpp"
#include "agent/rfq/profile/command.hpp"
#include "agent/stream.hpp"
#include "mcp/rfq/server.hpp"

namespace agent::rfq::orchestration {

namespace {

// The run's private configuration folder inside the job's folder, deleted with what it holds.
class ConfigFolder {
 public:
  static std::optional<ConfigFolder> create(const std::filesystem::path& parent) {
    std::string pattern = (parent / "rfq-native-config-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return ConfigFolder(pattern);
  }
  ConfigFolder(ConfigFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ConfigFolder& operator=(ConfigFolder&&) = delete;
  ~ConfigFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ConfigFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A waiting step abandoned by the job's end: expired past the deadline, else cancelled; a
// program that could not be started or read: unavailable.
Error step_error(const rfq::Error& error) { return Error(error.code()); }

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> run_ai(Lease lease,
                                                          std::shared_ptr<const Pricing> pricing,
                                                          detection::DetectedCli program) {
  // 1.
  const Context context = lease.context();
  const std::shared_ptr<QuoteSink> sink = pricing->quote_sink;

  // 2. Fresh facts.
  auto fresh = co_await context.while_current_for(pricing->fresh());
  if (!fresh) co_return std::unexpected(step_error(fresh.error()));
  if (!*fresh) co_return std::unexpected(fresh->error());
  const Frame frame = std::move(**fresh);

  // 3–4. The certified engine and the calculation inputs.
  const auto pool = context.pool();
  const auto engine = pool ? pool->calculation_engine() : nullptr;
  if (!engine) co_return std::unexpected(Code::unavailable);
  auto inputs = pricing->inputs(frame);

  // 5. The tool server.
  auto server = co_await mcp::rfq::Server::start_pricing(pricing, context, engine, std::move(inputs));
  if (!server) co_return std::unexpected(Code::unavailable);

  // 6. The configuration folder.
  const auto config = ConfigFolder::create(context.directory());
  if (!config) co_return std::unexpected(Code::unavailable);

  // 7. Codex's restricted model catalog.
  std::optional<std::filesystem::path> catalog;
  if (program.kind == detection::CliKind::codex) {
    auto written = co_await context.catalog(program, config->path());
    if (!written) co_return std::unexpected(step_error(written.error()));
    if (!*written) co_return std::unexpected(Code::unavailable);
    catalog = std::move(**written);
  }

  // 8. The command.
  auto command = profile::command(program, context, catalog, **server, config->path());
  if (!command) co_return std::unexpected(Code::unsupported_cli);

  // 9. The stream capture, with a console of its own that nothing else reads.
  const auto capture = stream::StreamCapture::with_plan(
      program.kind, std::make_shared<console::LockedConsole>(), std::nullopt, {});

  // 10. Announce.
  if (sink) {
    if (auto started = co_await sink->pricing_started(); !started)
      co_return std::unexpected(started.error());
  }

  // 11. The program.
  auto output = co_await context.stream_cli(std::move(*command), capture);
  if (!output) co_return std::unexpected(step_error(output.error()));

  // 12. The outcome; the sink is asked while the server still stands.
  const auto flags = capture->flags();
  if (flags.usage_limit) co_return std::unexpected(Code::usage_limit);
  if (!output->success && flags.auth_failure) co_return std::unexpected(Code::authentication);
  if (output->cancelled) co_return std::unexpected(Code::cancelled);
  if (!output->success) co_return std::unexpected(Code::process);
  if (sink && sink->completed()) co_return std::expected<void, Error>{};
  co_return std::unexpected(Code::quote_transport_unavailable);
}

}  // namespace agent::rfq::orchestration
