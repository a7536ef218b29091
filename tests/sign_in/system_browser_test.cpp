#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth_real/real_auth.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop's default browser is a fake one registered for http and https in a temporary XDG
// configuration; it writes the URL it was given to a file. GLib reads the XDG folders once per
// process, so the launch runs in a child process with its own environment.
TEST(SystemBrowser, OpensTheUrlInTheDefaultBrowser) {
  char pattern[] = "/tmp/veltrano-browser-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const fs::path apps = home / "data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(home / "config");
  const fs::path seen = home / "seen-url";
  const fs::path browser = home / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".part'\nmv '"
                         << seen.string() << ".part' '" << seen.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  std::ofstream(apps / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
         "x-scheme-handler/https=fake-browser.desktop\n";

  const std::string url = "https://veltrano.example/desktop/sign-in?state=abc&device_name=My%20laptop";
  // The launch's exit status in a child whose XDG configuration is `config`.
  auto launch = [&](const fs::path& config) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      ::setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
      ::setenv("XDG_CONFIG_DIRS", (home / "none").c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::_exit(auth_real::system_browser(url) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // With no handler for "https" the launch fails.
  fs::rename(apps / "fake-browser.desktop", home / "fake-browser.desktop.keep");
  EXPECT_EQ(launch(home / "empty-config"), 1);
  fs::rename(home / "fake-browser.desktop.keep", apps / "fake-browser.desktop");
  EXPECT_EQ(launch(home / "config"), 0);
  for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(seen);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), url);
  fs::remove_all(home);
}

}  // namespace
