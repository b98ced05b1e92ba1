// Arbitrary server lists, settings and rounds: the policy never crashes, and the
// server in use is always none, the pinned server, or a server of the list.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>

#include "engine/selector/policy.h"

using namespace velkin::selector;

namespace {

std::vector<Server> serverList(FuzzedDataProvider& in, const std::vector<std::string>& ids) {
  std::vector<Server> out(in.ConsumeIntegralInRange<size_t>(0, 6));
  for (auto& s : out) {
    s.ID = in.PickValueInArray<std::string>({ids[0], ids[1], ids[2], ids[3], ids[4], ""});
    s.Family = in.PickValueInArray({"udp", "tcp", "sctp"});
    s.Location = in.PickValueInArray({"DE", "US", ""});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  Policy p;
  std::vector<Server> servers = serverList(in, ids);
  p.SetServers(servers);
  p.Initial();
  std::vector<std::string> everPinned;
  for (int round = 0; round < 32 && in.remaining_bytes() > 0; ++round) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: servers = serverList(in, ids); p.SetServers(servers); break;
      case 1: p.Pref = in.PickValueInArray({"auto", "udp", "tcp", "any"}); break;
      case 2: p.Strategy = in.PickValueInArray({"fastest", "stable", ""}); break;
      case 3:
        p.Pinned = in.PickValueInArray<std::string>({"", "a", "b", "zz"});
        everPinned.push_back(p.Pinned);
        break;
      case 4: p.PinnedLocation = in.PickValueInArray({"", "DE", "US", "JP"}); break;
      case 5: p.Initial(); break;
      default: {
        ResultMap results;
        for (const auto& s : p.ProbeTargets(in.ConsumeBool()))
          results[s.ID] = Result{std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(-1, 500))};
        p.Round(results);
      }
    }
    const auto& cur = p.Current();
    // The engine sets Pinned directly, so the server in use may be a pinned ID
    // the list does not hold; it can never be anything else.
    bool known = cur.empty() || std::find(everPinned.begin(), everPinned.end(), cur) != everPinned.end() ||
                 std::any_of(servers.begin(), servers.end(), [&](const Server& s) { return s.ID == cur; });
    if (!known) std::abort();
    if (p.Healthy() && cur.empty()) std::abort();
  }
  return 0;
}
