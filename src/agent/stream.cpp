/*
 * Turns raw output chunks into lines and each line into flags, plan text and console entries.
 * `feed` collects bytes per stream and passes finished lines to `line`, which sorts the events by
 * type; `end` passes on a last line that had no newline. Texts go through `update`, which can set
 * flags but never clears them, and selected ones through `record`. One mutex covers buffers and
 * flags, so both streams and `flags` may be used from different threads.
 */
#include "agent/stream.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "agent/runner/detectors.hpp"
#include "util/text/utf8.hpp"

namespace agent::stream {
namespace {

using nlohmann::json;

// The pointer refers into `value` and is valid only while that object lives unchanged.
const std::string* string_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::shared_ptr<StreamCapture> StreamCapture::with_plan(
    detection::CliKind kind, std::shared_ptr<console::LockedConsole> console,
    std::optional<std::uint64_t> run, PlanSink plan) {
  return std::make_shared<StreamCapture>(kind, std::move(console), run, std::move(plan));
}

StreamCapture::StreamCapture(detection::CliKind kind,
                             std::shared_ptr<console::LockedConsole> console,
                             std::optional<std::uint64_t> run, PlanSink plan)
    : kind_(kind), console_(std::move(console)), run_(run), plan_(std::move(plan)) {}

void StreamCapture::feed(int stream, std::string_view chunk) {
  std::lock_guard lock(mutex_);
  // Stream 0 has the first buffer; every other number shares the second.
  Buffer& buffer = buffers_[stream == 0 ? 0 : 1];
  std::vector<std::string> complete;
  for (const char c : chunk) {
    if (c == '\n') {
      if (!buffer.overflow) complete.push_back(std::move(buffer.bytes));
      // Makes the moved-from string usable again for the next line.
      buffer.bytes.clear();
      buffer.overflow = false;
    } else if (!buffer.overflow) {
      // A line of exactly 131072 bytes is kept; one more byte discards it, and the rest is skipped
      // up to the next newline.
      if (buffer.bytes.size() >= kLineLimit) {
        buffer.bytes.clear();
        buffer.bytes.shrink_to_fit();
        buffer.overflow = true;
      } else {
        buffer.bytes += c;
      }
    }
  }
  for (const auto& l : complete) line(l);
}

void StreamCapture::end(int stream) {
  std::lock_guard lock(mutex_);
  Buffer& buffer = buffers_[stream == 0 ? 0 : 1];
  if (!buffer.overflow && !buffer.bytes.empty()) line(buffer.bytes);
  buffer.bytes.clear();
  buffer.overflow = false;
}

Flags StreamCapture::flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

void StreamCapture::line(std::string_view bytes) {
  // Such a line is ignored entirely, without even a check for the flags.
  if (!util::text::is_valid_utf8(bytes)) return;
  const json value = json::parse(bytes, nullptr, false);
  // Plain text among the events, such as an error printed directly, can still set the flags but is
  // not recorded.
  if (value.is_discarded()) {
    update(bytes);
    return;
  }
  const std::string* type_member = string_member(value, "type");
  // Stays empty for JSON that is not an object or has no text `type`, so no branch below matches.
  const std::string type = type_member ? *type_member : std::string();
  const bool claude = kind_ == detection::CliKind::claude;

  if (claude && type == "assistant") {
    if (const auto* error = string_member(value, "error")) update(*error);
    const auto message = value.find("message");
    if (message != value.end() && message->is_object()) {
      const auto content = message->find("content");
      if (content != message->end() && content->is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& element : *content) {
          const auto* element_type = string_member(element, "type");
          const auto* text = string_member(element, "text");
          // Other content elements are skipped: text "a", a tool call and text "b" give "a" and
          // "b" on two lines.
          if (!element_type || *element_type != "text" || !text) continue;
          if (!first) joined += '\n';
          joined += *text;
          first = false;
        }
        update(joined);
        record("Assistant", joined);
      }
    }
    return;
  }
  // "result" counts only for `claude`; the two error types count for every kind.
  if ((claude && type == "result") || type == "error" || type == "turn.failed") {
    error_event(value, type, bytes);
    return;
  }
  if (!claude && type == "item.completed") {
    const auto item = value.find("item");
    if (item == value.end() || !item->is_object()) return;
    const auto* item_type = string_member(*item, "type");
    if (!item_type) return;
    if (*item_type == "agent_message") {
      if (const auto* text = string_member(*item, "text")) {
        update(*text);
        record("Assistant", *text);
      }
    } else if (*item_type == "error") {
      if (const auto* message = string_member(*item, "message")) diagnostic(*message, true);
    }
  }
}

void StreamCapture::error_event(const json& value, std::string_view type, std::string_view text) {
  // A "result" is an error only when `is_error` is a true boolean. This decides whether its texts
  // are recorded; the flags are checked either way.
  bool is_error = type != "result";
  if (!is_error) {
    const auto flag = value.find("is_error");
    is_error = flag != value.end() && flag->is_boolean() && flag->get<bool>();
  }
  // Checks the whole raw line, so wording in fields that are not read below counts too.
  update(text);
  if (const auto* error = string_member(value, "error")) diagnostic(*error, is_error);
  const auto error_object = value.find("error");
  if (error_object != value.end())
    if (const auto* message = string_member(*error_object, "message"))
      diagnostic(*message, is_error);
  if (const auto* message = string_member(value, "message")) diagnostic(*message, is_error);
  if (const auto* result = string_member(value, "result")) diagnostic(*result, is_error);
  const auto errors = value.find("errors");
  if (errors != value.end() && errors->is_array())
    for (const auto& element : *errors)
      if (element.is_string()) diagnostic(element.get_ref<const std::string&>(), is_error);
}

void StreamCapture::diagnostic(std::string_view text, bool record_it) {
  update(text);
  if (record_it) record("Provider", std::string(text));
}

// Matching depends on the program's kind, and one text may set both flags.
void StreamCapture::update(std::string_view text) {
  if (runner::usage_limit(kind_, text)) flags_.usage_limit = true;
  if (runner::auth_failure(kind_, text)) flags_.auth_failure = true;
}

void StreamCapture::record(std::string_view label, const std::string& text) {
  // Runs with `mutex_` held, so the sink must not call back into this object. Provider texts never
  // reach it, and it works without a run number.
  if (label == "Assistant" && plan_) plan_(text);
  if (run_ && console_) {
    // Taken inside `mutex_`; code holding the console mutex must not call into this object.
    std::lock_guard lock(console_->mutex);
    console_->console.push(*run_, label, text);
  }
}

}  // namespace agent::stream
