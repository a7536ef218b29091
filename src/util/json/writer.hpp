#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace util::json {

// Compact text has no white space; indented text puts each member and element on its own line,
// indented by two spaces per level, with ": " after keys.
enum class Style { compact, indented };

// The one output path of the program's JSON. Codecs write through this interface; TextWriter turns
// the calls into text (members in the order written), ValueWriter into an nlohmann::json value
// (whose objects order their keys by byte value). Both format scalars identically: strings escaped
// as nlohmann's dump does without ensure_ascii (quote, backslash and control characters only; bytes
// that are not UTF-8 become U+FFFD), integers as integers, doubles in the shortest form that reads
// back as the same number ("1.0", "0.1", "1e+16"), NaN and infinities as null.
class Writer {
 public:
  virtual ~Writer() = default;

  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void integer(std::int64_t value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void number(double value) = 0;
  virtual void string(std::string_view value) = 0;
  virtual void begin_object() = 0;
  // The key of the next value inside an object.
  virtual void key(std::string_view name) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  // A whole in-memory value (its object keys in byte order).
  virtual void value(const nlohmann::json& value) = 0;
};

class TextWriter final : public Writer {
 public:
  explicit TextWriter(Style style = Style::compact) : style_(style) {}

  void null() override;
  void boolean(bool value) override;
  void integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void number(double value) override;
  void string(std::string_view value) override;
  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void value(const nlohmann::json& value) override;

  std::string take() { return std::move(out_); }
  // Room for a text of about this many bytes, for a writer that knows what it is about to write.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void before_value();
  void newline_and_indent(std::size_t level);

  Style style_;
  std::string out_;
  std::vector<std::size_t> counts_;  // items written so far in each open container
  bool after_key_ = false;
};

class ValueWriter final : public Writer {
 public:
  void null() override;
  void boolean(bool value) override;
  void integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void number(double value) override;
  void string(std::string_view value) override;
  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void value(const nlohmann::json& value) override;

  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json* place(nlohmann::json value);

  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

// An in-memory value as text, keys in byte order. Never throws; deep values do not recurse.
std::string dump(const nlohmann::json& value, Style style = Style::compact);

// A string as a JSON string literal, quotes included, escaped as above.
std::string quote(std::string_view text);

}  // namespace util::json
