/*
 * Checks a session before anything is bound to it: its starting epoch, the absence of transports,
 * the state shared between copies, and which gateway URLs its factory accepts.
 */
#include "lane_b/make/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lane_b/make/session_shared.hpp"

namespace lane_b::make {
namespace {

TEST(MakeSession, StartsUnboundAtEpochOneAndCopiesShareTheState) {
  const Session session = Session::create("/tmp/data/lane-b-make");
  EXPECT_EQ(session.base_directory(), "/tmp/data/lane-b-make");
  EXPECT_EQ(session.epoch(), 1u);
  EXPECT_EQ(*session.shared().epoch_channel.borrow(), 1u);
  EXPECT_FALSE(session.shared().bound);
  EXPECT_EQ(session.pricing_transport(), nullptr);
  EXPECT_EQ(session.transport_for_account("acct"), nullptr);
  EXPECT_EQ(session.transport_for_facts(runtime::empty_facts("acct", types::Flavor::real)), nullptr);

  // Copying a Session copies a handle, not the state. Raising the epoch through the copy from 1 to
  // 2 is therefore seen through the original.
  const Session copy = session;
  copy.shared().epoch.fetch_add(1);
  EXPECT_EQ(session.epoch(), 2u);
}

TEST(MakeSession, WithGatewayPassesTheGatewaysRefusalOn) {
  boost::asio::io_context io;
  const auto refused = Session::with_gateway("/tmp/x", "not a url");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid custom gateway URL");
  const auto plain = Session::with_gateway("/tmp/x", "http://exchange.example");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Custom gateway requires the configured TLS exchange URL");
  const auto local = Session::with_gateway("/tmp/x", "http://127.0.0.1:9");
  ASSERT_TRUE(local) << local.error();
  EXPECT_NE(local->shared().gateway, nullptr);
}

}  // namespace
}  // namespace lane_b::make
