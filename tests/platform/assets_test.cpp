/*
 * Checks how a request path becomes a status, a content type, headers and a body, using the table
 * of files embedded in the program. The bodies are compared with the page build's output on disk,
 * so that output has to be present under VELTRANO_BINARY_DIR and match the table. A small tag
 * reader takes the served document apart, and the script and style sheet it names are looked up in
 * the same table. The last test passes in a table of its own with damaged entries, to reach the
 * error answers that an intact table does not give.
 */
#include "platform/shell/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/embedded_files.hpp"

namespace platform::shell {
namespace {

// Paths are compared exactly, including the leading slash. The pointer goes into the table itself
// and is good for as long as the storage behind embedded::files() lives.
const embedded::File* table_entry(std::string_view path) {
  for (const embedded::File& file : embedded::files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// Header names are compared with their case as written. An absent header gives nullopt, which
// keeps it apart from one with an empty value.
std::optional<std::string> header(const Asset& asset, std::string_view name) {
  for (const auto& [key, value] : asset.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The page build's output, which the table was made from.
std::string built_file(std::string_view path) {
  // The path brings its own leading slash. Binary mode keeps line ends and font bytes as they are;
  // a file that cannot be opened reads as empty and so differs from any body with content.
  std::ifstream in(std::string(VELTRANO_BINARY_DIR) + "/ui/dist" + std::string(path),
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- a small reader of the document's tags, enough for what the build writes ----------------

struct Tag {
  std::string name;  // lower case
  // Attribute names keep the case they were written in. One without a value maps to an empty
  // string, and of a repeated one the last value stays.
  std::map<std::string, std::string> attributes;
  std::size_t content_begin = 0;  // just after '>'
};

// Collects the opening tags in document order, without nesting or matching them to their ends. For
// example <link rel="stylesheet" crossorigin href="/a.css"> gives the name "link" with rel
// "stylesheet", crossorigin "" and href "/a.css".
std::vector<Tag> tags_of(std::string_view html) {
  std::vector<Tag> tags;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    // Stepping past the '<' first means that the next search moves on even when the tag is
    // skipped. Closing tags, the doctype and comment openers are skipped that way.
    ++at;
    if (at >= html.size() || html[at] == '/' || html[at] == '!') continue;
    Tag tag;
    // The cast matters: the character functions are undefined for negative values, which a plain
    // char can hold for bytes outside ASCII.
    auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    while (at < html.size() && is_name(html[at])) {
      tag.name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[at++])));
    }
    while (at < html.size() && html[at] != '>') {
      // The slash of a self-closing tag is passed over like a blank, so it never becomes an
      // attribute.
      if (std::isspace(static_cast<unsigned char>(html[at])) || html[at] == '/') {
        ++at;
        continue;
      }
      std::string name;
      while (at < html.size() && (is_name(html[at]) || html[at] == ':')) name += html[at++];
      // A character that cannot be part of a name is dropped. Without this step the loop would
      // stay at the same place for good.
      if (name.empty()) {
        ++at;
        continue;
      }
      std::string value;
      if (at < html.size() && html[at] == '=') {
        ++at;
        const char quote = at < html.size() ? html[at] : '\0';
        if (quote == '"' || quote == '\'') {
          // A quoted value runs to the next quote of the same kind, so it may hold blanks, '>' and
          // the other kind of quote, as the viewport's content with its blanks needs.
          const std::size_t close = html.find(quote, at + 1);
          value = std::string(html.substr(at + 1, close - at - 1));
          at = close + 1;
        } else {
          // An unquoted value ends at a blank or at '>'. A slash belongs to it, so a bare path is
          // kept whole.
          while (at < html.size() && !std::isspace(static_cast<unsigned char>(html[at])) &&
                 html[at] != '>') {
            value += html[at++];
          }
        }
      }
      tag.attributes[name] = value;
    }
    tag.content_begin = at + 1;
    tags.push_back(std::move(tag));
  }
  return tags;
}

std::vector<Tag> tags_named(const std::vector<Tag>& tags, std::string_view name) {
  std::vector<Tag> found;
  std::ranges::copy_if(tags, std::back_inserter(found), [&](const Tag& t) { return t.name == name; });
  return found;
}

// ---- the tests ------------------------------------------------------------------------------

TEST(AssetsTest, EveryFileOfTheTableIsServedWhole) {
  // The content type expected for each file extension. A file with any other extension fails the
  // test, so a new kind of file in the page build needs an entry here.
  const std::map<std::string, std::string> types = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},   {".txt", "text/plain"},
  };
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(embedded::files().empty());
  for (const embedded::File& file : embedded::files()) {
    SCOPED_TRACE(std::string(file.path));
    const std::string_view path = file.path;
    // Taken from the last dot, so a name with several dots, such as "/assets/index-1.2.js", counts
    // as ".js".
    const auto type = types.find(std::string(path.substr(path.rfind('.'))));
    ASSERT_NE(type, types.end()) << "the page build made a file of an unexpected type";

    const Asset asset = serve_asset(path);
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.content_type, type->second);
    // served_size is the length after unpacking, as opposed to stored_size(), the length of the
    // bytes kept in the table.
    EXPECT_EQ(asset.body.size(), file.served_size);
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
    // files, some of them binary.
    EXPECT_TRUE(asset.body == built_file(path)) << "served bytes differ from the built file";
  }
}

TEST(AssetsTest, ServesTheDocumentAndTheFontLicence) {
  ASSERT_NE(table_entry("/index.html"), nullptr);
  ASSERT_NE(table_entry("/licenses/Inter-OFL.txt"), nullptr);
  const Asset licence = serve_asset("/licenses/Inter-OFL.txt");
  EXPECT_NE(licence.body.find("SIL Open Font License"), std::string::npos);
  EXPECT_NE(licence.body.find("Inter Project Authors"), std::string::npos);
}

TEST(AssetsTest, RootIsTheDocument) {
  const Asset root = serve_asset("/");
  const Asset document = serve_asset("/index.html");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.content_type, "text/html");
  EXPECT_EQ(root.body, document.body);
  // The headers have to match as well: the root path must not become a way to get the document
  // without its policy.
  EXPECT_EQ(root.headers, document.headers);
}

TEST(AssetsTest, DocumentCarriesTheContentSecurityPolicy) {
  for (std::string_view path : {"/", "/index.html"}) {
    SCOPED_TRACE(std::string(path));
    const Asset document = serve_asset(path);
    ASSERT_EQ(document.headers.size(), 1u);
    const std::optional<std::string> policy = header(document, "Content-Security-Policy");
    ASSERT_TRUE(policy.has_value());

    std::map<std::string, std::string> directives;
    std::istringstream in(*policy);
    // Splits the policy at each ';' and drops the blank before a directive. The first space then
    // parts name from value, so "style-src 'self' 'unsafe-inline'" gives "style-src" and "'self'
    // 'unsafe-inline'".
    for (std::string directive; std::getline(in, directive, ';');) {
      directive.erase(0, directive.find_first_not_of(' '));
      const std::size_t space = directive.find(' ');
      // Browsers ignore a repeated directive, and the map would hide it as well, so the repeat is
      // made an error here.
      ASSERT_TRUE(directives.emplace(directive.substr(0, space), directive.substr(space + 1)).second)
          << "repeated directive " << directive;
    }
    // The whole set is compared, so an extra directive fails just as a missing one does. There is
    // no script-src, which leaves scripts to default-src 'self': inline scripts are blocked, while
    // inline styles are permitted by style-src.
    const std::map<std::string, std::string> expected = {
        {"default-src", "'self'"},
        {"connect-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", "'self'"},
        {"object-src", "'none'"},
        {"frame-src", "'none'"},
        {"base-uri", "'none'"},
        {"form-action", "'none'"},
    };
    EXPECT_EQ(directives, expected);
  }
}

TEST(AssetsTest, OnlyTheDocumentCarriesHeaders) {
  for (const embedded::File& file : embedded::files()) {
    if (file.path == "/index.html") continue;
    EXPECT_TRUE(serve_asset(file.path).headers.empty()) << file.path;
  }
}

TEST(AssetsTest, PathsOutsideTheTableAreNotFound) {
  const std::string outside_file = std::string(VELTRANO_SOURCE_DIR) + "/CMakeLists.txt";
  // Takes a script that really is in the table, so the variants built from it below miss a served
  // path by a few characters. The fixed name is used only when the table has no script.
  const std::string script = [] {
    for (const embedded::File& file : embedded::files()) {
      if (file.path.ends_with(".js")) return std::string(file.path);
    }
    return std::string("/assets/index.js");
  }();
  // The lookup is by exact text: it does not decode percent signs, resolve dots, drop a query or
  // fragment, or ignore case. The string with the length 12 is the 11 characters of "/index.html"
  // and a null byte, which would be lost without the length. CMakeLists.txt is a path in the
  // source tree, and asking for it must not reach the disk.
  const std::vector<std::string> paths = {
      "",
      "index.html",
      "//index.html",
      "/index.htm",
      "/INDEX.HTML",
      "/index.html/",
      "/./index.html",
      "/assets/../index.html",
      "/../index.html",
      "/..",
      "/%69ndex.html",
      "/%2e%2e/index.html",
      "/assets/..%2findex.html",
      "/index.html?x=1",
      "/?page=index.html",
      "/index.html#root",
      std::string("/index.html\0", 12),
      "/index.html%00",
      "/assets",
      "/assets/",
      "/licenses/",
      script + "?v=2",
      script.substr(0, script.size() - 1),
      "/../../../../etc/passwd",
      "/etc/passwd",
      outside_file,
      "/main.tsx",
      "/src/main.tsx",
      "/package.json",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Asset asset = serve_asset(path);
    EXPECT_EQ(asset.status, 404);
    EXPECT_EQ(asset.content_type, "text/plain");
    // The text is fixed and does not repeat the requested path.
    EXPECT_EQ(asset.body, "Not found.");
    EXPECT_TRUE(asset.headers.empty());
  }
}

TEST(AssetsTest, PageDocumentHasTheExpectedShape) {
  const std::string html = serve_asset("/index.html").body;
  ASSERT_TRUE(html.starts_with("<!doctype html>") || html.starts_with("<!DOCTYPE html>"));
  const std::vector<Tag> tags = tags_of(html);

  const std::vector<Tag> root_element = tags_named(tags, "html");
  ASSERT_EQ(root_element.size(), 1u);
  // at() throws when the attribute is missing, which fails the test just as a wrong value does.
  EXPECT_EQ(root_element[0].attributes.at("lang"), "en");

  const std::vector<Tag> titles = tags_named(tags, "title");
  ASSERT_EQ(titles.size(), 1u);
  const std::size_t title_end = html.find("</title>", titles[0].content_begin);
  EXPECT_EQ(html.substr(titles[0].content_begin, title_end - titles[0].content_begin), "Veltrano");

  const std::vector<Tag> metas = tags_named(tags, "meta");
  // Other meta elements are allowed. The name is checked for first because a meta such as the one
  // for the character set has none, and at() would throw on it.
  EXPECT_TRUE(std::ranges::any_of(metas, [](const Tag& meta) {
    return meta.attributes.contains("name") && meta.attributes.at("name") == "viewport" &&
           meta.attributes.at("content") == "width=device-width, initial-scale=1.0";
  }));

  // One module script, from the table, loaded in anonymous cross-origin mode; nothing inline.
  const std::vector<Tag> scripts = tags_named(tags, "script");
  ASSERT_EQ(scripts.size(), 1u);
  const Tag& script = scripts[0];
  EXPECT_EQ(script.attributes.at("type"), "module");
  ASSERT_TRUE(script.attributes.contains("crossorigin"));
  const std::string& crossorigin = script.attributes.at("crossorigin");
  // The attribute written without a value means the same as "anonymous" in HTML, so both spellings
  // pass.
  EXPECT_TRUE(crossorigin.empty() || crossorigin == "anonymous") << crossorigin;
  ASSERT_TRUE(script.attributes.contains("src"));
  EXPECT_TRUE(script.attributes.at("src").ends_with(".js"));
  EXPECT_NE(table_entry(script.attributes.at("src")), nullptr) << script.attributes.at("src");
  // The closing tag follows at once, so the element holds no inline code, which the policy's
  // default-src 'self' would block anyway.
  EXPECT_TRUE(std::string_view(html).substr(script.content_begin).starts_with("</script>"));

  // One style sheet, from the table.
  std::vector<Tag> sheets;
  // Only links with rel "stylesheet" count, so an icon or a preload may stand beside the one style
  // sheet.
  std::ranges::copy_if(tags_named(tags, "link"), std::back_inserter(sheets), [](const Tag& link) {
    return link.attributes.contains("rel") && link.attributes.at("rel") == "stylesheet";
  });
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(sheets[0].attributes.at("href").ends_with(".css"));
  EXPECT_NE(table_entry(sheets[0].attributes.at("href")), nullptr);

  // One empty mount element "root".
  std::vector<Tag> roots;
  std::ranges::copy_if(tags, std::back_inserter(roots), [](const Tag& tag) {
    return tag.attributes.contains("id") && tag.attributes.at("id") == "root";
  });
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].name, "div");
  // The element is empty in the served document; even white space inside it would fail here.
  EXPECT_TRUE(std::string_view(html).substr(roots[0].content_begin).starts_with("</div>"));
}

TEST(AssetsTest, DamagedEmbeddedFileIsAnErrorNotAPartialFile) {
  const embedded::File* licence = table_entry("/licenses/Inter-OFL.txt");
  ASSERT_NE(licence, nullptr);
  // The first entry below cuts 8 bytes off the end, which needs more than 8 stored bytes to leave
  // a proper range.
  ASSERT_GT(licence->stored_size(), 8u);
  static const unsigned char kGarbage[] = "not brotli at all";
  // The licence's own bytes are reused with one thing wrong at a time: the stream cut short, the
  // promised size one too large or one too small, no bytes at all. So a stream that unpacks
  // cleanly is still refused when its length differs from served_size. The garbage entry is 17
  // characters long, without the terminating null.
  const embedded::File damaged[] = {
      {"/truncated.txt", licence->begin, licence->end - 8, licence->served_size},
      {"/larger.txt", licence->begin, licence->end, licence->served_size + 1},
      {"/smaller.txt", licence->begin, licence->end, licence->served_size - 1},
      {"/empty.txt", licence->begin, licence->begin, licence->served_size},
      {"/garbage.txt", kGarbage, kGarbage + 17, 17},
  };
  for (const embedded::File& file : damaged) {
    SCOPED_TRACE(std::string(file.path));
    // This overload searches the table it is given, so the damaged entries are found by path and
    // the answer is 500, not the 404 of an unknown path.
    const Asset asset = serve_asset(damaged, file.path);
    EXPECT_EQ(asset.status, 500);
    EXPECT_EQ(asset.content_type, "text/plain");
    // The body is the message alone: nothing that was unpacked before the damage showed may be
    // sent.
    EXPECT_EQ(asset.body, "The embedded file " + std::string(file.path) + " is damaged.");
    EXPECT_TRUE(asset.headers.empty());
  }
}

}  // namespace
}  // namespace platform::shell
