// The URL Standard's own test data (data/urltestdata.json, with its source note) against our parser,
// for the schemes it is used with: http, https, ws, wss and file. The parser takes no base URL, so
// an entry with a base runs only where the standard's parser would never look at that base: the
// input names its own scheme and, when it is the base's scheme, goes on with two slashes. Hosts
// that need international domain names, which the parser leaves out on purpose, must be refused
// with its sentence; every other entry must give the expected URL, component by component, or be
// refused when the data says it fails. The counts are printed.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/url/url.hpp"

namespace {

using nlohmann::json;
using util::url::Url;

const std::filesystem::path kData = std::filesystem::path(VELTRANO_SOURCE_DIR) / "tests/util/url/data/urltestdata.json";

constexpr std::string_view kSchemes[] = {"http", "https", "ws", "wss", "file"};
const std::string kNonAsciiHost = "The URL's host is not plain ASCII; international domain names are not supported.";
const std::string kPunycodeHost =
    "The URL's host has an \"xn--\" label; international domain names are not supported.";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The input as the standard's parser first sees it: without leading and trailing C0 controls and
// spaces, and without tabs and newlines.
std::string prepared(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The lower-cased scheme an input starts with, and what follows its colon.
std::optional<std::pair<std::string, std::string>> split_scheme(const std::string& input) {
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() && (is_ascii_alpha(input[i]) || (input[i] >= '0' && input[i] <= '9') || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  std::string scheme = input.substr(0, i);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::pair{scheme, input.substr(i + 1)};
}

bool supported(const std::string& scheme) {
  for (const auto s : kSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

bool has_non_ascii_or_punycode(const std::string& host) {
  for (const char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return host.starts_with("xn--") || host.find(".xn--") != std::string::npos;
}

// The host part of an input with an authority ("//host/..."), percent-decoding left to the parser.
std::string authority_host(const std::string& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_slash(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string authority = rest.substr(start, end - start);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return authority;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> components(const Url& url) {
  const std::string hostname = url.host().value_or("");
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  return {
      {"href", url.href()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"hostname", hostname},
      {"port", port},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"pathname", url.path()},
      {"search", url.query() && !url.query()->empty() ? "?" + *url.query() : ""},
      {"hash", url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : ""},
  };
}

TEST(UrlStandardData, EveryEntryOfTheSupportedSchemes) {
  std::ifstream in(kData);
  ASSERT_TRUE(in) << kData;
  const json data = json::parse(in);

  int run = 0, with_base = 0, passed = 0, international = 0, other_schemes = 0, needs_base = 0;
  for (const auto& entry : data) {
    if (entry.is_string()) continue;  // a comment
    const std::string input = entry["input"];
    const std::string where = "\"" + input + "\"" + (entry["base"].is_null() ? "" : " against " + entry["base"].dump());
    const std::string text = prepared(input);
    const auto scheme = split_scheme(text);
    if (scheme && !supported(scheme->first)) {
      ++other_schemes;
      continue;
    }
    if (!entry["base"].is_null()) {
      // Without a scheme of its own, or with the base's scheme and no "//", the input is read
      // relative to the base.
      const auto base_scheme = split_scheme(entry["base"].get<std::string>());
      const std::string& rest = scheme ? scheme->second : text;
      if (!scheme || (base_scheme && base_scheme->first == scheme->first &&
                      !(rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])))) {
        ++needs_base;
        continue;
      }
    }
    const bool fails = entry.value("failure", false);
    const auto url = Url::parse(input);

    const bool idn = scheme && ((!fails && has_non_ascii_or_punycode(entry["hostname"].get<std::string>())) ||
                      has_non_ascii_or_punycode(percent_decoded(authority_host(scheme->second))));
    if (idn) {
      ++international;
      if (url || (url.error() != kNonAsciiHost && url.error() != kPunycodeHost)) {
        ADD_FAILURE() << where << ": expected the international-host refusal, got "
                      << (url ? url->href() : url.error());
      }
      continue;
    }

    ++run;
    if (!entry["base"].is_null()) ++with_base;
    if (fails) {
      if (url) {
        ADD_FAILURE() << where << ": expected a failure, got " << url->href();
      } else {
        ++passed;
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << where << ": expected " << entry["href"] << ", got \"" << url.error() << "\"";
      continue;
    }
    bool same = true;
    for (const auto& [name, value] : components(*url)) {
      if (entry[name].get<std::string>() != value) {
        same = false;
        ADD_FAILURE() << where << ": " << name << " is \"" << value << "\", expected " << entry[name];
      }
    }
    if (same) ++passed;
  }
  std::cout << "URL Standard data: " << passed << " of " << run << " entries passed (" << with_base
            << " of them with a base it never uses); " << international
            << " international hosts refused; not run: " << other_schemes << " of other schemes, " << needs_base
            << " read against their base\n";
  EXPECT_EQ(passed, run);
  EXPECT_GT(run, 400);
}

}  // namespace
