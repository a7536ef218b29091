/*
 * Closes a request through the session and checks the traces it leaves: the inbox item, the
 * runtime state, the epoch channel and the store on disk. `bind_with_item()` puts its data
 * straight into the session's shared fields and saves nothing, so a store file can only come from
 * the close itself. The tests therefore use the file's existence and its revision to tell whether
 * anything was written.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fixture.hpp"
#include "keychain/device_key.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make {
namespace {

class MakeCloseRfq : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  util_test::TempDir dir;
  util::async::Runtime runtime;
  // Declared before the session that subscribes to it, and never changed here, so the credential
  // stays current throughout.
  util::async::Watch<std::uint64_t> generation{1};
  Session session = Session::with_gateway(dir.path() / "lane-b-make", "http://127.0.0.1:9")
                        .value();

  void bind_with_item() {
    session.bind_credential(
        runtime, keychain::DeviceKey{"key-1", "acct", util::SecretBuffer("device-secret")},
        generation.subscribe(), nullptr, types::Flavor::real);
    store::Saved saved;
    types::InboxItem item;
    item.rfq_id = "r1";
    // A whole-minute expiry and a breakpoint row: the store keeps only offers its schema accepts.
    item.offer = fixture::routed("r1", 1'767'203'580'000);
    item.request_token = std::string(64, 'a');
    item.draft_quote = types::QuoteDraft{};
    saved.inbox.emplace("r1", item);
    // The account and flavor here must equal what `close()` passes by default; a different flavor
    // makes the call leave this binding alone.
    session.shared().bound = Bound{saved, "acct", false, types::Flavor::real};
    runtime::State& state = session.shared().runtime;
    state.claimed_slots.emplace("r1", 3);
    state.jobs.emplace("r1", runtime::RunningJob{3, {}, nullptr});
    // "r2" has a retry but no inbox item, so a test can see runtime state being cleared without a
    // change to the store.
    state.retries.emplace("r2", dispatcher::Retry{});
  }
  // The "filled" passed here is not what the item ends up showing: the first test expects the
  // reason "Request closed".
  std::expected<void, types::MakeError> close(const std::string& rfq_id,
                                              types::Flavor flavor = types::Flavor::real) {
    return runtime.block_on(session.close_rfq(runtime, "acct", flavor, rfq_id, "filled"));
  }
  std::filesystem::path store_path() {
    return store::path(dir.path() / "lane-b-make", types::Flavor::real, "acct");
  }
};

TEST_F(MakeCloseRfq, ClosesSavesAndCountsOnce) {
  bind_with_item();
  // Subscribed before the close, so that `has_changed()` can only report an epoch sent after this
  // point.
  auto receiver = session.shared().epoch_channel.subscribe();
  ASSERT_TRUE(close("r1"));
  const auto& item = session.shared().bound->saved.inbox.at("r1");
  EXPECT_EQ(item.status, types::InboxStatus::closed);
  EXPECT_EQ(item.reason, "Request closed");
  EXPECT_EQ(item.request_token, "");
  EXPECT_FALSE(item.draft_quote);
  const runtime::State& state = session.shared().runtime;
  EXPECT_TRUE(state.claimed_slots.empty());
  EXPECT_TRUE(state.jobs.empty());
  EXPECT_TRUE(state.closed_rfq_ids.contains("r1"));
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(*session.shared().epoch_channel.borrow(), session.epoch());

  const auto on_disk = store::load(store_path());
  ASSERT_TRUE(on_disk) << on_disk.error().message;
  // Memory and disk must agree in full, revision included, so the saved copy is not one step
  // behind the bound one.
  EXPECT_EQ(*on_disk, session.shared().bound->saved);
  const std::uint64_t revision = on_disk->revision;
  EXPECT_GT(revision, 0u);

  // Again: neither the store nor the journal changes.
  ASSERT_TRUE(close("r1"));
  // A rewrite with the same content would still show as a higher revision, so an equal one means
  // the second close saved nothing.
  EXPECT_EQ(store::load(store_path())->revision, revision);
}

TEST_F(MakeCloseRfq, AnotherBindingOrAnUnknownRfqWritesNothing) {
  // With nothing bound there is nothing to close, and that counts as success, not as an error.
  EXPECT_TRUE(close("r1"));  // unbound
  bind_with_item();
  EXPECT_TRUE(close("r1", types::Flavor::mock));
  // The job of "r1" survives because the call named the mock flavor while the lane is bound as
  // real.
  EXPECT_EQ(session.shared().runtime.jobs.size(), 1u);
  // An id missing from the inbox still has its retry dropped, but with no item changed there is
  // nothing to save.
  EXPECT_TRUE(close("r2"));
  EXPECT_TRUE(session.shared().runtime.retries.empty());
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  EXPECT_EQ(session.shared().bound->saved.inbox.at("r1").status, types::InboxStatus::received);
}

}  // namespace
}  // namespace lane_b::make
