/*
 * Acknowledges the migration only while the core lock keeps the session still and the stored
 * document carries the revision the caller saw.
 */
#include "asset_settings/commands/acknowledge.hpp"

#include "asset_settings/commands/binding.hpp"
#include "asset_settings/registry.hpp"
#include "core/locked_core.hpp"

namespace asset_settings::commands {

boost::asio::awaitable<util::Result<Saved>> acknowledge_migration_with(
    core::LockedCore& shared, Registry& registry, std::string account_id,
    std::uint64_t expected_revision) {
  auto guard = co_await shared.mutex.lock();
  auto binding = Binding::read(shared.core->snapshot());
  if (!binding) co_return util::fail(std::move(binding.error()));
  if (binding->account != account_id) co_return util::fail(std::string(kAccountChangedRefresh));
  auto loaded = registry.load(account_id);
  if (!loaded) co_return util::fail(std::move(loaded.error()));
  // A different revision means the document was saved again since the caller read it, so the
  // acknowledgement would cover content the user hasn't seen.
  if (loaded->revision != expected_revision) {
    co_return util::fail(std::string(kChangedBeforeAcknowledging));
  }
  co_return registry.acknowledge_migration(account_id);
}

}  // namespace asset_settings::commands
