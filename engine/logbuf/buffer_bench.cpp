// Cost of adding one line to the ring, with and without secrets to redact.
#include <benchmark/benchmark.h>

#include "engine/logbuf/buffer.h"

namespace velkin::logbuf {
namespace {

std::vector<std::string> serverSecrets(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("server-" + std::to_string(i) + ".example.test");
    out.push_back("auth-password-" + std::to_string(i));
  }
  return out;
}

void BM_AddNoSecrets(benchmark::State& state) {
  Buffer b;
  for (auto _ : state) b.Add(kInfo, kSrcEngine, "probe hy2-0123456789 ok in 42 ms");
}
BENCHMARK(BM_AddNoSecrets);

// A typical engine run: the secrets of every server of the profile are set.
void BM_AddWithSecrets(benchmark::State& state) {
  Buffer b;
  b.SetSecrets(serverSecrets(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    b.Add(kInfo, kSrcEngine,
          "dial server-7.example.test:443 via hy2-0123456789 for https://velkin.app/s/0123456789abcdefghij "
          "id 123e4567-e89b-12d3-a456-426614174000");
  }
  state.SetLabel(std::to_string(state.range(0) * 2) + " secrets");
}
BENCHMARK(BM_AddWithSecrets)->Arg(1)->Arg(20)->Arg(200);

void BM_AddWithSecretsThreads(benchmark::State& state) {
  static Buffer b;
  if (state.thread_index() == 0) b.SetSecrets(serverSecrets(20));
  for (auto _ : state) b.Add(kInfo, kSrcEngine, "dial server-7.example.test:443 via hy2-0123456789");
}
BENCHMARK(BM_AddWithSecretsThreads)->Threads(4);

}  // namespace
}  // namespace velkin::logbuf

BENCHMARK_MAIN();
