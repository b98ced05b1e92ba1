#include "engine/netbind/route.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace velkin::netbind {
namespace {

constexpr uint32_t kRtfUp = 0x0001;
constexpr uint32_t kRtfReject = 0x0200;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool parseHex(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseDec(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ParseRouteInterface(std::string_view output) {
  std::string found;
  bool done = false;
  forEachLine(output, [&](std::string_view line) {
    if (done) return;
    line = Trim(line);
    constexpr std::string_view key = "interface:";
    if (line.substr(0, key.size()) == key) {
      found = std::string(Trim(line.substr(key.size())));
      done = true;
    }
  });
  return found;
}

std::string ParseProcRoute(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  std::string best;
  uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    auto f = fields(line);
    if (f.size() < 8) return;
    uint32_t dest, flags, metric, mask;
    if (!parseHex(f[1], dest) || !parseHex(f[3], flags) || !parseDec(f[6], metric) ||
        !parseHex(f[7], mask))
      return;
    if (dest != 0 || mask != 0 || !(flags & kRtfUp) || (flags & kRtfReject)) return;
    if (best.empty() || metric < bestMetric) {
      best = std::string(f[0]);
      bestMetric = metric;
    }
  });
  return best;
}

std::string ParseProcIpv6Route(std::string_view text) {
  // dest destlen src srclen nexthop metric refcnt use flags iface (all hex)
  std::string best;
  uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 10) return;
    uint32_t destLen, metric, flags;
    if (f[0] != std::string_view("00000000000000000000000000000000") || !parseHex(f[1], destLen) ||
        destLen != 0 || !parseHex(f[5], metric) || !parseHex(f[8], flags))
      return;
    if (!(flags & kRtfUp) || (flags & kRtfReject) || f[9] == std::string_view("lo")) return;
    if (best.empty() || metric < bestMetric) {
      best = std::string(f[9]);
      bestMetric = metric;
    }
  });
  return best;
}

}  // namespace velkin::netbind
