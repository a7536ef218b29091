// Runtime discovery: only a runtime that is where it must be and says so is trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "agent/rfq/calculation/runtime.hpp"
#include "calculation/support/calculation_support.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using agent::rfq::calculation::Runtime;

class Discovery : public ::testing::Test {
 protected:
  // A stand-in runtime: a shell script in `bin` that prints what it is told.
  std::filesystem::path script(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(root_.path() / "bin");
    const auto path = root_.path() / "bin" / name;
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // and no longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The candidate has to sit in folder and report prefix as its own; an empty result means
  // refused.
  std::optional<Runtime> verify(const std::filesystem::path& candidate,
                                const std::filesystem::path& folder,
                                const std::filesystem::path& prefix) {
    boost::asio::io_context context;
    return calculation_test::run(context, Runtime::verify(candidate, folder, prefix));
  }

  util_test::TempDir root_;
};

TEST_F(Discovery, TrustsTheSystemRuntime) {
  boost::asio::io_context context;
  const auto runtime = calculation_test::run(context, Runtime::discover());
  ASSERT_TRUE(runtime);
  // The runtime holds the resolved path, so a link at /usr/bin/python3 is followed before
  // comparing.
  EXPECT_EQ(runtime->executable, std::filesystem::canonical("/usr/bin/python3"));
  EXPECT_EQ(runtime->prefix, "/usr");
  EXPECT_TRUE(runtime->unchanged());
  // Shifts the recorded modification time by one nanosecond in a copy, which stands for a changed
  // file without touching the system's own.
  auto moved = *runtime;
  moved.modified_nanos += 1;
  EXPECT_FALSE(moved.unchanged());
}

TEST_F(Discovery, RefusesWhatIsNotWhereItMustBeOrSaysOtherwise) {
  // Resolved first, because the temporary folder may itself lie behind a link, and the scripts
  // have to report the same path that verify is given.
  const auto root = std::filesystem::canonical(root_.path());
  const std::string prefix = root.string();
  struct Case {
    std::string name;
    std::string body;
    bool trusted;
  };
  // The refused cases come close to good on purpose. The failing one prints the right prefix and
  // then exits with 1. The chatty one puts 5000 spaces first, which JSON permits, so the amount of
  // output is what counts against it. The empty-environment script prints its prefix only when the
  // three variables are empty, so it passes only if the runtime is started without them.
  const std::vector<Case> cases = {
      {"good", "echo '{\"prefix\": \"" + prefix + "\"}'", true},
      {"prefix-elsewhere", "echo '{\"prefix\": \"/usr\"}'", false},
      {"failing", "echo '{\"prefix\": \"" + prefix + "\"}'; exit 1", false},
      {"not-json", "echo prefix", false},
      {"no-prefix", "echo '{\"base\": \"" + prefix + "\"}'", false},
      {"chatty", "head -c 5000 /dev/zero | tr '\\0' ' '; echo '{\"prefix\": \"" + prefix + "\"}'",
       false},
      {"empty-environment", "test -z \"$HOME$LANG$VELTRANO_AGENT_RUN\" && echo '{\"prefix\": \"" + prefix + "\"}'", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify(script(c.name, c.body), root / "bin", root).has_value(), c.trusted) << c.name;
  // A base prefix that does not hold the executable.
  std::filesystem::create_directories(root / "other");
  // The reported prefix matches the requested one, but the script lies in bin and not below other.
  EXPECT_FALSE(verify(script("beside", "echo '{\"prefix\": \"" + prefix + "/other\"}'"),
                      root / "bin", root / "other"));
  // A link in the trusted folder to a runtime outside it.
  const auto outside = script("outside", "echo '{\"prefix\": \"" + prefix + "\"}'");
  std::filesystem::create_directories(root / "trusted");
  std::filesystem::create_symlink(outside, root / "trusted" / "python3");
  // The link is in the right folder and the prefix is right as well; the refusal rests on where
  // the link leads.
  EXPECT_FALSE(verify(root / "trusted" / "python3", root / "trusted", root));
}

}  // namespace
