#include "settings/web_link.hpp"

#include <gtest/gtest.h>

#include "settings/menu.hpp"

namespace settings {
namespace {

TEST(WebLink, OpensOnlyTheAllowedPagesExactly) {
  const struct {
    const char* text;
    const char* opened;  // null: refused
  } cases[] = {
      {"https://veltrano.example/account", "https://veltrano.example/account"},
      {"https://veltrano.example/portfolio", "https://veltrano.example/portfolio"},
      {"https://veltrano.example/leaderboard", "https://veltrano.example/leaderboard"},
      {"https://developers.openai.com/codex/cli/", "https://developers.openai.com/codex/cli/"},
      {"https://docs.anthropic.com/docs/en/setup", "https://docs.anthropic.com/docs/en/setup"},
      // Scheme and host are lowered by the parser; the serialization is what opens.
      {"HTTPS://VELTRANO.EXAMPLE/account", "https://veltrano.example/account"},
      {"https://veltrano.example:443/account", "https://veltrano.example/account"},
      {"  https://veltrano.example/account\n", "https://veltrano.example/account"},
      {"https://veltrano.example/./account", "https://veltrano.example/account"},
      {"https://veltrano.example/account/", nullptr},
      {"https://veltrano.example/Account", nullptr},
      {"https://developers.openai.com/codex/cli", nullptr},
      {"http://veltrano.example/account", nullptr},
      {"https://veltrano.example:8443/account", nullptr},
      {"https://veltrano.example/account?next=x", nullptr},
      {"https://veltrano.example/account?", nullptr},
      {"https://veltrano.example/account#top", nullptr},
      {"https://user@veltrano.example/account", nullptr},
      {"https://user:secret@veltrano.example/account", nullptr},
      {"https://veltrano.example.evil.test/account", nullptr},
      {"https://evil.test/account", nullptr},
      {"https://docs.anthropic.com/codex/cli/", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"/account", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> opened;
    const auto status = open_web_link(c.text, [&](const std::string& url) -> util::Status {
      opened.push_back(url);
      return {};
    });
    if (c.opened == nullptr) {
      EXPECT_EQ(status, util::fail("This web link is not allowed"));
      EXPECT_TRUE(opened.empty());
    } else {
      EXPECT_TRUE(status);
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    }
  }
}

TEST(WebLink, ABrowserThatCannotBeStartedIsReported) {
  const auto status = open_web_link("https://veltrano.example/account", [](const std::string&) {
    return util::fail("launch failed");
  });
  EXPECT_EQ(status, util::fail("Could not open your browser"));
}

TEST(ApplicationMenu, HoldsSettingsWithItsShortcutThenQuit) {
  const auto menus = application_menu();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].title, "Veltrano");
  ASSERT_EQ(menus[0].items.size(), 3u);
  EXPECT_EQ(menus[0].items[0].id, "brightfold-settings");
  EXPECT_EQ(menus[0].items[0].text, "Settings\u2026");
  EXPECT_EQ(menus[0].items[0].accelerator, "<Control>comma");
  EXPECT_EQ(menus[0].items[1].kind, platform::shell::MenuItem::Kind::Separator);
  EXPECT_EQ(menus[0].items[2].kind, platform::shell::MenuItem::Kind::Quit);
}

}  // namespace
}  // namespace settings
