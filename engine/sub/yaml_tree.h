// The part of a Clash-style YAML document that subscriptions need, read from
// yaml-cpp's events into a compact tree. Internal to package sub.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velkin::sub {

// One value of the document.
struct YNode {
  enum class Kind : uint8_t { Undefined, Null, Scalar, Seq, Map } kind = Kind::Undefined;
  bool str = false;    // a quoted or !!str-tagged scalar: always a string
  std::string value;   // scalar text
  std::vector<const YNode*> items;  // sequence items; map keys and values alternating

  bool isScalar() const { return kind == Kind::Scalar; }
  bool isMap() const { return kind == Kind::Map; }
  bool isSeq() const { return kind == Kind::Seq; }
  bool isNull() const { return kind == Kind::Null; }
};

// What a missing key or member reads as.
extern const YNode kUndefinedNode;

// The "proxies" value of a document's root mapping. Only that value and
// anchored values (which aliases may point to) are kept; the rest of the
// document is checked for syntax and dropped as it streams by.
class ProxiesDocument {
 public:
  // Reads the first document of `text`. False when it does not parse, nests
  // too deeply, holds a flow collection beyond the token limit below, or has a
  // root that is neither a mapping nor empty. May throw std::bad_alloc.
  bool read(std::string_view text);

  // The "proxies" value (kUndefinedNode when absent). Valid while this lives.
  const YNode& proxies() const { return *proxies_; }

 private:
  std::deque<YNode> arena_;
  const YNode* proxies_ = &kUndefinedNode;
};

// Tokens allowed in one outermost flow collection (see yaml_tree.cpp).
inline constexpr size_t kMaxFlowTokens = 250000;

bool flowCollectionsWithinLimit(std::string_view text);

}  // namespace velkin::sub
