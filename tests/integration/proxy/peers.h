// Helpers for the proxy core's tests: the test kit (child processes, loopback
// sockets and echo peers, a raw SOCKS5 client) and starting a core.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "proxy/instance.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/process.h"
#include "testing/testkit/socks5.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"

namespace velkin::proxy::testing {

using namespace velkin::testkit;

// Creates and starts a core from its JSON configuration; null (and a failed
// expectation) when either step fails.
inline std::unique_ptr<Instance> startCore(const std::string& json) {
  auto in = Instance::Create(json);
  EXPECT_TRUE(in.ok()) << base::Text(in.error());
  if (!in.ok()) return nullptr;
  Err e = (*in)->start();
  EXPECT_EQ(e, nullptr) << base::Text(e);
  return std::move(*in);
}

// An outbound's byte counters, 0 while it has none. The relay counts a chunk
// once it has written it on, which can be after the client has read it, so tests
// wait for the value they expect: EXPECT_EQ(EventuallyEq(uplinkOf(core, "a"), n), n).
inline auto uplinkOf(const Instance& core, const std::string& tag) {
  return [&core, tag]() -> uint64_t {
    auto t = core.traffic(tag);
    return t ? t->uplink : 0;
  };
}
inline auto downlinkOf(const Instance& core, const std::string& tag) {
  return [&core, tag]() -> uint64_t {
    auto t = core.traffic(tag);
    return t ? t->downlink : 0;
  };
}

}  // namespace velkin::proxy::testing
