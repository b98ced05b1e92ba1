/*
 * Runs NormalizeLink and isVelkinHost over accepted and refused input. The expected URLs are built
 * from the first domain in the build's list, so the tests follow that setting. A refusal must also
 * carry ErrNotVelkinLink, since callers tell the reason by that error.
 */
#include "engine/sub/link.h"

#include <gtest/gtest.h>

#include "engine/sub/errors.h"

namespace velkin::sub {
namespace {

// The first of the service's own domains, as the build sets them.
std::string ownDomain() {
  std::string all = VELKIN_SERVICE_DOMAINS;
  // With a single domain there is no comma; find then gives npos and substr takes the whole text.
  return all.substr(0, all.find(','));
}

TEST(NormalizeLink, AcceptedAndRefusedForms) {
  const std::string d = ownDomain();
  const std::string tok16 = "abcdEFGH12345678";
  // 16 and 64 are the two ends of the allowed token length; rows below go one shorter and one
  // longer.
  const std::string tok64(64, 'z');
  struct Case {
    std::string link;
    bool allowOther;
    std::string want;  // empty: refused
  };
  // The nested "velkin" row is escaped twice: the first pass turns "%253A" into "%3A", the second
  // into ":". The "/other" row sets allowOther and is still refused, because the service's own
  // hosts never fall under the rule for other providers.
  const Case cases[] = {
      // Import page of the service: the fragment is the token.
      {"https://" + d + "/app/import#" + tok16, false, "https://" + d + "/s/" + tok16},
      {"http://" + d + "/app/import/#" + tok16, false, "https://" + d + "/s/" + tok16},
      {"https://WWW." + d + ".:8443/app/import?x=1#" + tok64, false, "https://WWW." + d + ".:8443/s/" + tok64},
      {"https://" + d + "/app/import#" + tok16.substr(1), false, ""},          // 15 characters
      {"https://" + d + "/app/import#" + tok64 + "a", false, ""},              // 65 characters
      {"https://" + d + "/app/import#abcd-EFGH12345678", false, ""},           // not a token
      {"https://" + d + "/app/import//#" + tok16, false, ""},                  // two slashes
      // The service's own subscription links.
      {"http://" + d + "/s/" + tok16 + "?flag=1#frag", false, "https://" + d + "/s/" + tok16 + "?flag=1"},
      {"https://" + d + "/s/" + tok16 + "/", false, ""},
      {"https://" + d + "/s/" + tok16 + "/more", false, ""},
      {"https://" + d + "/other", true, ""},
      // Other providers.
      {"https://sub.example.org/path?token=1#name", false, ""},
      {"https://sub.example.org/path?token=1#name", true, "https://sub.example.org/path?token=1"},
      {"http://sub.example.org:8080/a%20b", true, "http://sub.example.org:8080/a%20b"},
      {"  https://sub.example.org/x  ", true, "https://sub.example.org/x"},
      // Import links of client apps.
      {"clash://install-config?url=https%3A%2F%2F" + d + "%2Fs%2F" + tok16, false, "https://" + d + "/s/" + tok16},
      {"ClashMeta://install-config?url=https%3A%2F%2Fsub.example.org%2Fa", true, "https://sub.example.org/a"},
      {"clashmeta://install-config?url=https%3A%2F%2Fsub.example.org%2Fa", false, ""},
      {"hiddify://import/?name=x", true, ""},
      {"velkin://add?url=", true, ""},
      {"velkin://add?url=velkin%3A%2F%2Fadd%3Furl%3Dhttps%253A%252F%252Fsub.example.org%252Fz", true,
       "https://sub.example.org/z"},
      // Everything else.
      {"ftp://sub.example.org/x", true, ""},
      {"https:///path", true, ""},
      {"sub.example.org/path", true, ""},
      {"", true, ""},
      {"https://sub.example.org/a b", true, ""},
      {"https://sub.example.org/%zz", true, ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeLink(c.link, c.allowOther);
    if (c.want.empty()) {
      // The message is evaluated only when the assertion fails, so *got is read only when it holds
      // a value, and got.error() below only when it holds an error. A failed ASSERT ends the test,
      // leaving later rows unchecked.
      ASSERT_FALSE(got.ok()) << c.link << " -> " << *got;
      EXPECT_TRUE(base::Is(got.error(), ErrNotVelkinLink)) << c.link;
    } else {
      ASSERT_TRUE(got.ok()) << c.link << ": " << base::Text(got.error());
      EXPECT_EQ(*got, c.want) << c.link;
    }
  }
}

TEST(NormalizeLink, ServiceHostMatching) {
  const std::string d = ownDomain();
  EXPECT_TRUE(isVelkinHost(d));
  // Mixed case, two extra labels and the trailing dot must all be accepted together.
  EXPECT_TRUE(isVelkinHost("A.B." + d + "."));
  // The text ends in the domain, but without a dot before it.
  EXPECT_FALSE(isVelkinHost("evil" + d));
  // Here the domain stands at the front, where it proves nothing about the owner.
  EXPECT_FALSE(isVelkinHost(d + ".evil.org"));
  EXPECT_FALSE(isVelkinHost(""));
  // Dropping the trailing dot leaves an empty host, which must match no domain.
  EXPECT_FALSE(isVelkinHost("."));
}

}  // namespace
}  // namespace velkin::sub
