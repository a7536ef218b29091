/*
 * Checks how the application's data folder is chosen and how it is created on disk. The choice is
 * tested from a table of environments, handed over through a lookup function so that the real
 * environment need not be changed. Creation is tested in a real temporary folder, with permission
 * bits read back through stat. An existing folder must keep its mode and content, and a file in
 * the path must give an error.
 */
#include "storage/storage_profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(StorageProfile, DataDirIsTheApplicationDataFolderItself) {
  EXPECT_EQ(storage::StorageProfile::data_dir("/home/ada/.local/share/app.brightfold.desktop"),
            fs::path("/home/ada/.local/share/app.brightfold.desktop"));
}

struct FolderCase {
  std::map<std::string, std::string> env;
  std::optional<std::string> folder;  // nothing: refused
};

class AppDataFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(AppDataFolder, FollowsTheXdgBaseDirectoryRules) {
  const auto& c = GetParam();
  // A variable that is set but empty comes back as an empty string and a missing one as nullopt,
  // so the table can test both.
  const auto folder = storage::app_data_folder([&](std::string_view name) -> std::optional<std::string> {
    const auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  });
  if (c.folder) {
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, fs::path(*c.folder));
  } else {
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("HOME"), std::string::npos) << folder.error();
  }
}

// An absolute XDG_DATA_HOME wins. An empty or relative one, such as "data", is passed over for
// HOME with .local/share added, and without an absolute HOME the lookup is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AppDataFolder,
    testing::Values(
        FolderCase{{{"XDG_DATA_HOME", "/data/ada"}, {"HOME", "/home/ada"}},
                   "/data/ada/app.brightfold.desktop"},
        FolderCase{{{"HOME", "/home/ada"}}, "/home/ada/.local/share/app.brightfold.desktop"},
        FolderCase{{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ada"}},
                   "/home/ada/.local/share/app.brightfold.desktop"},
        FolderCase{{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/ada"}},
                   "/home/ada/.local/share/app.brightfold.desktop"},
        FolderCase{{}, std::nullopt}, FolderCase{{{"HOME", ""}}, std::nullopt},
        FolderCase{{{"HOME", "home/ada"}, {"XDG_DATA_HOME", "data"}}, std::nullopt}));

// A fresh folder under the system's temporary folder, removed afterwards.
class PrivateFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "storage-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so root_ is taken from
    // pattern only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 040700
    // becomes 0700.
    return info.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(PrivateFolder, CreatesMissingFoldersOwnerOnlyWhateverTheUmask) {
  const auto folder = root_ / "share" / "nested" / "app.brightfold.desktop";
  const mode_t previous = ::umask(0);  // the most permissive umask
  const auto created = storage::create_private_folder(folder);
  ::umask(0277);  // a umask that would strip the owner's write and search bits
  // Under this umask a request for 0700 comes out as 0500, without the owner's write bit needed to
  // create inner within other.
  const auto second = storage::create_private_folder(root_ / "other" / "inner");
  ::umask(previous);

  // Checks wait until the process-wide umask is restored, since a failed ASSERT returns at once
  // and would leave it changed for later tests.
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(root_ / "share"), 0700u);
  EXPECT_EQ(mode_of(root_ / "share" / "nested"), 0700u);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(mode_of(root_ / "other" / "inner"), 0700u);
}

TEST_F(PrivateFolder, LeavesAnExistingFolderAsItIs) {
  const auto folder = root_ / "existing";
  ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
  // mkdir's mode is cut by the umask, for example to 0700 under 077; chmod is not, so the starting
  // mode is exact.
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  std::ofstream(folder / "state.json") << "{}";

  const auto result = storage::create_private_folder(folder);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(mode_of(folder), 0750u);
  EXPECT_TRUE(fs::exists(folder / "state.json"));
}

TEST_F(PrivateFolder, RefusesWhenAFileIsInTheWay) {
  std::ofstream(root_ / "file") << "not a folder";

  const auto itself = storage::create_private_folder(root_ / "file");
  ASSERT_FALSE(itself);
  EXPECT_NE(itself.error().find("is not a folder"), std::string::npos) << itself.error();

  // The obstacle is now a parent, and the message must still name the full path that was asked
  // for.
  const auto below = storage::create_private_folder(root_ / "file" / "data");
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().find("is not a folder"), std::string::npos) << below.error();
  EXPECT_NE(below.error().find((root_ / "file" / "data").string()), std::string::npos);
}

}  // namespace
