#include "hysteria/byte_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velkin::hysteria {
namespace {

// Appends and reads of many sizes (across block edges, exactly a block, many
// blocks at once, empty) against a plain string: the bytes come out in order,
// none lost or repeated, and the size always matches.
TEST(ByteQueue, KeepsOrderAcrossBlocksForAnyMixOfSizes) {
  struct Case {
    size_t max_append, max_read;
  } cases[] = {
      {1, 1},
      {1300, 65536},                                 // packets in, relay-sized reads out
      {ByteQueue::kBlock, ByteQueue::kBlock},        // whole blocks
      {3 * ByteQueue::kBlock + 7, 100},              // long appends, short reads
      {50, 5 * ByteQueue::kBlock},                   // reads that drain it
  };
  for (const auto& c : cases) {
    std::mt19937 rng(static_cast<unsigned>(c.max_append * 31 + c.max_read));
    ByteQueue q;
    std::string in, out;
    uint8_t next = 0;
    auto piece = [&] {
      std::string p(rng() % (c.max_append + 1), '\0');
      for (auto& ch : p) ch = static_cast<char>(next++ * 7 + 3);
      in += p;
      return p;
    };
    for (int step = 0; step < 3000; ++step) {
      if (rng() % 2) {
        auto p = piece();
        q.append(p.data(), p.size());
      } else {
        std::string buf(rng() % (c.max_read + 1), '\0');
        size_t got = q.read(buf.data(), buf.size());
        ASSERT_LE(got, buf.size());
        out.append(buf.data(), got);
        // A read takes everything it has room for.
        ASSERT_EQ(got, std::min(buf.size(), in.size() - (out.size() - got)));
      }
      ASSERT_EQ(q.size(), in.size() - out.size()) << "max append " << c.max_append << ", step " << step;
      ASSERT_EQ(q.empty(), q.size() == 0);
    }
    std::string rest(q.size(), '\0');
    ASSERT_EQ(q.read(rest.data(), rest.size()), rest.size());
    out += rest;
    EXPECT_TRUE(out == in) << "max append " << c.max_append << ": " << out.size() << " of " << in.size();
    EXPECT_TRUE(q.empty());
  }
}

}  // namespace
}  // namespace velkin::hysteria
