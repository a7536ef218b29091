/*
 * Accepts loopback connections one after another until one of them brings a valid callback. Each
 * connection is raced against a time limit while its bytes are gathered up to the blank line, the
 * head is checked for syntax, then path, method and query are checked in that order. The query
 * gives up its code only when the state matches the expected one. A bad, slow or broken connection
 * ends only itself and the loop accepts the next; a failed accept or a cancellation ends the whole
 * listener.
 */
#include "sign_in/handoff/listen.hpp"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "sign_in/web_url/form.hpp"

namespace sign_in::handoff {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// With this token an operation returns its error code as the first tuple element instead of
// throwing it, so the callers below branch on `ec`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadPiece = 1024;
// The length of 32 bytes in unpadded base64url: 256 bits at 6 bits a character, rounded up, make
// 43.
constexpr std::size_t kStateLength = 43;
constexpr std::size_t kMaxCodeLength = 256;

struct Page {
  std::string_view status;
  std::string_view body;
};
constexpr Page kOk{"200 OK", "Sign-in handoff received. Return to the app to finish."};
constexpr Page kBadRequest{"400 Bad Request", "Invalid sign-in callback."};
constexpr Page kNotFound{"404 Not Found", "Not found."};
constexpr Page kNotAllowed{"405 Method Not Allowed", "Method not allowed."};

// Writes the page, then shuts down the sending side and closes. Failures are ignored.
asio::awaitable<void> page(tcp::socket& socket, const Page& page) {
  // The text lives in the coroutine frame, so the buffer given to the write stays valid while the
  // coroutine is suspended.
  std::string response = "HTTP/1.1 ";
  response += page.status;
  response +=
      "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: ";
  response += std::to_string(page.body.size());
  response += "\r\n\r\n";
  response += page.body;
  co_await asio::async_write(socket, asio::buffer(response), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Accepts the characters allowed in a method or header name. The unsigned copy keeps bytes from
// 0x80 up from comparing as negative where `char` is signed.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || u <= 0x20 || u == 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Both members are views into the text given to `parse_head`, so they hold only while that text
// lives unchanged.
struct Head {
  std::string_view method;
  std::string_view target;
};

// An HTTP/1.x request head ending in CR LF CR LF, with at most 32 header lines.
std::optional<Head> parse_head(std::string_view head) {
  // Takes one line off the front of `head` and returns it without its CR LF, or nothing when no CR
  // LF is left.
  auto next_line = [&head]() -> std::optional<std::string_view> {
    const auto end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = head.substr(0, end);
    head.remove_prefix(end + 2);
    return line;
  };
  const auto request_line = next_line();
  if (!request_line) return std::nullopt;
  const auto first_space = request_line->find(' ');
  if (first_space == std::string_view::npos || first_space == 0) return std::nullopt;
  const auto second_space = request_line->find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return std::nullopt;
  Head parsed{request_line->substr(0, first_space),
              request_line->substr(first_space + 1, second_space - first_space - 1)};
  // Everything after the second space counts as the version, so a request line with a third space
  // fails the comparison.
  const auto version = request_line->substr(second_space + 1);
  if (!(version == "HTTP/1.0" || version == "HTTP/1.1")) return std::nullopt;
  for (const char c : parsed.method) {
    if (!is_token_char(c)) return std::nullopt;
  }
  if (parsed.target.empty()) return std::nullopt;
  for (const char c : parsed.target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::nullopt;
  }
  std::size_t lines = 0;
  while (true) {
    const auto line = next_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;  // the blank line that ends the head
    // The blank line is tested first and not counted: 32 header lines pass, the 33rd is refused.
    if (++lines > kMaxHeaderLines) return std::nullopt;
    const auto colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (const char c : line->substr(0, colon)) {
      if (!is_token_char(c)) return std::nullopt;
    }
    for (const char c : line->substr(colon + 1)) {
      const auto u = static_cast<unsigned char>(c);
      // A tab is the one control character a header value may hold; bytes from 0x80 up pass.
      if ((u < 0x20 && c != '\t') || u == 0x7F) return std::nullopt;
    }
  }
  return parsed;
}

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The code of a valid callback query, or nothing. Everything decoded is wiped.
std::optional<util::SecretBuffer> check_query(std::string_view query, std::string_view expected_state) {
  auto pairs = web_url::parse_form(query);
  std::optional<util::SecretBuffer> code;
  std::optional<util::SecretBuffer> state;
  bool invalid = false;
  // The pairs may come in either order, but a second `code`, a second `state` or an unknown name
  // spoils the query. The loop still runs to its end, so that the values after a bad pair are
  // wiped too.
  for (auto& [name, value] : pairs) {
    if (name == "code" && !code) {
      code = util::SecretBuffer::take(value);
    } else if (name == "state" && !state) {
      state = util::SecretBuffer::take(value);
    } else {
      invalid = true;
    }
    util::wipe_bytes(value.data(), value.capacity());
  }
  if (invalid || !state || !code) return std::nullopt;
  // The lengths come first because CRYPTO_memcmp reads exactly 43 bytes from both sides. Its
  // running time does not tell where the two states differ.
  if (state->size() != kStateLength || expected_state.size() != kStateLength ||
      CRYPTO_memcmp(state->view().data(), expected_state.data(), kStateLength) != 0) {
    return std::nullopt;
  }
  if (code->empty() || code->size() > kMaxCodeLength) return std::nullopt;
  for (const char c : code->view()) {
    if (!is_code_char(c)) return std::nullopt;
  }
  return code;
}

// The handling of one connection: the code of a valid callback, or nothing (answered or dropped).
asio::awaitable<std::optional<util::SecretBuffer>> callback(tcp::socket& socket,
                                                            std::string_view expected_state) {
  std::array<char, kReadPiece> piece{};
  std::string request;
  // At most 8192 bytes are held before an append of at most 1024, so the text never outgrows this
  // reservation. A reallocation would leave a copy behind that `Wipe` cannot reach.
  request.reserve(kMaxHeadBytes + kReadPiece);
  // Its destructor clears both buffers on each way out, including when the suspended coroutine is
  // destroyed.
  struct Wipe {
    std::array<char, kReadPiece>& piece;
    std::string& request;
    ~Wipe() {
      util::wipe_bytes(piece.data(), piece.size());
      util::wipe_bytes(request.data(), request.capacity());
    }
  } wipe{piece, request};

  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), kTuple);
    if (ec || n == 0) co_return std::nullopt;  // ended before a complete head: no answer
    request.append(piece.data(), n);
    // The limit counts all bytes read, also those after the blank line, and is tested before the
    // end is searched: 8192 bytes pass, 8193 are refused.
    if (request.size() > kMaxHeadBytes) {
      co_await page(socket, kBadRequest);
      co_return std::nullopt;
    }
    // The search covers the whole text again, so a terminator split over two reads is found. Bytes
    // behind it are ignored.
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const auto head = parse_head(std::string_view(request).substr(0, end + 4));
    if (!head) {
      co_await page(socket, kBadRequest);
      co_return std::nullopt;
    }
    // For "/callback?code=a&state=b" the path is "/callback" and the query "code=a&state=b".
    // Without a "?", `question` is npos and the path is the whole target.
    const auto question = head->target.find('?');
    const auto path = head->target.substr(0, question);
    const auto query = question == std::string_view::npos ? std::string_view()
                                                          : head->target.substr(question + 1);
    // The path is tested before the method, so a POST to another path gets 404 and not 405.
    if (path != "/callback") {
      co_await page(socket, kNotFound);
      co_return std::nullopt;
    }
    if (head->method != "GET") {
      co_await page(socket, kNotAllowed);
      co_return std::nullopt;
    }
    auto code = check_query(query, expected_state);
    co_await page(socket, code ? kOk : kBadRequest);
    co_return code;
  }
}

}  // namespace

asio::awaitable<std::expected<AuthorizationGrant, HandoffError>> listen(tcp::acceptor listener,
                                                                       Expected expected,
                                                                       util::async::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // Looks for a cancellation that came while the last connection was handled, so that the loop
    // does not go on to another accept.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    // Stopped from outside: the listener ends without an outcome.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(HandoffError::Listener);
    // Index 0 means the callback finished first, index 1 that the time limit did. The operator
    // cancels the loser and waits for it to end, so nothing uses the socket any more when it is
    // closed below. `expected` is a by-value parameter, which keeps the state's view valid
    // throughout.
    auto outcome =
        co_await (callback(socket, expected.state.view()) || clock.sleep_for(kConnectionLimit));
    boost::system::error_code ignored;
    socket.close(ignored);  // a connection over its limit is dropped without an answer
    if (outcome.index() != 0) continue;
    auto code = std::get<0>(std::move(outcome));
    if (!code) continue;
    // The members are moved out only here, on the way out of the loop; earlier connections must
    // leave `expected` whole for the next one.
    co_return AuthorizationGrant{std::move(*code), std::move(expected.verifier),
                                 std::move(expected.redirect_uri), std::move(expected.device_name)};
  }
}

}  // namespace sign_in::handoff
