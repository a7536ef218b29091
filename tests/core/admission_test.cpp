// The admissions of the exchange maker-risk settings, the maker loss limits and the Make lane's
// transport: one table of states, each row with what the four asks (risk read, risk write, loss,
// Make) answer in it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exchange/custom/gateway/gateway.hpp"
#include "support/fakes.hpp"

namespace {

using core_test::Harness;
using core_test::key;

// A signed-in account whose connection is up, whose key the exchange confirmed, and whose
// account may change the exchange's maker risk settings and make custom quotes.
void good_market(exchange::ExchangeSnapshot& s) {
  // Of the four asks only Make depends on this field: the reconnecting and connecting rows refuse
  // Make alone, while the stopped row refuses nothing.
  s.connection = exchange::ConnectionState::connected;
  // The field is optional, and the risk asks need a definite true: the rows with false and with no
  // value get the same refusal. Loss and Make are admitted either way.
  s.connection_healthy = true;
  // This has to equal the id of the key the tests sign in with and store. Otherwise all four asks
  // answer that the account changed, as the key-9 row shows.
  s.device_key_id = "key-1";
  s.key_confirmed = true;
  // The flags stand in the order available, read allowed, write allowed. The records test tells
  // them apart by setting only the middle one.
  s.exchange_maker_risk_capability = exchange_maker_risk::Capability{true, true, true};
  exchange::custom::Capabilities custom;
  custom.available = true;
  custom.make_allowed = true;
  s.custom.edit().capability = custom;
}

// What each ask answers: empty when admitted, else its sentence.
struct Answers {
  // The rows fill these by position, so reordering the members would silently change what each row
  // expects.
  std::string read, write, loss, make;
};

// These are compared whole with the errors the core returns, so a change of wording there has to
// be repeated here.
constexpr const char* kNoConnection = "Exchange limits connection unavailable";
constexpr const char* kNotYet = "Exchange limits not available yet";
constexpr const char* kRiskAccount = "Account changed. Review exchange limits again.";
constexpr const char* kLossAccount = "Device account changed";
constexpr const char* kNoSession = "Device session unavailable";
constexpr const char* kMakeAccount = "Make account changed";
constexpr const char* kNoMake = "Custom quoting is unavailable for this sign-in";

// Rows are built by position. An empty pair of braces in a function's place leaves it unset, and
// the loop tests for that before calling.
struct Case {
  std::string name;
  std::function<void(exchange::ExchangeSnapshot&)> market;  // none: the good market as it is
  std::function<void(core_test::KeyStoreState&)> keys;      // none: the signed-in account's key
  Answers answers;
};

// A template because the asks return results with different record types. Only admission or the
// error text matters here.
template <typename T>
std::string answer(const util::Result<T>& result) {
  return result ? std::string() : result.error();
}

// Puts all four asks to the core in the same state. The bool of the risk ask selects writing.
Answers ask(Harness& h, const std::shared_ptr<exchange::custom::gateway::Gateway>& gateway) {
  return Answers{answer(h.core->admit_exchange_risk(false)), answer(h.core->admit_exchange_risk(true)),
                 answer(h.core->loss_identity()), answer(h.core->make_transport(gateway))};
}

// Uses EXPECT, not ASSERT, so one wrong answer hides neither the other three nor the later rows.
// The name tells which row failed.
void expect(const Answers& got, const Answers& want, const std::string& name) {
  EXPECT_EQ(got.read, want.read) << name;
  EXPECT_EQ(got.write, want.write) << name;
  EXPECT_EQ(got.loss, want.loss) << name;
  EXPECT_EQ(got.make, want.make) << name;
}

// The order matters: the signed-out state is checked before the sign-in, the table needs the
// signed-in core, and the update comes last because nothing here ends it.
TEST(CoreAdmissions, TableOfStates) {
  Harness h;
  auto gateway = exchange::custom::gateway::Gateway::make("http://127.0.0.1:9");
  ASSERT_TRUE(gateway) << gateway.error();
  // The market is made good before the signed-out check, so those refusals come from the missing
  // session and not from an empty snapshot.
  h.exchange->change(good_market);
  expect(ask(h, *gateway), {kNoConnection, kNoConnection, kNoSession, kNoMake}, "signed out");
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));

  using S = exchange::ExchangeSnapshot;
  // Reading needs only the read flag, but writing needs all three: {false, true, true} admits the
  // read and refuses the write, while {true, false, true} refuses both. The stored-key rows change
  // the key store under a core that stays signed in, so they show that each ask looks at the
  // stored key afresh.
  const std::vector<Case> cases = {
      {"everything in place", {}, {}, {"", "", "", ""}},
      {"connection not healthy", [](S& s) { s.connection_healthy = false; }, {},
       {kNoConnection, kNoConnection, "", ""}},
      {"health not yet known", [](S& s) { s.connection_healthy.reset(); }, {},
       {kNoConnection, kNoConnection, "", ""}},
      {"credential refused", [](S& s) { s.credential_error = exchange::CredentialError::key_revoked; }, {},
       {kNoConnection, kNoConnection, kNoSession, kNoMake}},
      {"no maker-risk capability", [](S& s) { s.exchange_maker_risk_capability.reset(); }, {},
       {kNotYet, kNotYet, "", ""}},
      {"maker risk not readable",
       [](S& s) { s.exchange_maker_risk_capability = exchange_maker_risk::Capability{true, false, true}; }, {},
       {kNotYet, kNotYet, "", ""}},
      {"maker risk readable but not available",
       [](S& s) { s.exchange_maker_risk_capability = exchange_maker_risk::Capability{false, true, true}; }, {},
       {"", kNotYet, "", ""}},
      {"maker risk not writable",
       [](S& s) { s.exchange_maker_risk_capability = exchange_maker_risk::Capability{true, true, false}; }, {},
       {"", kNotYet, "", ""}},
      {"key not confirmed on this connection", [](S& s) { s.key_confirmed = false; }, {},
       {"", kNotYet, kLossAccount, kMakeAccount}},
      {"the exchange reports another key", [](S& s) { s.device_key_id = "key-9"; }, {},
       {kRiskAccount, kRiskAccount, kLossAccount, kMakeAccount}},
      {"the exchange reports no key", [](S& s) { s.device_key_id.reset(); }, {},
       {kRiskAccount, kRiskAccount, kLossAccount, kMakeAccount}},
      {"stored key of another account", {}, [](auto& k) { k.stored = key("key-1", "acct-2"); },
       {kRiskAccount, kRiskAccount, kLossAccount, kMakeAccount}},
      {"stored key without an account", {}, [](auto& k) { k.stored = key("key-1", std::nullopt); },
       {kRiskAccount, kRiskAccount, kLossAccount, kMakeAccount}},
      {"stored key without an id", {}, [](auto& k) { k.stored = key(std::nullopt, "acct-1"); },
       {kRiskAccount, kRiskAccount, kLossAccount, kMakeAccount}},
      {"no stored key", {}, [](auto& k) { k.stored.reset(); },
       {"Device credential unavailable", "Device credential unavailable", "Device credential unavailable",
        "Device credential unavailable"}},
      {"key store unreadable", {},
       [](auto& k) { k.load_fails = "Could not read device key from the system keyring"; },
       {"Could not read device key from the system keyring", "Could not read device key from the system keyring",
        "Could not read device key from the system keyring", "Could not read device key from the system keyring"}},
      {"reconnecting", [](S& s) { s.connection = exchange::ConnectionState::reconnecting; }, {},
       {"", "", "", kNoMake}},
      {"connecting", [](S& s) { s.connection = exchange::ConnectionState::connecting; }, {},
       {"", "", "", kNoMake}},
      {"stopped", [](S& s) { s.connection = exchange::ConnectionState::stopped; }, {}, {"", "", "", ""}},
      {"custom market not offered", [](S& s) { s.custom.edit().capability.reset(); }, {},
       {"", "", "", kNoMake}},
      {"making not allowed", [](S& s) { s.custom.edit().capability->make_allowed = false; }, {},
       {"", "", "", kNoMake}},
  };
  for (const Case& c : cases) {
    h.exchange->change([&](S& s) {
      // change() hands over a copy of the last published snapshot. Without this reset an earlier
      // row's edit would leak into later ones, such as credential_error, which good_market does
      // not touch.
      s = S{};
      good_market(s);
      if (c.market) c.market(s);
    });
    *h.keys = core_test::KeyStoreState{};
    // The blank state assigned just before clears any planted failure but also the key, so the key
    // is put back before the row's own edit.
    h.keys->stored = key("key-1", "acct-1");
    if (c.keys) c.keys(*h.keys);
    expect(ask(h, *gateway), c.answers, c.name);
  }

  // The market still stands as the last row left it, with making not allowed. Make now answers
  // with the update sentence instead, so the update is checked ahead of the capability.
  ASSERT_TRUE(h.core->begin_update_installation());
  const std::string update(core::kUpdateInProgress);
  expect(ask(h, *gateway), {update, update, update, update}, "update in progress");
}

// Looks inside the admitted records, which the table only tests for admission, then makes all
// three stale with one call.
TEST(CoreAdmissions, RecordsCarryTheKeyAndNoticeAnAccountChange) {
  Harness h;
  auto gateway = exchange::custom::gateway::Gateway::make("http://127.0.0.1:9");
  ASSERT_TRUE(gateway);
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.exchange->change([](auto& s) {
    good_market(s);
    // Reading is admitted with the other two flags off, and the record must report each flag as it
    // is.
    s.exchange_maker_risk_capability = exchange_maker_risk::Capability{false, true, false};
  });

  auto risk = h.core->admit_exchange_risk(false);
  ASSERT_TRUE(risk) << risk.error();
  EXPECT_EQ(risk->key.key_id, "key-1");
  // The expected text is the default secret of the key() helper.
  EXPECT_EQ(risk->key.secret.view(), "vlt_live_secret");
  EXPECT_EQ(risk->account_id, "acct-1");
  EXPECT_FALSE(risk->available);
  EXPECT_TRUE(risk->read_allowed);
  EXPECT_FALSE(risk->write_allowed);

  auto loss = h.core->loss_identity();
  ASSERT_TRUE(loss) << loss.error();
  EXPECT_EQ(loss->key.account_id, "acct-1");
  // The record keeps the generation current at admission, so a holder can later tell that it has
  // moved.
  EXPECT_EQ(loss->take_generation, *h.core->take_invalidation().borrow());

  auto bearer = h.core->make_transport(*gateway);
  ASSERT_TRUE(bearer) << bearer.error();
  EXPECT_EQ(bearer->account(), "acct-1");
  EXPECT_EQ(bearer->key_id(), "key-1");
  EXPECT_EQ(bearer->gateway(), *gateway);
  EXPECT_TRUE(bearer->current());

  // Checked before the invalidation, so that the change seen afterwards can only come from that
  // call.
  EXPECT_FALSE(risk->take_invalidation.has_changed());
  EXPECT_FALSE(loss->take_invalidation.has_changed());
  h.core->invalidate_take();
  EXPECT_TRUE(risk->take_invalidation.has_changed());
  EXPECT_TRUE(loss->take_invalidation.has_changed());
  EXPECT_FALSE(bearer->current());
}

TEST(MakeBearer, NeedsAGatewayAndAKeyWithItsIdAndAccount) {
  util::async::Runtime runtime;
  auto gateway = exchange::custom::gateway::Gateway::make("http://127.0.0.1:9");
  ASSERT_TRUE(gateway);
  // Starts at a value other than zero, so the generation check below proves that the bearer read
  // it from the watch.
  util::async::Watch<std::uint64_t> generation{std::uint64_t{4}};
  using Kind = exchange::custom::gateway::maker::MakerError::Kind;
  using lane_b::make::transport::Bearer;
  // The key is complete here, so only the null gateway can be the cause. It gives a different kind
  // of error from a faulty key.
  EXPECT_EQ(Bearer::create(nullptr, key("k", "a"), generation.subscribe()).error().kind, Kind::unavailable);
  // An absent and an empty id or account are refused alike. The first pair spells out its type
  // because the bare braces after it cannot supply one for the loop.
  for (auto [id, account] : {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, "a"},
                             {"", "a"}, {"k", std::nullopt}, {"k", ""}}) {
    EXPECT_EQ(Bearer::create(*gateway, key(id, account), generation.subscribe()).error().kind,
              Kind::invalidRequest);
  }
  auto bearer = Bearer::create(*gateway, key("k", "a"), generation.subscribe());
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->generation(), 4u);
  EXPECT_TRUE(bearer->current());
  // Moving the watched value from 4 to 5 is enough to make an already issued bearer stale.
  generation.send(5);
  EXPECT_FALSE(bearer->current());
}

}  // namespace
