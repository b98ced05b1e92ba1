#include "engine/xcfg/addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace velkin::xcfg {

namespace {

// inet_pton wants a NUL-terminated text; an address is never longer than this.
constexpr size_t kMaxAddr = 64;

int family(std::string_view s) {
  if (s.empty() || s.size() >= kMaxAddr || s.find('\0') != std::string_view::npos) return 0;
  char buf[kMaxAddr];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  unsigned char out[16];
  if (inet_pton(AF_INET, buf, out) == 1) return 4;
  if (inet_pton(AF_INET6, buf, out) == 1) return 6;
  return 0;
}

}  // namespace

bool isIP(std::string_view s) { return family(s) != 0; }

bool isCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  int fam = family(s.substr(0, slash));
  if (fam == 0) return false;
  auto bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  if (bits.size() > 1 && bits.front() == '0') return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (fam == 4 ? 32 : 128);
}

std::string_view trimSpace(std::string_view s) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace velkin::xcfg
