#include "hysteria/proto.h"

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "hysteria/errors.h"
#include "hysteria/frames.h"
#include "net/errors.h"

namespace velkin::hysteria {

namespace {

std::string randomText(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = RandomPadding(n);
  for (char& c : raw) c = kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
  return raw;
}

// A stream that first gives back bytes already read past a header.
class PrefixedStream : public net::Stream {
 public:
  PrefixedStream(net::StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  net::Task<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) {
        prefix_.clear();
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await inner_->ReadSome(buf);
  }
  net::Task<Err> Write(asio::const_buffer buf) override { return inner_->Write(buf); }
  net::Task<Err> ShutdownWrite() override { return inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  net::StreamPtr inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> AuthRequestHeaders(const std::string& auth, uint64_t max_receive_rate) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", "hysteria"},
          {":path", "/auth"},
          {"hysteria-auth", auth},
          {"hysteria-cc-rx", std::to_string(max_receive_rate)},
          {"hysteria-padding", randomText(RandomLength(64, 512))}};
}

Result<HandshakeInfo> ParseAuthResponse(const H3Response& resp, uint64_t max_send_rate) {
  if (resp.status != kAuthOKStatus) return Err(std::make_shared<AuthError>(resp.status));
  HandshakeInfo info;
  info.udp = resp.header("hysteria-udp") == "true";
  std::string rx = resp.header("hysteria-cc-rx");
  uint64_t server_rx = 0;
  if (!rx.empty() && rx != "auto") {
    auto [end, ec] = std::from_chars(rx.data(), rx.data() + rx.size(), server_rx);
    if (ec != std::errc() || end != rx.data() + rx.size())
      return base::Errorf("%w: bad Hysteria-CC-RX %q", ErrMalformed(), rx);
  }
  if (rx != "auto" && server_rx > 0 && max_send_rate > 0) info.send_rate = std::min(server_rx, max_send_rate);
  return info;
}

net::Task<Result<net::StreamPtr>> ProxyRequest(net::StreamPtr stream, std::string target) {
  auto req = EncodeTCPRequest(target, RandomLength(16, 256));
  if (!req.ok()) {
    stream->Close();
    co_return req.error();
  }
  if (Err e = co_await stream->Write(asio::buffer(*req))) {
    stream->Close();
    co_return e;
  }
  // The answer is at most status, two varints and their bounded fields.
  constexpr size_t kMaxAnswer = 1 + 8 + kMaxMessageLen + 8 + kMaxPaddingLen;
  std::string got;
  char buf[4096];
  for (;;) {
    auto parsed = ParseTCPResponse(got);
    if (parsed.err) {
      stream->Close();
      co_return parsed.err;
    }
    if (parsed.value) {
      if (!parsed.value->ok) {
        stream->Close();
        co_return Err(std::make_shared<DialError>(target, parsed.value->message));
      }
      co_return net::StreamPtr(std::make_shared<PrefixedStream>(stream, got.substr(parsed.used)));
    }
    if (got.size() > kMaxAnswer) {
      stream->Close();
      co_return base::Errorf("%w: proxy answer over %d bytes", ErrMalformed(), kMaxAnswer);
    }
    auto n = co_await stream->ReadSome(asio::buffer(buf));
    if (!n.ok()) {
      stream->Close();
      co_return n.error();
    }
    if (*n == 0) {
      stream->Close();
      co_return net::EofError("read proxy answer");
    }
    got.append(buf, *n);
  }
}

}  // namespace velkin::hysteria
