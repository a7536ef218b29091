/*
 * `insert_and_send` takes one command along the whole path: it waits for the journal lock, records
 * the mutation and only then sends it. `ControllerFixture` supplies the other ends of that path,
 * with `submit` building a command, `plan` choosing the exchange's next answer and `entry` reading
 * back how the mutation was settled. Its members depend on one another in declaration order, from
 * the exchange to the key, the bearer and the controller.
 */
#pragma once

// A controller on a journal in a temporary folder, a device key of the simulated exchange and its
// transport, with the helpers the controller's tests share.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "lane_b/make/controller/controller.hpp"
#include "lane_b/support/make_exchange.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make::controller {

namespace asio = boost::asio;
namespace custom = exchange::custom;
using nlohmann::json;
using types::ErrorCode;
using types::OperationPhase;

// Inserts the mutation into the journal and sends it, under the journal lock.
inline asio::awaitable<std::expected<custom::Ack, MakeError>> insert_and_send(Controller& controller,
                                                                       const Transport& transport,
                                                                       custom::gateway::Command command) {
  auto locked = co_await controller.lock_journal();
  // Read before the command is moved into `send`, which needs the id to find the entry again.
  const auto update_id = std::visit([](const auto& c) { return c.update_id; },
                                    static_cast<const custom::gateway::CommandVariant&>(command));
  auto at = locked.journal.insert(transport.account(), transport.key_id(), command, {}, {});
  // A mutation that could not be recorded is not sent, so the exchange never sees one the journal
  // lacks.
  if (!at) co_return std::unexpected(std::move(at.error()));
  co_return co_await send(locked.journal, transport, std::move(command), update_id);
}

class ControllerFixture : public ::testing::Test {
 protected:
  lane_b_test::MakeExchange sim;
  util_test::TempDir dir;
  keychain::DeviceKey key = sim.create_key();
  std::shared_ptr<transport::Bearer> bearer = sim.bearer(key);
  // Uses the key's own account, as the bearer does. Tests reopen this journal file by its path, so
  // the two must stay the same.
  std::shared_ptr<Controller> controller =
      Controller::create(sim.runtime, *key.account_id, dir.path() / "make" / "acct.wire").value();

  custom::gateway::Submit submit(std::uint64_t id, const std::string& rfq_id) {
    return custom::gateway::Submit{id, rfq_id, "3.25", sim.now() + 30'000, std::nullopt};
  }
  // Throws when the id is missing, so a mutation that was never journaled fails the test instead
  // of passing for some default phase.
  const journal::Mutation& entry(std::uint64_t id) {
    for (const auto& m : journal().mutations()) {
      if (m.update_id == id) return m;
    }
    throw std::runtime_error("no entry");
  }
  // The reference outlives the lock taken to get it. Read it between calls to `sim.run`, when no
  // coroutine is changing the journal.
  const journal::Journal& journal() {
    return *sim.run([](Controller& c) -> asio::awaitable<const journal::Journal*> {
      auto locked = co_await c.lock_journal();
      co_return &locked.journal;
    }(*controller));
  }
  void plan(const std::string& method, const std::string& path, json plan) {
    plan["method"] = method;
    plan["path"] = path;
    sim.control("/route/next", plan);
  }
};

}  // namespace lane_b::make::controller
