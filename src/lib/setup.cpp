#include "lib/setup.hpp"

#include <memory>

#include "account_state/account_state.hpp"
#include "agent/adapter/core_agent_exchange.hpp"
#include "agent/agent_control.hpp"
#include "agent/runner/cli_runner.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "agent/workflow/workflow.hpp"
#include "asset_settings/registry.hpp"
#include "auth_real/real_auth.hpp"
#include "config/app_info.hpp"
#include "core/core.hpp"
#include "exchange_maker_risk/session/session.hpp"
#include "maker_loss/session.hpp"
#include "exchange/protocol/replay/store.hpp"
#include "exchange/real/real_exchange.hpp"
#include "keychain/system_keychain.hpp"
#include "lane_b/make/maker_lifecycle.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "lane_b/take/session.hpp"
#include "lib/core_quit_services.hpp"
#include "lib/loops.hpp"
#include "lib/quit.hpp"
#include "core/locked_core.hpp"
#include "lib/snapshot_push.hpp"
#include "settings/menu.hpp"
#include "sign_in/device/device_name.hpp"
#include "sign_out_intent/sign_out_intent.hpp"
#include "storage/storage_profile.hpp"
#include "updater/updater.hpp"
#include "util/json/json.hpp"

namespace lib {

util::Status setup(platform::shell::AppHandle& app, config::Config configuration,
                   updater::UpdaterSettings updates, util::async::Runtime& runtime,
                   util::async::TaskGroup& background) {
  // The data directory.
  auto folder = storage::app_data_folder();
  if (!folder) return util::fail(folder.error());
  const std::filesystem::path data = storage::StorageProfile::data_dir(*folder);

  // The update state, and with a complete configuration one background check.
  if (auto registered = updater::register_if_configured(app, runtime, background, std::move(updates));
      !registered) {
    return registered;
  }

  // The application menu.
  if (auto menu = settings::install_menu(app); !menu) return menu;

  return assemble(app, data, std::move(configuration), runtime, background);
}

util::Status assemble(platform::shell::AppHandle& app, const std::filesystem::path& data,
                      config::Config configuration, util::async::Runtime& runtime,
                      util::async::TaskGroup& background, util::async::Clock& clock) {
  // The one exchange client of the process, not connected yet.
  auto created = exchange::real::RealExchange::with_checkpoint_store(
      runtime, configuration.exchange_ws_url, configuration.exchange_http_url,
      std::make_shared<exchange::protocol::replay::FileCheckpoints>(
          data / exchange::real::kCheckpointFolder));
  if (!created) return util::fail(created.error());
  const std::shared_ptr<exchange::real::RealExchange> real_exchange = *created;
  const std::shared_ptr<exchange::ExchangeClient> exchange = real_exchange;

  // The sign-in provider, the credential stores, the device name and the core over them.
  auto auth_created = auth_real::RealAuth::create(runtime, configuration, &auth_real::system_browser);
  if (!auth_created) return util::fail(auth_created.error());
  const std::shared_ptr<auth::AuthProvider> auth = *auth_created;
  auto key_store = std::make_unique<keychain::SystemKeychain>(std::string(config::kAppIdentifier));
  auto sign_out_intent =
      std::make_unique<sign_out_intent::FileSignOutIntent>(data / sign_out_intent::kMarkerFileName);
  std::string device_name = sign_in::device::device_name();
  auto core = std::make_unique<core::Core>(auth, std::move(key_store), std::move(sign_out_intent),
                                           exchange, std::move(device_name));
  core->set_real_mode(std::make_unique<account_state::FileAccountState>(
      data / account_state::kLastAccountFileName, data / account_state::kCheckpointDirectoryName));

  // The Take lane, with its saved state per account.
  auto take =
      lane_b::take::Session::create(configuration.exchange_http_url, data / "lane-b-take" / "real");
  if (!take) return util::fail(take.error());
  app.state().manage(*take);

  // The exchange-side maker risk session, with its write receipts.
  auto exchange_risk = exchange_maker_risk::session::Session::create(
      configuration.exchange_http_url, data / "exchange-maker-risk" / "real");
  if (!exchange_risk) return util::fail(exchange_risk.error());
  app.state().manage(*exchange_risk);

  // The maker loss-limit session, with an empty state.
  auto loss = maker_loss::Session::create(configuration.exchange_http_url);
  if (!loss) return util::fail(loss.error());
  app.state().manage(*loss);

  // The asset settings of every exchange account, one file each.
  auto registry = std::make_shared<asset_settings::Registry>(data, "real");
  app.state().manage(registry);

  // The Make lane, over the exchange's custom market and the asset settings; the core holds it.
  auto make_created =
      lane_b::make::Session::with_gateway(data / "lane-b-make", configuration.exchange_http_url);
  if (!make_created) return util::fail(make_created.error());
  auto make = std::make_shared<lane_b::make::Session>(std::move(*make_created));
  make->with_asset_settings(registry);
  app.state().manage(make);
  core->set_make_session(make, runtime);

  app.state().manage(auth);
  app.state().manage(core->lifecycle());

  // The agent control, with the saved agent configuration and the additional accounts: every run
  // starts with the agent notice not accepted.
  auto agent = agent::AgentControl::create();
  agent->set_notice_accepted(false);
  agent->set_configuration(agent::configuration::Store::load(data / "agent-configuration.json"));
  agent->set_accounts(agent::accounts::Registry::load(data / "agent-accounts"));
  make->attach_agent(*agent);

  // The connection latches the Make lane through its lifecycle, as the agent control drives it;
  // both hold it without owning it, the registry keeps it. The connection reads the agent
  // workflow, without owning it either, for the user's sheet withdrawals and the maker risk policy.
  auto make_lifecycle = std::make_shared<lane_b::make::SessionLifecycle>(*make, runtime);
  app.state().manage(make_lifecycle);
  real_exchange->set_maker_lifecycle(make_lifecycle);
  real_exchange->set_sheet_policy_source(agent->workflow_source());
  real_exchange->set_risk_policy_source(agent->workflow_source());
  const bool risk_monitor = real_exchange->supports_maker_risk();
  {
    const std::lock_guard lock(agent->workflow_mutex());
    agent->workflow().set_risk_monitor_available(risk_monitor);
  }
  agent->lifecycle().set(make_lifecycle);

  // The workflow keeps one file per exchange account and reads the accounts' asset settings.
  {
    const std::lock_guard lock(agent->workflow_mutex());
    agent->workflow().configure(data / "agent-workflows" / "real");
    agent->workflow().configure_asset_settings(registry);
  }

  // The core pauses, binds and follows the agent from the restore on.
  core->set_agent_control(agent);

  // Taken before the restore, so that the watch loop sees what the restore changes.
  auto exchange_changes = exchange->subscribe();

  // The restore finishes an interrupted sign-out or reconnects the last account before any
  // command is handled; what goes wrong becomes the core's notice.
  runtime.block_on(core->restore());
  core->follow();

  auto shared = std::make_shared<core::LockedCore>(std::move(core));

  // Agent runs: the runner reaches the exchange through the core without keeping it alive; the
  // scheduler loop holds the runner.
  auto agent_exchange = std::make_shared<agent::adapter::CoreAgentExchange>(shared, agent);
  auto runner = std::make_shared<agent::runner::CliRunner>(agent, std::move(agent_exchange));
  background.add(runtime.spawn(agent::scheduler::run(agent, std::move(runner), clock)));

  app.state().manage(agent);
  app.state().manage(shared);
  app.state().manage(exchange);
  app.state().manage(std::make_shared<QuitState>());
  app.state().manage(quit_services_over(shared));

  // The credential loops: a due revocation retried once a second, and every change of the
  // exchange snapshot applied to the core and pushed to the page.
  // The Make snapshot loop: one observation step a second, a new snapshot pushed to the page.
  PushMakeSnapshot push_make = [app](const lane_b::make::types::MakeSnapshot& snapshot) {
    const auto emitted = app.emit("make-snapshot", util::json::to_value(snapshot));
    (void)emitted;  // the next change is pushed all the same
  };
  background.add(
      runtime.spawn(make_snapshot_loop(shared, agent, make, runtime, std::move(push_make), clock)));
  background.add(runtime.spawn(credential_cleanup_loop(shared, push_to(app), clock)));
  background.add(runtime.spawn(credential_watch_loop(std::move(exchange_changes), shared, push_to(app))));
  return {};
}

}  // namespace lib
