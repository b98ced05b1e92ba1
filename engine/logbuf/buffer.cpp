#include "engine/logbuf/buffer.h"

#include <bitset>

#include "base/clock.h"

namespace velkin::logbuf {

using base::Json;

Json toJson(const Line& l) {
  Json j = Json::object();
  j["t"] = l.Time;
  j["level"] = l.Level;
  j["src"] = l.Src;
  j["msg"] = l.Msg;
  return j;
}

Json toJson(const std::vector<Line>& lines) {
  Json arr = Json::array();
  for (const auto& l : lines) arr.push_back(toJson(l));
  return arr;
}

base::Err decodeJson(const Json& j, Line& l) {
  base::ObjectDecoder d(j, "Line");
  d.field("t", l.Time).field("level", l.Level).field("src", l.Src).field("msg", l.Msg);
  return d.error();
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr size_t kTokenMin = 16, kTokenMax = 64, kUUIDLen = 36;

// Whether text[i..i+36) is 8-4-4-4-12 hex digits separated by dashes.
bool uuidAt(std::string_view text, size_t i) {
  if (text.size() - i < kUUIDLen) return false;
  for (size_t k = 0; k < kUUIDLen; ++k) {
    char c = text[i + k];
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !isHex(c)) return false;
  }
  return true;
}

// Length of the token match at i ("/s/" plus the letters and digits), or 0.
size_t tokenAt(std::string_view text, size_t i) {
  if (text.compare(i, 3, "/s/") != 0) return 0;
  size_t run = 0;
  while (run < kTokenMax && i + 3 + run < text.size() && isAlnum(text[i + 3 + run])) ++run;
  return run >= kTokenMin ? 3 + run : 0;
}

// Replaces every occurrence, left to right; false when there was none.
bool replaceAll(std::string& s, std::string_view needle, std::string_view with) {
  size_t pos = s.find(needle);
  if (pos == std::string::npos) return false;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (; pos != std::string::npos; pos = s.find(needle, from)) {
    out.append(s, from, pos - from);
    out.append(with);
    from = pos + needle.size();
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
  return true;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The pairs of adjacent bytes of a text, hashed into a small bit set: a secret
// whose first two bytes are not a pair of the text cannot occur in it, which
// spares a search per secret on most lines.
class Pairs {
 public:
  explicit Pairs(std::string_view s) { build(s); }
  void build(std::string_view s) {
    bits_.reset();
    for (size_t i = 1; i < s.size(); ++i) bits_.set(hash(s[i - 1], s[i]));
  }
  bool mayContain(std::string_view secret) const {
    return secret.size() < 2 || bits_.test(hash(secret[0], secret[1]));
  }

 private:
  static size_t hash(char a, char b) {
    return ((static_cast<unsigned char>(a) << 5) ^ static_cast<unsigned char>(b)) & 4095;
  }
  std::bitset<4096> bits_;
};

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  if (!secrets.empty()) {
    Pairs pairs(s);
    for (const auto& secret : secrets) {
      if (secret.empty() || !pairs.mayContain(secret)) continue;
      // A replacement brings new pairs that later secrets may match.
      if (replaceAll(s, secret, "[redacted]")) pairs.build(s);
    }
  }
  // Tokens and identifiers in one left-to-right scan. It gives what the two
  // replacements in turn would give: an identifier never holds '/', so it cannot
  // overlap a token match that starts before it.
  std::string out;
  out.reserve(s.size());
  size_t plain = 0;  // start of the text not yet copied
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '/') {
      if (size_t n = tokenAt(s, i)) {
        out.append(s, plain, i - plain).append("/s/[token]");
        i += n;
        plain = i;
        continue;
      }
    } else if (isHex(s[i]) && uuidAt(s, i)) {
      out.append(s, plain, i - plain).append("[uuid]");
      i += kUUIDLen;
      plain = i;
      continue;
    }
    ++i;
  }
  if (plain == 0) return s;
  out.append(s, plain, std::string::npos);
  return out;
}

Buffer::Buffer()
    : lines_(std::make_unique<std::array<Line, kCapacity>>()),
      secrets_(std::make_shared<const std::vector<std::string>>()) {}

namespace {

std::vector<std::string> keptSecrets(const std::vector<std::string>& secrets) {
  std::vector<std::string> kept;
  for (const auto& s : secrets) {
    if (s.size() >= 4) kept.push_back(s);
  }
  return kept;
}

}  // namespace

void Buffer::SetSecrets(const std::vector<std::string>& secrets) {
  std::vector<std::string> kept = keptSecrets(secrets);
  std::lock_guard lock(mu_);
  tunnel_ = std::move(kept);
  mergeSecretsLocked();
}

void Buffer::SetStandingSecrets(const std::vector<std::string>& secrets) {
  std::vector<std::string> kept = keptSecrets(secrets);
  std::lock_guard lock(mu_);
  standing_ = std::move(kept);
  mergeSecretsLocked();
}

void Buffer::mergeSecretsLocked() {
  auto merged = std::make_shared<std::vector<std::string>>(standing_);
  merged->insert(merged->end(), tunnel_.begin(), tunnel_.end());
  secrets_ = std::move(merged);
}

std::string Buffer::Redact(std::string_view text) const {
  Secrets secrets;
  {
    std::lock_guard lock(mu_);
    secrets = secrets_;
  }
  return logbuf::Redact(text, *secrets);
}

void Buffer::Add(std::string_view level, std::string_view src, std::string_view msg) {
  std::string text = Redact(TrimSpace(msg));
  std::lock_guard lock(mu_);
  Line& slot = (*lines_)[next_];
  slot.Time = base::NowMs();
  slot.Level.assign(level);
  slot.Src.assign(src);
  slot.Msg.swap(text);
  next_ = (next_ + 1) % kCapacity;
  if (next_ == 0) full_ = true;
  ++seq_;
}

std::vector<Line> Buffer::newestLocked(size_t count) const {
  const size_t stored = full_ ? kCapacity : next_;
  if (count > stored) count = stored;
  std::vector<Line> out;
  out.reserve(count);
  // The oldest stored line is at next_ once the ring is full, else at 0.
  const size_t oldest = full_ ? next_ : 0;
  for (size_t k = stored - count; k < stored; ++k) out.push_back((*lines_)[(oldest + k) % kCapacity]);
  return out;
}

std::vector<Line> Buffer::Lines(int64_t n) const {
  std::lock_guard lock(mu_);
  const size_t stored = full_ ? kCapacity : next_;
  size_t count = stored;
  if (n > 0 && static_cast<uint64_t>(n) < stored) count = static_cast<size_t>(n);
  return newestLocked(count);
}

std::pair<std::vector<Line>, uint64_t> Buffer::Since(uint64_t s) const {
  std::lock_guard lock(mu_);
  if (s >= seq_) return {{}, seq_};
  uint64_t fresh = seq_ - s;
  size_t count = fresh > kCapacity ? kCapacity : static_cast<size_t>(fresh);
  return {newestLocked(count), seq_};
}

uint64_t Buffer::Seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

}  // namespace velkin::logbuf
