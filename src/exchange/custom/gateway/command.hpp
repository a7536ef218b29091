#pragma once

// One mutation of the custom RFQ market, ready to be sent: its checked JSON payload, its HTTP route
// and its WebSocket frame. The command's name is at once the schema of its payload, the
// `operation` its acknowledgment must carry and the `type` of its frame.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "exchange/custom/gateway/payloads.hpp"
#include "exchange/custom/maker/withdraw_all.hpp"
#include "platform/http/method.hpp"
#include "util/result.hpp"

namespace exchange::custom::gateway {

// Where a command goes: the path to append to the gateway's base, the method, and the body (the
// checked payload written with its keys in byte order, at every depth).
struct Route {
  std::string path;
  platform::http::Method method = platform::http::Method::post;
  std::string body;

  bool operator==(const Route&) const = default;
};

using CommandVariant = std::variant<Rfq, Cancel, Accept, Subscription, Submit, Update, Withdraw,
                                    custom::maker::WithdrawAll>;

class Command : public CommandVariant {
 public:
  using CommandVariant::CommandVariant;

  // "custom_rfq", "custom_rfq_cancel", … "custom_quotes_withdraw_all", by alternative.
  std::string_view name() const;
  // Subscription, Submit, Update and Withdraw: the commands that `Gateway::maker_mutate` sends.
  bool is_maker_mutation() const;

  // The record as a JSON value (keys in byte order), checked against the command's schema.
  // "Invalid custom request" when it cannot be written; the schema check's sentence otherwise.
  util::Result<nlohmann::json> payload() const;

  // The payload and where it goes. Identifiers in the path come from the payload, each written as
  // one encoded path segment: "Missing custom id" when one is absent or not a string, "Invalid
  // custom path id" for "." and "..".
  util::Result<Route> route() const;

  // The command as one WebSocket text frame {"id":<update_id>,"payload":{…},"type":"<name>"}. The
  // frame carries no credential: the socket was authorised when it opened. "Custom requests
  // require custom_rfqs=v1" when the socket was opened without that opt-in.
  util::Result<std::string> ws(bool custom_rfqs_opt_in) const;
};

// One identifier as a path segment: "." and ".." are refused ("Invalid custom path id"); every
// other text is percent-encoded so that it names exactly itself (controls included).
util::Result<std::string> path_segment(std::string_view id);

}  // namespace exchange::custom::gateway
