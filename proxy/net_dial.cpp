/*
 * Turns the instance's callback dial into a coroutine that yields a net::Stream. DialThrough()
 * starts dialAsync() and waits on a timer that never expires by itself; the answer, the time limit
 * and the end of the context each wake it by cancelling that timer. Pending is the state they
 * share, and its mutex and `abandoned` flag settle who owns a descriptor that arrives late.
 * FdStream then wraps the descriptor and closes it when destroyed.
 */
#include "proxy/net_dial.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "net/errors.h"

namespace velkin::proxy {

namespace {

class FdStream : public net::Stream {
 public:
  FdStream(asio::any_io_executor ex, int fd, std::string remote)
      : socket_(ex, asio::generic::stream_protocol(AF_UNIX, 0), fd), remote_(std::move(remote)) {}
  ~FdStream() override { Close(); }

  net::Task<base::Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    asio::error_code ec;
    size_t n = co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    // The end of the stream is reported as 0 bytes, not as an error.
    if (ec == asio::error::eof) co_return size_t(0);
    if (ec) co_return net::SysError("read", ec);
    co_return n;
  }
  net::Task<base::Err> Write(asio::const_buffer buf) override {
    asio::error_code ec;
    co_await asio::async_write(socket_, buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return net::SysError("write", ec);
    co_return nullptr;
  }
  net::Task<base::Err> ShutdownWrite() override {
    asio::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return net::SysError("shutdown", ec);
    co_return nullptr;
  }
  void Close() override {
    asio::error_code ec;
    socket_.close(ec);
  }
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  std::string RemoteAddress() const override { return remote_; }

 private:
  asio::generic::stream_protocol::socket socket_;
  std::string remote_;
};

// The answer of dialAsync, waited for on the caller's executor.
struct Pending {
  // Set to the far end of time, so that only cancel() ends the wait.
  explicit Pending(asio::any_io_executor ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer wake;
  std::mutex mu;
  std::optional<Result<int>> result;
  bool abandoned = false;  // the caller stopped waiting
};

}  // namespace

net::StreamPtr StreamFromFd(asio::any_io_executor ex, int fd, std::string remote) {
  return std::make_shared<FdStream>(std::move(ex), fd, std::move(remote));
}

net::DialFunc DialThrough(Instance& inst, std::string tag) {
  return [&inst, tag](net::Ctx ctx, std::string network, std::string address) -> net::Task<base::Result<net::StreamPtr>> {
    if (network != "tcp") co_return base::Errorf("dial %s: network %q is not supported", address, network);
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(ex);
    inst.dialAsync(tag, address, [pending](Result<int> r) {
      // Runs on a core thread: hand the answer over to the waiting executor.
      asio::post(pending->wake.get_executor(), [pending, r = std::move(r)]() mutable {
        std::lock_guard lock(pending->mu);
        // Checked under the mutex that the waiter holds when it sets the flag, so the descriptor
        // is either closed here or taken there, not both.
        if (pending->abandoned) {
          if (r.ok()) ::close(*r);  // too late: nobody takes this descriptor
          return;
        }
        pending->result = std::move(r);
        pending->wake.cancel();
      });
    });
    // Without a context deadline the limit is 30 seconds; a context with 5 seconds left gives 5.
    auto limit = ctx && ctx->remaining() ? *ctx->remaining() : std::chrono::seconds(30);
    asio::steady_timer deadline(ex);
    deadline.expires_after(limit);
    deadline.async_wait([pending](asio::error_code ec) {
      if (!ec) pending->wake.cancel();
    });
    std::optional<net::Context::Registration> reg;
    if (ctx) {
      reg = ctx->onDone([pending] {
        // Posted, not cancelled on the spot: cancelling a timer that nobody waits on yet wakes
        // nothing, and a posted handler gets its turn once this coroutine has suspended, given an
        // executor that runs one handler at a time.
        asio::post(pending->wake.get_executor(), [pending] { pending->wake.cancel(); });
      });
    }
    asio::error_code ec;
    // The wait ends with an error when cancelled, which is the normal case, so ec is ignored and
    // `result` tells what happened.
    co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    std::optional<Result<int>> r;
    {
      std::lock_guard lock(pending->mu);
      r = std::move(pending->result);
      pending->abandoned = !r;
    }
    // No result means the wait was cut short: the context's own error is preferred, and the time
    // limit explains the rest.
    if (!r) co_return ctx && ctx->err() ? ctx->err() : base::Errorf("dial %s via %q: timed out", address, tag);
    if (!r->ok()) co_return r->error();
    co_return StreamFromFd(ex, **r, address);
  };
}

}  // namespace velkin::proxy
