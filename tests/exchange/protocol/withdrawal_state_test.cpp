// The withdrawal state of each asset and the symbols reported for a refused sheet frame.

#include "exchange/protocol/withdrawal_state.hpp"

#include <gtest/gtest.h>

namespace exchange::protocol {
namespace {

TEST(WithdrawalStates, ConfirmedOnlyWhenNothingHoldsTheAsset) {
  const std::set<std::string> none;
  const std::map<std::string, AssetParams> no_params;
  const std::vector<Sheet> no_rows;
  // The baseline in which nothing holds the asset. The view keeps pointers to these locals, so
  // they must outlive it and its copies.
  const WithdrawalView clear{false, &none, true, &no_params, &no_rows, nullptr, &none};
  const std::set<std::string> btc{"BTCUSDT"};
  EXPECT_EQ(withdrawal_states(btc, clear).at("BTCUSDT"),
            (SheetWithdrawalStatus{"confirmed", std::nullopt}));

  const std::map<std::string, AssetParams> live{{"BTCUSDT", AssetParams{}}};
  const std::vector<Sheet> rows{Sheet{"BTCUSDT", {}, 0, 0, std::nullopt}};
  // Two frames in flight that hold the asset differently: one through a sheet update, the other
  // only through parameters.
  SheetFrameInFlight carrying;
  carrying.updates.push_back(PartialSheetUpdate{});
  carrying.updates.back().symbol = "BTCUSDT";
  SheetFrameInFlight holding;
  holding.params.emplace("BTCUSDT", AssetParams{});

  // Each entry departs from the clear view in exactly one way, so every cause must be enough alone
  // to keep the withdrawal pending. The printed index tells which one failed; 6 is the frame with
  // parameters only.
  std::vector<WithdrawalView> held(6, clear);
  held[0].verification_pending = true;
  held[1].unverified = &btc;
  held[2].ready = false;
  held[3].live_params = &live;
  held[4].sheets = &rows;
  held[5].in_flight = &carrying;
  held.push_back(clear);
  held.back().in_flight = &holding;
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(withdrawal_states(btc, held[i]).at("BTCUSDT").state, "pending") << i;
    // With the cause of the hold unchanged, adding the retry mark must turn pending into failed,
    // with the sentence shown to the user.
    WithdrawalView failed = held[i];
    failed.retry_failed = &btc;
    EXPECT_EQ(withdrawal_states(btc, failed).at("BTCUSDT"),
              (SheetWithdrawalStatus{
                  "failed", "Withdrawal unconfirmed. Retry, or choose Withdraw all or STOP."}))
        << i;
  }
  // A failed retry mark does not hold back a confirmed withdrawal.
  WithdrawalView done = clear;
  done.retry_failed = &btc;
  EXPECT_EQ(withdrawal_states(btc, done).at("BTCUSDT").state, "confirmed");
}

TEST(RefusedSymbols, LeaveOutUpdatesWithTheirOwnParameters) {
  SheetFrameInFlight frame;
  for (const char* symbol : {"ETHUSDT", "BTCUSDT", "SOLUSDT"}) {
    frame.updates.push_back(PartialSheetUpdate{});
    frame.updates.back().symbol = symbol;
  }
  // BTCUSDT now has both an update and parameters in the frame, so it drops out of the result; the
  // two symbols with only an update remain, in the order they were added.
  frame.params.emplace("BTCUSDT", AssetParams{});
  EXPECT_EQ(refused_symbols(frame), (std::vector<std::string>{"ETHUSDT", "SOLUSDT"}));
}

}  // namespace
}  // namespace exchange::protocol
