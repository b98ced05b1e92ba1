// HTTP/1.1 wire format for the client: request serialisation and a strict,
// bounded response parser with the three body framings (length, chunked,
// close-delimited). Internal to the HTTP client; exposed for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http.h"
#include "net/stream.h"

namespace velkin::net::http1 {

// Buffers reads from a stream; lines are bounded.
class Reader {
 public:
  explicit Reader(StreamPtr s) : s_(std::move(s)) {}
  // A line without its CR LF (a bare LF is accepted too). Fails with a protocol
  // error when the line is longer than `max` bytes; an end of stream before the
  // line ends gives an unexpected end of stream.
  Task<base::Result<std::string>> ReadLine(size_t max, const char* what);
  // Buffered bytes first, then the stream. 0 = end of stream.
  Task<base::Result<size_t>> ReadSome(asio::mutable_buffer buf);
  Stream& stream() { return *s_; }
  void Close() { s_->Close(); }

 private:
  StreamPtr s_;
  std::vector<char> buf_;
  size_t pos_ = 0;  // first unread byte in buf_
};

// The request head and body as bytes, or an error for fields that would break
// the framing (CR, LF, NUL, bad names).
base::Result<std::string> SerializeRequest(const Request& req, const Url& url);

// Reads the response head (skipping 1xx interim responses) and sets up the body
// according to its framing. `head_only` for HEAD requests.
// Body reads run under `body_ctx`.
Task<base::Result<Response>> ReadResponse(std::shared_ptr<Reader> reader, bool head_only, size_t max_header_bytes,
                                          Ctx body_ctx);

}  // namespace velkin::net::http1
