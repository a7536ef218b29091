#include "util/url/url.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using util::url::HostKind;
using util::url::Url;

// ---- serialisation -------------------------------------------------------------------------------

struct SerializeCase {
  const char* input;
  const char* href;
};

class UrlSerializes : public testing::TestWithParam<SerializeCase> {};

TEST_P(UrlSerializes, AsTheStandardWritesIt) {
  const auto& c = GetParam();
  const auto url = Url::parse(c.input);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), c.href);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlSerializes,
    testing::Values(
        SerializeCase{"https://example.com", "https://example.com/"},
        SerializeCase{"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path"},
        SerializeCase{"http://LOCALHOST:8080/v1", "http://localhost:8080/v1"},
        SerializeCase{"https://%65xample.com/", "https://example.com/"},
        SerializeCase{"https://EXAMPLE.com./", "https://example.com./"},
        // IPv4 in the standard's number forms, written dotted-decimal.
        SerializeCase{"http://127.1/", "http://127.0.0.1/"},
        SerializeCase{"http://0x7f.1/", "http://127.0.0.1/"},
        SerializeCase{"http://0177.0.0.1/", "http://127.0.0.1/"},
        SerializeCase{"http://2130706433/", "http://127.0.0.1/"},
        SerializeCase{"http://0x7F000001/", "http://127.0.0.1/"},
        SerializeCase{"http://127.0.0.1./", "http://127.0.0.1/"},
        SerializeCase{"http://127%2e0%2e0%2e1/", "http://127.0.0.1/"},
        SerializeCase{"http://1.2.65535/", "http://1.2.255.255/"},
        SerializeCase{"http://1.0x/", "http://1.0.0.0/"},
        SerializeCase{"http://0x/", "http://0.0.0.0/"},
        SerializeCase{"http://0xffffffff/", "http://255.255.255.255/"},
        SerializeCase{"http://a.b.0x7f.1x/", "http://a.b.0x7f.1x/"},
        // IPv6, compressed at the first longest run of two or more zero pieces.
        SerializeCase{"http://[0:0::1]:3000/x", "http://[::1]:3000/x"},
        SerializeCase{"http://[0000:0000:0000:0000:0000:0000:0000:0001]/", "http://[::1]/"},
        SerializeCase{"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
        SerializeCase{"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        SerializeCase{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
        SerializeCase{"http://[1:2:3:4:5:0:7:8]/", "http://[1:2:3:4:5:0:7:8]/"},
        SerializeCase{"http://[1:0::]/", "http://[1::]/"},
        SerializeCase{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        // Opaque hosts of other schemes keep their case and are percent-encoded.
        SerializeCase{"foo://Host:99/p?q#f", "foo://Host:99/p?q#f"},
        SerializeCase{"foo://[0:0::1]/", "foo://[::1]/"},
        SerializeCase{"sc://\xC3\xB1/", "sc://%C3%B1/"},
        SerializeCase{"foo://", "foo://"}));

INSTANTIATE_TEST_SUITE_P(
    Ports, UrlSerializes,
    testing::Values(SerializeCase{"https://example.com:443/", "https://example.com/"},
                    SerializeCase{"https://example.com:0443/", "https://example.com/"},
                    SerializeCase{"http://example.com:80/", "http://example.com/"},
                    SerializeCase{"http://example.com:443/", "http://example.com:443/"},
                    SerializeCase{"ws://example.com:80/", "ws://example.com/"},
                    SerializeCase{"wss://example.com:443/", "wss://example.com/"},
                    SerializeCase{"ftp://example.com:21/", "ftp://example.com/"},
                    SerializeCase{"https://example.com:/", "https://example.com/"},
                    SerializeCase{"https://example.com:65535/", "https://example.com:65535/"},
                    SerializeCase{"http://example.com:0/", "http://example.com:0/"},
                    SerializeCase{"http://example.com:8080?x", "http://example.com:8080/?x"}));

INSTANTIATE_TEST_SUITE_P(
    Credentials, UrlSerializes,
    testing::Values(SerializeCase{"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
                    SerializeCase{"https://:@example.com/", "https://example.com/"},
                    SerializeCase{"https://@example.com/", "https://example.com/"},
                    SerializeCase{"https://a@b@example.com/", "https://a%40b@example.com/"},
                    SerializeCase{"https://us:er:pw@example.com/", "https://us:er%3Apw@example.com/"}));

INSTANTIATE_TEST_SUITE_P(
    Paths, UrlSerializes,
    testing::Values(
        SerializeCase{"https://example.com/a/./b/../c", "https://example.com/a/c"},
        SerializeCase{"https://example.com/a/%2e%2E/b", "https://example.com/b"},
        SerializeCase{"https://example.com/a/..", "https://example.com/"},
        SerializeCase{"https://example.com/a/.", "https://example.com/a/"},
        SerializeCase{"https://example.com/../../x", "https://example.com/x"},
        SerializeCase{"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        SerializeCase{"https://EXAMPLE.COM\\path", "https://example.com/path"},
        SerializeCase{"https:example.com", "https://example.com/"},
        SerializeCase{"https://////example.com///", "https://example.com///"},
        SerializeCase{"https://example.com/^{}`|", "https://example.com/%5E%7B%7D%60|"},
        SerializeCase{"https://example.com/%zz%41", "https://example.com/%zz%41"},
        SerializeCase{"foo:/.//not-a-host/", "foo:/.//not-a-host/"},
        SerializeCase{"foo:/a/..//not-a-host/", "foo:/.//not-a-host/"},
        SerializeCase{"mailto:User@Example.org", "mailto:User@Example.org"},
        SerializeCase{"a:b c?d", "a:b c?d"},
        SerializeCase{"a:b ?d", "a:b%20?d"},
        SerializeCase{"file:///C|/demo", "file:///C:/demo"},
        SerializeCase{"file://LOCALHOST/x", "file:///x"},
        SerializeCase{"file://loc%61lhost/", "file:///"},
        SerializeCase{"file:/tmp/x", "file:///tmp/x"},
        SerializeCase{"file://host/share", "file://host/share"},
        SerializeCase{"file:c:/x/../..", "file:///c:/"}));

INSTANTIATE_TEST_SUITE_P(
    QueriesFragmentsAndBlanks, UrlSerializes,
    testing::Values(
        SerializeCase{" \t https://exa\nmple.com/ \x01", "https://example.com/"},
        SerializeCase{"https://example.com/?", "https://example.com/?"},
        SerializeCase{"https://example.com/#", "https://example.com/#"},
        SerializeCase{"https://exa#mple.org", "https://exa/#mple.org"},
        SerializeCase{"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
        SerializeCase{"https://example.com/?a'b", "https://example.com/?a%27b"},
        SerializeCase{"foo://h/?a'b", "foo://h/?a'b"},
        SerializeCase{"foo://h?x", "foo://h?x"},
        SerializeCase{"https://example.com/\xC3\xA9?\xC3\xA9#\xC3\xA9",
                      "https://example.com/%C3%A9?%C3%A9#%C3%A9"},
        SerializeCase{"https://example.com/#a`b<c", "https://example.com/#a%60b%3Cc"}));

// ---- components ----------------------------------------------------------------------------------

struct ComponentCase {
  const char* input;
  const char* scheme;
  const char* username;
  const char* password;
  std::optional<std::string> host;
  std::optional<HostKind> host_kind;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> port_or_default;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

class UrlComponents : public testing::TestWithParam<ComponentCase> {};

TEST_P(UrlComponents, AreExposedSerialised) {
  const auto& c = GetParam();
  const auto url = Url::parse(c.input);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), c.scheme);
  EXPECT_EQ(url->username(), c.username);
  EXPECT_EQ(url->password(), c.password);
  EXPECT_EQ(url->host(), c.host);
  EXPECT_EQ(url->host_kind(), c.host_kind);
  EXPECT_EQ(url->port(), c.port);
  EXPECT_EQ(url->port_or_default(), c.port_or_default);
  EXPECT_EQ(url->path(), c.path);
  EXPECT_EQ(url->query(), c.query);
  EXPECT_EQ(url->fragment(), c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlComponents,
    testing::Values(
        ComponentCase{"https://user:secret@Example.COM:8443/a/b?x=1#frag", "https", "user", "secret",
                      "example.com", HostKind::kDomain, 8443, 8443, "/a/b", "x=1", "frag"},
        ComponentCase{"http://LOCALHOST", "http", "", "", "localhost", HostKind::kDomain,
                      std::nullopt, 80, "/", std::nullopt, std::nullopt},
        ComponentCase{"ws://[0:0::1]:9000/v1/ws", "ws", "", "", "[::1]", HostKind::kIpv6, 9000, 9000,
                      "/v1/ws", std::nullopt, std::nullopt},
        ComponentCase{"wss://127.1/v1/ws?", "wss", "", "", "127.0.0.1", HostKind::kIpv4,
                      std::nullopt, 443, "/v1/ws", "", std::nullopt},
        ComponentCase{"https://:pw@h/#", "https", "", "pw", "h", HostKind::kDomain, std::nullopt, 443,
                      "/", std::nullopt, ""},
        ComponentCase{"mailto:someone@example.org", "mailto", "", "", std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt, "someone@example.org", std::nullopt, std::nullopt},
        ComponentCase{"file:///tmp/x", "file", "", "", "", HostKind::kEmpty, std::nullopt,
                      std::nullopt, "/tmp/x", std::nullopt, std::nullopt},
        ComponentCase{"foo://h", "foo", "", "", "h", HostKind::kOpaque, std::nullopt, std::nullopt,
                      "", std::nullopt, std::nullopt}));

TEST(Url, TellsSpecialSchemesAndOpaquePaths) {
  EXPECT_TRUE(Url::parse("ftp://h/")->is_special());
  EXPECT_FALSE(Url::parse("git://h/")->is_special());
  EXPECT_TRUE(Url::parse("urn:isbn:9780307476463")->has_opaque_path());
  EXPECT_FALSE(Url::parse("https://h/x")->has_opaque_path());
}

// ---- refusals ------------------------------------------------------------------------------------

struct RefusalCase {
  const char* input;
  const char* sentence_part;  // a piece of the expected sentence
};

class UrlRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(UrlRefuses, WithASentence) {
  const auto& c = GetParam();
  const auto url = Url::parse(c.input);
  ASSERT_FALSE(url) << "accepted as " << url->href();
  EXPECT_NE(url.error().find(c.sentence_part), std::string::npos) << url.error();
  EXPECT_EQ(url.error().back(), '.') << url.error();
}

INSTANTIATE_TEST_SUITE_P(
    NotAbsolute, UrlRefuses,
    testing::Values(RefusalCase{"", "not absolute"}, RefusalCase{" \t ", "not absolute"},
                    RefusalCase{"example.com", "not absolute"},
                    RefusalCase{"//example.com/", "not absolute"},
                    RefusalCase{"/v1", "not absolute"}, RefusalCase{"1http://x", "not absolute"},
                    RefusalCase{"http//example.com", "not absolute"},
                    RefusalCase{"https://h/\xff", "UTF-8"}, RefusalCase{"\xC3(", "UTF-8"}));

INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlRefuses,
    testing::Values(
        RefusalCase{"https://", "no host"}, RefusalCase{"https://#frag", "no host"},
        RefusalCase{"http://?", "no host"}, RefusalCase{"https://:443", "port but no host"},
        RefusalCase{"https://user:pass@", "no host"}, RefusalCase{"https://user@/x", "no host"},
        RefusalCase{"https://ex ample.org/", "not allowed"},
        RefusalCase{"https://exa%23mple.org", "not allowed"},
        RefusalCase{"https://exa%25mple.org", "not allowed"},
        RefusalCase{"http://a<b/", "not allowed"}, RefusalCase{"http://a^b/", "not allowed"},
        RefusalCase{"http://%00/", "not allowed"}, RefusalCase{"http://a%7Fb/", "not allowed"},
        RefusalCase{"foo://exa[mple.org", "not allowed"},
        RefusalCase{"https://b\xC3\xBC""cher.example/", "international"},
        RefusalCase{"https://%C3%BC.example/", "international"},
        RefusalCase{"https://%FF.example/", "international"},
        RefusalCase{"https://xn--bcher-kva.example/", "international"},
        RefusalCase{"https://www.XN--bcher-kva.example/", "international"}));

INSTANTIATE_TEST_SUITE_P(
    IpAddresses, UrlRefuses,
    testing::Values(
        RefusalCase{"http://[www.example.com]/", "IPv6"}, RefusalCase{"https://[::1", "IPv6"},
        RefusalCase{"http://[]/", "IPv6"}, RefusalCase{"https://[1::1::1]/", "IPv6"},
        RefusalCase{"https://[1:2:3:4:5:6:7:8:9]/", "IPv6"}, RefusalCase{"https://[1:2:3]/", "IPv6"},
        RefusalCase{"https://[:1]/", "IPv6"}, RefusalCase{"https://[1:2:3:]/", "IPv6"},
        RefusalCase{"https://[1:2:3!:4]/", "IPv6"},
        RefusalCase{"https://[ffff::127.0.0.4000]/", "IPv6"},
        RefusalCase{"https://[ffff::.0.0.1]/", "IPv6"},
        RefusalCase{"https://[ffff::127.00.0.1]/", "IPv6"},
        RefusalCase{"https://[ffff::127.0.0]/", "IPv6"},
        RefusalCase{"https://[ffff::127.0.0.1.2]/", "IPv6"},
        RefusalCase{"https://[1:1:1:1:1:1:1:127.0.0.1]/", "IPv6"},
        RefusalCase{"https://[0:0::%31]/", "IPv6"},
        RefusalCase{"http://1.2.3.4.5/", "IPv4"}, RefusalCase{"http://256.0.0.1/", "IPv4"},
        RefusalCase{"http://1.2.3.256/", "IPv4"}, RefusalCase{"http://4294967296/", "IPv4"},
        RefusalCase{"http://0x100000000/", "IPv4"}, RefusalCase{"http://09/", "IPv4"},
        RefusalCase{"http://example.255/", "IPv4"}, RefusalCase{"http://test.42", "IPv4"},
        RefusalCase{"http://1.2..3/", "IPv4"},
        RefusalCase{"http://99999999999999999999999999999999/", "IPv4"}));

INSTANTIATE_TEST_SUITE_P(
    Ports, UrlRefuses,
    testing::Values(RefusalCase{"https://example.com:demo", "not a number"},
                    RefusalCase{"http://h:-1/", "not a number"},
                    RefusalCase{"http://h:80a/", "not a number"},
                    RefusalCase{"https://example.com:65536/", "out of range"},
                    RefusalCase{"http://h:99999999999999999999999/", "out of range"}));

TEST(Url, RefusalNeverRepeatsTheInput) {
  const auto url = Url::parse("https://user:hunter2@exa mple.com/");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().find("hunter2"), std::string::npos) << url.error();
}

// ---- garbage -------------------------------------------------------------------------------------

// Random garbage and mutations of real URLs: parsing never crashes or hangs, and whatever is
// accepted serialises to a URL that parses back to exactly itself.
TEST(Url, GarbageNeverCrashesAndAcceptedUrlsReadBackUnchanged) {
  const std::vector<std::string> samples = {
      "https://user:pw@example.com:8443/a/./b/../c?x=1&y='2'#frag",
      "http://127.1/",
      "http://[0:0::1]:3000/x",
      "http://[::ffff:127.0.0.1]/",
      "wss://api.veltrano.example/v1/ws",
      "file:///C|/demo/../x",
      "file://host/share",
      "foo:/.//not-a-host/",
      "mailto:someone@example.org?subject=hi",
      "foo://Host:99/p?q#f",
      "a:b ?d",
      "https:\\\\example.com\\a\\b",
      "http://0x7f.1/%2e%2E/",
      "sc://\xC3\xB1/\xC3\xA9",
  };
  // Characters that steer the parser, plus letters, digits and some UTF-8.
  const std::vector<std::string> pieces = {
      ":", "/", "\\", "?", "#", "@", "[", "]", ".", "%", "%2e", "%41", "0x", "0", "1", "9", "255",
      "a", "F", "x", "n", "-", "+", " ", "\t", "\n", "|", "^", "'", "\"", "<", "`", "{", "..", "::",
      "http", "https", "file", "ws", "C:", "C|", "localhost", "xn--", "\xC3\xA9", "\xE2\x80\xBD",
      "\x01", "\x7f", "\xff"};

  std::mt19937_64 rng(0x5eed2024);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto random_piece = [&] { return pieces[pick(pieces.size())]; };

  const auto started = std::chrono::steady_clock::now();
  std::size_t accepted = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string input;
    if (i % 2 == 0) {
      const std::size_t length = pick(24);
      for (std::size_t k = 0; k < length; ++k) input += random_piece();
    } else {
      input = samples[pick(samples.size())];
      const std::size_t edits = 1 + pick(4);
      for (std::size_t e = 0; e < edits; ++e) {
        const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
        switch (pick(3)) {
          case 0:
            input.insert(at, random_piece());
            break;
          case 1:
            if (at < input.size()) input.erase(at, 1 + pick(3));
            break;
          default:
            if (at < input.size()) input.replace(at, 1, random_piece());
            break;
        }
      }
    }

    const auto url = Url::parse(input);
    if (!url) {
      ASSERT_FALSE(url.error().empty());
      continue;
    }
    ++accepted;
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << "input: " << testing::PrintToString(input) << "\nhref: " << url->href()
                       << "\nerror: " << again.error();
    ASSERT_EQ(again->href(), url->href()) << "input: " << testing::PrintToString(input);
    ASSERT_EQ(again->host(), url->host()) << "input: " << testing::PrintToString(input);
    ASSERT_EQ(again->path(), url->path()) << "input: " << testing::PrintToString(input);
    for (const char c : url->href()) {
      ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
          << "href is not printable ASCII: " << testing::PrintToString(url->href());
    }
  }
  // The mutations keep many inputs valid, so the read-back check has work to do.
  EXPECT_GT(accepted, 10000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Url, LongInputsAreHandledInLinearTime) {
  const std::string many_at_signs = "https://" + std::string(200000, '@') + "h/";
  const std::string many_dots = "https://" + std::string(200000, '.') + "1/";
  const std::string long_path = "https://h/" + std::string(200000, '/') + "..";
  const auto started = std::chrono::steady_clock::now();
  const auto a = Url::parse(many_at_signs);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->host(), "h");
  EXPECT_FALSE(Url::parse(many_dots));
  const auto c = Url::parse(long_path);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->path(), std::string(200000, '/'));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
