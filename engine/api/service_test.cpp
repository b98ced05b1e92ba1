/*
 * Exercises how a service comes up from its state folder, what its snapshot then reports and how
 * its state gets back to disk. Most tests lay files into a temporary folder, create a service over
 * it and compare the snapshot, the log lines and the files left behind. A second service over the
 * same folder plays the part of a restart, since it can know only what the first one wrote. Where
 * a file is not the subject, ServiceTestPeer puts a profile, settings or an account straight into
 * the service.
 */
#include "engine/api/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "engine/api/test_util.h"
#include "engine/sub/parse.h"
#include "testing/testkit/tempdir.h"

namespace velkin::api {
namespace {

namespace fs = std::filesystem;

// A failed creation is reported here with EXPECT and comes back as null, because ASSERT cannot be
// used in a function that returns a value. Callers that go on to use the pointer have to check it
// first.
std::shared_ptr<Service> newService(const std::string& dir, const std::string& mode = "") {
  Options o;
  o.Dir = dir;
  o.DefaultMode = mode;
  auto s = Service::New(o);
  EXPECT_TRUE(s.ok()) << base::Text(s.error());
  return s.ok() ? *s : nullptr;
}

TEST(Service, EmptyDirIsRefused) {
  // Default options carry no folder, and New rejects that before it creates or reads anything.
  auto s = Service::New(Options{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(base::Text(s.error()), "state dir required");
}

TEST(Service, CreatesMissingStateDirPrivately) {
  testkit::TempDir tmp;
  // None of the three levels exists yet, so New must create the parents as well as the folder
  // itself.
  const std::string dir = tmp.file("a/b/state");
  auto s = newService(dir);
  ASSERT_NE(s, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The helper leaves Platform empty, and New fills that in before the options become constant.
  EXPECT_EQ(s->Opts().Platform, "unknown");
}

TEST(Service, FreshStateDirectory) {
  for (const char* mode : {"proxy", "tun"}) {
    testkit::TempDir tmp;
    auto s = newService(tmp.path(), mode);
    ASSERT_NE(s, nullptr);
    Snapshot snap = s->Snapshot();
    EXPECT_EQ(snap.Settings, DefaultSettings(mode));
    // The two modes differ in their defaults: the system proxy is on for "proxy" and off for
    // "tun".
    EXPECT_EQ(snap.Settings.SystemProxy, std::string(mode) == "proxy");
    EXPECT_FALSE(snap.Account.Has);
    EXPECT_TRUE(snap.Account.Locations.empty());
    EXPECT_TRUE(snap.Account.Servers.empty());
    EXPECT_EQ(snap.Status.State, "disconnected");
    // The identifier is 16 random bytes written as hex, two digits a byte, hence 32 characters.
    ASSERT_EQ(snap.HWID.size(), 32u);
    EXPECT_EQ(snap.HWID.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("hwid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Closing ends the first service's refresher thread, so just one running service works on the
    // folder when the second one loads it.
    s->Close();
    auto again = newService(tmp.path(), mode);
    EXPECT_EQ(again->Snapshot().HWID, snap.HWID);  // the same after a restart
  }
}

// The lines of the log that contain `part`.
size_t linesWith(const Service& s, const std::string& part) {
  size_t n = 0;
  // Each comparison adds 0 or 1, so a line that holds the text twice still counts once.
  for (const auto& l : s.Log()->Lines(0)) n += l.Msg.find(part) != std::string::npos;
  return n;
}

// A stored identifier is kept when it is 16 to 128 printable ASCII characters
// without white space; anything else is replaced as if it were missing, with
// one log line (a missing file is a fresh install and says nothing).
TEST(Service, HWIDFileIsKeptOnlyWhenItIsAUsableIdentifier) {
  struct Case {
    const char* what;
    std::string content;
    bool kept;
  };
  // The lengths sit on both sides of the bounds: 15 and 129 fail, 16 and 128 pass. The punctuation
  // case includes '!' and '~', the two ends of the accepted character range. The cases with a line
  // end, space, control, NUL or non-ASCII byte have a valid length, so only the character check
  // can reject them. The NUL case passes its length, 18, because a plain literal would stop at the
  // NUL and leave 16 good characters. The 50 MB case exceeds the 4096-byte read limit and fails
  // while reading.
  const Case cases[] = {
      {"16 characters", std::string(16, 'z'), true},
      {"40 characters", std::string(40, 'q'), true},
      {"128 characters", std::string(128, 'A'), true},
      {"printable punctuation", "abc-DEF_123.456:789~!", true},
      {"10 bytes", std::string(10, 'x'), false},
      {"15 bytes", std::string(15, 'y'), false},
      {"empty", "", false},
      {"a trailing line end", "0123456789abcdef0123456789abcdef\n", false},
      {"a space inside", "0123456789abcdef 0123456789abcdef", false},
      {"a control byte", "0123456789abcdef\x01", false},
      {"a NUL byte", std::string("0123456789abcdef\0x", 18), false},
      {"not ASCII", "0123456789abcdef\xC3\xA9", false},
      {"129 characters", std::string(129, 'A'), false},
      {"50 MB", std::string(50 << 20, 'h'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir tmp;
    ASSERT_EQ(base::WriteFileAtomic(tmp.file("hwid"), c.content), nullptr);
    auto s = newService(tmp.path());
    std::string hwid = s->Snapshot().HWID;
    // Both messages about a failed or replaced identifier start with this text, so the count
    // covers either.
    const size_t said = linesWith(*s, "install identifier");
    if (c.kept) {
      EXPECT_EQ(hwid, c.content);
      EXPECT_EQ(said, 0u);
    } else {
      EXPECT_EQ(hwid.size(), 32u);
      EXPECT_EQ(hwid.find_first_not_of("0123456789abcdef"), std::string::npos);
      // The replacement must also reach the disk, or the next start would make yet another
      // identifier.
      EXPECT_EQ(*base::ReadFile(tmp.file("hwid")), hwid);  // written without a line end
      EXPECT_EQ(said, 1u);
    }
  }
  testkit::TempDir fresh;
  EXPECT_EQ(linesWith(*newService(fresh.path()), "install identifier"), 0u);
}

// Runs New on a thread of its own and waits for it within `bound`. When it
// does not come, FIFOs in the folder are opened for writing, which releases
// a reader stuck on one, so that the test ends.
std::shared_ptr<Service> newServiceWithin(const std::string& dir, std::chrono::seconds bound) {
  // The promise is shared with the thread because this function may return first; a late service
  // then still has somewhere to go.
  auto done = std::make_shared<std::promise<std::shared_ptr<Service>>>();
  auto result = done->get_future();
  // Detached rather than joined: joining a thread stuck in a read would hang the test that is
  // meant to report it.
  std::thread([done, dir] { done->set_value(newService(dir)); }).detach();
  if (result.wait_for(bound) == std::future_status::ready) return result.get();
  ADD_FAILURE() << "the service was not created within " << bound.count() << " s";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_fifo()) continue;
    // Without O_NONBLOCK this open would itself wait for a reader on a FIFO nobody is reading;
    // with it, the open fails at once and the loop moves on.
    int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // Gives the released thread time to finish before the caller's temporary folder goes away.
  result.wait_for(bound);
  return nullptr;
}

// The state files are read only when they are regular files of a size that
// fits them: a FIFO, a device or an oversized file reads as unreadable (the
// defaults), without waiting for a writer or reading on without end.
TEST(Service, StateFilesThatAreNoRegularFilesOrTooLargeAreUnreadable) {
  // Valid records that are only too large: read, they would be taken up.
  const std::string bigSettings = R"({"pref":"udp","ui":{"note":")" + std::string(2 << 20, 'x') + "\"}}";
  // The link makes a wrongly accepted file visible, since Account.Has would turn true. The padding
  // sits in a header, so the record stays well formed and only its size speaks against it.
  account signedIn;
  signedIn.URL = "https://velkin.app/s/0123456789abcdef";
  signedIn.Header = {{"x-padding", std::string(7 << 20, 'p')}};
  const std::string bigAccount = base::Dump(toJson(signedIn));
  struct Case {
    const char* file;
    const char* kind;  // "fifo", "zero" (a link to /dev/zero), "big"
  };
  // There is no "big" case for "hwid" because the identifier test above already covers an
  // oversized one.
  const Case cases[] = {
      {"settings.json", "fifo"}, {"settings.json", "zero"}, {"settings.json", "big"},
      {"account.json", "fifo"},  {"account.json", "zero"},  {"account.json", "big"},
      {"hwid", "fifo"},          {"hwid", "zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.kind);
    testkit::TempDir tmp;
    const std::string path = tmp.file(c.file);
    if (std::string(c.kind) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (std::string(c.kind) == "zero") {
      // The device reports a size of 0 yet never reaches an end, so checking the reported size
      // alone would let it through.
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    } else {
      ASSERT_EQ(base::WriteFileAtomic(path, std::string(c.file) == "account.json" ? bigAccount : bigSettings), nullptr);
    }
    auto s = newServiceWithin(tmp.path(), std::chrono::seconds(30));
    ASSERT_NE(s, nullptr);
    Snapshot snap = s->Snapshot();
    EXPECT_EQ(snap.Settings, DefaultSettings(""));
    EXPECT_FALSE(snap.Account.Has);
    EXPECT_EQ(snap.HWID.size(), 32u);
  }
}

// A state folder that others may read is tightened to 0700, and the log says so.
TEST(Service, AnOpenStateDirIsTightened) {
  // 0701 gives others nothing but the search bit, which is enough to count as open: 0701 & 077 is
  // 1. 0700 & 077 is 0, so that folder is left alone and nothing is logged.
  for (mode_t mode : {0755, 0770, 0701, 0700}) {
    SCOPED_TRACE(mode);
    testkit::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), mode), 0);
    auto s = newService(tmp.path());
    ASSERT_NE(s, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
    // The wider mask also takes in the setuid, setgid and sticky bits, which must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The message for a failed chmod says "has mode", so this text matches successful tightening
    // only.
    const size_t said = linesWith(*s, "state directory had mode");
    EXPECT_EQ(said, mode == 0700 ? 0u : 1u);
    if (said) {
      // Tightening runs before any state file is loaded, so its line comes first in the log. The
      // mode is printed as four octal digits, 0755 for example.
      EXPECT_EQ(s->Log()->Lines(0)[0].Level, "warning");
      EXPECT_NE(s->Log()->Lines(0)[0].Msg.find(mode == 0755 ? "0755" : mode == 0770 ? "0770" : "0701"),
                std::string::npos);
    }
  }
}

// A stored body that lists more servers than a profile keeps gives the first
// ones, and one warning line names how many were dropped.
TEST(Service, AStoredBodyOverTheServerLimitKeepsTheFirstServers) {
  testkit::TempDir tmp;
  account a;
  a.URL = "https://velkin.app/s/0123456789abcdef";
  // Five servers over the limit of 10000 gives names n0 to n10004; the last one kept is n9999.
  for (size_t i = 0; i < sub::kMaxServers + 5; ++i)
    a.Body += "hy2://p@s" + std::to_string(i) + ".example.test:443#n" + std::to_string(i) + "\n";
  ASSERT_EQ(base::writeJSON(tmp.file("account.json"), a), nullptr);
  auto s = newService(tmp.path());
  Snapshot snap = s->Snapshot();
  ASSERT_EQ(snap.Account.Servers.size(), sub::kMaxServers);
  EXPECT_EQ(snap.Account.Servers.back().Name, "n" + std::to_string(sub::kMaxServers - 1));
  auto lines = s->Log()->Lines(0);
  // Exactly one line also shows that creating the missing identifier stayed silent.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, "warning");
  EXPECT_EQ(lines[0].Msg, "subscription lists 10005 servers; the first 10000 are kept, 5 dropped");
}

TEST(Service, SettingsFileReadOverTheDefaults) {
  testkit::TempDir tmp;
  ASSERT_EQ(base::WriteFileAtomic(tmp.file("settings.json"), R"({"pref":"udp"})"), nullptr);
  // The record is filled with the defaults for the mode before the file is read over it, so
  // members the file lacks keep their "tun" values.
  auto s = newService(tmp.path(), "tun");
  Settings want = DefaultSettings("tun");
  want.Pref = "udp";
  EXPECT_EQ(s->Snapshot().Settings, want);
}

TEST(Service, DamagedOrWronglyTypedStateFilesGiveDefaults) {
  struct Case {
    const char* settings;
    const char* account;
  };
  // The last case is valid JSON, so it gets past the parser and each member has to be turned down
  // for its type.
  const Case cases[] = {
      {"{\"pref\":", "{\"url\":"},                          // cut short
      {"[1,2,3]", "\"text\""},                               // not objects
      {"", ""},                                              // empty
      {"\xff\xfe garbage", "null"},                          // not JSON
      {R"({"net":"proxy","pref":7})", R"({"url":12,"failures":"x"})"},  // wrong types
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    ASSERT_EQ(base::WriteFileAtomic(tmp.file("settings.json"), c.settings), nullptr);
    ASSERT_EQ(base::WriteFileAtomic(tmp.file("account.json"), c.account), nullptr);
    auto s = newService(tmp.path());
    ASSERT_NE(s, nullptr) << c.settings;
    Snapshot snap = s->Snapshot();
    EXPECT_EQ(snap.Settings, DefaultSettings("")) << c.settings;
    EXPECT_FALSE(snap.Account.Has) << c.account;
    EXPECT_EQ(snap.Account.LastSuccess, 0);
  }
}

// A bad member costs only itself, also inside a nested object: "localPort" falls back to 0 while
// "ipv6" beside it is taken. The remote DNS is absent from the file and keeps its default, so
// reading "net" does not reset the rest of it.
TEST(Service, WronglyTypedMemberKeepsTheOtherMembers) {
  testkit::TempDir tmp;
  ASSERT_EQ(base::WriteFileAtomic(tmp.file("settings.json"),
                                  R"({"strategy":"stable","upMbps":"fast","net":{"localPort":"x","ipv6":true}})"),
            nullptr);
  auto s = newService(tmp.path());
  Settings got = s->Snapshot().Settings;
  EXPECT_EQ(got.Strategy, "stable");
  EXPECT_EQ(got.UpMbps, 0);
  EXPECT_TRUE(got.Net.IPv6);
  EXPECT_EQ(got.Net.LocalPort, 0);
  EXPECT_EQ(got.Net.RemoteDNS, xcfg::kDefaultRemoteDNS);
}

// Loading registers the stored link with the log buffer, so lines added later have it replaced.
// The account has no body here: being signed in depends on the link alone.
TEST(Service, AccountLinkBecomesTheLogSecret) {
  testkit::TempDir tmp;
  account a;
  a.URL = "https://velkin.app/s/abc";
  a.LastSuccess = 1767225600000;
  a.LastError = "timeout";
  ASSERT_EQ(base::writeJSON(tmp.file("account.json"), a), nullptr);
  auto s = newService(tmp.path());
  Snapshot snap = s->Snapshot();
  EXPECT_TRUE(snap.Account.Has);
  EXPECT_EQ(snap.Account.LastSuccess, a.LastSuccess);
  EXPECT_EQ(snap.Account.LastError, "timeout");
  s->Log()->Add("info", "engine", "fetching https://velkin.app/s/abc now");
  EXPECT_EQ(s->Log()->Lines(1)[0].Msg, "fetching [redacted] now");
}

TEST(Service, StoredBodyIsParsedIntoTheProfile) {
  testkit::TempDir tmp;
  account a;
  a.URL = "https://velkin.app/s/0123456789abcdef";
  a.Header = {{"profile-title", "Velkin"}};
  a.Body = "hy2://pw1@de1.example.test:443#Fast - DE\n"
           "vless://b831381d-6324-4d53-ad4f-8cda48b30811@nl.example.test:8443?security=reality&pbk=k#Std - NL\n"
           "hy2://pw2@de2.example.test:443#Slow - DE\n";
  ASSERT_EQ(base::writeJSON(tmp.file("account.json"), a), nullptr);
  auto s = newService(tmp.path());
  Snapshot snap = s->Snapshot();
  // Locations are listed once each, in order of first appearance; the third server repeats DE and
  // adds nothing.
  EXPECT_EQ(snap.Account.Locations, (std::vector<std::string>{"DE", "NL"}));
  ASSERT_EQ(snap.Account.Servers.size(), 3u);
  EXPECT_EQ(snap.Account.Servers[1].Protocol, "vless");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(snap.Account.Servers[1].ID.rfind("vl-", 0), 0u);
  // The title comes from the stored response header, which is why the headers are kept together
  // with the body.
  EXPECT_EQ(snap.Account.Meta.Title, "Velkin");

  // A body that does not parse leaves no profile; the account is still signed in.
  a.Body = "<!DOCTYPE html><html></html>";
  ASSERT_EQ(base::writeJSON(tmp.file("account.json"), a), nullptr);
  auto again = newService(tmp.path());
  snap = again->Snapshot();
  EXPECT_TRUE(snap.Account.Has);
  EXPECT_TRUE(snap.Account.Servers.empty());
  EXPECT_TRUE(snap.Account.Locations.empty());
}

TEST(Service, SnapshotOfAStoredProfile) {
  testkit::TempDir tmp;
  auto s = newService(tmp.path());
  auto p = std::make_shared<sub::Profile>();
  auto server = [](const char* id, const char* loc) {
    sub::Server srv;
    srv.ID = id;
    srv.Name = std::string(loc) + " " + id;
    srv.Location = loc;
    srv.Protocol = "vless";
    return srv;
  };
  // DE appears twice and must be listed once, while an empty location counts as a value of its
  // own: four servers give DE, NL and "".
  p->Servers = {server("vl-1", "DE"), server("vl-2", "NL"), server("vl-3", "DE"), server("vl-4", "")};
  p->Placeholder = true;
  p->PlaceholderKind = "paused";
  p->ResumesOn = "2027-02-01";
  p->PlaceholderMessages = {"Paused"};
  p->Meta.Title = "Velkin";
  p->Meta.Total = 100;
  ServiceTestPeer::setProfile(*s, p);

  Snapshot snap = s->Snapshot();
  EXPECT_EQ(snap.Account.Locations, (std::vector<std::string>{"DE", "NL", ""}));
  ASSERT_EQ(snap.Account.Servers.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(snap.Account.Servers[i].ID, p->Servers[i].ID);
    EXPECT_EQ(snap.Account.Servers[i].Name, p->Servers[i].Name);
    EXPECT_EQ(snap.Account.Servers[i].Location, p->Servers[i].Location);
    EXPECT_EQ(snap.Account.Servers[i].Protocol, "vless");
    // The tunnel reports no servers while disconnected, so the list is built from the profile,
    // which has no measured delays.
    EXPECT_EQ(snap.Account.Servers[i].DelayMs, 0);
  }
  EXPECT_EQ(snap.Account.Meta, p->Meta);
  EXPECT_TRUE(snap.Account.Placeholder);
  EXPECT_EQ(snap.Account.Kind, "paused");
  EXPECT_EQ(snap.Account.ResumesOn, "2027-02-01");
  EXPECT_EQ(snap.Account.Messages, std::vector<std::string>{"Paused"});
}

TEST(Service, SaveWritesBothFilesPrivately) {
  testkit::TempDir tmp;
  auto s = newService(tmp.path());
  Settings changed = DefaultSettings("");
  // A value that differs from the default, so that the restart below can tell a saved file from a
  // missing one.
  changed.PinnedLocation = "Germany";
  ServiceTestPeer::setSettings(*s, changed);
  account a;
  a.URL = "https://velkin.app/s/0123456789abcdef";
  a.Body = "hy2://x";
  ServiceTestPeer::setAccount(*s, a);
  ServiceTestPeer::save(*s);
  for (const char* f : {"settings.json", "account.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A leftover temporary name would mean the write never got as far as replacing the real file.
    EXPECT_FALSE(fs::exists(tmp.file(std::string(f) + ".tmp")));
  }
  auto again = newService(tmp.path());
  EXPECT_EQ(again->Snapshot().Settings, changed);
  EXPECT_TRUE(again->Snapshot().Account.Has);
  // Saving returns no error and only logs one, so the empty log is what shows that both writes
  // succeeded.
  EXPECT_TRUE(s->Log()->Lines(0).empty());
}

TEST(Service, UnwritableStateDirIsLoggedAndTheServiceGoesOn) {
  testkit::TempDir tmp;
  // Directories in place of the temporary names make every write fail, also for root.
  for (const char* f : {"settings.json.tmp", "account.json.tmp", "hwid.tmp"}) fs::create_directory(tmp.file(f));
  auto s = newService(tmp.path());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Snapshot().HWID.size(), 32u);  // kept in memory although "hwid" could not be written
  EXPECT_FALSE(fs::exists(tmp.file("hwid")));
  ServiceTestPeer::save(*s);
  auto lines = s->Log()->Lines(0);
  // Only the two failed saves are logged. The failed write of the identifier is ignored on
  // purpose, as the service can run with the one in memory. Settings are written first, and their
  // failure does not keep the account from being tried.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_EQ(lines[0].Src, "engine");
  EXPECT_EQ(lines[0].Msg.rfind("save settings: ", 0), 0u) << lines[0].Msg;
  EXPECT_EQ(lines[1].Msg.rfind("save account: ", 0), 0u) << lines[1].Msg;
  // A failed save leaves the state in memory as it was.
  EXPECT_EQ(s->Snapshot().Settings, DefaultSettings(""));
}

}  // namespace
}  // namespace velkin::api
