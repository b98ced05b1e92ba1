#include "net/http1.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "net/errors.h"

namespace velkin::net::http1 {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxChunkLine = 4096;
constexpr int kMaxInterim = 16;

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c != 0 && IsTokenChar(c); });
}

// Field values: visible characters, obs-text, space and tab.
bool IsFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

base::Err Malformed(std::string detail) { return ProtocolError("http response", std::move(detail)); }

}  // namespace

Task<base::Result<std::string>> Reader::ReadLine(size_t max, const char* what) {
  size_t scanned = pos_;
  for (;;) {
    auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(scanned);
    auto nl = std::find(begin, buf_.end(), '\n');
    if (nl != buf_.end()) {
      size_t end = static_cast<size_t>(nl - buf_.begin());
      size_t len = end - pos_;
      if (len > max) co_return Malformed(base::Sprintf("%s longer than %d bytes", what, max));
      std::string line(buf_.data() + pos_, len);
      pos_ = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    if (buf_.size() - pos_ > max) co_return Malformed(base::Sprintf("%s longer than %d bytes", what, max));
    // Keep the unread part, then read more after it.
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    scanned = buf_.size();
    size_t old = buf_.size();
    size_t room = std::min(kReadChunk, max + 2 - old);
    buf_.resize(old + room);
    auto n = co_await s_->ReadSome(asio::buffer(buf_.data() + old, room));
    if (!n.ok()) {
      buf_.resize(old);
      co_return n.error();
    }
    buf_.resize(old + *n);
    if (*n == 0) co_return EofError(base::Sprintf("read %s", what), true);
  }
}

Task<base::Result<size_t>> Reader::ReadSome(asio::mutable_buffer buf) {
  if (pos_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await s_->ReadSome(buf);
}

base::Result<std::string> SerializeRequest(const Request& req, const Url& url) {
  if (!IsToken(req.method)) return base::Errorf("invalid method %q", req.method);
  std::string out;
  out.reserve(256 + req.body.size());
  out += req.method + " " + url.Target() + " HTTP/1.1\r\n";
  std::string host = req.headers.Has("Host") ? req.headers.Get("Host") : url.Authority();
  if (!IsFieldValue(host)) return base::Errorf("invalid host %q", host);
  out += "Host: " + host + "\r\n";
  for (const auto& f : req.headers.fields()) {
    if (!IsToken(f.name)) return base::Errorf("invalid header name %q", f.name);
    if (!IsFieldValue(f.value)) return base::Errorf("invalid value of header %s", f.name);
    if (EqualsNoCase(f.name, "Host") || EqualsNoCase(f.name, "Content-Length") ||
        EqualsNoCase(f.name, "Connection") || EqualsNoCase(f.name, "Transfer-Encoding"))
      continue;
    out += f.name + ": " + f.value + "\r\n";
  }
  bool wants_length = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (wants_length) out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += req.body;
  return out;
}

namespace {

class EmptyBody : public Body::Source {
 public:
  explicit EmptyBody(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Task<base::Result<size_t>> Read(asio::mutable_buffer) override { co_return size_t{0}; }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<Reader> r_;
};

class LengthBody : public Body::Source {
 public:
  LengthBody(std::shared_ptr<Reader> r, uint64_t n) : r_(std::move(r)), total_(n), left_(n) {}
  Task<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (left_ == 0 || buf.size() == 0) co_return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    auto n = co_await r_->ReadSome(asio::buffer(buf.data(), want));
    if (!n.ok()) co_return n.error();
    if (*n == 0) {
      co_return std::make_shared<NetError>(NetError::Info{
          .op = "read body",
          .detail = base::Sprintf("unexpected end of stream after %d of %d bytes", total_ - left_, total_),
          .end = EndKind::UnexpectedEof});
    }
    left_ -= *n;
    co_return *n;
  }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<Reader> r_;
  uint64_t total_, left_;
};

class CloseDelimitedBody : public Body::Source {
 public:
  explicit CloseDelimitedBody(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Task<base::Result<size_t>> Read(asio::mutable_buffer buf) override { co_return co_await r_->ReadSome(buf); }
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<Reader> r_;
};

class ChunkedBody : public Body::Source {
 public:
  ChunkedBody(std::shared_ptr<Reader> r, size_t max_trailer) : r_(std::move(r)), max_trailer_(max_trailer) {}

  Task<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return size_t{0};
    while (!done_ && left_ == 0) {
      if (auto e = co_await nextChunk()) co_return e;
    }
    if (done_) co_return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    auto n = co_await r_->ReadSome(asio::buffer(buf.data(), want));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return EofError("read chunked body", true);
    left_ -= *n;
    if (left_ == 0) need_crlf_ = true;
    co_return *n;
  }
  void Close() override { r_->Close(); }

 private:
  Task<base::Err> nextChunk() {
    if (need_crlf_) {
      auto end = co_await r_->ReadLine(2, "chunk end");
      if (!end.ok()) co_return end.error();
      if (!end->empty()) co_return Malformed("chunk data longer than its size");
      need_crlf_ = false;
    }
    auto line = co_await r_->ReadLine(kMaxChunkLine, "chunk size line");
    if (!line.ok()) co_return line.error();
    std::string_view sv = *line;
    if (auto semi = sv.find(';'); semi != std::string_view::npos) sv = sv.substr(0, semi);
    sv = Trim(sv);
    uint64_t size = 0;
    auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), size, 16);
    if (sv.empty() || ec != std::errc() || p != sv.data() + sv.size() || size > (uint64_t{1} << 62))
      co_return Malformed(base::Sprintf("bad chunk size %q", *line));
    if (size > 0) {
      left_ = size;
      co_return nullptr;
    }
    // Last chunk: trailer fields up to an empty line, bounded like headers.
    size_t used = 0;
    for (;;) {
      auto t = co_await r_->ReadLine(max_trailer_ - std::min(used, max_trailer_), "trailer section");
      if (!t.ok()) co_return t.error();
      if (t->empty()) break;
      used += t->size() + 2;
      if (used > max_trailer_) co_return Malformed("trailer section too large");
    }
    done_ = true;
    co_return nullptr;
  }

  std::shared_ptr<Reader> r_;
  size_t max_trailer_;
  uint64_t left_ = 0;
  bool need_crlf_ = false;
  bool done_ = false;
};

// "HTTP/1.1 200 OK"
base::Err ParseStatusLine(const std::string& line, Response& resp) {
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ')
    return Malformed(base::Sprintf("malformed status line %q", line.substr(0, 64)));
  resp.proto = line.substr(0, 8);
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[static_cast<size_t>(i)])))
      return Malformed(base::Sprintf("malformed status code in %q", line.substr(0, 64)));
    code = code * 10 + (line[static_cast<size_t>(i)] - '0');
  }
  if (code < 100) return Malformed(base::Sprintf("status code %d out of range", code));
  if (line.size() > 12 && line[12] != ' ') return Malformed(base::Sprintf("malformed status line %q", line.substr(0, 64)));
  resp.status = code;
  resp.reason = line.size() > 13 ? line.substr(13) : std::string();
  if (!IsFieldValue(resp.reason)) return Malformed("control character in reason phrase");
  return nullptr;
}

base::Err ParseField(const std::string& line, Headers& h) {
  if (line.front() == ' ' || line.front() == '\t') return Malformed("obsolete line folding in header section");
  auto colon = line.find(':');
  if (colon == std::string::npos) return Malformed(base::Sprintf("header line without colon %q", line.substr(0, 64)));
  std::string_view name(line.data(), colon);
  if (!IsToken(name)) return Malformed(base::Sprintf("invalid header name %q", name.substr(0, 64)));
  std::string_view value = Trim(std::string_view(line).substr(colon + 1));
  if (!IsFieldValue(value)) return Malformed(base::Sprintf("control character in header %s", name));
  h.Add(std::string(name), std::string(value));
  return nullptr;
}

// The Content-Length: every value (including comma lists) must be the same number.
base::Result<std::optional<uint64_t>> ContentLength(const Headers& h) {
  std::optional<uint64_t> out;
  for (const auto& v : h.Values("Content-Length")) {
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      if (item.empty() || item.size() > 18 || ec != std::errc() || p != item.data() + item.size() ||
          !std::isdigit(static_cast<unsigned char>(item.front())))
        return Malformed(base::Sprintf("invalid Content-Length %q", v));
      if (out && *out != n) return Malformed("conflicting Content-Length values");
      out = n;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return out;
}

}  // namespace

Task<base::Result<Response>> ReadResponse(std::shared_ptr<Reader> reader, bool head_only, size_t max_header_bytes,
                                          Ctx body_ctx) {
  for (int interim = 0; interim <= kMaxInterim; ++interim) {
    Response resp;
    size_t used = 0;
    auto status = co_await reader->ReadLine(max_header_bytes, "status line");
    if (!status.ok()) {
      if (auto* ne = base::As<NetError>(status.error()); ne && ne->end() != EndKind::None && interim == 0)
        co_return EofError("read response", true);  // the server closed without answering
      co_return status.error();
    }
    used += status->size() + 2;
    if (auto e = ParseStatusLine(*status, resp)) co_return e;
    for (;;) {
      if (used >= max_header_bytes) co_return Malformed(base::Sprintf("header section over %d bytes", max_header_bytes));
      auto line = co_await reader->ReadLine(max_header_bytes - used, "header section");
      if (!line.ok()) co_return line.error();
      used += line->size() + 2;
      if (line->empty()) break;
      if (used > max_header_bytes) co_return Malformed(base::Sprintf("header section over %d bytes", max_header_bytes));
      if (auto e = ParseField(*line, resp.headers)) co_return e;
    }
    if (resp.status == 101) co_return Malformed("unexpected 101 Switching Protocols");
    if (resp.status < 200) continue;  // interim response: the real one follows

    std::unique_ptr<Body::Source> src;
    if (head_only || resp.status == 204 || resp.status == 304) {
      src = std::make_unique<EmptyBody>(reader);
    } else if (resp.headers.Has("Transfer-Encoding")) {
      // The last coding decides; "chunked" anywhere else is invalid.
      std::vector<std::string> codings;
      for (const auto& v : resp.headers.Values("Transfer-Encoding")) {
        std::string_view rest = v;
        while (!rest.empty()) {
          auto comma = rest.find(',');
          auto item = Trim(rest.substr(0, comma));
          if (!item.empty()) codings.emplace_back(item);
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
      }
      bool chunked_last = !codings.empty() && EqualsNoCase(codings.back(), "chunked");
      for (size_t i = 0; i + 1 < codings.size(); ++i) {
        if (EqualsNoCase(codings[i], "chunked")) co_return Malformed("chunked applied more than once");
      }
      if (chunked_last) {
        src = std::make_unique<ChunkedBody>(reader, max_header_bytes);
      } else {
        src = std::make_unique<CloseDelimitedBody>(reader);
      }
    } else {
      auto cl = ContentLength(resp.headers);
      if (!cl.ok()) co_return cl.error();
      if (cl->has_value()) {
        src = std::make_unique<LengthBody>(reader, **cl);
      } else {
        src = std::make_unique<CloseDelimitedBody>(reader);
      }
    }
    resp.body = std::make_unique<Body>(std::move(src), body_ctx);
    co_return resp;
  }
  co_return Malformed("too many interim responses");
}

}  // namespace velkin::net::http1
