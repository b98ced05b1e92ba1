#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "net/errors.h"
#include "net/run.h"

namespace velkin::net {

namespace {

using Addrs = std::vector<asio::ip::address>;
using AddrsResult = base::Result<Addrs>;

AddrsResult Lookup(const std::string& host, Family family) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = family == Family::V4 ? AF_INET : family == Family::V6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::string op = "lookup " + host;
  if (rc != 0) {
    std::error_code ec;
    if (rc == EAI_SYSTEM) ec = std::error_code(errno, std::system_category());
    return DnsError(op, ec, gai_strerror(rc));
  }
  Addrs out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    asio::ip::address a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    bool seen = false;
    for (auto& x : out) seen = seen || x == a;
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return DnsError(op, {}, "no addresses");
  return out;
}

// Shared between the lookup thread, the timer and the awaiting task; touched
// only on the task's executor except for the hand-off post.
template <class Handler>
struct LookupOp {
  explicit LookupOp(Handler h, asio::any_io_executor ex)
      : handler(std::move(h)), ex(std::move(ex)), timer(this->ex) {}
  Handler handler;
  asio::any_io_executor ex;
  asio::steady_timer timer;
  bool finished = false;

  void finish(AddrsResult r) {
    if (finished) return;
    finished = true;
    timer.cancel();
    // Posted, never called inline: finish() may run inside a cancellation
    // signal's emit, and the resumed task would reassign that signal's slot.
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
};

}  // namespace

Task<base::Result<std::vector<asio::ip::address>>> Resolve(Ctx ctx, std::string host,
                                                           std::chrono::milliseconds timeout,
                                                           Family family) {
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Addrs{literal};
  if (host.empty()) co_return DnsError("lookup", {}, "empty host name");

  auto lookup = [host, timeout, family](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    using Op = LookupOp<decltype(handler)>;
    auto op = std::make_shared<Op>(std::move(handler), ex);
    if (slot.is_connected()) {
      slot.assign([op, host](asio::cancellation_type) {
        op->finish(DnsError("lookup " + host, std::make_error_code(std::errc::operation_canceled),
                            "lookup canceled"));
      });
    }
    if (timeout.count() > 0) {
      op->timer.expires_after(timeout);
      op->timer.async_wait([op, host](std::error_code e) {
        if (!e) op->finish(DnsError("lookup " + host, std::make_error_code(std::errc::timed_out), "lookup timed out"));
      });
    }
    // getaddrinfo cannot be interrupted: it runs on its own thread, which may
    // outlive an abandoned lookup; it only posts its result back.
    std::thread([op, host, family] {
      auto r = Lookup(host, family);
      asio::post(op->ex, [op, r = std::move(r)]() mutable { op->finish(std::move(r)); });
    }).detach();
  };
  auto work = [](auto init) -> Task<AddrsResult> {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(AddrsResult)>(
        std::move(init), asio::use_awaitable);
  };
  co_return co_await Run(ctx, work(std::move(lookup)));
}

}  // namespace velkin::net
