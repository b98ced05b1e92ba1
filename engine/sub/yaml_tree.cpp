#include "engine/sub/yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <sstream>

namespace velkin::sub {

const YNode kUndefinedNode;

namespace {

const YNode kNull{YNode::Kind::Null, false, {}, {}};

class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::deque<YNode>& arena) : arena_(arena) {}

  // The "proxies" value of the root mapping, or null when absent.
  const YNode* proxies() const { return proxies_; }
  // The root was something other than a mapping or an empty document.
  bool rootNotMap() const { return rootNotMap_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    // Nulls are all alike: one shared node unless an anchor names this one.
    const YNode* n = &kNull;
    if (anchor != YAML::NullAnchor) {
      YNode* own = startNode(anchor);
      own->kind = YNode::Kind::Null;
      n = own;
    } else {
      attach(n);
    }
    finishValue(keepingParent() || takesProxies() ? n : nullptr, YNode::Kind::Null, "");
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    const YNode* target = it == anchors_.end() ? &kUndefinedNode : it->second;
    attach(target);
    finishValue(target, target->kind, target->value);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    YNode* n = startNode(anchor);
    if (n != nullptr) {
      n->kind = YNode::Kind::Scalar;
      n->str = tag == "!" || tag == "!!str" || tag == "tag:yaml.org,2002:str";
      n->value = value;
    }
    finishValue(n, YNode::Kind::Scalar, value);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    openCollection(anchor, YNode::Kind::Seq);
  }
  void OnSequenceEnd() override { closeCollection(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    openCollection(anchor, YNode::Kind::Map);
  }
  void OnMapEnd() override { closeCollection(); }

 private:
  struct Frame {
    YNode* node;      // null when this collection is not kept
    YNode::Kind kind;
    bool root;        // the document's root mapping
    size_t children = 0;
    bool proxiesNext = false;  // root only: the next value belongs to "proxies"
  };

  bool keepingParent() const { return !stack_.empty() && stack_.back().node != nullptr; }

  bool takesProxies() const {
    return !stack_.empty() && stack_.back().root && stack_.back().proxiesNext && proxies_ == nullptr;
  }

  // A node is built when its parent is kept, when it is anchored, or when it
  // is the "proxies" value.
  YNode* startNode(YAML::anchor_t anchor) {
    if (!keepingParent() && anchor == YAML::NullAnchor && !takesProxies()) {
      return nullptr;
    }
    YNode* n = &arena_.emplace_back();
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    attach(n);
    return n;
  }

  void attach(const YNode* n) {
    if (keepingParent()) stack_.back().node->items.push_back(n);
  }

  // Bookkeeping after a complete value: the root's key/value alternation.
  void finishValue(const YNode* n, YNode::Kind kind, const std::string& scalar) {
    if (stack_.empty()) {
      if (kind != YNode::Kind::Null) rootNotMap_ = true;
      return;
    }
    Frame& f = stack_.back();
    if (f.root) {
      const bool isKey = f.children % 2 == 0;
      if (isKey) {
        f.proxiesNext = kind == YNode::Kind::Scalar && scalar == "proxies";
      } else {
        if (f.proxiesNext && proxies_ == nullptr) proxies_ = n != nullptr ? n : &kUndefinedNode;
        f.proxiesNext = false;
      }
    }
    ++f.children;
  }

  void openCollection(YAML::anchor_t anchor, YNode::Kind kind) {
    const bool isRoot = stack_.empty();
    if (isRoot && kind != YNode::Kind::Map) rootNotMap_ = true;
    YNode* n = startNode(anchor);
    if (n != nullptr) n->kind = kind;
    stack_.push_back(Frame{n, kind, isRoot && kind == YNode::Kind::Map});
  }

  void closeCollection() {
    if (stack_.empty()) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    if (stack_.empty()) return;  // the root itself
    finishValue(f.node, f.kind, "");
  }

  std::deque<YNode>& arena_;
  std::unordered_map<YAML::anchor_t, const YNode*> anchors_;
  std::vector<Frame> stack_;
  const YNode* proxies_ = nullptr;
  bool rootNotMap_ = false;
};

}  // namespace

// The YAML reader keeps every token of a flow collection ("[...]", "{...}")
// in memory until the outermost one closes, a few hundred bytes per token, so a
// body of nested or endless brackets would take gigabytes. This scan counts the
// tokens of each outermost flow collection (roughly: indicators and scalars,
// outside quotes and comments) so that such documents are refused up front.
// The limit is far above what a subscription needs: a whole list of thousands
// of proxies written in flow style stays below it.
bool flowCollectionsWithinLimit(std::string_view t) {
  size_t depth = 0, tokens = 0;
  bool tokenStart = true;   // a new token may begin here
  bool lineStart = true;    // only indentation so far on this line
  bool inScalar = false;    // inside a flow plain scalar
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\n') {
      lineStart = tokenStart = true;
      inScalar = false;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (depth > 0) inScalar = false;
      tokenStart = tokenStart || depth > 0 || lineStart;
      continue;
    }
    const bool prevBlank = i == 0 || t[i - 1] == ' ' || t[i - 1] == '\t' || t[i - 1] == '\n';
    if (c == '#' && prevBlank) {  // a comment runs to the end of the line
      while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
      continue;
    }
    if ((c == '"' || c == '\'') && tokenStart) {  // a quoted scalar, maybe over several lines
      for (++i; i < t.size(); ++i) {
        if (c == '"' && t[i] == '\\') {
          ++i;
        } else if (t[i] == c) {
          if (c == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
      if (depth > 0) ++tokens;
      tokenStart = lineStart = false;
      continue;
    }
    lineStart = false;
    if (depth == 0) {
      if ((c == '[' || c == '{') && tokenStart) {
        depth = 1;
        tokens = 1;
        tokenStart = true;
        continue;
      }
      // "- " and "? " start entries, ": " starts a value; anything else is
      // part of a plain scalar, where brackets mean nothing.
      const bool blankNext = i + 1 >= t.size() || t[i + 1] == ' ' || t[i + 1] == '\n' || t[i + 1] == '\r';
      tokenStart = (c == '-' || c == '?') ? tokenStart && blankNext : c == ':' && blankNext;
      continue;
    }
    switch (c) {
      case '[': case '{':
        ++depth;
        ++tokens;
        inScalar = false;
        tokenStart = true;
        break;
      case ']': case '}':
        --depth;
        ++tokens;
        inScalar = false;
        tokenStart = true;
        break;
      case ',': case ':': case '?':
        ++tokens;
        inScalar = false;
        tokenStart = true;
        break;
      default:
        if (!inScalar) ++tokens;
        inScalar = true;
        tokenStart = false;
    }
    if (tokens > kMaxFlowTokens) return false;
    if (depth == 0) tokens = 0;
  }
  return true;
}

bool ProxiesDocument::read(std::string_view text) {
  arena_.clear();
  proxies_ = &kUndefinedNode;
  if (!flowCollectionsWithinLimit(text)) return false;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder tree(arena_);
    parser.HandleNextDocument(tree);
    if (tree.rootNotMap()) return false;
    if (tree.proxies() != nullptr) proxies_ = tree.proxies();
    return true;
  } catch (const YAML::Exception&) {
    // Syntax errors and too deep nesting.
    return false;
  }
}

}  // namespace velkin::sub
