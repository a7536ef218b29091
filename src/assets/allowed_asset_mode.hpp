#pragma once

// How the user chose the assets of something: every asset the exchange lists, or a selection. The
// selected assets are kept beside the mode, never inside it.

#include "util/json/fwd.hpp"

namespace assets {

enum class AllowedAssetMode { allListed = 0, selected = 1 };

// Written and read as "allListed" and "selected".
const util::json::Enum<AllowedAssetMode>& json_enum(util::json::Tag<AllowedAssetMode>);

}  // namespace assets
