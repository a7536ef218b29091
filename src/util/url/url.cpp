/*
 * Parses absolute URLs into normalised parts and one serialised text, and builds escaped path
 * segments and form data. Url::parse checks the encoding, strips whitespace and runs a state
 * machine that fills a Record, then moves the parts into the Url and joins them into href. The
 * state machine gives raw host text to parse_host, which settles on IPv6, opaque, IPv4 or domain.
 * Characters are escaped while they are appended to the Record, so joining needs no further
 * escaping. The first failure ends the parse with a fixed sentence.
 */
#include "util/url/url.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "util/text/utf8.hpp"

namespace util::url {
namespace {

// ---- failure sentences ---------------------------------------------------------------------------
// None of them repeats the input: a URL may carry a user name and password.
constexpr std::string_view kNotUtf8 = "The URL is not valid UTF-8 text.";
constexpr std::string_view kNoScheme =
    "The URL is not absolute: it does not start with a scheme such as \"https:\".";
constexpr std::string_view kNoHost = "The URL has no host.";
constexpr std::string_view kCredentialsWithoutHost = "The URL has a user name or password but no host.";
constexpr std::string_view kPortWithoutHost = "The URL has a port but no host.";
constexpr std::string_view kPortNotNumber = "The URL's port is not a number.";
constexpr std::string_view kPortOutOfRange = "The URL's port is out of range (at most 65535).";
constexpr std::string_view kIpv6Unclosed = "The URL's IPv6 address is missing its closing \"]\".";
constexpr std::string_view kIpv6Invalid = "The URL's IPv6 address is not valid.";
constexpr std::string_view kIpv4Invalid =
    "The URL's host ends in a number but is not a valid IPv4 address.";
constexpr std::string_view kHostCodePoint =
    "The URL's host contains a character that is not allowed in a host.";
constexpr std::string_view kNonAsciiHost =
    "The URL's host is not plain ASCII; international domain names are not supported.";
constexpr std::string_view kPunycodeHost =
    "The URL's host has an \"xn--\" label; international domain names are not supported.";
// Returned when run_parser uses up its step budget.
constexpr std::string_view kTooComplex = "The URL could not be parsed.";

// Lies outside 0 to 255, so the end of the input cannot be confused with a byte of the text, not
// even a zero byte. The character tests below take an int so that they can be given this value,
// and they answer false for it.
constexpr int kEof = -1;

// ---- character classes ---------------------------------------------------------------------------
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_ascii_hex_digit first: any other character falls through to the
// last line and gives a meaningless number.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// '%' is not in this list, so an opaque host may keep its escapes; the domain test below adds it.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains are tested after one round of percent-decoding, so a '%' found here is left over:
// "a%2541" decodes to "a%41" and is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- percent-encoding ----------------------------------------------------------------------------
// The parser works on UTF-8 bytes. Every byte of a non-ASCII code point is in every set below, so
// encoding byte by byte gives what encoding code point by code point would.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_query_set(unsigned char c) {
  return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// Tells whether a byte must be escaped in one component. The path set extends the query set, and
// the userinfo set extends the path set with the characters that delimit an authority. '%' is in
// none of them, so an escape already in the input, such as %41, passes unchanged and is not
// escaped twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything above "~"
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return in_query_set(c);
    case EncodeSet::kSpecialQuery:
      return in_query_set(c) || c == '\'';
    case EncodeSet::kPath:
      return in_path_set(c);
    case EncodeSet::kUserinfo:
      // The range from '[' to ']' covers three characters, the backslash being the middle one.
      return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  // Every enumerator has returned above; a value outside the enumeration is escaped.
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // High half first: a space, 0x20, becomes %20.
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (const char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
}

// Decodes in a single pass and keeps a '%' that two hex digits do not follow: "%41%4" gives "A%4".
// Output is not decoded again, so "%2541" gives "%41".
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      // Skips the two digits; the loop's own increment skips the '%'.
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// ---- schemes -------------------------------------------------------------------------------------
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "file" is a special scheme too but has no default port, so being special does not imply a value
// here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- IPv4 ----------------------------------------------------------------------------------------
// Values above this are all equally out of range; clamping keeps the arithmetic from overflowing.
constexpr std::uint64_t kIpv4NumberClamp = std::uint64_t{1} << 40;

// The standard's IPv4 number parser: decimal, "0x" hexadecimal or "0" octal; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // Rejecting an empty part makes "1..2" fail. The test comes before the prefix is removed,
  // because an empty rest after "0x" is accepted.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // Hexadecimal has to be tested before this branch, since both start with '0'. A lone "0" has
    // one character and stays decimal.
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The clamp lies above 2^32, the highest limit parse_ipv4 compares with, so a clamped number
    // is still refused there. The next step computes at most 2^40 * 16 + 15, which fits in 64
    // bits.
    if (value > kIpv4NumberClamp) value = kIpv4NumberClamp;
  }
  return value;
}

// The last dot-separated part, ignoring one trailing empty part.
std::optional<std::string_view> last_ipv4_part(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    if (input.size() == 1) return std::nullopt;  // "." alone: a single empty part
    input.remove_suffix(1);
  }
  const std::size_t dot = input.rfind('.');
  return dot == std::string_view::npos ? input : input.substr(dot + 1);
}

bool ends_in_a_number(std::string_view input) {
  const auto last = last_ipv4_part(input);
  if (!last) return false;
  if (!last->empty()) {
    bool all_digits = true;
    for (const char c : *last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // Parts made of digits have returned already; what can still succeed here is hexadecimal, such
  // as "0x1f".
  return parse_ipv4_number(*last).has_value();
}

// Accepts one to four parts, the last of which fills all the low bytes that the others leave:
// "127.1" is 127 << 24 plus 1, or 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  // Leaving this loop by the break means that at least one number was stored, which back() below
  // relies on.
  for (;;) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (numbers.size() == 4) return std::nullopt;  // more than four parts
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last one spans 5 - n bytes: a single part must be below 2^32, the last of two
  // below 2^24, the last of four below 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Part i goes to byte 3 - i counted from the low end: "1.2.3" becomes 1 << 24 plus 2 << 16 plus
  // 3, or 1.2.0.3. The range checks above keep the parts from overlapping and the sum below 2^32.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------------------------------
using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored from the left as they are read, and
// compress remembers the index just after a "::"; at the end the pieces from there on are moved to
// the right edge. Without "::" there must be exactly eight pieces.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  if (at(p) == ':') {
    // A single leading colon is refused; it must begin "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one index itself, so it stands for at least one zero piece.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    // The colon after the previous piece has been consumed already, so another one here completes
    // "::". A second "::" is refused, as the zeros could not be divided between the two.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is neither '.' nor ':' and is refused below.
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces: "::ffff:127.0.0.1".
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal number, so they are read again.
      p -= length;
      // The address fills two pieces, so index 6 is the last place where it can start.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        // From the second number on a dot must come first, and after the fourth number any further
        // character is refused.
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          // The value -1 means that no digit has been read yet, which lets "0" pass while "01"
          // fails.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 127 and then 0 give 127 * 0x100 + 0 = 0x7F00. The
        // index moves on after the second and the fourth number.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused. "1::" passes, because its second colon is handled at
      // the top of the loop.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Counts the pieces stored after "::", which are swapped to the end starting with the last.
    // For "1::2" compress is 2 and the 2 sits at index 2, so one swap with index 7 gives
    // 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// The first longest run of at least two zero pieces, which "::" replaces.
std::optional<std::size_t> compressed_piece_index(const Ipv6& address) {
  std::optional<std::size_t> longest_index;
  // Starting at 1 keeps a lone zero piece from winning, and the strict comparisons keep the
  // earlier of two equally long runs.
  std::size_t longest_size = 1;
  std::optional<std::size_t> found_index;
  std::size_t found_size = 0;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] != 0) {
      if (found_size > longest_size) {
        longest_index = found_index;
        longest_size = found_size;
      }
      found_index.reset();
      found_size = 0;
    } else {
      if (!found_index) found_index = i;
      ++found_size;
    }
  }
  // A run that reaches the last piece is not closed by a nonzero piece in the loop, so it is
  // compared here.
  if (found_size > longest_size) return found_index;
  return longest_index;
}

// Writes lower-case pieces without brackets, which parse_host adds. For 1:0:0:0:0:0:0:2 the run
// starts at index 1 and the result is "1::2".
std::string serialize_ipv6(const Ipv6& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const auto compress = compressed_piece_index(address);
  bool ignore0 = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    // Skips the rest of the replaced run. The flag drops at the first nonzero piece, so zeros
    // further on are written out.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After the first piece one colon has been written already, so one more makes "::"; at index
      // 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit stays, so a zero piece is written as "0".
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out.push_back(kHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// ---- hosts ---------------------------------------------------------------------------------------
struct Host {
  HostKind kind;
  std::string text;  // serialised
};

// Turns raw host text into a kind and its serialised form. Brackets are looked at first for any
// scheme. After that an opaque host keeps its text nearly as written, while a domain is decoded,
// lower-cased, checked and possibly read as IPv4.
util::Result<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // Nothing may follow the closing bracket, so "[::1]x" ends here as well.
    if (input.size() < 2 || input.back() != ']') return util::fail(std::string(kIpv6Unclosed));
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return util::fail(std::string(kIpv6Invalid));
    return Host{HostKind::kIpv6, "[" + serialize_ipv6(*address) + "]"};
  }
  if (is_opaque) {
    for (const char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return util::fail(std::string(kHostCodePoint));
      }
    }
    std::string text;
    // Controls and non-ASCII bytes are escaped; letter case and existing escapes stay as they are.
    append_encoded(text, input, EncodeSet::kC0Control);
    return Host{text.empty() ? HostKind::kEmpty : HostKind::kOpaque, std::move(text)};
  }

  // A domain: percent-decoded, then "domain to ASCII", which for plain ASCII without "xn--"
  // labels is lower-casing.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    // Runs on the decoded text, so a non-ASCII byte written as an escape, such as %C3, is refused
    // too.
    if (static_cast<unsigned char>(c) >= 0x80) return util::fail(std::string(kNonAsciiHost));
    c = ascii_lower(c);
  }
  if (domain.empty()) return util::fail(std::string(kNoHost));
  // Checking after decoding keeps "a%2Fb" from bringing a slash into the host.
  for (const char c : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return util::fail(std::string(kHostCodePoint));
    }
  }
  for (std::size_t start = 0;;) {
    // Tests the start of each label, already lower-cased, so "XN--" is caught too. After a
    // trailing dot start equals the size, which compare still accepts and which matches nothing.
    if (domain.compare(start, 4, "xn--") == 0) return util::fail(std::string(kPunycodeHost));
    start = domain.find('.', start);
    if (start == std::string::npos) break;
    ++start;
  }
  if (ends_in_a_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) return util::fail(std::string(kIpv4Invalid));
    return Host{HostKind::kIpv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::kDomain, std::move(domain)};
}

// ---- path helpers --------------------------------------------------------------------------------
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The path buffer keeps escapes as written, so an encoded dot has to be recognised in its escaped
// spelling, in either letter case.
bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The form a drive letter has once kPath has replaced '|' by ':'; shorten_path looks for it among
// the stored segments.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// ---- the parser ----------------------------------------------------------------------------------
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;                 // the path when it is opaque
  // Each segment is written with a "/" before it, so one empty segment is the path "/" and no
  // segments are an empty path.
  std::vector<std::string> segments;  // the path otherwise
  // Set but empty for a bare "?", so that the mark is kept in href; the fragment works the same
  // way.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    // These are ASCII bytes, which do not occur inside a multi-byte sequence, so dropping them
    // leaves the text valid UTF-8.
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.segments.size() == 1 &&
      is_normalized_windows_drive_letter(url.segments[0])) {
    return;
  }
  if (!url.segments.empty()) url.segments.pop_back();
}

// The basic URL parser without a base URL, state override or legacy encodings.
util::Result<Record> run_parser(const std::string& input) {
  Record url;
  State state = State::kSchemeStart;
  // Text of the component being read. States empty it when the component ends, apart from two
  // hand-overs: the first letter of the scheme, and a drive letter found by kFileHost.
  std::string buffer;
  bool at_sign_seen = false;
  // While set, a ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Set when the scheme is complete. It makes a backslash act as a slash and has hosts parsed as
  // domains instead of opaque text.
  bool special = false;

  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Answers kEof on either side of the input, so looking ahead needs no bounds check.
  const auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };

  // Each code unit is visited by at most a handful of states (the authority is read twice), so
  // this bound is never reached by a correct run; it only turns a defect into a refusal.
  std::ptrdiff_t steps_left = 16 * n + 64;

  // Signed, because stepping back from the first byte gives -1 until the increment at the end of
  // the loop.
  std::ptrdiff_t pointer = 0;
  // Each round handles the byte at pointer, or kEof at position n, and then advances by one. A
  // state whose successor must see the same character steps back by one before it hands over.
  for (;;) {
    if (--steps_left < 0) return util::fail(std::string(kTooComplex));
    const int c = at(pointer);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer;
        }
        break;

      case State::kScheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it is emptied explicitly.
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(pointer + 1) == '/') {
            state = State::kPathOrAuthority;
            // Passes over the slash just seen, so the next state looks at the character behind it.
            ++pointer;
          } else {
            // No slash follows the colon, as in "mailto:a@b", so the rest is kept as one string
            // without segments or dot handling.
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          pointer = -1;  // start over from the first code point
        }
        break;

      case State::kNoScheme:
        // Without a base URL there is nothing to resolve against.
        return util::fail(std::string(kNoScheme));

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' turns out to be part of the credentials and is put back escaped:
          // "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // The first ':' separates the password; later ones belong to it and are escaped, so
            // "u:p:q@h" has the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(b), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return util::fail(std::string(kCredentialsWithoutHost));
          // Rewinds so that kHost reads the text after the last '@' again. The buffer holds one
          // entry for each input byte since then, and the extra one makes up for the loop's
          // increment.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return util::fail(std::string(kPortWithoutHost));
          auto host = parse_host(buffer, !special);
          if (!host) return util::fail(std::move(host.error()));
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // Leaves the delimiter for kPathStart to read.
          --pointer;
          if (special && buffer.empty()) return util::fail(std::string(kNoHost));
          auto host = parse_host(buffer, !special);
          if (!host) return util::fail(std::move(host.error()));
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing after each digit keeps a long run of digits from overflowing: at most
              // 65535 * 10 + 9 is ever computed.
              if (port > 0xFFFF) return util::fail(std::string(kPortOutOfRange));
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme) == value) {
              url.port.reset();
            } else {
              url.port = value;
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return util::fail(std::string(kPortNotNumber));
        }
        break;

      case State::kFile:
        url.host = Host{HostKind::kEmpty, ""};
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's first segment, not a host; the
            // buffer is kept for the path state.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = Host{HostKind::kEmpty, ""};
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return util::fail(std::move(host.error()));
            // Compares the serialised text, so "LOCALHOST" is treated as an empty host too.
            if (host->text == "localhost") *host = Host{HostKind::kEmpty, ""};
            url.host = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            // Without a slash behind the dots, an empty segment keeps the closing "/": "/a/b/.."
            // gives "/a/", just as "/a/b/../" does.
            if (!slash) url.segments.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url.segments.emplace_back();
          } else {
            if (url.scheme == "file" && url.segments.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost when the serialisation is
          // parsed again, so that one is written encoded.
          const int next = at(pointer + 1);
          url.opaque += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          // Just controls and non-ASCII bytes are escaped here, so quotes and angle brackets stay
          // as written.
          append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        break;
    }
    // Holds when kEof was handled without stepping back, so no state is left to see it.
    if (pointer >= n) break;
    ++pointer;
  }
  return url;
}

std::string serialize_path(const Record& url) {
  if (url.opaque_path) return url.opaque;
  std::string out;
  for (const auto& segment : url.segments) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

}  // namespace

util::Result<Url> Url::parse(std::string_view input) {
  // Comes first because the state machine escapes and copies single bytes without checking
  // sequences itself.
  if (!util::text::is_valid_utf8(input)) return util::fail(std::string(kNotUtf8));
  auto record = run_parser(preprocess(input));
  if (!record) return util::fail(std::move(record.error()));

  Url url;
  url.scheme_ = std::move(record->scheme);
  url.username_ = std::move(record->username);
  url.password_ = std::move(record->password);
  if (record->host) {
    url.host_ = std::move(record->host->text);
    url.host_kind_ = record->host->kind;
  }
  url.port_ = record->port;
  url.opaque_path_ = record->opaque_path;
  // Reads the segments without moving them, since the "/." test below needs them again.
  url.path_ = serialize_path(*record);
  url.query_ = std::move(record->query);
  url.fragment_ = std::move(record->fragment);

  std::string& href = url.href_;
  href = url.scheme_ + ":";
  if (url.host_) {
    href += "//";
    if (!url.username_.empty() || !url.password_.empty()) {
      href += url.username_;
      if (!url.password_.empty()) href += ":" + url.password_;
      href += "@";
    }
    href += *url.host_;
    if (url.port_) href += ":" + std::to_string(*url.port_);
  } else if (!url.opaque_path_ && record->segments.size() > 1 && record->segments[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with the host "not-a-host".
    href += "/.";
  }
  href += url.path_;
  if (url.query_) href += "?" + *url.query_;
  if (url.fragment_) href += "#" + *url.fragment_;
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

// ---- building URLs -------------------------------------------------------------------------------

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    // One segment: a "/" (or "\", a separator of special URLs) or "%" of its own text is data.
    if (byte == '/' || byte == '\\' || byte == '%') {
      // "50%/x" becomes "50%25%2Fx".
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[byte >> 4]);
      out.push_back("0123456789ABCDEF"[byte & 0x0F]);
    } else {
      append_encoded(out, byte, EncodeSet::kPath);
    }
  }
  return out;
}

// Writes the pairs in the given order and escapes names and values alike, so '&' and '=' inside
// them stay data: the pair "q", "a b&c" gives "q=a+b%26c". No pairs give an empty text.
std::string form_urlencoded(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  const auto append = [&out](std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      // A literal '+' is not in this list and becomes %2B, which keeps it apart from the '+'
      // written for a space.
      if (is_ascii_alphanumeric(byte) || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
        out.push_back(c);
      } else if (byte == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back("0123456789ABCDEF"[byte >> 4]);
        out.push_back("0123456789ABCDEF"[byte & 0x0F]);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so out is nonempty from the second pair on, even after an
    // empty name and value.
    if (!out.empty()) out.push_back('&');
    append(name);
    out.push_back('=');
    append(value);
  }
  return out;
}

// The result can hold arbitrary bytes: "%FF" decodes to a byte that is not valid UTF-8.
std::string decode_percent(std::string_view text) { return percent_decode(text); }

}  // namespace util::url
