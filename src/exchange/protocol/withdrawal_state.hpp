#pragma once

// Two decisions of the connection task over the sheet lane, computed from state the task keeps:
// the state of each asset it was asked to withdraw (published as `sheetWithdrawals`), and the
// symbols it reports when the exchange refuses a sheet frame.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "exchange/exchange_snapshot.hpp"
#include "exchange/partial_sheet_update.hpp"

namespace exchange::protocol {

// The sheet frame in flight, as the connection task recorded it: its partial updates and its map
// of asset parameters.
struct SheetFrameInFlight {
  std::vector<PartialSheetUpdate> updates;
  std::map<std::string, AssetParams> params;
};

// What the connection task knows when it decides a withdrawal's state.
struct WithdrawalView {
  bool verification_pending = false;                  // a sheet read verifying a failed removal
  const std::set<std::string>* unverified = nullptr;  // assets whose removal failed
  bool ready = false;  // account id, catalog and a sheet snapshot on this connection
  const std::map<std::string, AssetParams>* live_params = nullptr;
  const std::vector<Sheet>* sheets = nullptr;
  const SheetFrameInFlight* in_flight = nullptr;        // none when no frame is in flight
  const std::set<std::string>* retry_failed = nullptr;  // assets whose retry state is failed
};

// "confirmed" once nothing anywhere still holds or carries the asset and the connection is ready;
// "failed" (with its error) when its retry state is marked failed; "pending" otherwise. One entry
// per asset of `withdrawing`, in name order.
std::map<std::string, SheetWithdrawalStatus> withdrawal_states(
    const std::set<std::string>& withdrawing, const WithdrawalView& view);

// The symbols of the frame's partial updates, in update order, less those that have an entry in
// the frame's own map of asset parameters.
std::vector<std::string> refused_symbols(const SheetFrameInFlight& frame);

}  // namespace exchange::protocol
