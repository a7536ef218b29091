#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "util/url/url.hpp"

namespace util::url {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

TEST(FormUrlencoded, KeepsTheUnreservedSetAndEncodesTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"aZ09*-._", "aZ09*-._"},
      {"a b+c", "a+b%2Bc"},
      {"c=1&d/~", "c%3D1%26d%2F%7E"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    const Pairs pairs{{"v", text}};
    EXPECT_EQ(form_urlencoded(pairs), "v=" + std::string(encoded)) << text;
  }
}

TEST(FormUrlencoded, JoinsPairsWithAmpersands) {
  EXPECT_EQ(form_urlencoded(Pairs{}), "");
  EXPECT_EQ(form_urlencoded(Pairs{{"limit", "50"}, {"cursor", "a&b=c"}}),
            "limit=50&cursor=a%26b%3Dc");
}

}  // namespace
}  // namespace util::url
