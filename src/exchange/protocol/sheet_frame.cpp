/*
 * Turns quoted assets into the asset maps of a client frame, and a finished frame into JSON text.
 * A map conversion stops at the first name or parameter set that fails and passes its error on, so
 * a caller gets a whole map or none. The rules for the frame as a whole are applied only in the
 * last step, before any text is written.
 */
#include "exchange/protocol/sheet_frame.hpp"

#include <utility>

namespace exchange::protocol {

util::Result<wire::FullSheetAssets> sheet_assets(const std::vector<Asset>& assets) {
  wire::FullSheetAssets out;
  for (const Asset& asset : assets) {
    auto name = wire::AssetName::try_from(asset.symbol);
    if (!name) return util::fail(std::move(name.error()));
    auto patch = params(asset);
    if (!patch) return util::fail(std::move(patch.error()));
    out.insert_or_assign(std::move(*name), std::move(*patch));
  }
  return out;
}

util::Result<wire::PartialSheetAssets> sheet_update_assets(const std::vector<Asset>& assets) {
  wire::PartialSheetAssets out;
  for (const Asset& asset : assets) {
    auto name = wire::AssetName::try_from(asset.symbol);
    if (!name) return util::fail(std::move(name.error()));
    // Stays empty for a withdrawal: params is not called, so the asset's other values cannot make
    // the conversion fail.
    std::optional<wire::ParamsPatch> entry;
    if (!asset.withdraw) {
      auto patch = params(asset);
      if (!patch) return util::fail(std::move(patch.error()));
      entry = std::move(*patch);
    }
    out.insert_or_assign(std::move(*name), std::move(entry));
  }
  return out;
}

util::Result<std::string> encode_frame(const wire::Client& frame) {
  if (auto valid = wire::Client::validate(frame); !valid) {
    return util::fail(std::move(valid.error()));
  }
  std::string text;
  wire::Client::serialize(frame, text);
  return text;
}

}  // namespace exchange::protocol
