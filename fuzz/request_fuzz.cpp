// Feeds arbitrary bytes, as one connection to a loopback tool server would send them, to the
// server's request reader. Whatever the input: no crash, no hang, no sanitizer report; the reader
// never holds more than the head limit; every request it hands on is one the bytes hold (checked
// against a plain reading of the bytes it says it took: the request line, each field as sent, the
// body, whole or from its chunks, and a trailer's fields); a refusal is 400, 403 or 413 and final;
// and the same requests come out however the bytes are split into reads.
//
// The first byte chooses the limits (the server's, or small ones that the input can reach) and the
// size of the reads; the rest is the byte stream.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request_reader.hpp"

namespace {

using platform::http::RequestReader;

void check(bool holds) {
  if (!holds) std::abort();
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Reads one line ending in CRLF from `bytes` at `at`; the line without it.
std::string_view line_at(std::string_view bytes, std::size_t& at) {
  const auto end = bytes.find("\r\n", at);
  check(end != std::string_view::npos);
  const auto line = bytes.substr(at, end - at);
  at = end + 2;
  return line;
}

// A header field line as the reader hands it on: the name before the colon, the value after the
// blanks that follow it.
std::pair<std::string, std::string> field_of(std::string_view line) {
  const auto colon = line.find(':');
  check(colon != std::string_view::npos && colon != 0);
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return {std::string(line.substr(0, colon)), std::string(value)};
}

// The request the reader handed on is the one `bytes` (what it took for it) hold.
void check_request(const RequestReader::Read& read, std::string_view bytes,
                   const RequestReader::Limits& limits) {
  const auto& request = read.request;
  check(request.body.size() <= limits.body);
  const auto head_end = bytes.find("\r\n\r\n");
  check(head_end != std::string_view::npos && head_end + 4 <= limits.head);
  std::size_t at = 0;
  const auto start = line_at(bytes, at);
  const std::string expected_start = request.method + " " + request.target + " HTTP/1.";
  check(!request.method.empty() && !request.target.empty());
  check(start.substr(0, expected_start.size()) == expected_start && start.size() == expected_start.size() + 1);
  std::vector<std::pair<std::string, std::string>> fields;
  while (at < head_end + 2) fields.push_back(field_of(line_at(bytes, at)));
  at = head_end + 4;
  check(fields.size() <= request.headers.size());
  check(std::equal(fields.begin(), fields.end(), request.headers.begin()));

  bool chunked = false;
  const std::string* length = nullptr;
  for (const auto& [name, value] : fields) {
    if (same_name(name, "Transfer-Encoding")) chunked = true;
    if (same_name(name, "Content-Length")) length = &value;
  }
  // With a Transfer-Encoding field the body is either the rest as it stands (a coding other than
  // chunked) or read from its chunks: whichever the reader took, the bytes must hold it.
  const auto rest = bytes.substr(at);
  if (!chunked || (rest == request.body && fields.size() == request.headers.size())) {
    check(fields.size() == request.headers.size());
    check(rest == request.body);
    if (length) check(std::stoull(std::string(*length)) == rest.size());
    return;
  }
  // chunk = size [extensions] CRLF data CRLF; the last one has size 0, then the trailer's fields
  // and an empty line.
  std::string body;
  std::size_t in = at;
  for (;;) {
    const auto size_line = line_at(bytes, in);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < size_line.size() && std::isxdigit(static_cast<unsigned char>(size_line[digits]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(size_line[digits])));
      check(size <= (UINT64_MAX >> 4));
      size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
    }
    check(digits != 0);
    if (size == 0) break;
    check(size <= bytes.size() - in);
    body.append(bytes.substr(in, size));
    in += size;
    check(bytes.substr(in, 2) == "\r\n");
    in += 2;
  }
  check(body == request.body);
  std::size_t trailer = fields.size();
  for (;;) {
    const auto line = line_at(bytes, in);
    if (line.empty()) break;
    check(trailer < request.headers.size() && request.headers[trailer] == field_of(line));
    ++trailer;
  }
  check(trailer == request.headers.size());
  check(in == bytes.size());
}

struct Run {
  std::vector<std::string> requests;  // each described for the comparison of the two runs
  unsigned refusal = 0;               // 0 when the bytes ended with none
};

Run run(std::string_view input, std::size_t piece, const RequestReader::Limits& limits) {
  RequestReader reader(limits);
  Run result;
  std::size_t fed = 0;
  std::size_t taken = 0;  // bytes the requests handed on took
  for (;;) {
    auto next = reader.next();
    check(reader.held() <= limits.head);
    if (!next) {
      const auto status = next.error();
      check(status == 400 || status == 403 || status == 413);
      const auto again = reader.next();
      check(!again && again.error() == status);
      result.refusal = status;
      return result;
    }
    if (*next) {
      const auto& read = **next;
      check(read.size != 0 && taken + read.size <= fed);
      check_request(read, input.substr(taken, read.size), limits);
      taken += read.size;
      std::string described = read.request.method + ' ' + read.request.target + ' ' +
                              std::to_string(read.keep_alive) + ' ' + std::to_string(read.size) + ' ';
      for (const auto& [name, value] : read.request.headers) described += name + ':' + value + '\n';
      result.requests.push_back(described + read.request.body);
      continue;
    }
    check(taken + reader.held() <= fed);
    if (fed == input.size()) return result;
    const auto space = reader.space(piece);
    check(!space.empty());
    const auto count = std::min(space.size(), input.size() - fed);
    std::memcpy(space.data(), input.data() + fed, count);
    reader.commit(count);
    fed += count;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const RequestReader::Limits limits =
      (data[0] & 1) != 0 ? RequestReader::Limits{.head = 200, .body = 100} : RequestReader::Limits{};
  const std::size_t piece = (data[0] >> 1) == 0 ? input.size() + 1 : (data[0] >> 1);
  const Run whole = run(input, input.size() + 1, limits);
  const Run pieces = run(input, piece, limits);
  // Read in pieces, a broken head may be refused only once it ends or fills the limit: one run can
  // end still waiting where the other refused, or refuse the head as too long (400) where the
  // other met a field it cannot read (403) first.
  check(whole.requests == pieces.requests);
  return 0;
}
