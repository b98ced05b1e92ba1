#include "engine/selector/policy.h"

namespace velkin::selector {

void Policy::SetServers(std::vector<Server> servers) {
  servers_ = std::move(servers);
  if (!current_.empty() && !find(current_)) {
    current_.clear();
    healthy_ = false;  // health belongs to the server in use, and there is none now
  }
  if (!Pinned.empty() && !find(Pinned)) Pinned.clear();
}

std::string Policy::Initial() {
  std::string chosen = current_;
  if (!Pinned.empty()) {
    chosen = Pinned;
  } else {
    for (const auto& family : familyOrder()) {
      auto c = candidates(family);
      if (!c.empty()) {
        chosen = c.front()->ID;
        break;
      }
    }
  }
  // A server that has not been measured as the one in use is not known healthy.
  if (chosen != current_) healthy_ = false;
  current_ = std::move(chosen);
  return current_;
}

std::vector<Server> Policy::ProbeTargets(bool full) const {
  std::vector<Server> out;
  for (const auto& s : servers_) {
    if (s.ID.empty()) continue;  // cannot be told apart from "no server"
    bool pinned = isPinned(s);
    if (!PinnedLocation.empty() && s.Location != PinnedLocation && !pinned) continue;
    if (Pinned.empty()) {
      if (Pref == kPrefTCP && s.Family == kFamilyUDP) continue;
      if (Pref == kPrefUDP && s.Family == kFamilyTCP) continue;
    }
    if (fallback_ && s.Family == kFamilyUDP && !full && !pinned) continue;
    out.push_back(s);
  }
  return out;
}

std::pair<std::string, bool> Policy::Round(const ResultMap& results) {
  const std::string before = current_;
  for (const auto& [id, r] : results) lastResults_[id] = r;
  updateUDPHealth(results);

  if (!Pinned.empty()) {
    // A pinned server is never left, even when it fails.
    current_ = Pinned;
    healthy_ = positive(current_);
    return {current_, current_ != before};
  }

  if (const Server* b = best()) {
    const Server* cur = find(current_);
    if (!cur || !positive(cur->ID) || cur->Family != b->Family ||
        (!PinnedLocation.empty() && cur->Location != PinnedLocation)) {
      current_ = b->ID;
      clearChallenger();
    } else if (b->ID == cur->ID || Strategy == kStrategyStable) {
      clearChallenger();
    } else if (delay(cur->ID) - delay(b->ID) <= kSwitchMargin) {
      clearChallenger();
    } else {
      if (challenger_ == b->ID) {
        ++challengeN_;
      } else {
        challenger_ = b->ID;
        challengeN_ = 1;
      }
      if (challengeN_ >= 2) {
        current_ = b->ID;
        clearChallenger();
      }
    }
    healthy_ = positive(current_);
  } else {
    healthy_ = false;
    clearChallenger();
    if (current_.empty()) Initial();
  }
  return {current_, current_ != before};
}

// UDP health is judged from this round's results alone: a round counts only when
// it probed at least one UDP server of the list.
void Policy::updateUDPHealth(const ResultMap& results) {
  bool probed = false, answered = false;
  for (const auto& s : servers_) {
    if (s.Family != kFamilyUDP) continue;
    auto it = results.find(s.ID);
    if (it == results.end()) continue;
    probed = true;
    if (it->second.positive()) {
      answered = true;
      break;
    }
  }
  if (!probed) return;
  if (answered) {
    udpFails_ = 0;
    fallback_ = false;
    return;
  }
  if (udpFails_ < 1000000) ++udpFails_;
  if (udpFails_ >= 2 && Pref == kPrefAuto && !candidates(kFamilyTCP).empty()) fallback_ = true;
}

// The fastest answering candidate of the first family that has one. While UDP
// servers exist and fallback has not been entered, "auto" never picks a TCP server
// in the round in which the UDP servers fail: the move waits for fallback.
const Server* Policy::best() const {
  for (const auto& family : familyOrder()) {
    // The first positive entry of the stable ascending order is the smallest
    // positive delay, earliest in the list among equals: one pass finds it.
    const Server* found = nullptr;
    std::chrono::nanoseconds foundDelay{0};
    bool any = false;
    for (const auto& s : servers_) {
      if (!isCandidate(s, family)) continue;
      any = true;
      auto d = delay(s.ID);
      if (d.count() > 0 && (!found || d < foundDelay)) {
        found = &s;
        foundDelay = d;
      }
    }
    if (found) return found;
    if (family == kFamilyUDP && Pref == kPrefAuto && !fallback_ && any) return nullptr;
  }
  return nullptr;
}

std::vector<std::string> Policy::familyOrder() const {
  if (Pref == kPrefTCP) return {kFamilyTCP};
  if (Pref == kPrefUDP) return {kFamilyUDP};
  if (fallback_) return {kFamilyTCP, kFamilyUDP};
  return {kFamilyUDP, kFamilyTCP};
}

bool Policy::isCandidate(const Server& s, const std::string& family) const {
  return s.Family == family && !s.ID.empty() && (PinnedLocation.empty() || s.Location == PinnedLocation);
}

std::vector<const Server*> Policy::candidates(const std::string& family) const {
  std::vector<const Server*> out;
  for (const auto& s : servers_) {
    if (isCandidate(s, family)) out.push_back(&s);
  }
  return out;
}

const Server* Policy::find(const std::string& id) const {
  if (id.empty()) return nullptr;
  for (const auto& s : servers_) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

bool Policy::positive(const std::string& id) const {
  auto it = lastResults_.find(id);
  return it != lastResults_.end() && it->second.positive();
}

std::chrono::nanoseconds Policy::delay(const std::string& id) const {
  auto it = lastResults_.find(id);
  return it == lastResults_.end() ? std::chrono::nanoseconds{0} : it->second.Delay;
}

void Policy::clearChallenger() {
  challenger_.clear();
  challengeN_ = 0;
}

}  // namespace velkin::selector
