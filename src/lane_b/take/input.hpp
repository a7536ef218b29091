#pragma once

// The eleven actions of the Take workspace, as the page sends them to "take_action": one JSON
// object tagged by "action", the action's own keys snake_case beside it. Every action but "load"
// refuses a key it does not list; "load" ignores them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lane_b/take/draft.hpp"
#include "util/json/fwd.hpp"

namespace lane_b::take {

namespace action {

struct Load {
  bool operator==(const Load&) const = default;
};
struct Describe {
  std::string text;
  bool operator==(const Describe&) const = default;
};
struct DescribeAgent {
  Draft draft;
  bool operator==(const DescribeAgent&) const = default;
};
struct Save {
  Draft draft;
  bool operator==(const Save&) const = default;
};
struct Preview {
  Draft draft;
  bool operator==(const Preview&) const = default;
};
struct Create {
  Draft draft;
  bool operator==(const Create&) const = default;
};
struct Refresh {
  std::optional<std::string> cursor;  // none: the first page
  bool operator==(const Refresh&) const = default;
};
struct Request {
  std::string rfq_id;
  bool operator==(const Request&) const = default;
};
struct PrepareAccept {
  std::string rfq_id;
  std::string quote_id;
  std::uint64_t quote_version = 0;
  bool operator==(const PrepareAccept&) const = default;
};
struct Accept {
  std::string confirmation;  // the confirmation's token
  bool operator==(const Accept&) const = default;
};
struct Cancel {
  std::string rfq_id;
  bool operator==(const Cancel&) const = default;
};

const util::json::Record<Load>& json_record(util::json::Tag<Load>);
const util::json::Record<Describe>& json_record(util::json::Tag<Describe>);
const util::json::Record<DescribeAgent>& json_record(util::json::Tag<DescribeAgent>);
const util::json::Record<Save>& json_record(util::json::Tag<Save>);
const util::json::Record<Preview>& json_record(util::json::Tag<Preview>);
const util::json::Record<Create>& json_record(util::json::Tag<Create>);
const util::json::Record<Refresh>& json_record(util::json::Tag<Refresh>);
const util::json::Record<Request>& json_record(util::json::Tag<Request>);
const util::json::Record<PrepareAccept>& json_record(util::json::Tag<PrepareAccept>);
const util::json::Record<Accept>& json_record(util::json::Tag<Accept>);
const util::json::Record<Cancel>& json_record(util::json::Tag<Cancel>);

}  // namespace action

// The alternatives stand in the order of their "action" names: "load", "describe",
// "describe_agent", "save", "preview", "create", "refresh", "request", "prepare_accept", "accept",
// "cancel".
using Input = std::variant<action::Load, action::Describe, action::DescribeAgent, action::Save,
                           action::Preview, action::Create, action::Refresh, action::Request,
                           action::PrepareAccept, action::Accept, action::Cancel>;

namespace action {
// Declared beside the alternatives, where the kit's lookup finds it.
const util::json::TaggedVariant<Input>& json_variant(util::json::Tag<Input>);
}  // namespace action

}  // namespace lane_b::take
