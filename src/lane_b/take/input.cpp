/*
 * Describes the JSON form of each Take action and joins them into the tagged Input variant. The
 * variant's "action" value selects the alternative, whose own record then governs the remaining
 * keys. Each record is a function-local static, built once on first use and returned by reference,
 * so callers may keep the reference while the program runs.
 */
#include "lane_b/take/input.hpp"

#include "util/json/json.hpp"
#include "util/json/tagged_variant.hpp"

namespace lane_b::take {

namespace action {

using util::json::Record;
using util::json::Tag;

// The one record here that skips unknown keys, so a load with extra keys is still accepted.
const Record<Load>& json_record(Tag<Load>) {
  static const auto record = Record<Load>("Load").skip_unknown();
  return record;
}
const Record<Describe>& json_record(Tag<Describe>) {
  static const auto record = Record<Describe>("Describe").required("text", &Describe::text);
  return record;
}
// The draft is a nested object under "draft", not keys beside "action"; save, preview and create
// take the same form.
const Record<DescribeAgent>& json_record(Tag<DescribeAgent>) {
  static const auto record =
      Record<DescribeAgent>("DescribeAgent").required("draft", &DescribeAgent::draft);
  return record;
}
const Record<Save>& json_record(Tag<Save>) {
  static const auto record = Record<Save>("Save").required("draft", &Save::draft);
  return record;
}
const Record<Preview>& json_record(Tag<Preview>) {
  static const auto record = Record<Preview>("Preview").required("draft", &Preview::draft);
  return record;
}
const Record<Create>& json_record(Tag<Create>) {
  static const auto record = Record<Create>("Create").required("draft", &Create::draft);
  return record;
}
// The cursor may be left out, which asks for the first page.
const Record<Refresh>& json_record(Tag<Refresh>) {
  static const auto record = Record<Refresh>("Refresh").optional("cursor", &Refresh::cursor);
  return record;
}
const Record<Request>& json_record(Tag<Request>) {
  static const auto record = Record<Request>("Request").required("rfq_id", &Request::rfq_id);
  return record;
}
const Record<PrepareAccept>& json_record(Tag<PrepareAccept>) {
  static const auto record = Record<PrepareAccept>("PrepareAccept")
                                 .required("rfq_id", &PrepareAccept::rfq_id)
                                 .required("quote_id", &PrepareAccept::quote_id)
                                 .required("quote_version", &PrepareAccept::quote_version);
  return record;
}
const Record<Accept>& json_record(Tag<Accept>) {
  static const auto record =
      Record<Accept>("Accept").required("confirmation", &Accept::confirmation);
  return record;
}
const Record<Cancel>& json_record(Tag<Cancel>) {
  static const auto record = Record<Cancel>("Cancel").required("rfq_id", &Cancel::rfq_id);
  return record;
}

const util::json::TaggedVariant<Input>& json_variant(util::json::Tag<Input>) {
  // The names pair with the alternatives of Input by position: "cancel" is at index 10, as is
  // action::Cancel. Adding or moving an action means changing both lists alike, or a name would
  // select the wrong type.
  static constexpr std::string_view kActions[] = {
      "load",    "describe", "describe_agent", "save",           "preview", "create",
      "refresh", "request",  "prepare_accept", "accept", "cancel"};
  static const util::json::TaggedVariant<Input> variant("Input", "action", kActions);
  return variant;
}

}  // namespace action

}  // namespace lane_b::take
