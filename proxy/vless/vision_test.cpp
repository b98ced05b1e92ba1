#include "proxy/vless/vision.h"

#include <gtest/gtest.h>

#include <random>

#include "base/error.h"

namespace velkin::proxy::vless::vision {
namespace {

const Uuid kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// An inner ServerHello record: suite, and whether it carries supported_versions 1.3.
std::vector<uint8_t> serverHello(uint16_t suite, bool tls13) {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.resize(2 + 32, 0x11);  // random
  body.push_back(32);
  body.resize(body.size() + 32, 0x22);  // session id
  body.push_back(uint8_t(suite >> 8));
  body.push_back(uint8_t(suite));
  body.push_back(0);
  std::vector<uint8_t> ext = {0x00, 0x33, 0x00, 0x02, 0x00, 0x1d};
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> hs = {0x02, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}
const std::vector<uint8_t> kClientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
const std::vector<uint8_t> kAppData = {0x17, 0x03, 0x03, 0x00, 0x05, 1, 2, 3, 4, 5};

// Which command ends each write of one direction, while the other direction's
// packets are watched by the same connection.
TEST(Vision, WhenTheWriterSwitches) {
  struct Step {
    bool mine;  // written by the padder under test; else seen on the reading side
    std::vector<uint8_t> data;
    int want;  // command of the write, -1 for a packet read
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"inner TLS 1.3: direct copy at the first application data",
       {{true, kClientHello, kContinue}, {false, serverHello(0x1301, true), -1}, {true, kAppData, kDirect}}},
      {"TLS_AES_128_CCM_8_SHA256 cannot go direct",
       {{true, kClientHello, kContinue}, {false, serverHello(0x1305, true), -1}, {true, kAppData, kEnd}}},
      {"inner TLS 1.2 ends padding without direct copy",
       {{true, kClientHello, kContinue}, {false, serverHello(0xc02f, false), -1}, {true, kAppData, kEnd}}},
      {"application data before any hello is just data",
       {{true, kAppData, kContinue}}},
      {"plain data is padded while eight packets are watched, then padding ends",
       {{true, bytes({'G', 'E', 'T'}), kContinue}, {false, bytes({'2', '0', '0'}), -1},
        {true, bytes({'a'}), kContinue}, {false, bytes({'b'}), -1}, {true, bytes({'c'}), kContinue},
        {false, bytes({'d'}), -1}, {true, bytes({'e'}), kContinue}, {true, bytes({'f'}), kContinue},
        {true, bytes({'g'}), kEnd}}},
  };
  for (const auto& c : cases) {
    InnerWatch watch;
    Padder padder(kId, watch);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      if (!s.mine) {
        watch.observe(s.data);
        continue;
      }
      std::vector<uint8_t> out;
      EXPECT_EQ(padder.frame(s.data, out), s.want) << c.name << ", step " << i;
    }
  }
}

// Whatever the padder writes, the unpadder gives back exactly the content, however
// the bytes are cut, and the frames keep to their size and padding rules.
TEST(Vision, FramesRoundTripInAnyPieces) {
  std::mt19937 rng(7);
  InnerWatch watch;
  Padder padder(kId, watch);
  std::vector<uint8_t> wire, content;
  std::vector<std::vector<uint8_t>> writes = {{}, kClientHello, std::vector<uint8_t>(20000, 0x5a), bytes({1}),
                                              std::vector<uint8_t>(899, 3)};
  for (const auto& w : writes) {
    size_t before = wire.size();
    padder.frame(w, wire);
    content.insert(content.end(), w.begin(), w.end());
    if (before == 0) {
      // The first frame: the id, then long padding for an empty content.
      ASSERT_GE(wire.size(), 16u + 5 + 900);
      EXPECT_TRUE(std::equal(kId.begin(), kId.end(), wire.begin()));
    }
  }
  for (size_t piece : {size_t{1}, size_t{3}, size_t{700}, size_t{9000}, wire.size()}) {
    Unpadder un(kId);
    std::vector<uint8_t> got;
    for (size_t at = 0; at < wire.size(); at += piece) {
      size_t n = std::min(piece, wire.size() - at);
      ASSERT_EQ(un.feed(std::span(wire).subspan(at, n), got), nullptr);
    }
    EXPECT_EQ(got, content) << "pieces of " << piece;
    EXPECT_TRUE(un.padding());
  }
  // Each frame after the first: header, content, padding within 8192 bytes.
  size_t at = 16;
  while (at < wire.size()) {
    size_t c = size_t(wire[at + 1]) << 8 | wire[at + 2], p = size_t(wire[at + 3]) << 8 | wire[at + 4];
    EXPECT_LE(21 + c + p, kMaxFrame);
    at += 5 + c + p;
  }
  EXPECT_EQ(at, wire.size());
}

TEST(Vision, TheReaderSwitchesAtTheLastFrame) {
  for (uint8_t cmd : {kEnd, kDirect}) {
    std::vector<uint8_t> wire(kId.begin(), kId.end());
    wire.insert(wire.end(), {cmd, 0, 2, 0, 3, 'h', 'i', 0, 0, 0});
    wire.insert(wire.end(), {'r', 'a', 'w'});
    Unpadder un(kId);
    std::vector<uint8_t> got;
    ASSERT_EQ(un.feed(wire, got), nullptr);
    EXPECT_EQ(got, bytes({'h', 'i', 'r', 'a', 'w'}));
    EXPECT_FALSE(un.padding());
    EXPECT_EQ(un.direct(), cmd == kDirect);
  }
}

TEST(Vision, BadFramesAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;  // after the id
    const char* want;            // part of the error; empty: accepted
  } cases[] = {
      {"largest frame", {0, 0x1f, 0xfb, 0, 0}, ""},
      {"content over the frame", {0, 0x20, 0x00, 0, 0}, "content bytes exceeds"},
      {"padding past the frame", {0, 0x00, 0x10, 0x1f, 0xf0}, "padding of 8176 bytes runs past"},
      {"largest length fields", {0, 0xff, 0xff, 0xff, 0xff}, "exceeds"},
      {"unknown command", {3, 0, 0, 0, 0}, "unknown command 3"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> wire(kId.begin(), kId.end());
    wire.insert(wire.end(), c.frame.begin(), c.frame.end());
    Unpadder un(kId);
    std::vector<uint8_t> got;
    base::Err e = un.feed(wire, got);
    if (!*c.want) {
      EXPECT_EQ(e, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_NE(base::Text(e).find(c.want), std::string::npos) << c.name << ": " << base::Text(e);
    EXPECT_EQ(un.feed(bytes({0}), got), e) << "errors are final";
  }
}

TEST(Vision, AStreamWithoutTheIdPassesUnpadded) {
  for (size_t same : {size_t{0}, size_t{5}, size_t{15}}) {
    std::vector<uint8_t> wire(kId.begin(), kId.begin() + same);
    wire.insert(wire.end(), {0xee, 'x', 'y'});
    Unpadder un(kId);
    std::vector<uint8_t> got;
    // Cut right after the matching part, so the mismatch shows in a later piece.
    ASSERT_EQ(un.feed(std::span(wire).first(same), got), nullptr);
    ASSERT_EQ(un.feed(std::span(wire).subspan(same), got), nullptr);
    EXPECT_EQ(got, wire) << same;
    EXPECT_FALSE(un.padding());
  }
}

}  // namespace
}  // namespace velkin::proxy::vless::vision
