/*
 * Turns a stream of begin, key, value and end calls into JSON, either as text or as an
 * nlohmann::json tree. The text side keeps one item count per open container to place commas and
 * indentation; the tree side keeps a stack of pointers to the containers still being filled.
 * Ready-made values are replayed through the same calls by emit. Callers must give a key before
 * each object member and close containers in the reverse order of opening.
 */
#include "util/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/text/utf8.hpp"

namespace util::json {
namespace {

// Whether none of the eight bytes at `p` is a control character, '"', '\\' or part of a longer
// UTF-8 sequence. The word checks may report a plain byte as needing attention (a borrow past a
// matching byte), never the other way round; the byte loop then decides.
bool plain_eight(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t v = 0;
  // memcpy allows any alignment, and byte order does not matter because only "some byte matched"
  // is used.
  std::memcpy(&v, p, sizeof v);
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // A byte under 0x20 wraps and sets its high bit: 0x1F - 0x20 gives 0xFF, while 0x20 - 0x20 gives
  // 0. The `~v` drops bytes that had the high bit already; `v & kHighs` catches those below.
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
  return (below_space | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\')) | (v & kHighs)) == 0;
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy a run of bytes that need no escape in one go, eight at a time while none of the eight
    // needs attention.
    std::size_t run = i;
    while (run + 8 <= s.size() && plain_eight(s.data() + run)) run += 8;
    // Handles the last bytes short of eight and finds the exact byte that ends the run.
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto sequence = util::text::decode_at(s, i);
      if (sequence.length > 0) {
        out.append(s.data() + i, sequence.length);
      } else {
        out += "\xEF\xBF\xBD";
      }
      // Both branches advance by `skip`, which must be at least 1 or the loop would never end.
      i += sequence.skip;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

// Writes an in-memory value through `w` without recursion.
void emit(const nlohmann::json& root, Writer& w) {
  using Type = nlohmann::json::value_t;
  // An open container and its next child. The pointers and iterators reach into `root`, which must
  // not change during the walk.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> stack;
  // Scalars are written at once; a container is only begun here, and the loop below writes its
  // children and its end. {"a":[1]} gives begin_object, key a, begin_array, integer 1, end_array,
  // end_object.
  const auto open = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case Type::object:
        w.begin_object();
        stack.push_back({&v, v.cbegin()});
        break;
      case Type::array:
        w.begin_array();
        stack.push_back({&v, v.cbegin()});
        break;
      case Type::boolean: w.boolean(v.get<bool>()); break;
      case Type::number_integer: w.integer(v.get<std::int64_t>()); break;
      case Type::number_unsigned: w.unsigned_integer(v.get<std::uint64_t>()); break;
      case Type::number_float: w.number(v.get<double>()); break;
      case Type::string: w.string(v.get_ref<const std::string&>()); break;
      // Binary and discarded values have no JSON form, so they become null too.
      case Type::null:
      case Type::binary:
      case Type::discarded: w.null(); break;
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->cend()) {
      if (frame.node->is_object()) {
        w.end_object();
      } else {
        w.end_array();
      }
      stack.pop_back();
      continue;
    }
    const nlohmann::json& child = *frame.next;
    if (frame.node->is_object()) w.key(frame.next.key());
    // The iterator must move on before open, which may reallocate the stack; `child` lives in the
    // document and stays valid.
    ++frame.next;
    open(child);  // may grow the stack; `frame` is not used after this
  }
}

}  // namespace

// ---- TextWriter ------------------------------------------------------------------------------

void TextWriter::newline_and_indent(std::size_t level) {
  out_ += '\n';
  out_.append(level * 2, ' ');
}

void TextWriter::before_value() {
  // After a key, the separator, the indentation and the count have already been dealt with by
  // key(), so the value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container to be separated or counted in.
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_ += ',';
  if (style_ == Style::indented) newline_and_indent(counts_.size());
  ++counts_.back();
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void TextWriter::integer(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void TextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void TextWriter::number(double value) {
  before_value();
  // nlohmann's to_chars requires a finite number, so this test has to come first.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void TextWriter::string(std::string_view value) {
  before_value();
  append_escaped(out_, value);
}

void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
}

void TextWriter::key(std::string_view name) {
  if (counts_.empty()) return;  // a key outside an object is a codec bug; write nothing
  if (counts_.back() > 0) out_ += ',';
  if (style_ == Style::indented) newline_and_indent(counts_.size());
  // The member is counted here and not again for its value: in {"a":1,"b":2} the count is 1 when
  // "b" arrives, which gives the one comma.
  ++counts_.back();
  append_escaped(out_, name);
  out_ += style_ == Style::indented ? ": " : ":";
  after_key_ = true;
}

void TextWriter::end_object() {
  if (counts_.empty()) return;
  const std::size_t items = counts_.back();
  counts_.pop_back();
  // The count is popped first, so the closing brace gets the parent's indentation. An empty object
  // stays "{}" on one line.
  if (style_ == Style::indented && items > 0) newline_and_indent(counts_.size());
  out_ += '}';
}

void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
}

void TextWriter::end_array() {
  if (counts_.empty()) return;
  const std::size_t items = counts_.back();
  counts_.pop_back();
  if (style_ == Style::indented && items > 0) newline_and_indent(counts_.size());
  out_ += ']';
}

void TextWriter::value(const nlohmann::json& value) { emit(value, *this); }

// ---- ValueWriter -----------------------------------------------------------------------------

nlohmann::json* ValueWriter::place(nlohmann::json value) {
  // With nothing open the value becomes the root, replacing any earlier one.
  if (open_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  nlohmann::json* top = open_.back();
  if (top->is_array()) {
    auto& items = top->get_ref<nlohmann::json::array_t&>();
    // Growing the array may move its elements, which would break pointers to them in open_. That
    // cannot happen while a child is open, since values go only into the innermost container.
    items.push_back(std::move(value));
    return &items.back();
  }
  // A key written twice keeps its last value, whereas the text writer would output both members.
  auto& slot = top->get_ref<nlohmann::json::object_t&>()[key_];
  slot = std::move(value);
  return &slot;
}

void ValueWriter::null() { place(nullptr); }
void ValueWriter::boolean(bool value) { place(value); }
void ValueWriter::integer(std::int64_t value) { place(value); }
void ValueWriter::unsigned_integer(std::uint64_t value) { place(value); }
void ValueWriter::number(double value) { place(value); }
void ValueWriter::string(std::string_view value) {
  // nlohmann's own dump throws on invalid UTF-8 by default, so such text is converted before it is
  // stored.
  place(util::text::is_valid_utf8(value) ? std::string(value) : util::text::well_formed(value));
}
void ValueWriter::key(std::string_view name) {
  if (util::text::is_valid_utf8(name)) {
    // Kept until the next value is placed in an object; nested keys may then overwrite it, as the
    // slot has been chosen.
    key_.assign(name);
  } else {
    key_ = util::text::well_formed(name);
  }
}
void ValueWriter::value(const nlohmann::json& value) { emit(value, *this); }

// The container is placed while still empty and then filled through the pointer that place
// returns.
void ValueWriter::begin_object() { open_.push_back(place(nlohmann::json::object())); }
void ValueWriter::begin_array() { open_.push_back(place(nlohmann::json::array())); }

void ValueWriter::end_object() {
  // An end without a matching begin is ignored.
  if (!open_.empty()) open_.pop_back();
}

void ValueWriter::end_array() {
  if (!open_.empty()) open_.pop_back();
}

// ---- free functions ----------------------------------------------------------------------------

std::string dump(const nlohmann::json& value, Style style) {
  TextWriter w(style);
  emit(value, w);
  return w.take();
}

std::string quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make it grow, as a"b needs 6 bytes and
  // not 5.
  out.reserve(text.size() + 2);
  append_escaped(out, text);
  return out;
}

}  // namespace util::json
