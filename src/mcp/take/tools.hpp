#pragma once

// The three tools of a Take compile run: two reads of the public Take context ("get_catalog",
// "get_market") and "stage_take_draft", whose input schema is the embedded "structure" document
// with every reference inlined. A Take run gets no other tool, and none of these places a request,
// quote, order or acceptance: a staged draft waits in the compile context for the user's review.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace util::json {
class ParsedText;
}
namespace util::json_schema {
class Validator;
}

namespace mcp {
struct Context;
}

namespace mcp::take {

inline constexpr std::string_view kOnlyTakeTools =
    "Take compiler only allows get_catalog, get_market and stage_take_draft";
inline constexpr std::string_view kNotTakeScope = "Not a Take compiler scope";
inline constexpr std::string_view kKeepCapabilityOut = "Keep capability material out of drafts";
inline constexpr std::string_view kEmptyObject = "This tool takes an empty object";
inline constexpr std::string_view kSchemaUnavailable = "Take compiler schema unavailable";
inline constexpr std::string_view kInvalidFields = "Invalid Take draft fields";
inline constexpr std::string_view kUnknownTool = "Unknown Take tool";

// The tool list of a Take run: [{"description","inputSchema","name"}…] for "get_catalog",
// "get_market" and "stage_take_draft"; empty when the structure document cannot be expanded.
nlohmann::json schemas();

// Inlines every reference of `value`, a value of the embedded document `document` ("shared.json",
// "catalog.json" or "structure.json"), at nesting `depth`: the expanded value, or "Take structure
// schema recursion", "Unsupported Take structure schema reference", "Invalid Take structure
// schema" or "Missing Take structure schema reference".
util::Result<nlohmann::json> expand(const nlohmann::json& value, std::string_view document,
                                    int depth);

// The validator of the stage tool's input schema, built once per process on first use; a failure
// to build it is kept ("Take compiler schema unavailable").
util::Result<const util::json_schema::Validator*> stage_schema();

// One tool call of a Take run. `arguments` is a value inside `text`, or null when the call
// carried none (read as an empty object). The answer is a JSON value or a refusal sentence.
boost::asio::awaitable<util::Result<nlohmann::json>> call(
    std::shared_ptr<Context> context, std::string name,
    std::shared_ptr<const util::json::ParsedText> text, const nlohmann::json* arguments);

}  // namespace mcp::take
