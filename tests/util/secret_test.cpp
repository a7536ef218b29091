#include "util/secret.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keychain/device_key.hpp"

namespace util {
namespace {

TEST(SecretBuffer, TakesTextOverAndWipesTheSource) {
  std::string text = "bearer-secret";
  const char* storage = text.data();
  const std::size_t capacity = text.capacity();
  SecretBuffer secret = SecretBuffer::take(text);
  EXPECT_EQ(secret.view(), "bearer-secret");
  EXPECT_TRUE(text.empty());
  // The string kept its storage; every byte of it is zero now.
  ASSERT_EQ(text.data(), storage);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(storage[i], '\0') << i;
}

TEST(SecretBuffer, MovesAndDuplicatesIntoBuffersOfItsOwn) {
  SecretBuffer first("abc");
  SecretBuffer copy = first.duplicate();
  EXPECT_NE(copy.view().data(), first.view().data());
  SecretBuffer moved = std::move(first);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(moved.view(), "abc");
  EXPECT_EQ(copy.view(), "abc");

  const keychain::DeviceKey key{std::string("k"), std::nullopt, SecretBuffer("s3")};
  const keychain::DeviceKey twin = key.duplicate();
  EXPECT_EQ(twin.key_id, key.key_id);
  EXPECT_EQ(twin.secret.view(), "s3");
  EXPECT_NE(twin.secret.view().data(), key.secret.view().data());
}

}  // namespace
}  // namespace util
