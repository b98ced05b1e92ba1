// Domain lists of the routing rules: "full:" (exactly that domain), "domain:"
// (that domain and its subdomains), "keyword:" and plain entries (any domain
// containing the text). Lookups do not allocate.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velkin::proxy {

class DomainSet {
 public:
  // False for an entry kind this set does not know (for example "regexp:").
  bool add(std::string_view entry);
  // `domain` must be lower case without a trailing dot.
  bool contains(std::string_view domain) const;
  bool empty() const { return full_.empty() && suffix_.empty() && keywords_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  Set full_;
  Set suffix_;
  std::vector<std::string> keywords_;
};

}  // namespace velkin::proxy
