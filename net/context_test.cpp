/*
 * Exercises cancellation scopes on their own, then through RunSync with coroutines that wait on
 * timers. Most of those waits are far longer than a test may take, so a prompt return shows that
 * the context ended them. Real clocks and threads are used, which is why the time bounds are
 * generous.
 */
#include "net/context.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/errors.h"
#include "net/run.h"

namespace velkin::net {
namespace {

using namespace std::chrono_literals;

// Waits on a timer for `d`; returns an error when the wait was cancelled.
Task<base::Err> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple delivers the error code as a value, so a cancelled wait becomes an ordinary returned
  // error instead of an exception.
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return SysError("sleep", ec);
  co_return nullptr;
}

TEST(Context, CancelEndsChildrenNotParent) {
  auto root = Background();
  auto a = WithCancel(root);
  // The one-hour deadline cannot pass during the test, so the end of b has to come from a through
  // the registration made in attach().
  auto b = WithTimeout(a, 1h);
  auto sibling = WithCancel(root);
  int calls = 0;
  auto reg = b->onDone([&] { ++calls; });
  a->cancel();
  EXPECT_TRUE(base::Is(a->err(), Canceled()));
  EXPECT_TRUE(base::Is(b->err(), Canceled()));
  // cancel() runs the whole chain of callbacks before it returns, on this thread, so a plain int
  // is enough for the count.
  EXPECT_EQ(calls, 1);
  a->cancel();  // a second end changes nothing
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  // Registering on an ended context runs the callback at once.
  auto late = b->onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineIsInheritedAndEndsWithDeadlineExceeded) {
  auto parent = WithTimeout(Background(), 50ms);
  // The parent's deadline is the earlier one, so WithDeadline falls back to WithCancel: the child
  // copies that deadline, arms no timer of its own and ends through its parent.
  auto child = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  // Polls for up to 200 x 10 ms, about two seconds, and stops early once the deadline has arrived.
  for (int i = 0; i < 200 && !child->done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(base::Is(child->err(), DeadlineExceeded()));
  EXPECT_EQ(Classify(child->err()), "timeout");
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  auto ctx = WithCancel(Background());
  // The registration dies at the closing brace, which erases the callback from the context before
  // cancel() can collect it.
  bool ran = false;
  { auto reg = ctx->onDone([&] { ran = true; }); }
  ctx->cancel();
  EXPECT_FALSE(ran);
}

// Many tasks wait under children of one parent while the parent is cancelled
// from another thread: every task ends with Canceled() and none is lost.
TEST(Run, ParentCancelReachesManyTasksAtOnce) {
  auto parent = WithCancel(Background());
  constexpr int kTasks = 200;
  std::atomic<int> canceled{0}, other{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < 4; ++w) {
    waiters.emplace_back([&] {
      std::vector<std::future<base::Err>> results;
      for (int i = 0; i < kTasks / 4; ++i) {
        // RunSync holds its calling thread until the task is done, so each wait gets a thread: 4
        // waiters x 50 calls make the 200 tasks.
        results.push_back(std::async(std::launch::async, [&] {
          return RunSync(WithTimeout(WithCancel(parent), 1h), Sleep(1h));
        }));
      }
      for (auto& r : results) {
        auto e = r.get();
        (base::Is(e, Canceled()) ? canceled : other)++;
      }
    });
  }
  // The pause lets waits get under way. A task that starts after the cancel still counts as
  // canceled, because attaching to an ended parent ends the new context at once.
  std::this_thread::sleep_for(100ms);
  parent->cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(canceled.load(), kTasks);
  EXPECT_EQ(other.load(), 0);
}

TEST(Run, DeadlineCancelsAwaitedOperation) {
  auto start = Clock::now();
  auto err = RunSync(WithTimeout(Background(), 100ms), Sleep(1h));
  EXPECT_TRUE(base::Is(err, DeadlineExceeded())) << base::Text(err);
  // The bound only has to tell a cancelled wait from the full hour, so it leaves room for a slow
  // machine.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Run, ParentCancelFromAnotherThread) {
  auto parent = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    parent->cancel();
  });
  auto err = RunSync(WithTimeout(parent, 1h), Sleep(1h));
  canceller.join();
  EXPECT_TRUE(base::Is(err, Canceled())) << base::Text(err);
}

// A task awaited on another strand: the caller's deadline reaches it on that
// strand, where its own handlers run, and the caller gets the deadline's error.
Task<base::Err> WaitForCancel(asio::strand<asio::io_context::executor_type> target, std::atomic<int>* onTarget) {
  // This expiry is never reached, so the wait can finish only through t.cancel().
  asio::steady_timer t(target, asio::steady_timer::time_point::max());
  auto cs = co_await asio::this_coro::cancellation_state;
  cs.slot().assign([&t, target, onTarget](asio::cancellation_type) {
    // Stores 1 on the target strand and 0 elsewhere; the initial -1 would mean that the handler
    // never ran.
    onTarget->store(target.running_in_this_thread() ? 1 : 0);
    t.cancel();
  });
  // The timer itself ignores cancellation: only the handler above ends it.
  auto [ec] = co_await t.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  co_return ec ? SysError("wait", ec) : nullptr;
}

Task<base::Err> AwaitOn(asio::any_io_executor target, Task<base::Err> op) { co_return co_await OnExecutor(target, std::move(op)); }

TEST(Run, OnExecutorDeliversCancellationOnTheTargetStrand) {
  // Trying each loop as the target keeps the test independent of the loop on which the calling
  // task happens to run.
  for (size_t i = 0; i < LoopCount(); ++i) {
    auto target = asio::make_strand(IoContextAt(i));
    std::atomic<int> onTarget{-1};
    auto err = RunSync(WithTimeout(Background(), 20ms), AwaitOn(target, WaitForCancel(target, &onTarget)));
    EXPECT_TRUE(base::Is(err, DeadlineExceeded())) << base::Text(err);
    EXPECT_EQ(onTarget.load(), 1) << "loop " << i;
  }
}

TEST(Run, CompletesNormallyAndReturnsValue) {
  auto op = []() -> Task<base::Result<int>> {
    auto e = co_await Sleep(1ms);
    if (e) co_return e;
    co_return 42;
  };
  auto r = RunSync(WithTimeout(Background(), 10s), op());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

TEST(Run, AlreadyEndedContextDoesNotStart) {
  auto ctx = WithCancel(Background());
  ctx->cancel();
  std::atomic<bool> started{false};
  auto op = [&]() -> Task<base::Err> {
    started = true;
    co_return nullptr;
  };
  EXPECT_TRUE(base::Is(RunSync(ctx, op()), Canceled()));
  EXPECT_FALSE(started);
}

TEST(Run, RunSyncRefusesRunLoopThread) {
  auto inner = []() -> Task<base::Err> { co_return nullptr; };
  // The nested RunSync is called from a run-loop thread, where blocking would hold up the loop
  // itself, so an error is expected instead of a wait.
  auto outer = [&]() -> Task<base::Err> { co_return RunSync(Background(), inner()); };
  EXPECT_TRUE(base::Is(RunSync(Background(), outer()), ErrRunSyncOnLoop()));
}

TEST(Run, ExceptionBecomesError) {
  auto op = []() -> Task<base::Result<int>> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
    // op() directly, before RunSync had a task to run.
    co_return 1;
  };
  auto r = RunSync(Background(), op());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::Text(r.error()).find("boom"), std::string::npos);
}

}  // namespace
}  // namespace velkin::net
