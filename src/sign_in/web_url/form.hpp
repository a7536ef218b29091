#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sign_in::web_url {

// application/x-www-form-urlencoded text as name-value pairs in order: pieces split at "&", empty
// pieces skipped, each split at its first "=", "+" read as a space and "%XX" escapes decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

}  // namespace sign_in::web_url
