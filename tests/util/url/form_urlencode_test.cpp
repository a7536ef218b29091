#include <gtest/gtest.h>

#include "util/url/url.hpp"

namespace util::url {
namespace {

TEST(FormUrlencode, KeepsTheUnreservedSetAndEncodesTheRest) {
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_urlencode("a b+c"), "a+b%2Bc");
  EXPECT_EQ(form_urlencode("c=1&d/~"), "c%3D1%26d%2F%7E");
  EXPECT_EQ(form_urlencode("é"), "%C3%A9");
  EXPECT_EQ(form_urlencode(""), "");
}

}  // namespace
}  // namespace util::url
