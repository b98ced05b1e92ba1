/*
 * Sorts each entry by its prefix into exact names, suffixes or keywords, and looks a domain up in
 * that order, from hash lookups to the linear keyword scan. Entries are normalized when added, but
 * the looked-up domain is compared as it is.
 */
#include "proxy/domain_set.h"

namespace velkin::proxy {

static std::string normal(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool DomainSet::add(std::string_view entry) {
  // Removes the prefix from entry when it matches, so a successful test leaves just the value to
  // store.
  auto take = [&](std::string_view prefix) {
    if (entry.substr(0, prefix.size()) != prefix) return false;
    entry.remove_prefix(prefix.size());
    return true;
  };
  if (take("full:")) {
    full_.insert(normal(entry));
  } else if (take("domain:")) {
    std::string d = normal(entry);
    if (!d.empty() && d.front() == '.') d.erase(0, 1);
    suffix_.insert(std::move(d));
  } else if (take("keyword:")) {
    keywords_.push_back(normal(entry));
  } else if (entry.find(':') != std::string_view::npos) {
    return false;  // another kind ("regexp:", "ext:", ...)
  } else {
    keywords_.push_back(normal(entry));
  }
  return true;
}

bool DomainSet::contains(std::string_view d) const {
  if (!full_.empty() && full_.find(d) != full_.end()) return true;
  if (!suffix_.empty()) {
    // Drops one leading label per round: "a.b.com" tries "a.b.com", "b.com", "com". Whole labels
    // are compared, so "b.com" does not match "ab.com".
    for (std::string_view rest = d;;) {
      if (suffix_.find(rest) != suffix_.end()) return true;
      auto dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  for (const auto& k : keywords_) {
    if (d.find(k) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace velkin::proxy
