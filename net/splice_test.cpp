#include "net/splice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <chrono>
#include <string>
#include <tuple>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace velkin::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Two connected loopback sockets, both non-blocking.
std::pair<tcp::socket, tcp::socket> ConnectedPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.non_blocking(true);
  b.non_blocking(true);
  return {std::move(a), std::move(b)};
}

void ResetOnClose(tcp::socket& s) { s.set_option(asio::socket_base::linger(true, 0)); }

// A pump from `in` to `out` between two loopback pairs: a test writes on
// `writer` and reads on `reader`.
struct PumpRig {
  asio::io_context io;
  tcp::socket writer{io}, in{io}, out{io}, reader{io};
  std::atomic<uint64_t> moved{0};
  SpliceEnd end;
  bool pumped = false;

  PumpRig() {
    std::tie(writer, in) = ConnectedPair(io);
    std::tie(out, reader) = ConnectedPair(io);
  }
  // Starts the pump (watch.moved is set to `moved`); once it ends, `out` is
  // half-closed when asked.
  void start(SpliceWatch watch, bool shutdownOut) {
    watch.moved = &moved;
    asio::co_spawn(io, [this, watch, shutdownOut]() -> Task<void> {
      end = co_await SplicePump(in, out, watch);
      if (shutdownOut) out.shutdown(tcp::socket::shutdown_send);
      pumped = true;
    }, asio::detached);
  }
};

// The relay's destination reads nothing until the source has finished and
// closed, so the pump has to wait for room many times: every byte must still
// arrive in order, and the count must be exact.
TEST(SplicePump, SourceClosingEarlyDeliversEveryByteAndCountsThem) {
  if (!CanSplice()) GTEST_SKIP() << "no splice on this system";
  PumpRig r;
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char((i * 7919) >> 8);

  auto before = std::chrono::steady_clock::now() - 1h;
  auto last = before;
  bool written = false;
  std::string got;

  asio::co_spawn(r.io, [&]() -> Task<void> {
    co_await asio::async_write(r.writer, asio::buffer(data), asio::use_awaitable);
    r.writer.close();
    written = true;
  }, asio::detached);
  r.start(SpliceWatch{nullptr, &last}, true);
  asio::co_spawn(r.io, [&]() -> Task<void> {
    // Hold back until the writer is done, so the relay's output backs up.
    asio::steady_timer t(r.io);
    for (int i = 0; i < 500 && !written; i++) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    std::error_code ec;
    co_await asio::async_read(r.reader, asio::dynamic_buffer(got), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
  }, asio::detached);
  r.io.run_for(30s);

  ASSERT_TRUE(written);
  ASSERT_TRUE(r.pumped);
  EXPECT_TRUE(r.end.finished);
  EXPECT_EQ(r.end.readErrno, 0);
  EXPECT_EQ(r.end.writeErrno, 0);
  EXPECT_EQ(r.moved.load(), data.size());
  EXPECT_GT(last, before);
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes, or different ones";
}

// Interactive traffic: each small message must come out of the relay before
// the next one goes in (the sender waits for it), so a direction that goes to
// wait after a short splice must still see every byte that arrives; a missed
// wake-up stalls the exchange. Sizes cross the point where a short splice is
// taken for an empty source.
TEST(SplicePump, SmallMessagesPassOneByOneWhileTheSenderWaitsForEach) {
  if (!CanSplice()) GTEST_SKIP() << "no splice on this system";
  PumpRig r;
  int exchanged = 0;
  uint64_t total = 0;
  const size_t sizes[] = {1, 7, 1448, 4095, 4096, 4097, 16384, 40000, 65536, 65537, 100000};
  constexpr int kRounds = 60;

  r.start(SpliceWatch{nullptr, nullptr, false}, true);
  asio::co_spawn(r.io, [&]() -> Task<void> {
    std::error_code ec;
    for (int i = 0; i < kRounds; i++) {
      std::string msg(sizes[i % std::size(sizes)], '\0');
      for (size_t k = 0; k < msg.size(); k++) msg[k] = char(i * 31 + k);
      co_await asio::async_write(r.writer, asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string got(msg.size(), '\0');
      co_await asio::async_read(r.reader, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || got != msg) break;
      total += msg.size();
      exchanged++;
    }
    r.writer.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  r.io.run_for(20s);

  EXPECT_EQ(exchanged, kRounds);
  ASSERT_TRUE(r.pumped);
  EXPECT_TRUE(r.end.finished);
  EXPECT_EQ(r.moved.load(), total);
}

// A reset on either side ends the direction as a failure and says which side
// failed and how, so that the caller can pass the reset on.
TEST(SplicePump, ResetOnEitherSideIsReportedWithItsError) {
  if (!CanSplice()) GTEST_SKIP() << "no splice on this system";
  for (bool sourceResets : {true, false}) {
    SCOPED_TRACE(sourceResets ? "source resets" : "destination resets");
    PumpRig r;
    r.start(SpliceWatch{nullptr, nullptr, true}, false);
    asio::co_spawn(r.io, [&]() -> Task<void> {
      std::error_code ec;
      if (sourceResets) {
        ResetOnClose(r.writer);
        r.writer.close();
        co_return;
      }
      ResetOnClose(r.reader);
      r.reader.close();
      // Keep sending until the relay notices the reset peer; bounded.
      std::string chunk(64 << 10, 'x');
      for (int i = 0; i < 200 && !r.pumped; i++) {
        co_await asio::async_write(r.writer, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }, asio::detached);
    r.io.run_for(20s);

    ASSERT_TRUE(r.pumped);
    EXPECT_FALSE(r.end.finished);
    if (sourceResets) {
      EXPECT_EQ(r.end.readErrno, ECONNRESET);
      EXPECT_EQ(r.end.writeErrno, 0);
    } else {
      EXPECT_EQ(r.end.readErrno, 0);
      EXPECT_TRUE(r.end.writeErrno == ECONNRESET || r.end.writeErrno == EPIPE) << r.end.writeErrno;
    }
  }
}

// A splice into a socket that can no longer send raises SIGPIPE (splice has no
// MSG_NOSIGNAL), which would end the whole process; on the run loop's threads
// the pump must see EPIPE instead.
TEST(SplicePump, DestinationThatCannotSendEndsWithEpipeOnTheRunLoop) {
  if (!CanSplice()) GTEST_SKIP() << "no splice on this system";
  asio::io_context& io = IoContext();
  auto [writer, in] = ConnectedPair(io);
  auto [out, reader] = ConnectedPair(io);
  out.shutdown(tcp::socket::shutdown_send);
  asio::write(writer, asio::buffer("bytes", 5));
  std::promise<SpliceEnd> done;
  asio::co_spawn(io, [&]() -> Task<void> { done.set_value(co_await SplicePump(in, out)); }, asio::detached);
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get().writeErrno, EPIPE);
}

}  // namespace
}  // namespace velkin::net
