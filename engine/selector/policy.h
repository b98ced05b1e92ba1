// Server selection: which server the tunnel uses before anything is measured,
// which servers each probe round measures, and after each round whether to stay,
// move to a clearly faster server, or fall back from UDP to TCP servers.
//
// A Policy has no lock and no clock. Its owner (the engine) calls it under its own
// lock and the health monitor supplies the rounds; const getters may run
// concurrently only with other const calls.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velkin::selector {

inline constexpr const char* kFamilyUDP = "udp";  // Hysteria2 servers
inline constexpr const char* kFamilyTCP = "tcp";  // VLESS servers

inline constexpr const char* kPrefAuto = "auto";
inline constexpr const char* kPrefUDP = "udp";
inline constexpr const char* kPrefTCP = "tcp";

inline constexpr const char* kStrategyFastest = "fastest";
inline constexpr const char* kStrategyStable = "stable";

// A faster server must beat the current one by more than this, in two rounds in a
// row, before it takes over.
inline constexpr std::chrono::milliseconds kSwitchMargin{100};

struct Server {
  std::string ID;
  std::string Family;  // "udp" or "tcp"
  std::string Location;

  bool operator==(const Server&) const = default;
};

// One probe's outcome: how long it took (at least 1 ms) or 0 when it failed.
struct Result {
  std::chrono::nanoseconds Delay{0};

  bool positive() const { return Delay.count() > 0; }
  bool operator==(const Result&) const = default;
};

using ResultMap = std::unordered_map<std::string, Result>;

class Policy {
 public:
  // Set by the engine from the configuration and on every user selection.
  std::string Pref = kPrefAuto;             // "auto", "udp" or "tcp"
  std::string Strategy = kStrategyFastest;  // "fastest" or "stable"
  std::string Pinned;                       // server ID; empty = automatic
  std::string PinnedLocation;               // empty = any location

  // Replaces the server list (subscription order). Forgets the server in use and
  // the pinned server when the new list does not hold them.
  void SetServers(std::vector<Server> servers);

  // The choice before any measurement; it becomes the server in use.
  std::string Initial();

  // The servers to measure in this round. While fallen back, UDP servers are
  // measured only in full rounds.
  std::vector<Server> ProbeTargets(bool full) const;

  // Takes one round's results and returns the server in use and whether it changed.
  std::pair<std::string, bool> Round(const ResultMap& results);

  const std::string& Current() const { return current_; }
  bool Fallback() const { return fallback_; }
  bool Healthy() const { return healthy_; }
  // The latest result of every server measured in this run.
  // Valid until the next non-const call.
  const ResultMap& Results() const { return lastResults_; }

 private:
  std::vector<std::string> familyOrder() const;
  bool isCandidate(const Server& s, const std::string& family) const;
  std::vector<const Server*> candidates(const std::string& family) const;
  const Server* find(const std::string& id) const;
  bool positive(const std::string& id) const;
  std::chrono::nanoseconds delay(const std::string& id) const;
  bool isPinned(const Server& s) const { return !Pinned.empty() && s.ID == Pinned; }
  void updateUDPHealth(const ResultMap& results);
  const Server* best() const;
  void clearChallenger();

  std::vector<Server> servers_;
  std::string current_;
  int udpFails_ = 0;
  bool fallback_ = false;
  std::string challenger_;
  int challengeN_ = 0;
  ResultMap lastResults_;
  bool healthy_ = false;
};

}  // namespace velkin::selector
