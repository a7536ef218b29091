#include "platform/http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's own request parser trims the blanks after a field value; this one keeps each field as
// sent. A value that does not stand as sent in the bytes given to `feed` (lines folded into one)
// is refused.
class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  ServerRequest request;
  bool start_line_read = false;

  explicit Parser(const Limits& limits) {
    eager(true);
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head, UINT32_MAX)));
    body_limit(limits.body);
  }

  std::size_t feed(asio::const_buffer bytes, beast::error_code& error) {
    input_ = bytes;
    return put(bytes, error);
  }

 private:
  asio::const_buffer input_;

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    start_line_read = true;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& error) override {
    error = bhttp::error::bad_version;
  }

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& error) override {
    const char* first = static_cast<const char*>(input_.data());
    const char* last = first + input_.size();
    const char* end = value.data() + value.size();
    const std::less<const char*> before;
    if (before(value.data(), first) || before(last, end)) {
      error = bhttp::error::bad_value;
      return;
    }
    // The value begins on the name's line: after the colon only blanks (a value folded onto the
    // next line after an empty one still lies in the bytes, but not as sent).
    const char* colon = name.data() + name.size();
    if (before(colon, first) || !before(colon, value.data()) || *colon != ':') {
      error = bhttp::error::bad_value;
      return;
    }
    for (const char* p = colon + 1; p != value.data(); ++p) {
      if (*p != ' ' && *p != '\t') {
        error = bhttp::error::bad_value;
        return;
      }
    }
    while (end != last && (*end == ' ' || *end == '\t')) ++end;
    if (end == last || *end != '\r') {
      error = bhttp::error::bad_value;
      return;
    }
    request.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), end));
  }

  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}
};

namespace {

// The answer to bytes that cannot be read as a request.
unsigned refusal_for(bool start_line_read, bool header_done, beast::error_code error) {
  if (error == bhttp::error::body_limit) return 413;
  if (!start_line_read || error == bhttp::error::bad_content_length ||
      error == bhttp::error::multiple_content_length || error == bhttp::error::bad_transfer_encoding ||
      header_done)
    return 400;
  return 403;
}

}  // namespace

RequestReader::RequestReader(Limits limits)
    : limits_(limits),
      buffer_(std::make_unique_for_overwrite<char[]>(limits.head)),
      parser_(std::make_unique<Parser>(limits_)) {}

RequestReader::~RequestReader() = default;

std::span<char> RequestReader::space(std::size_t most) {
  return {buffer_.get() + held_, std::min(most, limits_.head - held_)};
}

void RequestReader::commit(std::size_t count) { held_ += std::min(count, limits_.head - held_); }

bool RequestReader::started() const { return held_ != 0 || parser_->got_some(); }

std::expected<std::optional<RequestReader::Read>, unsigned> RequestReader::next() {
  if (refused_) return std::unexpected(*refused_);
  while (held_ != 0) {
    // Beast's header limit bounds the bytes of one call, of which it takes the whole fields: the
    // head is given no more than what is left of the limit, so that it is counted whole.
    const bool in_head = !parser_->is_header_done();
    if (in_head && taken_ >= limits_.head) break;
    const auto offered = in_head ? std::min(held_, limits_.head - taken_) : held_;
    beast::error_code error;
    const auto used = parser_->feed(asio::const_buffer(buffer_.get(), offered), error);
    std::memmove(buffer_.get(), buffer_.get() + used, held_ - used);
    held_ -= used;
    taken_ += used;
    if (error == bhttp::error::need_more) error = {};
    if (error) {
      refused_ = refusal_for(parser_->start_line_read, parser_->is_header_done(), error);
      return std::unexpected(*refused_);
    }
    if (parser_->is_done()) {
      Read read{std::move(parser_->request), parser_->keep_alive(), taken_};
      parser_ = std::make_unique<Parser>(limits_);
      taken_ = 0;
      return read;
    }
    if (used == 0) break;
  }
  // A head that has not ended within the limit is refused; past the head, a reader that is full and
  // cannot use what it holds (a chunk's line or a trailer that does not end) would never make
  // progress.
  if ((!parser_->is_header_done() && taken_ + held_ >= limits_.head) || held_ == limits_.head) {
    refused_ = refusal_for(parser_->start_line_read, parser_->is_header_done(), bhttp::error::header_limit);
    return std::unexpected(*refused_);
  }
  return std::nullopt;
}

}  // namespace platform::http
