// Seeded mutations of the fixtures and of typical links: whatever comes out,
// parsing never crashes, never fails with anything but its own errors, and
// every profile it returns keeps the rules of a profile.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "engine/sub/invariants.h"
#include "engine/sub/parse.h"

namespace velkin::sub {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in("engine/sub/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes that matter to the parsers: separators of links, YAML indicators,
// Base64 padding, bytes that break UTF-8.
const std::string kInteresting = std::string("%[]:@#?&=/,-+;\n\r\t {}'\"*&!|>~.") + "\xFF\xC3\x00" + "0123456789";

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  std::string mutate(std::string s, const std::vector<std::string>& donors) {
    const int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) {
      const size_t pos = s.empty() ? 0 : pick(s.size());
      switch (pick(7)) {
        case 0:  // flip one byte
          if (!s.empty()) s[pos] = static_cast<char>(s[pos] ^ (1u << pick(8)));
          break;
        case 1:  // insert a byte that means something
          s.insert(pos, 1, kInteresting[pick(kInteresting.size())]);
          break;
        case 2:  // delete a run
          s.erase(pos, 1 + pick(16));
          break;
        case 3: {  // duplicate a run
          const std::string run = s.substr(pos, 1 + pick(64));
          s.insert(pos, run);
          break;
        }
        case 4: {  // splice a run from another input
          const std::string& d = donors[pick(donors.size())];
          if (!d.empty()) {
            const size_t from = pick(d.size());
            s.insert(pos, d.substr(from, 1 + pick(80)));
          }
          break;
        }
        case 5:  // truncate
          s.resize(pos);
          break;
        default:  // replace a byte by a random one
          if (!s.empty()) s[pos] = static_cast<char>(pick(256));
          break;
      }
    }
    return s;
  }

  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(Mutation, BodiesKeepProfileRules) {
  const std::vector<std::string> fixtures = {
      readFixture("base64_wrapped.txt"), readFixture("clash_mixed.yaml"), readFixture("placeholder.txt"),
      readFixture("meta_comments.txt"),
  };
  for (const std::string& f : fixtures) ASSERT_FALSE(f.empty());
  // The unmutated fixtures hold too.
  for (const std::string& f : fixtures) EXPECT_EQ(checkBodyResult(ParseBody(f, {})), "");

  Mutator m(20260101);
  int profiles = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string body = m.mutate(fixtures[round % fixtures.size()], fixtures);
    const Headers headers = round % 3 == 0 ? Headers{{"profile-title", m.mutate("base64:SGVsbG8=", fixtures)},
                                                     {"velkin-sub-mirrors", m.mutate("https://a.example/x/", fixtures)},
                                                     {"subscription-userinfo", m.mutate("upload=1; total=2e3", fixtures)}}
                                           : Headers{};
    auto r = ParseBody(body, headers);
    profiles += r.ok() ? 1 : 0;
    const std::string why = checkBodyResult(r);
    ASSERT_EQ(why, "") << "round " << round << " body:\n" << body;
  }
  // Most mutations leave some servers intact: the rules were checked on real
  // profiles, not only on failures.
  EXPECT_GT(profiles, 1000);
}

TEST(Mutation, LinksKeepServerRules) {
  const std::vector<std::string> links = {
      "hy2://pw@h.example:443,20000-30000/?sni=s&insecure=1&mport=1000-2000&upmbps=10mbps#A%20%C2%B7%20B",
      "hysteria2://u:p@[2001:db8::1]:8443?obfs=salamander&obfs-password=x&pinSHA256=AB#Name%20(1)",
      "vless://id@v.example:443?security=reality&pbk=K&sid=1&type=raw&flow=xtls-rprx-vision#DE%20%7C%20X",
      "vless://id@[::1]:1?encryption=&type=tcp&sni=a&fp=chrome",
  };
  Mutator m(7);
  int servers = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string link = m.mutate(links[round % links.size()], links);
    auto r = ParseURI(link);
    servers += r.ok() ? 1 : 0;
    ASSERT_EQ(checkURIResult(r), "") << "round " << round << ": " << link;
  }
  EXPECT_GT(servers, 1000);
}

}  // namespace
}  // namespace velkin::sub
