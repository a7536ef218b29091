#pragma once

// Reads the requests of one connection from its bytes as they arrive, without any I/O: the
// connection's task reads into `space`, says how much came with `commit`, and takes each whole
// request from `next`. Requests sent one after another (pipelined) come out one at a time, in
// order; the bytes after one stay for the next.
//
// The reader holds at most `Limits::head` bytes it has not used: a request's head (request line and
// header fields), a chunk's size line or a chunked body's trailer that does not end within that
// many bytes is refused, and so is a body longer than `Limits::body` (counted whole, also when
// chunked). A field value that does not stand as sent in the bytes (lines folded into one) is
// refused too: each field is handed on as sent, the name as written, the value without the blanks
// before it and with those after it.
//
// Boost.Beast stays inside request_reader.cpp.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "platform/http/request.hpp"

namespace platform::http {

class RequestReader {
 public:
  struct Limits {
    std::size_t head = 16384;
    std::size_t body = 65536;
  };

  // One request read whole.
  struct Read {
    ServerRequest request;
    bool keep_alive = true;  // whether the connection stays open after its answer
    std::size_t size = 0;    // how many of the connection's bytes it took
  };

  explicit RequestReader(Limits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Where the next bytes read go: at most `most`, and never more than the reader may still hold.
  // Not empty while `next` gives nothing.
  std::span<char> space(std::size_t most);
  // `count` bytes were read into `space`.
  void commit(std::size_t count);

  // The next whole request; nothing while more bytes are needed; or the status that refuses the
  // bytes: 413 for a body over the limit, 400 for a broken request line, body framing or
  // Content-Length, 403 for a header field that cannot be read as sent. A refusal is final: every
  // later call gives it again.
  std::expected<std::optional<Read>, unsigned> next();

  // Whether the reader holds bytes of a request it has not handed on (a part of one, or the next
  // ones sent after it).
  bool started() const;
  // How many bytes it holds, unused.
  std::size_t held() const { return held_; }

 private:
  class Parser;

  Limits limits_;
  std::unique_ptr<char[]> buffer_;  // `limits_.head` bytes, the first `held_` of them in use
  std::size_t held_ = 0;
  std::unique_ptr<Parser> parser_;  // of the request being read
  std::size_t taken_ = 0;           // bytes the parser has taken of that request
  std::optional<unsigned> refused_;
};

}  // namespace platform::http
