// Deterministic random testing of the kit: mutated and random texts never crash the parser or the
// record readers, and whatever they accept writes back and reads again to the same thing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/json/json.hpp"
#include "util/json/sample_records.hpp"

namespace util::json {
namespace {

// The standard fixes the output sequence of mt19937_64, and below() reduces it with a plain modulo
// instead of a standard distribution, whose results differ between library implementations. A
// given seed therefore replays the same draws, and a failure can be reproduced. Adding, removing
// or reordering a draw changes the inputs that follow it.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t next() { return engine_(); }
  // The result lies in [0, n). For n == 0 it is 0 and no number is drawn, so callers that index
  // with it must rule out an empty container themselves.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }

 private:
  std::mt19937_64 engine_;
};

// Seed texts for mutate(), built once on the first call. Some are accepted by the record readers
// in object or positional form, such as the six-element array that reads as a Band. Others stress
// the parser with 64-bit integer limits, a surrogate pair, empty keys and deep nesting. Order
// matters, because the random test picks entries by index.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    sample::Structure structure;
    structure.blocks = {sample::Digital{"1.5", 3}, sample::Range{"1", "2"}};
    structure.side = sample::Side::sell;
    sample::Band band;
    band.asset = "BTC";
    band.max_move_bps = "12.5";
    band.legs = {sample::Leg{"BTC", "100", sample::Side::buy}};
    band.weights = {{"w", 0.25}};
    structure.bands = {{"BTC", band}};
    return std::vector<std::string>{
        to_text(structure),
        to_text(structure, Style::indented),
        to_text(band),
        R"({"accountId":"a","input":{"action":"setConcurrency","expectedRevision":1,"capacity":2}})",
        R"(["a",["reset",7]])",
        R"(["BTC",null,-5,3,[["X","1","sell"]],{"k":1e-7}])",
        R"([null,true,false,0,-0,18446744073709551615,-9223372036854775808,1.5e300,"\u00e9\ud834\udd1e\n"])",
        R"({"":{"":[{"a":{"b":[[],{}]}}]}})",
    };
  }();
  return texts;
}

// Applies one to four random edits to its own copy of the text. Most edits stay small, so part of
// the results remain valid JSON and get past the parser into the round-trip checks.
std::string mutate(std::string text, Random& random) {
  // JSON punctuation, letters of the literals, and bytes from 0x80 up that break UTF-8 when they
  // stand alone. Draws use sizeof minus 1 to leave out the terminating NUL.
  static const char kInteresting[] = "{}[]\":,0123456789-+.eE\\ ntrufals\x80\xbf\xc3\xe2\xf0\xff";
  const std::size_t steps = 1 + random.below(4);
  for (std::size_t s = 0; s < steps; ++s) {
    // The range includes text.size(), so an insertion can also append. At that position an erase
    // removes nothing and a resize keeps the whole text.
    const std::size_t at = random.below(text.size() + 1);
    switch (random.below(6)) {
      case 0:  // change a byte
        // An earlier step may have emptied the text, for example by cutting it at 0. below(0)
        // would then give index 0, and writing there would overwrite the string's terminator.
        if (!text.empty()) {
          text[random.below(text.size())] = kInteresting[random.below(sizeof kInteresting - 1)];
        }
        break;
      case 1:  // insert a byte
        text.insert(at, 1, random.one_in(4) ? static_cast<char>(random.next())
                                            : kInteresting[random.below(sizeof kInteresting - 1)]);
        break;
      case 2:  // delete a range
        text.erase(at, random.below(8));
        break;
      case 3:  // repeat a range (repeated keys, deeper nesting)
        if (at < text.size()) {
          const std::string chunk = text.substr(at, 1 + random.below(24));
          // The copy goes in front of the original range: with "abc", at 1 and a chunk "bc", the
          // result is "abcbc".
          text.insert(at, chunk);
        }
        break;
      case 4:  // cut short
        text.resize(at);
        break;
      default:  // flip a bit
        if (!text.empty()) text[random.below(text.size())] ^= static_cast<char>(1 << random.below(8));
    }
  }
  return text;
}

// Up to 63 bytes of any value, including NUL and invalid UTF-8.
std::string garbage(Random& random) {
  std::string text(random.below(64), '\0');
  for (char& c : text) c = static_cast<char>(random.next());
  return text;
}

nlohmann::json random_value(Random& random, int depth) {
  // Containers are drawn only down to depth 4, so values at depth 5 are scalars and the recursion
  // ends.
  switch (random.below(depth > 4 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return random.one_in(2);
    case 2: return static_cast<std::int64_t>(random.next());
    case 3: return random.next();
    case 4: {
      double d = 0;
      // Random bits can form an infinity or a NaN. JSON has no spelling for them and nlohmann
      // writes null, which would not read back equal, so they are drawn again.
      do {
        const std::uint64_t bits = random.next();
        std::memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      // Half of the results are multiples of 1/8, such as 12 / 8 = 1.5 or 16 / 8 = 2.0. These
      // cover short decimals and whole-numbered floats, which raw bit patterns rarely produce.
      return random.one_in(2) ? d : static_cast<double>(static_cast<std::int32_t>(random.next())) / 8;
    }
    case 5: {
      // Each fragment is a complete UTF-8 sequence, so any concatenation is valid. nlohmann's
      // dump() throws on invalid UTF-8 by default.
      static const char* const kFragments[] = {"a", "\"", "\\", "\n", "\x01", "\x7f", "é", "€",
                                            "𝄞", " ", "/", "\t", "key"};
      std::string s;
      for (std::size_t n = random.below(6); n > 0; --n) s += kFragments[random.below(std::size(kFragments))];
      return s;
    }
    case 6: {
      nlohmann::json array = nlohmann::json::array();
      for (std::size_t n = random.below(4); n > 0; --n) array.push_back(random_value(random, depth + 1));
      return array;
    }
    default: {
      nlohmann::json object = nlohmann::json::object();
      for (std::size_t n = random.below(4); n > 0; --n) {
        // With only the keys a to e a key can come up twice; the later value then replaces the
        // earlier one and the object ends up with fewer than n members.
        object[std::string(1, static_cast<char>('a' + random.below(5)))] =
            random_value(random, depth + 1);
      }
      return object;
    }
  }
}

// Whatever a record reader accepts, it writes back and reads again to an equal record with the
// same text.
template <typename T>
void check_record(const std::string& text, std::size_t& accepted) {
  const auto read = decode_text<T>(text);
  if (!read) {
    EXPECT_FALSE(read.error().empty());
    return;
  }
  ++accepted;
  // The reference is this first rewriting, not the input, which may use other whitespace, key
  // order or the positional form.
  const std::string written = to_text(*read);
  const auto again = decode_text<T>(written);
  ASSERT_TRUE(again.has_value()) << written << "\n" << again.error();
  EXPECT_EQ(*again, *read) << written;
  EXPECT_EQ(to_text(*again), written);
  // Repeats the round trip through the in-memory value, so both writers and both readers are
  // covered.
  EXPECT_EQ(decode<T>(to_value(*read)).value(), *read);
}

struct Accepted {
  std::size_t texts = 0;
  // Counted per reader, so one text can add to it more than once.
  std::size_t records = 0;
};

void check_text(const std::string& text, Accepted& accepted) {
  const auto parsed = parse_strict(text);
  if (!parsed) {
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    EXPECT_EQ(parsed.error().rfind("Invalid JSON: ", 0), 0u) << parsed.error();
  } else {
    ++accepted.texts;
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;  // never more lenient than nlohmann
    const std::string written = dump(*parsed);
    const auto again = parse_strict(written);
    ASSERT_TRUE(again.has_value()) << written << "\n" << again.error();
    EXPECT_EQ(*again, *parsed);
    EXPECT_EQ(dump(*again), written);
  }
  // The readers run even when parse_strict refused the text, because they take the raw text and
  // must cope with broken input themselves.
  check_record<sample::Request>(text, accepted.records);
  check_record<sample::Structure>(text, accepted.records);
  check_record<sample::Band>(text, accepted.records);
}

TEST(Property, MutatedAndRandomTextNeverCrashesAndRoundTrips) {
  Random random(0x5EED'2024);
  Accepted accepted;
  for (int i = 0; i < 20'000; ++i) {
    const std::string& seed = corpus()[random.below(corpus().size())];
    check_text(random.one_in(10) ? garbage(random) : mutate(seed, random), accepted);
    // A failed ASSERT returns only from the helper it stands in, so the loop has to stop itself,
    // or one defect could be reported thousands of times.
    if (HasFailure()) break;
  }
  for (const std::string& text : corpus()) check_text(text, accepted);
  // The mutations must not all be refused.
  EXPECT_GT(accepted.texts, 1000u);
  EXPECT_GT(accepted.records, 300u);
}

// nlohmann's own dump() serves as the reference for the writer, byte for byte, in both styles.
// ASSERT stands directly in the test body here, so the first mismatch ends the test.
TEST(Property, RandomValuesWriteLikeNlohmannAndReadBack) {
  Random random(42);
  for (int i = 0; i < 3'000; ++i) {
    const nlohmann::json value = random_value(random, 0);
    const std::string compact = dump(value);
    ASSERT_EQ(compact, value.dump());
    ASSERT_EQ(dump(value, Style::indented), value.dump(2));
    const auto parsed = parse_strict(compact);
    ASSERT_TRUE(parsed.has_value()) << compact << "\n" << parsed.error();
    // nlohmann compares integers by value across signed and unsigned storage, so a signed 5 still
    // matches if it reads back as unsigned.
    ASSERT_EQ(*parsed, value) << compact;
    ASSERT_EQ(to_text(value), compact);
    ASSERT_EQ(to_value(value), value);
  }
}

}  // namespace
}  // namespace util::json
