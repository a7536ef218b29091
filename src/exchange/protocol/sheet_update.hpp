#pragma once

// Building sheet operations: from the connection task's partial updates (`update`), merging a
// change into the rows the sheet holds (`merge_assets`), the one-line reason rule (`sheet_reason`)
// and the body of the HTTP cancel-all fallback.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/partial_sheet_update.hpp"
#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/request.hpp"

namespace exchange::protocol {

// A sheet operation: model "std-v1", the given id and time to live, one asset per update in order
// (no points, not withdrawn), and the reason of the last update that has one.
SheetRequest update(std::uint64_t update_id, std::uint64_t ttl_s,
                    std::vector<PartialSheetUpdate> updates);

// Merges `incoming`, one asset at a time, into `target`: a withdrawal removes every row of its
// symbol; an asset whose symbol has a row changes the first such row (a full grid replaces the
// grid; grid points overwrite points of a grid the row has; a present edge or size replaces the
// row's); any other asset is appended (not withdrawn). Never fails.
void merge_assets(std::vector<Asset>& target, const std::vector<Asset>& incoming);

// The text itself when it is an acceptable reason: at most 140 characters (Unicode scalar
// values) and none of U+000A, U+000D, U+0085, U+2028, U+2029; never trimmed or shortened.
std::optional<std::string> sheet_reason(std::string_view text);

// {"update_id": update_id}.
nlohmann::json http_cancel_body(std::uint64_t update_id);

}  // namespace exchange::protocol
