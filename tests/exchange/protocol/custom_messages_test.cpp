// Custom-market messages in the protocol state: the opt-in, the catalog, the withdraw-all
// acknowledgment handed to its caller, and the fold into the snapshot's custom state.

#include <gtest/gtest.h>

#include "exchange/protocol/wire/decode.hpp"
#include "exchange/protocol/wire/fixtures.hpp"
#include "exchange/support/protocol_harness.hpp"

namespace exchange::protocol {
namespace {

using testing::Harness;
using wire::testing::fixture;

TEST(CustomMessages, NeedTheOptInThenTheCatalog) {
  Harness h;
  h.protocol.connected();
  const std::string ack = fixture("ws_custom_quotes_withdraw_all_ack_basic");
  // The opt-in is checked first. The same frame gets a different refusal once the opt-in is set,
  // because it then fails on the missing catalog.
  EXPECT_EQ(h.ws(ack).error(), "Undeclared custom message");
  h.protocol.custom_rfqs = true;
  EXPECT_EQ(h.ws(ack).error(), "Custom event arrived before catalog");
  EXPECT_EQ(h.ws(fixture("ws_custom_rfq_offer_basic")).error(),
            "Custom event arrived before catalog");
  // The refused offer must not have been stored on the way to its error.
  EXPECT_TRUE(h.snapshot.custom->offers.empty());
}

TEST(CustomMessages, AreFoldedIntoTheCustomState) {
  Harness h;
  h.protocol.connected();
  h.protocol.custom_rfqs = true;
  h.listed({"BTCUSDT"});
  // Reaching the snapshot shows that the common completion step also runs for custom messages.
  h.protocol.history_notice = "notice";
  const auto delivered = h.ws(fixture("ws_custom_quotes_withdraw_all_ack_basic"));
  ASSERT_TRUE(delivered) << delivered.error();
  // The acknowledgment is handed back in the outcome, so the caller that asked for the withdrawal
  // can receive it.
  ASSERT_TRUE(delivered->withdraw_all_ack);
  EXPECT_EQ(delivered->withdraw_all_ack->update_id, 40u);
  EXPECT_EQ(h.snapshot.history_notice, "notice");

  ASSERT_TRUE(h.ws(fixture("ws_custom_rfq_offer_basic")));
  EXPECT_TRUE(h.snapshot.custom->offers.contains("rfq_1"));
  ASSERT_TRUE(h.ws(fixture("ws_custom_ack_accepted")));
  EXPECT_TRUE(h.snapshot.custom->acknowledgments.contains(21));
}

// A fill is recognised by its cursor. The first delivery stores the fill, moves the checkpoint to
// its cursor and adds that cursor to the seen set; the second finds the cursor there and leaves
// the snapshot's text unchanged.
TEST(CustomMessages, FillsAreAppliedOnceByTheirCursor) {
  Harness h;
  h.protocol.custom_rfqs = true;
  ASSERT_TRUE(h.connect());
  const std::string fill = fixture("ws_custom_fill_basic");
  ASSERT_TRUE(h.ws(fill));
  ASSERT_TRUE(h.snapshot.custom->records.fills.contains("fill_1"));
  ASSERT_TRUE(h.protocol.checkpoint.cursor);
  EXPECT_TRUE(h.protocol.checkpoint.seen_cursors.contains(*h.protocol.checkpoint.cursor));
  // A new fill changes what is held, so the positions are marked for another read.
  EXPECT_TRUE(h.protocol.positions_due);

  // Applied before: nothing changes.
  const auto before = h.snapshot.to_text();
  ASSERT_TRUE(h.ws(fill));
  EXPECT_EQ(h.snapshot.to_text(), before);

  // The decoder refuses such a frame; the protocol state refuses it too.
  auto decoded = wire::decode_ws(fill);
  ASSERT_TRUE(decoded);
  // The cursor is removed after decoding, because that is the only way to get such a message past
  // the decoder and into apply.
  decoded->cursor.reset();
  EXPECT_EQ(h.protocol.apply(std::move(*decoded), h.snapshot).error(),
            "Custom event lacked cursor");
}

}  // namespace
}  // namespace exchange::protocol
