// Fuzzes the ML-DSA-65 signature decoder and verifier with one genuine signature
// (the first committed noble case). The first input byte picks the target:
//   even  the rest is the whole signature (any length);
//   odd   the next two bytes give an offset into the genuine signature and the rest
//         overwrites it from there (wrapping), so the mutations reach c~, z and the
//         hints of a signature that is otherwise valid.
// Either way a signature that verifies must be the genuine one: a second accepted
// encoding would be a decoder that is not strict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/browsertls/mldsa.h"

namespace {

std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

struct Genuine {
  std::vector<uint8_t> pk, msg, sig;
  Genuine() {
    std::ifstream in(VELKIN_MLDSA_VECTORS);
    std::string pkHex, msgHex, sigHex;
    in >> pkHex >> msgHex >> sigHex;
    pk = FromHex(pkHex);
    if (msgHex != "-") msg = FromHex(msgHex);
    sig = FromHex(sigHex);
    if (!velkin::net::browsertls::VerifyMlDsa65(pk, msg, sig)) abort();  // the fixture is broken
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Genuine g;
  if (size < 1) return 0;
  std::vector<uint8_t> sig;
  if (data[0] % 2 == 0) {
    sig.assign(data + 1, data + size);
  } else {
    if (size < 3) return 0;
    sig = g.sig;
    size_t at = (size_t{data[1]} << 8 | data[2]) % sig.size();
    for (size_t i = 3; i < size; ++i) sig[(at + i - 3) % sig.size()] = data[i];
  }
  if (velkin::net::browsertls::VerifyMlDsa65(g.pk, g.msg, sig) && sig != g.sig) abort();
  return 0;
}
