#include "lane_b/make/marker.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "util/support/temp_dir.hpp"

namespace lane_b::make::marker {
namespace {

namespace fs = std::filesystem;

TEST(WithdrawalMarker, IsWrittenBesideTheStoreAndRemoved) {
  util_test::TempDir dir;
  const fs::path store = dir.path() / "lane-b-make" / "real" / "stem.json";
  const fs::path marker = path(store);
  EXPECT_EQ(marker, dir.path() / "lane-b-make" / "real" / "stem.withdrawal-pending");
  EXPECT_FALSE(marker::exists(marker));
  ASSERT_TRUE(marker::write(marker));  // the folder is created
  EXPECT_TRUE(marker::exists(marker));
  std::ifstream in(marker, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"schemaVersion\":1,\"withdrawalUnconfirmed\":true}\n");
  EXPECT_EQ(fs::status(marker.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  marker::remove(marker);
  EXPECT_FALSE(marker::exists(marker));
  marker::remove(marker);  // a second removal is no failure
}

TEST(WithdrawalMarker, AFailedWriteSaysSo) {
  util_test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(marker::write(dir.path() / "file" / "stem.withdrawal-pending").error(),
            "Could not persist withdrawal warning");
  // Whether a marker lies below a file cannot be asked: it is not there.
  EXPECT_FALSE(marker::exists(dir.path() / "file" / "stem.withdrawal-pending"));
}

}  // namespace
}  // namespace lane_b::make::marker
