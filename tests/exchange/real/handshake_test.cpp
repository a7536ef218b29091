// The checks of a 101 answer, the publication guard of retired sessions, and the identity of the
// device key in the exchange's key listing.

#include <gtest/gtest.h>

#include "exchange/real/fetch.hpp"
#include "exchange/real/publisher.hpp"
#include "exchange/real/upgrade.hpp"
#include "platform/ws/handshake.hpp"

namespace exchange::real {
namespace {

// Checks small pieces of the exchange connection without opening a socket: the header test of a
// protocol switch, the session guard of the publisher, the match of a device key against a key
// listing, and the URL and delay helpers. The tests share no state. The header and key tests start
// from valid input and alter a little at a time, so a failure points at one rule. The publisher
// test depends on its order: the session begins and publishes, then is retired, and only then are
// late writes tried.
TEST(SwitchingProtocols, TheAnswerMustMatchTheRequest) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = platform::ws::accept_value(key);
  const SwitchHeaders good{accept, "websocket", "Upgrade", std::nullopt, std::nullopt};
  EXPECT_TRUE(switch_accepted(good, key));

  // Changes a fresh copy of the good headers, so no case inherits the change of an earlier one.
  auto with = [&](auto change) {
    SwitchHeaders h = good;
    change(h);
    return switch_accepted(h, key);
  };
  EXPECT_TRUE(with([](SwitchHeaders& h) { h.upgrade = "WebSocket"; }));
  // The connection header is a comma-separated list: one matching token is enough, with case and
  // surrounding spaces or tabs ignored.
  EXPECT_TRUE(with([](SwitchHeaders& h) { h.connection = "keep-alive, Upgrade"; }));
  EXPECT_TRUE(with([](SwitchHeaders& h) { h.connection = "keep-alive,\tUPGRADE "; }));
  EXPECT_FALSE(with([](SwitchHeaders& h) { h.accept = "x" + *h.accept; }));
  EXPECT_FALSE(with([](SwitchHeaders& h) { h.accept.reset(); }));
  EXPECT_FALSE(with([](SwitchHeaders& h) { h.upgrade = "websocket2"; }));
  EXPECT_FALSE(with([](SwitchHeaders& h) { h.connection = "keep-alive"; }));
  // A control byte is not trimmed like a space, so the token no longer equals "upgrade".
  EXPECT_FALSE(with([](SwitchHeaders& h) { h.connection = "Upgrade\x01"; }));
  EXPECT_FALSE(with([](SwitchHeaders& h) { h.extensions = "permessage-deflate"; }));
  EXPECT_FALSE(with([](SwitchHeaders& h) { h.protocol = "chat"; }));
}

TEST(Publisher, ARetiredSessionPublishesNothing) {
  Publisher publisher{ExchangeSnapshot{}};
  const auto session = publisher.begin_session();
  EXPECT_TRUE(publisher.publish(session, [](ExchangeSnapshot& s) { s.connection = ConnectionState::connected; }));
  publisher.retire([](ExchangeSnapshot& s) { s.connection = ConnectionState::stopped; });
  // The aborted task's late writes (an in-place change or a whole copy) are refused.
  EXPECT_FALSE(publisher.publish(session, [](ExchangeSnapshot& s) { s.connection = ConnectionState::connected; }));
  ExchangeSnapshot late;
  late.connection = ConnectionState::connected;
  late.account = Account{"1", "0", "0", "0", std::nullopt};
  EXPECT_FALSE(publisher.replace(session, late));
  // The refused writes must leave both fields as retire left them; the account would show a whole
  // copy that slipped through.
  EXPECT_EQ(publisher.current()->connection, ConnectionState::stopped);
  EXPECT_FALSE(publisher.current()->account.has_value());
}

TEST(KeyIdentity, OnlyOneUnrevokedDeviceKeyWithThePrefixConfirmsTheId) {
  const std::string secret = "vlt_live_abcdefgh0123456789";
  // Nine characters of "vlt_live_" and the eight of "abcdefgh" make the 17 that the listing shows.
  const std::string prefix = secret.substr(0, 17);
  const keychain::DeviceKey key{"k1", "a1", util::SecretBuffer(secret)};
  auto listing = [&](const std::string& entries) { return R"({"keys":[)" + entries + "]}"; };
  // The revoked argument goes in unquoted, so "null" and "5" become a JSON null and a number.
  auto entry = [&](const std::string& id, const std::string& kind, const std::string& revoked,
                   const std::string& p) {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","display_prefix":")" + p +
           R"(","revoked_at":)" + revoked + R"(,"name":"x"})";
  };
  EXPECT_EQ(key_identity::confirmed_id(listing(entry("k1", "device", "null", prefix)), key), "k1");
  // Two live keys with the same prefix are ambiguous, even though one carries the expected id;
  // revoking the second, as below, settles it.
  EXPECT_EQ(key_identity::confirmed_id(
                listing(entry("k1", "device", "null", prefix) + "," + entry("k2", "device", "null", prefix)), key),
            std::nullopt);
  EXPECT_EQ(key_identity::confirmed_id(
                listing(entry("k1", "device", "null", prefix) + "," + entry("k2", "device", "5", prefix)), key),
            "k1");
  EXPECT_EQ(key_identity::confirmed_id(listing(entry("k9", "device", "null", prefix)), key), std::nullopt);
  EXPECT_EQ(key_identity::confirmed_id(listing(entry("k1", "api", "null", prefix)), key), std::nullopt);
  const keychain::DeviceKey no_id{std::nullopt, "a1", util::SecretBuffer(secret)};
  EXPECT_EQ(key_identity::confirmed_id(listing(entry("k1", "device", "null", prefix)), no_id), std::nullopt);
  // An entry without the other fields confirms nothing, and the call still returns normally.
  EXPECT_EQ(key_identity::confirmed_id(R"({"keys":[{"id":"k1"}]})", key), std::nullopt);
}

TEST(HttpReads, UrlsJoinWithOneSlash) {
  EXPECT_EQ(join_url("http://127.0.0.1:1/v1///", "/account"), "http://127.0.0.1:1/v1/account");
  EXPECT_EQ(join_url("http://127.0.0.1:1/v1", "/account"), "http://127.0.0.1:1/v1/account");
}

TEST(HttpReads, TheCatalogDelayIsAWholeNumberOfSecondsFromFiftyToSeventy) {
  // One call shows only one value, so the range is sampled; both ends are allowed, but neither has
  // to occur.
  for (int i = 0; i < 500; ++i) {
    const auto delay = catalog_refresh_delay().count();
    EXPECT_GE(delay, 50);
    EXPECT_LE(delay, 70);
  }
}

}  // namespace
}  // namespace exchange::real
