// ML-DSA-65 verifications per second: ours, and @noble/post-quantum in node in the
// same run (when the package is found; see noble.h).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "net/browsertls/mldsa.h"
#include "net/browsertls/noble.h"
#include "testing/testkit/bytes.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"

namespace {

constexpr const char* kVectors = "net/browsertls/testdata/mldsa65_noble.txt";

// Reads only the first vector line, before the timed loop: key, message and signature in hex. A
// dash stands for the empty message, since >> would skip an empty field and read the signature
// into msg.
void BM_MlDsa65Verify(benchmark::State& state) {
  std::istringstream line(velkin::testkit::ReadFile(kVectors));
  std::string pk, msg, sig;
  line >> pk >> msg >> sig;
  auto key = velkin::testkit::FromHex(pk), signature = velkin::testkit::FromHex(sig);
  auto message = msg == "-" ? std::vector<uint8_t>{} : velkin::testkit::FromHex(msg);
  for (auto _ : state) {
    if (!velkin::net::browsertls::VerifyMlDsa65(key, message, signature)) {
      state.SkipWithError("the committed signature does not verify (run from the source folder)");
      break;
    }
  }
  state.counters["verifies/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MlDsa65VerifyNoble(benchmark::State& state) {
  std::string dir = velkin::net::browsertls::testutil::NobleModulesDir("ml-dsa.js");
  if (dir.empty()) {
    state.SkipWithError("node or @noble/post-quantum not available (set VELKIN_NOBLE_DIR)");
    return;
  }
  double rate = 0;
  for (auto _ : state) {
    auto r = velkin::testkit::RunShell("node net/browsertls/testdata/mldsa65_verify_rate.mjs '" + dir + "' " +
                                       kVectors + " 500");
    if (r.status != 0) {
      state.SkipWithError("node failed");
      return;
    }
    rate = std::stod(r.out);
  }
  // The script's output is already a rate, so it is stored as a plain number; kIsRate would divide
  // it by the elapsed time.
  state.counters["verifies/s"] = rate;
}

}  // namespace

BENCHMARK(BM_MlDsa65Verify)->MinTime(1.0);
// One iteration, because each one starts a node process; real time, because the work happens in
// that child and not on this process's CPU clock.
BENCHMARK(BM_MlDsa65VerifyNoble)->Iterations(1)->UseRealTime();
