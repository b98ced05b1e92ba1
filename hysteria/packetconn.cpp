#include "hysteria/packetconn.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "hysteria/frames.h"
#include "hysteria/gso.h"
#include "hysteria/packet_buffer.h"
#include "net/errors.h"

namespace velkin::hysteria {

namespace {

// Reads and writes are tried at once on the non-blocking socket: only when the
// kernel has nothing to read (or no room to send) does the call wait for
// readiness through the run loop. Going through the loop for every packet cost
// more than the packet's cryptography. Batches go out as one segmented send
// (UDP GSO) and arrive coalesced where the kernel can (UDP GRO), so a full
// window of packets costs one system call each way instead of one per packet.
//
// The socket is used synchronously on the strand of its reader and writer, so
// it is also closed there: Close from any other thread is posted to that strand
// once it is known (before the first read or write, nothing can race it).
class UdpConn : public PacketConn {
 public:
  explicit UdpConn(std::shared_ptr<net::UdpSocket> s) : s_(std::move(s)) {
    asio::error_code ec;
    s_->socket().non_blocking(true, ec);
    v6_ = s_->LocalEndpoint().address().is_v6();
    gro_ = EnableGro(s_->socket().native_handle());
    if (gro_) rx_.resize(kMaxUDPPayload);
  }
  ~UdpConn() override { Close(); }

  net::Task<Result<net::Datagram>> ReadFrom(asio::mutable_buffer buf) override {
    if (!enter(co_await asio::this_coro::executor)) co_return base::New("read udp: socket closed");
    auto& sock = s_->socket();
    // Each pass hands out a packet or waits until one is there; Close ends the wait.
    for (;;) {
      if (rx_pos_ < rx_len_ && sock.is_open()) co_return nextSegment(buf);
      asio::error_code ec;
      net::Datagram d;
      if (gro_) {
        socklen_t len = static_cast<socklen_t>(rx_from_.capacity());
        ssize_t n = ReceiveSegments(sock.native_handle(), rx_.data(), rx_.size(),
                                    static_cast<sockaddr*>(static_cast<void*>(rx_from_.data())), &len, &rx_seg_);
        if (n >= 0) {
          rx_from_.resize(len);
          rx_len_ = static_cast<size_t>(n);
          rx_pos_ = 0;
          if (n == 0) co_return net::Datagram{0, rx_from_};  // an empty datagram
          continue;
        }
        ec = asio::error_code(static_cast<int>(-n), asio::system_category());
        if (!sock.is_open()) ec = asio::error::bad_descriptor;
      } else {
        d.size = sock.receive_from(buf, d.from, 0, ec);
        if (!ec) co_return d;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return net::SysError("read udp", ec);
      auto [wec] = co_await sock.async_wait(asio::socket_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) co_return net::SysError("read udp", wec);
    }
  }

  net::Task<Err> WriteTo(asio::const_buffer buf, asio::ip::udp::endpoint to) override {
    co_return co_await WriteBatch(buf, buf.size(), to);
  }

  net::Task<Err> WriteBatch(asio::const_buffer buf, size_t seg, asio::ip::udp::endpoint to) override {
    if (!enter(co_await asio::this_coro::executor)) co_return base::New("write udp: socket closed");
    // A dual-stack socket reaches IPv4 peers through their mapped address.
    if (to.address().is_v4() && v6_)
      to = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    auto& sock = s_->socket();
    auto* data = static_cast<const uint8_t*>(buf.data());
    size_t len = buf.size();
    if (seg == 0 || seg > len) seg = len;
    // Sends what is left: all at once while segmentation works, else a packet a
    // time. A full send buffer waits for room, a few times per packet at most;
    // then the packet counts as lost, which QUIC recovers like any other loss.
    size_t done = 0;
    int waits = 0;
    while (done < len || len == 0) {
      size_t chunk = gso_ ? len - done : std::min(seg, len - done);
      ssize_t n = SendSegments(sock.native_handle(), static_cast<const sockaddr*>(static_cast<const void*>(to.data())),
                               static_cast<socklen_t>(to.size()), data + done, chunk, seg);
      if (n >= 0) {
        done += chunk;
        waits = 0;
        if (len == 0) break;
        continue;
      }
      int err = static_cast<int>(-n);
      if (gso_ && chunk > seg && SegmentationUnsupported(err)) {
        gso_ = false;
        continue;
      }
      if (!sock.is_open()) err = EBADF;
      asio::error_code ec(err, asio::system_category());
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return net::SysError("write udp", ec);
      if (++waits > 4) co_return base::New("write udp: send buffer stays full");
      auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) co_return net::SysError("write udp", wec);
    }
    co_return nullptr;
  }
  void Close() override {
    asio::any_io_executor user;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      user = user_;
    }
    if (!user) {
      s_->Close();
      return;
    }
    asio::post(user, [s = s_] {
      asio::error_code ec;
      s->socket().close(ec);
    });
  }

 private:
  // Learns the strand the socket is used on; false once closed. (Not a
  // coroutine of its own: that would cost a frame per packet.)
  bool enter(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!user_) user_ = ex;
    return true;
  }

  net::Datagram nextSegment(asio::mutable_buffer buf) {
    size_t n = std::min(rx_seg_ ? rx_seg_ : rx_len_, rx_len_ - rx_pos_);
    size_t copy = std::min(n, buf.size());  // truncated like a short receive buffer
    std::memcpy(buf.data(), rx_.data() + rx_pos_, copy);
    rx_pos_ += n;
    return net::Datagram{copy, rx_from_};
  }

  std::shared_ptr<net::UdpSocket> s_;
  bool v6_ = false;
  bool gso_ = true;  // until the path refuses a segmented send
  bool gro_ = false;
  // Coalesced packets read and not yet handed out (with GRO).
  PacketBuffer rx_;
  size_t rx_len_ = 0, rx_pos_ = 0, rx_seg_ = 0;
  asio::ip::udp::endpoint rx_from_;
  std::mutex mu_;  // guards the two below
  asio::any_io_executor user_;
  bool closed_ = false;
};

class SalamanderConn : public PacketConn {
 public:
  SalamanderConn(PacketConnPtr inner, Salamander s) : inner_(std::move(inner)), s_(std::move(s)) {}
  net::Task<Result<net::Datagram>> ReadFrom(asio::mutable_buffer buf) override {
    // Bounded: a peer that only sends runts keeps us reading, like any UDP socket.
    for (;;) {
      auto d = co_await inner_->ReadFrom(asio::buffer(in_));
      if (!d.ok()) co_return d.error();
      size_t n = 0;
      if (!s_.Deobfuscate(in_, d->size, in_, n)) continue;
      if (n > buf.size()) n = buf.size();  // truncated like a short receive buffer
      std::memcpy(buf.data(), in_, n);
      co_return net::Datagram{n, d->from};
    }
  }
  net::Task<Err> WriteTo(asio::const_buffer buf, asio::ip::udp::endpoint to) override {
    if (buf.size() + Salamander::kSaltLen > sizeof out_) co_return base::Errorf("packet of %d bytes is too large", buf.size());
    size_t n = s_.Obfuscate(static_cast<const uint8_t*>(buf.data()), buf.size(), out_);
    co_return co_await inner_->WriteTo(asio::buffer(out_, n), to);
  }
  net::Task<Err> WriteBatch(asio::const_buffer buf, size_t seg, asio::ip::udp::endpoint to) override {
    auto* in = static_cast<const uint8_t*>(buf.data());
    size_t len = buf.size();
    if (seg == 0 || seg > len) seg = len;
    size_t count = len == 0 ? 1 : (len + seg - 1) / seg;
    if (len + count * Salamander::kSaltLen > sizeof out_) co_return co_await PacketConn::WriteBatch(buf, seg, to);
    // Every packet gets its own salt, so the batch keeps one segment size.
    size_t out = 0;
    for (size_t off = 0; off < len || (len == 0 && out == 0); off += seg) {
      out += s_.Obfuscate(in + off, std::min(seg, len - off), out_ + out);
      if (len == 0) break;
    }
    co_return co_await inner_->WriteBatch(asio::buffer(out_, out), seg + Salamander::kSaltLen, to);
  }
  void Close() override { inner_->Close(); }

 private:
  PacketConnPtr inner_;
  Salamander s_;
  uint8_t in_[kMaxUDPPayload];
  uint8_t out_[kMaxUDPPayload];
};

}  // namespace

net::Task<Err> PacketConn::WriteBatch(asio::const_buffer buf, size_t seg, asio::ip::udp::endpoint to) {
  auto* data = static_cast<const uint8_t*>(buf.data());
  size_t len = buf.size();
  if (seg == 0 || seg > len) seg = len;
  for (size_t off = 0; off < len; off += seg) {
    if (Err e = co_await WriteTo(asio::buffer(data + off, std::min(seg, len - off)), to)) co_return e;
  }
  if (len == 0) co_return co_await WriteTo(buf, to);
  co_return nullptr;
}

PacketConnPtr WrapSocket(std::shared_ptr<net::UdpSocket> socket) { return std::make_shared<UdpConn>(std::move(socket)); }

Result<PacketConnPtr> ListenPacket(const ListenUDPFunc& listen) {
  auto s = listen ? listen() : net::UdpSocket::Bind("[::]:0");
  if (!s.ok()) return s.error();
  return WrapSocket(std::move(*s));
}

PacketConnPtr WithSalamander(PacketConnPtr inner, Salamander s) {
  return std::make_shared<SalamanderConn>(std::move(inner), std::move(s));
}

HoppingConn::HoppingConn(HopAddress addr, std::chrono::milliseconds interval, ListenUDPFunc listen, WrapFunc wrap,
                         asio::any_io_executor strand)
    : addr_(std::move(addr)),
      interval_(interval),
      listen_(std::move(listen)),
      wrap_(std::move(wrap)),
      strand_(strand),
      timer_(strand),
      peer_(addr_.ip, addr_.ports.front()),
      arrived_(std::make_unique<Signal>(strand)) {}

HoppingConn::~HoppingConn() {
  if (current_) current_->Close();
  if (previous_) previous_->Close();
}

Result<std::shared_ptr<HoppingConn>> HoppingConn::New(HopAddress addr, std::chrono::milliseconds interval,
                                                      ListenUDPFunc listen, WrapFunc wrap, asio::any_io_executor strand) {
  if (addr.ports.empty()) return base::New("hop address has no ports");
  if (interval <= std::chrono::milliseconds(0)) return base::New("hop interval must be positive");
  std::shared_ptr<HoppingConn> c(new HoppingConn(std::move(addr), interval, std::move(listen), std::move(wrap), strand));
  // The first socket is made here, before anything else can run on the strand;
  // later ones on the strand (hop).
  if (Err e = c->openSocket()) return e;
  c->armTimer();
  return c;
}

Err HoppingConn::openSocket() {
  auto conn = ListenPacket(listen_);
  if (!conn.ok()) return conn.error();
  PacketConnPtr next = wrap_ ? wrap_(*conn) : *conn;
  const auto& ports = addr_.ports;
  uint16_t port = ports[RandomLength(0, ports.size() - 1)];
  if (ports.size() > 1)  // always a different port, so every hop moves
    while (port == port_.load()) port = ports[RandomLength(0, ports.size() - 1)];
  if (previous_) previous_->Close();
  previous_ = std::move(current_);
  current_ = next;
  port_ = port;
  asio::co_spawn(strand_, readLoop(weak_from_this(), std::move(next)), asio::detached);
  return nullptr;
}

net::Task<void> HoppingConn::readLoop(std::weak_ptr<HoppingConn> weak, PacketConnPtr conn) {
  // Bounded by the socket: it ends when the socket is closed (a later hop, Close,
  // or the destructor).
  std::vector<char> buf(kMaxUDPPayload);
  for (;;) {
    auto d = co_await conn->ReadFrom(asio::buffer(buf));
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    if (!d.ok()) {
      // A socket that was moved away from is closed on purpose; only a failure of
      // the current one concerns the connection.
      if (conn == self->current_) {
        self->read_err_ = d.error();
        self->arrived_->notify();
      }
      co_return;
    }
    // As a socket's own receive buffer would, a full inbox drops.
    if (self->inbox_.size() < 1024) self->inbox_.emplace_back(buf.data(), d->size);
    self->arrived_->notify();
  }
}

void HoppingConn::hop() {
  if (closed_) return;
  // A failed socket keeps the old one; the next interval tries again.
  if (!openSocket()) ++hops_;
  armTimer();
}

void HoppingConn::HopNow() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->timer_.cancel();  // its wait ends as cancelled, and hop() arms a new one
    self->hop();
  });
}

void HoppingConn::armTimer() {
  timer_.expires_after(interval_);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->hop();
  });
}

namespace {
net::Task<Result<net::Datagram>> readOn(std::shared_ptr<HoppingConn>, asio::mutable_buffer buf,
                                        std::function<std::optional<Result<net::Datagram>>(asio::mutable_buffer)> take,
                                        Signal* arrived) {
  // Each pass either returns or waits for the next datagram; closing ends it.
  for (;;) {
    if (auto got = take(buf)) co_return std::move(*got);
    if (!co_await arrived->wait()) co_return base::New("hopping socket read cancelled");
  }
}
}  // namespace

net::Task<Result<net::Datagram>> HoppingConn::ReadFrom(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  std::function<std::optional<Result<net::Datagram>>(asio::mutable_buffer)> take =
      [self](asio::mutable_buffer b) -> std::optional<Result<net::Datagram>> {
    if (self->closed_) return Result<net::Datagram>(base::New("hopping socket closed"));
    if (!self->inbox_.empty()) {
      std::string& d = self->inbox_.front();
      size_t n = std::min(d.size(), b.size());  // truncated like a short receive buffer
      std::memcpy(b.data(), d.data(), n);
      self->inbox_.pop_front();
      return Result<net::Datagram>(net::Datagram{n, self->peer_});
    }
    if (self->read_err_) return Result<net::Datagram>(self->read_err_);
    return std::nullopt;
  };
  co_return co_await readOn(self, buf, std::move(take), arrived_.get());
}

net::Task<Err> HoppingConn::WriteTo(asio::const_buffer buf, asio::ip::udp::endpoint) {
  if (closed_) co_return base::New("hopping socket closed");
  PacketConnPtr conn = current_;
  co_return co_await conn->WriteTo(buf, asio::ip::udp::endpoint(addr_.ip, port_.load()));
}

net::Task<Err> HoppingConn::WriteBatch(asio::const_buffer buf, size_t seg, asio::ip::udp::endpoint) {
  if (closed_) co_return base::New("hopping socket closed");
  PacketConnPtr conn = current_;
  co_return co_await conn->WriteBatch(buf, seg, asio::ip::udp::endpoint(addr_.ip, port_.load()));
}

void HoppingConn::Close() {
  if (closed_.exchange(true)) return;
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->timer_.cancel();
    if (self->current_) self->current_->Close();
    if (self->previous_) self->previous_->Close();
    self->arrived_->notify();
  });
}

}  // namespace velkin::hysteria
