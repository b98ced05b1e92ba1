// Waiting for a value that another thread settles a little later (a counter the
// relay bumps after the client has seen the bytes), with a deadline.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace velkin::testkit {

// Polls `get()` every few milliseconds until it returns `want` or `within` has
// passed; returns the last value seen, so the caller asserts it exactly:
//   EXPECT_EQ(EventuallyEq([&] { return stats.uplink(); }, 100u), 100u);
template <class Get, class T>
auto EventuallyEq(Get&& get, const T& want, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + within;
  auto v = get();
  while (!(v == want) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    v = get();
  }
  return v;
}

// Polls `ok()` until it holds or `within` has passed; whether it held.
template <class Pred>
bool Eventually(Pred&& ok, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velkin::testkit
