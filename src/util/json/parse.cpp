/*
 * Parses JSON text into a nlohmann tree under size and depth limits, with error messages that give
 * a place in the text and often a path. nlohmann's SAX parser pulls bytes through MarkingIterator
 * and calls Builder for each event; Builder puts values straight into the tree and keeps a stack
 * of the open containers. The iterator and Builder share one `mark` pointer, which is how an event
 * learns how far the text has been read. Both entry points run the same `parse` and differ only in
 * what a repeated key does.
 */
#include "util/json/parse.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <string>

#include "util/json/writer.hpp"

namespace util::json {
namespace {

using Json = nlohmann::json;

// Walks the text for nlohmann's parser and leaves the position of the next unread byte in `mark`,
// so that the builder can say where a problem is.
struct MarkingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  // Points to a variable outside the iterator, because the parser works on copies: whichever copy
  // advances, the same mark moves.
  const char** mark = nullptr;

  reference operator*() const { return *at; }
  MarkingIterator& operator++() {
    ++at;
    *mark = at;
    return *this;
  }
  MarkingIterator operator++(int) {
    MarkingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const MarkingIterator& other) const { return at == other.at; }
};

// " (line 2, column 7)" for the byte before `offset` (the last one read; one past the end of the
// text when the text ended too early).
std::string location(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < std::min(offset, text.size()); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " (line " + std::to_string(line) + ", column " + std::to_string(offset - line_start) + ")";
}

std::string shortened(std::string_view token) {
  constexpr std::size_t kShown = 40;
  if (token.size() <= kShown) return std::string(token);
  return std::string(token.substr(0, kShown)) + "… (" + std::to_string(token.size()) + " characters)";
}

// nlohmann's own explanation without its prefix and without the bytes it last read (which may be
// anything, secrets included): "syntax error while parsing value - invalid literal".
std::string explanation(const std::string& what, const std::string& last_token) {
  std::string text = what;
  const std::size_t column = text.find(", column ");
  if (column != std::string::npos) {
    const std::size_t colon = text.find(": ", column);
    if (colon != std::string::npos) text.erase(0, colon + 2);
  } else if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  const std::string read = "; last read: '" + last_token + "'";
  const std::size_t at = text.find(read);
  if (at != std::string::npos) text.erase(at, read.size());
  return text;
}

class Builder {
 public:
  // The text, the mark and the limits are not copied, so they must outlive the builder. A null
  // `keep_last` means that repeated keys are refused.
  Builder(std::string_view text, const char* const* mark, const Limits& limits,
          detail::ReadingTree* keep_last)
      : text_(text), mark_(mark), limits_(limits), keep_last_(keep_last) {}

  // ---- nlohmann's SAX interface
  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t& token) {
    // nlohmann reads an integer beyond 64 bits as a double; keep integers exact instead.
    if (token.find_first_of(".eE") == std::string::npos) {
      // The + 1 is there because `location` describes the byte before its offset; this way it
      // names the first character of the number.
      return fail("the integer " + shortened(token) + " at " + path(true) +
                      " does not fit in 64 bits",
                  number_start(token) + 1);
    }
    return put(value) != nullptr;
  }
  bool string(Json::string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON", offset()); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Makes the member with a null value and remembers its address for the value that follows.
  // Objects are std::map based, so later insertions do not move it. `name` is moved from only at
  // the end, since the duplicate handling still needs it.
  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    auto& members = frame.node->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(name);
    if (!inserted) {
      if (keep_last_ == nullptr) {
        return fail("duplicate key " + quote(name) + " in the object at " + path(false), offset());
      }
      keep_last_->repeated.emplace(&members, name);
      // `repeated` identifies objects by address. Were the replaced value destroyed, a later
      // object could be allocated at the address of one nested in it and inherit its repeats, so
      // the old value is kept alive.
      keep_last_->retired.push_back(std::move(it->second));
      it->second = nullptr;
    }
    frame.key = std::move(name);
    frame.slot = &it->second;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    constexpr int kNumberOverflow = 406;  // a double beyond the largest finite one
    if (error.id == kNumberOverflow) {
      return fail("the number " + shortened(last_token) + " at " + path(true) + " is out of range",
                  number_start(last_token) + 1);
    }
    return fail(explanation(error.what(), last_token), position);
  }

  // A non-empty message is the failure flag, so ask this before `take_error` moves the message
  // out.
  bool failed() const { return !error_.empty(); }
  std::string take_error() { return std::move(error_); }
  Json take_root() { return std::move(root_); }

 private:
  struct Frame {
    Json* node;
    std::string key;       // objects: the key of the value being read
    Json* slot = nullptr;  // objects: where that value goes
  };

  std::size_t offset() const { return static_cast<std::size_t>(*mark_ - text_.data()); }

  // The offset of a number token that has just been read; the parser may have read one byte more.
  std::size_t number_start(std::string_view token) const {
    const std::size_t end = offset();
    // A number ends only when the parser sees a byte that does not belong to it. In "[300]" the
    // mark is at 5 after the bracket is read, so the token starts at 5 - 1 - 3 = 1. When the text
    // ends right after the number there is no extra byte, and the second return applies.
    if (end >= token.size() + 1 && text_.substr(end - 1 - token.size(), token.size()) == token) {
      return end - 1 - token.size();
    }
    return end >= token.size() ? end - token.size() : 0;
  }

  bool fail(std::string what, std::size_t at) {
    // The first failure is kept; returning false tells the parser to stop.
    if (error_.empty()) error_ = "Invalid JSON: " + what + location(text_, at);
    return false;
  }

  // "$.a[2]": the place of the innermost open container, or with `slot` the value being read.
  std::string path(bool slot) const {
    std::string out = "$";
    for (std::size_t j = 0; j < frames_.size(); ++j) {
      const Frame& frame = frames_[j];
      const bool innermost = j + 1 == frames_.size();
      if (innermost && !slot) break;
      if (frame.node->is_array()) {
        const std::size_t size = frame.node->size();
        // The value being read is not in the innermost array yet, so its index is the size. In an
        // outer array the open child has already been added, so its index is size - 1: at the 7 in
        // "[[5],[6,7]]" the path is $[1][1].
        append_index_segment(out, innermost ? size : size - 1);
      } else {
        append_member_segment(out, frame.key);
      }
    }
    return out;
  }

  // Stores a value as the root, as the next array element or in the slot prepared by `key`, and
  // returns its address in the tree.
  Json* put(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.node->is_array()) {
      auto& items = frame.node->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      // A later push_back may move the elements, but nothing is added to this array while a
      // container inside it is open, so the pointers held in `frames_` stay valid.
      return &items.back();
    }
    *frame.slot = std::move(value);
    return frame.slot;
  }

  bool open(Json container) {
    // Checked before the container is added: with a limit of 2, "[[1]]" is read and a third open
    // bracket fails. A limit of 0 still lets a bare number or string through.
    if (frames_.size() >= limits_.max_depth) {
      return fail("nesting deeper than " + std::to_string(limits_.max_depth) + " levels",
                  offset());
    }
    Json* node = put(std::move(container));
    frames_.push_back(Frame{node, {}, nullptr});
    return true;
  }

  bool close() {
    // The container was built in place within its parent, so only the frame has to go.
    frames_.pop_back();
    return true;
  }

  std::string_view text_;
  const char* const* mark_;
  const Limits& limits_;
  detail::ReadingTree* keep_last_;
  Json root_;
  std::vector<Frame> frames_;
  std::string error_;
};

util::Result<Json> parse(std::string_view text, const Limits& limits,
                         detail::ReadingTree* keep_last) {
  // Tested before any parsing; a text of exactly `max_bytes` is accepted.
  if (text.size() > limits.max_bytes) {
    return util::fail("Invalid JSON: the text is " + std::to_string(text.size()) +
                      " bytes long, more than the limit of " + std::to_string(limits.max_bytes) +
                      " bytes");
  }
  try {
    const char* mark = text.data();
    Builder builder(text, &mark, limits, keep_last);
    const MarkingIterator first{text.data(), &mark};
    const MarkingIterator last{text.data() + text.size(), &mark};
    // sax_parse is strict by default, so anything but whitespace after the first value is an error
    // too.
    const bool ok = Json::sax_parse(first, last, &builder);
    if (!ok || builder.failed()) {
      if (builder.failed()) return util::fail(builder.take_error());
      return util::fail("Invalid JSON: the text could not be read");
    }
    return builder.take_root();
  } catch (const std::bad_alloc&) {
    return util::fail("Invalid JSON: not enough memory to read the text");
  } catch (const std::exception&) {
    return util::fail("Invalid JSON: the text could not be read");
  }
}

}  // namespace

util::Result<nlohmann::json> parse_strict(std::string_view text, const Limits& limits) {
  return parse(text, limits, nullptr);
}

namespace detail {

util::Status parse_for_reading(std::string_view text, const Limits& limits, ReadingTree& out) {
  auto value = parse(text, limits, &out);
  if (!value) return util::fail(std::move(value.error()));
  // Moving hands over the objects without reallocating them, so the addresses noted in `out`
  // during the parse still match. A copy of the tree would have new addresses and lose its
  // repeats.
  out.value = std::move(*value);
  return {};
}

}  // namespace detail

}  // namespace util::json
