/*
 * Checks the JSON form of the profile types and the identity and wrapping of the package's errors.
 * Two sample servers, one for each protocol, feed the round trips: an object goes through toJson,
 * sometimes also through text, then back into a fresh object that must compare equal. Separate
 * tests pin the exact key order and the omitted keys. Others decode hand-written JSON with nulls,
 * missing keys, odd letter case and wrong types.
 */
#include "engine/sub/profile.h"

#include <gtest/gtest.h>

#include "engine/sub/errors.h"
#include "engine/sub/fetch_error.h"

namespace velkin::sub {
namespace {

using base::Json;

// SNI stays empty on purpose for the key list below: "sni" must not appear for this server.
Server hy2Server() {
  Server s;
  s.ID = "hy2-0123456789";
  s.Name = "Germany 1";
  s.Location = "Germany";
  s.Protocol = kProtocolHysteria2;
  s.Host = "2001:db8::1";
  s.Port = 443;
  s.HopPorts = "20000-30000";
  s.Auth = "user:pass";
  s.Insecure = true;
  s.PinSHA256 = "ab:cd";
  s.Obfs = "salamander";
  s.ObfsPassword = "pw";
  s.UpMbps = 50;
  s.DownMbps = 200;
  return s;
}

// Sets every VLESS field, so a key forgotten in either direction breaks the round trip.
Server vlessServer() {
  Server s;
  s.ID = "vl-abcdef0123";
  s.Name = "Netherlands";
  s.Location = "Netherlands";
  s.Protocol = kProtocolVLESS;
  s.Host = "vl.example.test";
  s.Port = 8443;
  s.SNI = "www.example.test";
  s.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.Flow = "xtls-rprx-vision";
  s.Encryption = "none";
  s.Security = "reality";
  s.Fingerprint = "chrome";
  s.PublicKey = "pbk";
  s.ShortID = "6ba85179e30d4fc2";
  s.SpiderX = "/";
  s.PQV = "pq";
  s.Network = "tcp";
  return s;
}

// Keeps the iteration order of the object, so comparing with a vector checks the order of the keys
// as well as their presence.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Compares the whole text, so a new field that is written when empty fails here.
TEST(Server, EmptyServerWritesOnlyTheSixFixedKeys) {
  EXPECT_EQ(base::Dump(toJson(Server{})),
            R"({"id":"","name":"","location":"","protocol":"","host":"","port":0})");
}

TEST(Server, KeysInFixedOrderAndRoundTrip) {
  for (const Server& s : {hy2Server(), vlessServer()}) {
    Json j = toJson(s);
    Server back;
    ASSERT_EQ(decodeJson(j, back), nullptr);
    // Uses the defaulted operator==, which takes in fields added to Server later.
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(keysOf(toJson(hy2Server())),
            (std::vector<std::string>{"id", "name", "location", "protocol", "host", "port", "hopPorts", "auth",
                                      "insecure", "pinSHA256", "obfs", "obfsPassword", "upMbps", "downMbps"}));
  EXPECT_EQ(keysOf(toJson(vlessServer())),
            (std::vector<std::string>{"id", "name", "location", "protocol", "host", "port", "sni", "uuid", "flow",
                                      "encryption", "security", "fp", "pbk", "sid", "spx", "pqv", "network"}));
}

// The sample values include a negative counter and a total of 2^40, which would not survive a
// 32-bit field.
TEST(Meta, CountersAlwaysWrittenTheRestOmittedWhenEmpty) {
  EXPECT_EQ(base::Dump(toJson(Meta{})), R"({"upload":0,"download":0,"total":0,"expire":0})");
  Meta m;
  m.Title = "Velkin";
  m.Upload = 1;
  m.Download = -2;
  m.Total = 1LL << 40;
  m.Expire = 1767225600;
  m.UpdateIntervalHours = 12;
  m.WebPageURL = "https://example.test/";
  m.SupportURL = "https://example.test/help";
  m.Announce = "hello";
  m.Mirrors = {"https://m1.example.test", "https://m2.example.test"};
  m.FileName = "sub.txt";
  Json j = toJson(m);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"title", "upload", "download", "total", "expire",
                                                 "updateIntervalHours", "webPageUrl", "supportUrl", "announce",
                                                 "mirrors", "fileName"}));
  Meta back;
  ASSERT_EQ(decodeJson(j, back), nullptr);
  EXPECT_EQ(back, m);
}

TEST(Profile, EmptyProfileForm) {
  EXPECT_EQ(base::Dump(toJson(Profile{})),
            R"({"servers":[],"placeholder":false,"meta":{"upload":0,"download":0,"total":0,"expire":0}})");
}

TEST(Profile, FullRoundTrip) {
  Profile p;
  // Both copies carry the same ID, so this also shows that decoding does not merge servers by ID.
  p.Servers = {hy2Server(), vlessServer(), hy2Server()};  // duplicates are kept
  p.Unsupported = {"ss", "vless-ws"};
  p.Placeholder = true;
  p.PlaceholderMessages = {"Expired", "Renew"};
  p.PlaceholderKind = "paused";
  p.ResumesOn = "2027-01-01";
  p.Meta.Title = "t";
  Json j = toJson(p);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"servers", "unsupported", "placeholder", "placeholderMessages",
                                                 "placeholderKind", "resumesOn", "meta"}));
  Profile back;
  // Goes through text, unlike the Server and Meta tests, so dumping and parsing are covered too.
  ASSERT_EQ(base::DecodeText(base::Dump(j), back), nullptr);
  EXPECT_EQ(back, p);
}

// A null list or object reads like a missing one: no error, and the member keeps its default.
TEST(Profile, NullServersAndMissingPlaceholder) {
  Profile p;
  ASSERT_EQ(base::DecodeText(R"({"servers":null,"meta":null})", p), nullptr);
  EXPECT_TRUE(p.Servers.empty());
  EXPECT_FALSE(p.Placeholder);
  EXPECT_EQ(p.Meta, Meta{});
}

// "PORT" and "FP" fill Port and Fingerprint, and an empty object still counts as one default
// server.
TEST(Profile, MissingKeysOfServersAreZeroAndMembersMatchInAnyCase) {
  Profile p;
  ASSERT_EQ(base::DecodeText(R"({"Servers":[{"ID":"vl-1","PORT":9,"FP":"firefox"},{}]})", p), nullptr);
  ASSERT_EQ(p.Servers.size(), 2u);
  EXPECT_EQ(p.Servers[0].ID, "vl-1");
  EXPECT_EQ(p.Servers[0].Port, 9);
  EXPECT_EQ(p.Servers[0].Fingerprint, "firefox");
  EXPECT_EQ(p.Servers[1], Server{});
}

// The string "443" is not converted to a number: Port stays 0 and an error comes back, yet the
// second server and the later "placeholder" key are decoded.
TEST(Profile, WrongTypeInOneServerStillDecodesTheRest) {
  Profile p;
  base::Err e = base::DecodeText(R"({"servers":[{"id":"a","port":"443"},{"id":"b"}],"placeholder":true})", p);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(p.Servers.size(), 2u);
  EXPECT_EQ(p.Servers[0].ID, "a");
  EXPECT_EQ(p.Servers[0].Port, 0);
  EXPECT_EQ(p.Servers[1].ID, "b");
  EXPECT_TRUE(p.Placeholder);
}

// The FetchError sits inside a wrapper, so As has to walk the chain to find it, and Is has to
// reach the cause one level further down.
TEST(SubErrors, FetchErrorTextAndChain) {
  base::Err cause = base::New("body over 4194304 bytes");
  base::Err e = base::Wrap(NewFetchError("too_large", cause), "refresh: too_large: body over 4194304 bytes");
  const FetchError* fe = base::As<FetchError>(e);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Code(), "too_large");
  // The text of a FetchError is its code, a colon and the text of its cause; the wrapper's
  // "refresh:" prefix is not part of it.
  EXPECT_EQ(fe->text(), "too_large: body over 4194304 bytes");
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_EQ(base::Text(NewFetchError("http_404", "http 404")), "http_404: http 404");
}

// A new error with the same text as ErrNoServers must not match it, while a wrapped ErrHTML still
// does. Callers therefore have to test with Is and not by comparing text.
TEST(SubErrors, SentinelsAreDistinctByIdentity) {
  EXPECT_EQ(base::Text(ErrNoServers), "no_servers");
  EXPECT_FALSE(base::Is(base::New("no_servers"), ErrNoServers));
  EXPECT_TRUE(base::Is(base::Wrap(ErrHTML, "parse: html"), ErrHTML));
  EXPECT_FALSE(base::Is(ErrHTML, ErrEmpty));
}

}  // namespace
}  // namespace velkin::sub
