#pragma once

// The pieces of a client frame that the protocol state builds from its quoted assets, and the last
// step before a frame leaves: the check, then the text. A frame that fails the check is never
// written; the check's sentence comes back unchanged.

#include <string>
#include <vector>

#include "exchange/protocol/asset.hpp"
#include "exchange/protocol/wire/client.hpp"
#include "util/result.hpp"

namespace exchange::protocol {

// The assets of a "sheet": each asset's checked name with its parameters, in name order; when two
// assets carry the same name the later one wins. The first symbol that breaks the asset-name rule,
// or the first asset whose parameters fail, ends the conversion with that sentence.
util::Result<wire::FullSheetAssets> sheet_assets(const std::vector<Asset>& assets);

// The assets of a "sheet_update": as above, but an asset marked `withdraw` carries no parameters
// (written as null).
util::Result<wire::PartialSheetAssets> sheet_update_assets(const std::vector<Asset>& assets);

// Client::validate, then the frame's JSON text in a new buffer. A refusal carries the wire format's
// one sentence, "Exchange sent an invalid message", although the frame is the client's own: a
// caller must not report it as the exchange's fault.
util::Result<std::string> encode_frame(const wire::Client& frame);

}  // namespace exchange::protocol
