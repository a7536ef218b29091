/*
 * Turns one alternative of the command variant into something that can be sent. The alternative's
 * index selects its name, method and maker flag from a table, and the name selects the schema.
 * Both route and ws begin with payload, so neither produces output from a record that fails its
 * schema. Path ids are then taken from that checked payload rather than from the record.
 */
#include "exchange/custom/gateway/command.hpp"

#include <array>
#include <exception>

#include "exchange/custom/schema/schema.hpp"
#include "util/json/json.hpp"
#include "util/url/url.hpp"

namespace exchange::custom::gateway {
namespace {

using platform::http::Method;

struct Entry {
  std::string_view name;
  Method method;
  bool maker;
};

// In the order of the command's alternatives.
constexpr std::array<Entry, 8> kCommands{{
    {"custom_rfq", Method::post, false},
    {"custom_rfq_cancel", Method::post, false},
    {"custom_rfq_accept", Method::post, false},
    {"custom_subscription", Method::post, true},
    {"custom_quote_submit", Method::post, true},
    {"custom_quote_update", Method::put, true},
    {"custom_quote_withdraw", Method::post, true},
    {"custom_quotes_withdraw_all", Method::post, false},
}};
// Only the count is checked here. Swapping two rows would still compile and give commands each
// other's names and methods, so the rows must follow the order of the variant's alternatives.
static_assert(kCommands.size() == std::variant_size_v<CommandVariant>);

util::Result<std::string> id_segment(const nlohmann::json& payload, const char* key) {
  const auto member = payload.find(key);
  if (member == payload.end() || !member->is_string()) return util::fail("Missing custom id");
  return path_segment(member->get_ref<const std::string&>());
}

}  // namespace

util::Result<std::string> path_segment(std::string_view id) {
  if (id == "." || id == "..") return util::fail("Invalid custom path id");
  return util::url::encode_path_segment(id);
}

std::string_view Command::name() const { return kCommands[index()].name; }

bool Command::is_maker_mutation() const { return kCommands[index()].maker; }

util::Result<nlohmann::json> Command::payload() const {
  nlohmann::json value;
  try {
    value = std::visit([](const auto& record) { return util::json::to_value(record); },
                       static_cast<const CommandVariant&>(*this));
  } catch (const std::exception&) {
    return util::fail("Invalid custom request");
  }
  // Later steps look up members by key, so anything but an object is refused before the schema
  // check.
  if (!value.is_object()) return util::fail("Invalid custom request");
  if (auto valid = schema::validate(name(), value); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return value;
}

util::Result<Route> Command::route() const {
  auto value = payload();
  if (!value) return std::unexpected(std::move(value.error()));
  std::string path;
  // Assigns the start of the path, whereas the next helper appends to it, so this one has to run
  // first.
  const auto rfq = [&]() -> util::Status {
    auto segment = id_segment(*value, "rfq_id");
    if (!segment) return std::unexpected(std::move(segment.error()));
    path = "/custom-rfqs/" + *segment;
    return {};
  };
  const auto quote = [&]() -> util::Status {
    auto segment = id_segment(*value, "quote_id");
    if (!segment) return std::unexpected(std::move(segment.error()));
    path += "/quotes/" + *segment;
    return {};
  };
  util::Status built;
  // The case numbers are variant indexes. A failed id leaves `built` holding the error and skips
  // the suffix. With rfq_id "r1" and quote_id "q1", an Accept (2) gives "/custom-rfqs/r1/accept",
  // and an Update (5) gives "/custom-rfqs/r1/quotes/q1" with PUT.
  switch (index()) {
    case 0: path = "/custom-rfqs"; break;
    case 1: if ((built = rfq())) path += "/cancel"; break;
    case 2: if ((built = rfq())) path += "/accept"; break;
    case 3: path = "/custom-subscriptions"; break;
    case 4: if ((built = rfq())) path += "/quotes"; break;
    case 5: if ((built = rfq())) built = quote(); break;
    case 6:
      if ((built = rfq()) && (built = quote())) path += "/withdraw";
      break;
    default: path = "/custom-quotes/withdraw-all"; break;
  }
  if (!built) return std::unexpected(std::move(built.error()));
  return Route{std::move(path), kCommands[index()].method, util::json::to_text(*value)};
}

util::Result<std::string> Command::ws(bool custom_rfqs_opt_in) const {
  if (!custom_rfqs_opt_in) return util::fail("Custom requests require custom_rfqs=v1");
  auto value = payload();
  if (!value) return std::unexpected(std::move(value.error()));
  nlohmann::json frame = nlohmann::json::object();
  const auto update_id = value->find("update_id");
  // The id is copied before the payload is moved into the frame, because `update_id` points into
  // that payload.
  frame["id"] = update_id != value->end() ? *update_id : nlohmann::json(nullptr);
  frame["payload"] = std::move(*value);
  frame["type"] = std::string(name());
  return util::json::to_text(frame);
}

}  // namespace exchange::custom::gateway
