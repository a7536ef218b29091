/*
 * Checks that a file is replaced as a whole or not at all, with exact permissions, and that
 * private folders are created or tightened. The write tests call the function on a fresh temporary
 * folder, then compare content, mode and the folder's full listing, because a leftover temporary
 * file would show up there. Failures are provoked at different steps, and both the reported step
 * and the message are checked. Some tests change process-wide settings, the file mask and the
 * file-size limit, and put them back afterwards.
 */
#include "util/fs/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Returns an empty string both for an empty file and for one that cannot be opened, so a check for
// empty content needs mode_of() beside it to prove that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Drops the file type and keeps the permission bits together with set-user-ID, set-group-ID and
  // sticky, so an unexpected special bit fails the comparison too.
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted to make lists comparable.
  // Names that start with a dot are included.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the file-creation mask for one test.
class Umask {
 public:
  // umask() sets the new mask and returns the old one in one call. The mask belongs to the whole
  // process, so the destructor must restore it for later tests.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(AtomicWrite, ReplacesTheWholeFileWithExactPermissions) {
  util_test::TempDir dir;
  const Umask mask(0077);  // the requested mode is set exactly, whatever the mask
  // Each name is also the file name, so the cases do not touch each other's files. The mask 0077
  // alone would turn 0644 into 0600, which the "shared" case would notice. Replacing 10000 bytes
  // by 5 shows that no old tail remains.
  const struct {
    const char* name;
    std::string before;  // empty: no file yet
    std::string content;
    util::fs::WriteOptions options;
    unsigned mode;
  } cases[] = {
      {"new.json", "", R"({"schemaVersion":1})", {}, 0600},
      {"replaced.json", std::string(10000, 'x'), "short", {}, 0600},
      {"empty", "old", "", {}, 0600},
      {"shared", "", "text", {.mode = 0644}, 0644},
      {"unflushed", "old", "new", {.durable = false}, 0600},
  };
  for (const auto& c : cases) {
    const fs::path target = dir.path() / c.name;
    // The temporary stream closes at the end of the statement, so the old content is in the file
    // before the write starts.
    if (!c.before.empty()) std::ofstream(target) << c.before;
    auto written = util::fs::atomic_write(target, c.content, "the test store", c.options);
    ASSERT_TRUE(written) << c.name << ": " << written.error().sentence;
    EXPECT_EQ(read(target), c.content) << c.name;
    EXPECT_EQ(mode_of(target), c.mode) << c.name;
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);  // no temporary file left behind
}

TEST(AtomicWrite, TemporaryFileIsDotTmpAndSixLettersOrDigitsInTheSameFolder) {
  util_test::TempDir dir;
  // Non-blocking, so that a write which causes no event makes the read fail instead of hanging the
  // test.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch must be in place before the write, since inotify reports only what happens after it
  // was added.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);

  ASSERT_TRUE(util::fs::atomic_write(dir.path() / "store.json", "{}", "the test store"));

  // The events are read in place through inotify_event pointers, so the buffer needs that type's
  // alignment.
  alignas(inotify_event) char buffer[4096];
  const ssize_t length = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  ASSERT_GT(length, 0);
  std::vector<std::string> created;
  for (char* at = buffer; at < buffer + length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(at);
    if (event->mask & IN_CREATE) created.emplace_back(event->name);
    // Events vary in size: len counts the name with its padding, so header plus len leads to the
    // next event.
    at += sizeof(inotify_event) + event->len;
  }
  // Moving the temporary file to its final name is reported as a move, not a creation, so one
  // creation is expected: the temporary file itself.
  ASSERT_EQ(created.size(), 1u);
  const std::string& name = created.front();
  ASSERT_EQ(name.size(), 10u) << name;
  EXPECT_EQ(name.substr(0, 4), ".tmp");
  EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](char c) {
    return std::isalnum(c) != 0;
  })) << name;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(AtomicWrite, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  util_test::TempDir dir;
  const std::string secret = "secret-value-0123456789";

  // The target is a folder that holds a file: the move cannot replace it.
  const fs::path folder_target = dir.path() / "occupied";
  fs::create_directory(folder_target);
  std::ofstream(folder_target / "inside") << "kept";
  auto onto_folder = util::fs::atomic_write(folder_target, secret, "the test store");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().step, util::fs::WriteStep::rename);
  EXPECT_EQ(read(folder_target / "inside"), "kept");

  // The folder is missing: no temporary file can be made.
  auto no_folder =
      util::fs::atomic_write(dir.path() / "missing" / "store.json", secret, "the test store");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, util::fs::WriteStep::create);

  // The content cannot be written in full (a file-size limit binds root too).
  const fs::path limited = dir.path() / "limited.json";
  std::ofstream(limited) << "old";
  util::fs::WriteOptions options;
  std::expected<void, util::fs::WriteFailure> too_big;
  {
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write call fails with an error that the function can report.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // Only the soft limit drops, because an unprivileged process could not raise a lowered hard
    // limit again. The content has 23 bytes, so it cannot fit into 8.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    too_big = util::fs::atomic_write(limited, secret, "the test store", options);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
  }
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().step, util::fs::WriteStep::write);
  EXPECT_EQ(read(limited), "old");

  // The message must name what was being saved and must never quote the content, which may be
  // confidential.
  for (const auto* failure : {&onto_folder, &no_folder, &too_big}) {
    const std::string& sentence = failure->error().sentence;
    EXPECT_TRUE(sentence.starts_with("Could not save the test store: ")) << sentence;
    EXPECT_TRUE(sentence.ends_with(").")) << sentence;
    EXPECT_EQ(sentence.find(secret), std::string::npos) << sentence;
  }
  // The missing folder was not created on the way, and no temporary file is left from the three
  // attempts.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"limited.json", "occupied"}));
}

TEST(AtomicWrite, PiecesBecomeTheWholeFileOrNothing) {
  util_test::TempDir dir;
  const fs::path target = dir.path() / "program";
  std::ofstream(target) << "old";
  auto written = util::fs::atomic_write_pieces(
      target,
      [](const util::fs::PieceWriter& write) -> util::Status {
        // The empty piece must count as a successful write of nothing, not as the end of the
        // content.
        for (const char* piece : {"one ", "two ", "", "three"}) {
          if (auto wrote = write(piece); !wrote) return wrote;
        }
        return {};
      },
      "the test program", {.mode = 0755});
  ASSERT_TRUE(written) << written.error().sentence;
  EXPECT_EQ(read(target), "one two three");
  EXPECT_EQ(mode_of(target), 0755u);

  // Content that fails half-way is never moved into place; the failure is the producer's.
  auto refused = util::fs::atomic_write_pieces(
      target,
      [](const util::fs::PieceWriter& write) -> util::Status {
        if (auto wrote = write("half of it"); !wrote) return wrote;
        return util::fail("The rest is damaged.");
      },
      "the test program");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, util::fs::WriteStep::write);
  // The producer's sentence comes through unchanged, without the "Could not save" prefix that the
  // function's own failures carry.
  EXPECT_EQ(refused.error().sentence, "The rest is damaged.");
  EXPECT_EQ(read(target), "one two three");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"program"});
}

TEST(CreatePrivateDirectory, CreatesMissingFoldersAndTightensTheLastOne) {
  util_test::TempDir dir;
  // With this mask a folder made with the usual 0777 would end up as 0755, so 0700 must come from
  // the function itself.
  const Umask mask(0022);

  const fs::path nested = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(util::fs::create_private_directory(nested, "the test folder"));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);

  const fs::path existing = dir.path() / "open";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms::all);
  ASSERT_TRUE(util::fs::create_private_directory(existing, "the test folder"));
  EXPECT_EQ(mode_of(existing), 0700u);
  // Again: nothing to do, no failure.
  EXPECT_TRUE(util::fs::create_private_directory(existing, "the test folder"));

  // A regular file stands where a parent folder is needed, so the path cannot be created.
  std::ofstream(dir.path() / "plain") << "x";
  auto blocked =
      util::fs::create_private_directory(dir.path() / "plain" / "sub", "the test folder");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Could not create the test folder: ")) << blocked.error();
}

}  // namespace
