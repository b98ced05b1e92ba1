/*
 * Tests how errors are found in a cause chain: sentinels by identity, typed records by their
 * class. The chains are built with Errorf, so the tests also pin that %w links a cause while %v
 * only copies its text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace velkin::base {
namespace {

class TestCoded : public CodedError {
 public:
  using CodedError::CodedError;
};

TEST(Error, SentinelsCompareByIdentityThroughWraps) {
  static const Err kEmpty = New("empty");
  // Same text as kEmpty but a separate object, so Is() must not find it in the chain.
  Err other = New("empty");
  Err wrapped = Errorf("parse: %w", kEmpty);
  Err twice = Errorf("refresh: %w", wrapped);

  EXPECT_TRUE(Is(twice, kEmpty));
  EXPECT_FALSE(Is(twice, other));
  EXPECT_EQ(Text(twice), "refresh: parse: empty");
  EXPECT_TRUE(Is(nullptr, nullptr));
  EXPECT_FALSE(Is(nullptr, kEmpty));
}

TEST(Error, TypedRecordIsFoundAnywhereInChain) {
  Err coded = std::make_shared<TestCoded>("port_in_use", "listen failed", New("bind: address already in use"));
  Err chain = Errorf("start: %w", coded);

  const TestCoded* found = As<TestCoded>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), "port_in_use");
  // The cause of the coded error does not appear in the text; it is reachable only by unwrapping.
  EXPECT_EQ(Text(chain), "start: port_in_use: listen failed");
  EXPECT_EQ(Text(found->unwrap()), "bind: address already in use");
  EXPECT_EQ(As<TestCoded>(New("plain")), nullptr);
}

TEST(Error, ErrorfWithoutWrapVerbHasNoCause) {
  Err cause = New("inner");
  Err e = Errorf("outer %v", cause);
  EXPECT_EQ(Text(e), "outer inner");
  EXPECT_FALSE(Is(e, cause));
  EXPECT_EQ(e->unwrap(), nullptr);
}

}  // namespace
}  // namespace velkin::base
