/*
 * Builds a sheet operation from partial updates, folds changed assets into a list of held rows,
 * and tests a reason by passing it through the frame check. Rows are found by symbol with a linear
 * search, and the order of the incoming assets matters because each one sees what those before it
 * did to the list.
 */
#include "exchange/protocol/sheet_update.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "exchange/protocol/wire/client.hpp"

namespace exchange::protocol {

SheetRequest update(std::uint64_t update_id, std::uint64_t ttl_s,
                    std::vector<PartialSheetUpdate> updates) {
  SheetRequest out;
  out.model = "std-v1";
  out.update_id = update_id;
  out.ttl_s = ttl_s;
  out.assets.reserve(updates.size());
  for (PartialSheetUpdate& u : updates) {
    if (u.reason) out.reason = std::move(u.reason);
    Asset asset;
    asset.vol = u.vol;
    asset.edge = u.edge;
    asset.max_size = u.max_size;
    asset.symbol = std::move(u.symbol);
    out.assets.push_back(std::move(asset));
  }
  return out;
}

void merge_assets(std::vector<Asset>& target, const std::vector<Asset>& incoming) {
  for (const Asset& in : incoming) {
    if (in.withdraw) {
      std::erase_if(target, [&](const Asset& row) { return row.symbol == in.symbol; });
      continue;
    }
    const auto row = std::find_if(target.begin(), target.end(),
                                  [&](const Asset& a) { return a.symbol == in.symbol; });
    if (row == target.end()) {
      // A new row is copied whole, points included, even when it has no grid.
      Asset added = in;
      added.withdraw = false;
      target.push_back(std::move(added));
      continue;
    }
    if (in.vol) row->vol = in.vol;
    // Runs after a full grid has been taken over, so a point in the same asset overrides that
    // grid's value. On a row without a grid the points are dropped.
    if (row->vol) {
      for (const auto& [label, value] : in.points) {  // ascending label text
        const auto at = std::find(kGridLabels.begin(), kGridLabels.end(), label);
        // The label's position in kGridLabels is the index into the grid; an unknown label is
        // ignored.
        if (at != kGridLabels.end())
          (*row->vol)[static_cast<std::size_t>(at - kGridLabels.begin())] = value;
      }
    }
    if (in.edge) row->edge = in.edge;
    if (in.max_size) row->max_size = in.max_size;
  }
}

std::optional<std::string> sheet_reason(std::string_view text) {
  // The frame check holds the one reason rule: a partial update that carries only a time to live
  // and this reason passes it exactly when the reason does.
  wire::Client probe{wire::Client::SheetUpdate{1, wire::PartialSheet{std::string(text), 1, 1, {}}}};
  // Both ids in the probe are 1 because the check wants them equal, and its assets stay unset
  // because a present but empty map is refused.
  if (!wire::Client::validate(probe)) return std::nullopt;
  return std::move(*std::get<wire::Client::SheetUpdate>(probe.frame).payload.reason);
}

nlohmann::json http_cancel_body(std::uint64_t update_id) {
  return nlohmann::json{{"update_id", update_id}};
}

}  // namespace exchange::protocol
