#include "hysteria/config.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velkin::hysteria {
namespace {

TEST(HopAddress, ParsesPortListsAndRanges) {
  auto a = ParseHopAddress("192.0.2.1:443,20000-20003,443,20002");
  ASSERT_TRUE(a.ok()) << base::Text(a.error());
  EXPECT_EQ(a->ip, asio::ip::make_address("192.0.2.1"));
  EXPECT_EQ(a->ports, (std::vector<uint16_t>{443, 20000, 20001, 20002, 20003}));
  ASSERT_EQ(a->endpoints().size(), 5u);
  EXPECT_EQ(a->endpoints()[1], asio::ip::udp::endpoint(a->ip, 20000));

  auto v6 = ParseHopAddress("[2001:db8::1]:1-3");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->ports, (std::vector<uint16_t>{1, 2, 3}));

  auto full = ParseHopAddress("127.0.0.1:1-65535");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->ports.size(), 65535u);
}

TEST(HopAddress, RejectsBadForms) {
  for (const char* bad : {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:0", "192.0.2.1:65536", "192.0.2.1:30-20",
                          "192.0.2.1:1,,2", "192.0.2.1:1-", "192.0.2.1:a", "host.example:443", "2001:db8::1:443",
                          "[2001:db8::1]443", "[2001:db8::1:443", "192.0.2.1:443 "}) {
    EXPECT_FALSE(ParseHopAddress(bad).ok()) << bad;
  }
}

TEST(Pin, MatchesAnyPresentedCertificate) {
  std::string leaf = "leaf certificate bytes", inter = "intermediate bytes";
  // sha256("intermediate bytes"), computed with Python's hashlib.
  std::string pin = "6d49f7ca4be05c103c0ad1cc5c56491ee7e47ab615a45e5c1c5ce03b7f631e81";
  EXPECT_FALSE(CheckPin(pin, {leaf, inter}));
  EXPECT_FALSE(CheckPin(pin, {inter}));
  EXPECT_TRUE(base::Is(CheckPin(pin, {leaf}), ErrPinMismatch()));
  std::string other = pin;
  other[0] = '7';
  EXPECT_TRUE(base::Is(CheckPin(other, {leaf, inter}), ErrPinMismatch()));
  EXPECT_EQ(base::Text(CheckPin(pin, {})), "certificate pin mismatch");
}

}  // namespace
}  // namespace velkin::hysteria
