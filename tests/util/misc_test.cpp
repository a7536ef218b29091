/*
 * Checks the hexadecimal, digest, identifier and random helpers against fixed tables and against
 * properties that random output must have. The parts lean on one another: the byte form of a
 * digest is compared through the hexadecimal encoder, so a fault there can also show up as a
 * digest failure. Results that may fail are asserted before they are dereferenced, which ends the
 * test at that point instead of reading a missing value. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "util/hex.hpp"
#include "util/ids.hpp"
#include "util/random.hpp"
#include "util/sha256.hpp"

namespace {

// Empty text passes, because all_of holds for an empty range, so the length has to be checked
// separately.
bool is_lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0}, "0ff0"},
      {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::hex::encode(c.bytes), c.text);
    // Decoding the expected text must give the bytes back, so each row, the empty one included,
    // tests both directions.
    auto decoded = util::hex::decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
  // Bytes above 0x7f may be negative as char; sign extension in the encoder would spoil the "ff".
  EXPECT_EQ(util::hex::encode(std::string("\xff\x10", 2)), "ff10");
}

TEST(Hex, DecodeAcceptsEitherCaseAndNothingElse) {
  auto upper = util::hex::decode("DEADbeef");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));

  // Positions count from one: in "00-1" the dash is third. Every row but the first has an even
  // length, so it gets past the length complaint. The explicit size 2 keeps the null character in
  // the last row; without it the string would end after "0" and be refused as odd.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"abc", "The hexadecimal text has an odd number of characters."},
      {"0g", "The hexadecimal text has a character that is not a hexadecimal digit at position 2."},
      {"0x00",
       "The hexadecimal text has a character that is not a hexadecimal digit at position 2."},
      {" 0a ",
       "The hexadecimal text has a character that is not a hexadecimal digit at position 1."},
      {"00-1",
       "The hexadecimal text has a character that is not a hexadecimal digit at position 3."},
      {std::string("0\0", 2),
       "The hexadecimal text has a character that is not a hexadecimal digit at position 2."},
  };
  for (const auto& c : refused) {
    auto decoded = util::hex::decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Sha256, KnownVectors) {
  // The 56-byte row needs a second 64-byte block once padding and length are added (56 + 1 + 8 =
  // 65). The million bytes fill exactly 15625 blocks, leaving the padding a block of its own. Keep
  // "abc" second, as the byte check below uses cases[1].
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The label is cut to 16 characters so that a failure does not print a million letters.
    EXPECT_EQ(util::sha256::hex(c.input), c.digest) << c.input.substr(0, 16);
  }
  // The byte form is the same digest.
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(util::hex::encode(util::sha256::digest(abc)), cases[1].digest);
}

TEST(Ids, LocalIdsAndSecretsAreFreshLowerCaseHex) {
  const struct {
    util::Result<std::string> (*make)();
    std::size_t length;
  } kinds[] = {{&util::ids::local_id, 32}, {&util::ids::secret, 64}};
  for (const auto& kind : kinds) {
    auto first = kind.make();
    auto second = kind.make();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), kind.length);
    EXPECT_TRUE(is_lower_hex(*first)) << *first;
    EXPECT_NE(*first, *second);
  }
}

TEST(Random, AlphanumericNamesUseLettersAndDigitsOnly) {
  std::string all;
  for (int i = 0; i < 200; ++i) {
    auto name = util::random::alphanumeric(6);
    ASSERT_TRUE(name);
    ASSERT_EQ(name->size(), 6u);
    all += *name;
  }
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }));
  // 1200 draws from 62 characters: each kind of character turns up.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
  // Digits are the rarest kind, 10 of 62, yet even draws would give about 194 in 1200.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

TEST(Random, FillsLargeBuffersCompletely) {
  // Larger than one getrandom call is guaranteed to return at once.
  std::vector<std::uint8_t> buffer(1 << 20, 0);
  // The buffer starts as zeros, so bytes left unwritten stay recognisable.
  ASSERT_TRUE(util::random::fill(buffer));
  // A zero byte run of 64 in a random megabyte would mean part of it was never written.
  for (std::size_t i = 0; i + 64 <= buffer.size(); i += 64) {
    // Blocks are aligned and do not overlap: a gap of 127 bytes or more must cover a whole one,
    // while a shorter gap may go unnoticed.
    ASSERT_FALSE(
        std::all_of(buffer.begin() + i, buffer.begin() + i + 64, [](auto b) { return b == 0; }))
        << "at " << i;
  }
}

}  // namespace
