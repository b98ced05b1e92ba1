/*
 * Checks the identifier digest against known values and under changes of spacing and letter case,
 * then, outside macOS, the search for a machine id over real files in a temporary directory.
 */
#include "engine/api/device_id.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/testkit/tempdir.h"

namespace velkin::api {
namespace {

TEST(HashDeviceID, SaltedDigestOfTheTrimmedLowerCasedIdentifier) {
  // The expected digests hold for one salt only, and the salt is set by the build.
  if (std::string(VELKIN_DEVICE_SALT) != "velkin-hwprint-salt:") GTEST_SKIP() << "built with another salt";
  // Expected digests computed with Python's hashlib over the salt and the text.
  EXPECT_EQ(HashDeviceID("abc"), "3a72b6eb0684c86265fb4820523446d522dfec5cdd7983422a72adc0f4ece4e1");
  EXPECT_EQ(HashDeviceID("E3B0C442-98FC-1C14-9AFB-F4C8996FB924"),
            "4bca3efa33b7c3fc330c4f3507eefbf3f96eb9a7427b19a14f919e1ab15b70f5");
}

TEST(HashDeviceID, SpacesAndLetterCaseDoNotChangeIt) {
  const std::string want = HashDeviceID("e3b0c442-98fc-1c14-9afb-f4c8996fb924");
  ASSERT_EQ(want.size(), 64u);
  EXPECT_EQ(want.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const char* raw : {"  E3B0C442-98FC-1C14-9AFB-F4C8996FB924\n", "\tE3b0c442-98fc-1C14-9afb-f4c8996fb924 "}) {
    EXPECT_EQ(HashDeviceID(raw), want) << raw;
  }
  // Only the last digit differs, so this shows that the whole identifier reaches the digest.
  EXPECT_NE(HashDeviceID("e3b0c442-98fc-1c14-9afb-f4c8996fb925"), want);
}

TEST(HashDeviceID, NothingLeftGivesNoIdentifier) {
  for (const char* raw : {"", "   ", "\t\r\n"}) EXPECT_EQ(HashDeviceID(raw), "") << '"' << raw << '"';
}

#ifndef __APPLE__
TEST(MachineID, FirstFileThatHoldsOneWins) {
  testkit::TempDir tmp;
  const std::string good = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  ::mkfifo(tmp.file("fifo").c_str(), 0600);  // must not block the read
  ::mkdir(tmp.file("folder").c_str(), 0700);
  struct Case {
    const char* name;
    std::string first;  // content of the first file; "<missing>", "<fifo>", "<folder>" for those
    std::string second;
    std::string want;
  };
  // The second path counts only when the first yields nothing: in the first case both files hold a
  // valid id and the first must win. "two ids" is 32 + 1 + 32 + 1 = 66 bytes, over the 64 the
  // reader accepts, and "too short" has 31 digits.
  const std::vector<Case> cases = {
      {"first is read", good + "\n", "0123456789abcdef0123456789abcdef\n", good},
      {"missing first falls back", "<missing>", good + "\n", good},
      {"upper case is lowered", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", "", good},
      {"no line end", good, "", good},
      {"early boot placeholder", "uninitialized\n", good + "\n", good},
      {"empty file", "", good, good},
      {"too short", good.substr(1) + "\n", "<missing>", ""},
      {"not hex", "3d1219c7c4c5404aaa1f6d2a48adfdzz\n", "<missing>", ""},
      {"two ids", good + "\n" + good + "\n", "<missing>", ""},
      {"a fifo", "<fifo>", good, good},
      {"a folder", "<folder>", good, good},
      {"neither", "<missing>", "<missing>", ""},
  };
  for (const auto& c : cases) {
    // Maps the placeholders to fixed paths, of which "absent" is not created; other content, even
    // empty, is written to a file under the given name.
    auto place = [&](const std::string& name, const std::string& content) {
      if (content == "<missing>") return tmp.file("absent");
      if (content == "<fifo>") return tmp.file("fifo");
      if (content == "<folder>") return tmp.file("folder");
      return tmp.write(name, content);
    };
    // The names repeat from case to case, so each write must replace the previous content.
    std::string a = place("a", c.first), b = place("b", c.second);
    EXPECT_EQ(machineIDFrom({a, b}), c.want) << c.name;
  }
}

#endif

}  // namespace
}  // namespace velkin::api
