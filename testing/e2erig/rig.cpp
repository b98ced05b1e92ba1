/*
 * Builds a test provider from child processes: Hysteria2 and VLESS servers, a web site they reach,
 * and a subscription that lists links to them. Start goes from certificate to addresses and ports,
 * then site, servers and subscription, because later steps read what earlier ones stored.
 * Addresses come from network namespaces joined by veth links or, if that fails and the options
 * allow it, from this machine. The server processes answer through their log files, which the
 * start methods and counters search for marker words. The destructor ends the processes before it
 * drops the namespaces they run in.
 */
#include "testing/e2erig/rig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>

#include <cctype>
#include <cstring>
#include <chrono>

#include "base/files.h"
#include "testing/ports/ports.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/testca.h"

namespace velkin::e2e {

namespace {

// Ports inside a namespace of the rig's own (nothing else listens there).
constexpr int kFirstPort = 4430;
constexpr int kFirstHopPort = 20000;
constexpr int kFirstVlessPort = 8443;

// SHA-256 of the certificate's DER, in lower-case hex: what a link pins.
std::string pinOf(const std::string& certPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // Needs both the BIO and the parse to have worked; Start takes the empty result as a failure.
  if (!cert) return "";
  // Given a null pointer, i2d_X509 allocates the buffer itself and moves der to it, so it has to
  // be released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Every byte but the unreserved ones as %XX (names hold spaces and "·").
std::string escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be outside what isalnum accepts and would
  // index hex out of range. A space becomes "%20", and "·", two bytes in UTF-8, becomes "%C2%B7".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first IPv4 address of an interface that is up and not loopback.
std::string hostAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface entry can come without an address, so the null test has to precede the look at
    // its family.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::vector<Hy2Spec> ThreeServers() {
  Hy2Spec plain{"DE 1 · Germany", "Germany"};
  Hy2Spec hopping{"DE 2 · Germany", "Germany"};
  hopping.hopPorts = 3;
  Hy2Spec salamander{"NL 1 · Netherlands", "Netherlands", "e2e-obfs"};
  return {plain, hopping, salamander};
}

base::Json ClientSettings() {
  return base::Json{{"allowOtherSubs", true},
                    {"systemProxy", false},
                    {"net", {{"bindInterface", ""}, {"bypassLan", false}}}};
}

// Returns null with the reason at the first step that fails; the half-built rig is then destroyed,
// which ends whatever had been started. The helpers write to their reason without a null test, so
// they get the local string and not the caller's pointer.
std::unique_ptr<Rig> Rig::Start(RigOptions options, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<Rig> {
    if (why) *why = reason;
    return nullptr;
  };
  if (options.workDir.empty() || options.servers.empty()) return fail("rig: a work folder and servers are needed");
  std::unique_ptr<Rig> rig(new Rig());
  rig->opts_ = std::move(options);
  const std::string& dir = rig->opts_.workDir;
  if (base::Err e = base::MakeDirs(dir, 0700)) return fail("rig: " + base::Text(e));

  // One certificate for every server; the links pin it.
  testkit::Pem ca = testkit::MakeCa(testkit::KeyKind::EcdsaP256, "Velkin e2e CA");
  testkit::Pem leaf = testkit::MakeLeaf(ca, testkit::KeyKind::EcdsaP256, {"e2e.velkin.test"}, -1, 30);
  rig->certFile_ = base::JoinPath(dir, "server-cert.pem");
  rig->keyFile_ = base::JoinPath(dir, "server-key.pem");
  rig->pin_ = pinOf(leaf.cert);
  if (rig->pin_.empty() || base::WriteFileAtomic(rig->certFile_, leaf.cert) ||
      base::WriteFileAtomic(rig->keyFile_, leaf.key))
    return fail("rig: cannot write the servers' certificate");

  std::string reason;
  if (rig->opts_.device && !rig->startDevice(&reason)) return fail(reason);
  if (!rig->startLocations(&reason)) {
    // The fallback is refused when a device is asked for, because the device sits in a namespace
    // of its own.
    if (!rig->opts_.allowHostAddress || rig->opts_.device) return fail(reason);
    // The servers recorded so far point into these locations, so useHostAddress, which empties
    // both server lists, has to follow before anything reads them.
    rig->locations_.clear();
    if (!rig->useHostAddress(&reason)) return fail(reason);
  }

  // The site listens on the routing namespace's end of the first link (this
  // machine's, or the network namespace's with a device), which every namespace
  // reaches through its default route; or on the host address.
  const std::string siteIP = rig->namespaced() ? rig->locations_[0]->link.a : rig->servers_[0].ip;
  auto startSite = [&] { rig->site_ = testkit::WebSite::Start(siteIP, &reason); };
  // A listening socket belongs to the namespace it was opened in, so with a device the site has to
  // be started from inside network_. RunInside reports only whether it could enter; whether the
  // site itself started shows in site_.
  if (rig->network_) {
    if (!rig->network_->RunInside(startSite)) return fail("rig: cannot enter the network namespace");
  } else {
    startSite();
  }
  if (!rig->site_) return fail("rig: web site: " + reason);

  for (size_t i = 0; i < rig->servers_.size(); ++i) {
    if (!rig->startServer(i, &reason)) return fail(reason);
  }
  // These come after the site, whose address they take as their target, and before the
  // subscription, whose links need the public key that startVless reads.
  for (size_t i = 0; i < rig->vless_.size(); ++i) {
    if (!rig->startVless(i, &reason)) return fail(reason);
  }

  auto subs = testing::SubServer::Start();
  if (!subs.ok()) return fail("rig: subscription server: " + base::Text(subs.error()));
  rig->subs_ = std::move(*subs);
  std::vector<size_t> all;
  for (size_t i = 0; i < rig->servers_.size(); ++i) all.push_back(i);
  rig->serveServers(all);
  return rig;
}

// Finds the location by name or makes a namespace and link for it, so servers with the same
// location share both. The returned pointer stays good as the vector grows, because the vector
// holds owning pointers and not the objects. A location is added only once its link works.
Rig::Location* Rig::locationFor(const std::string& name, std::string* why) {
  for (auto& l : locations_) {
    if (l->name == name) return l.get();
  }
  auto loc = std::make_unique<Location>();
  loc->name = name;
  loc->ns = testkit::NetNs::Create(why);
  if (!loc->ns) return nullptr;
  loc->link = testkit::Connect(network_.get(), loc->ns.get());
  if (!loc->link.ok) {
    *why = "rig: veth link: " + loc->link.error;
    return nullptr;
  }
  locations_.push_back(std::move(loc));
  return locations_.back().get();
}

// Has to run before startLocations: locationFor links new namespaces to network_, which then
// stands between the device and the servers. Forwarding is needed there because packets cross from
// one veth link to another.
bool Rig::startDevice(std::string* why) {
  network_ = testkit::NetNs::Create(why);
  if (!network_) return false;
  device_ = testkit::NetNs::Create(why);
  if (!device_) return false;
  if (network_->Shell("sysctl -qw net.ipv4.ip_forward=1").status != 0) {
    *why = "rig: cannot turn on forwarding in the network namespace";
    return false;
  }
  deviceLink_ = testkit::Connect(network_.get(), device_.get());
  if (!deviceLink_.ok) {
    *why = "rig: the device's link: " + deviceLink_.error;
    return false;
  }
  return true;
}

bool Rig::startLocations(std::string* why) {
  for (const Hy2Spec& spec : opts_.servers) {
    Location* where = locationFor(spec.location, why);
    if (!where) return false;
    Server s;
    s.spec = spec;
    s.where = where;
    s.ip = where->link.b;
    // The server is appended after this count, so it doesn't count itself and the first in a
    // location gets 0.
    int sameLocation = 0;
    for (const auto& other : servers_) sameLocation += other.where == where;
    const int count = std::max(spec.hopPorts, 1);
    // Ports need to differ only within a location. For ThreeServers, "DE 1" gets 4430, "DE 2" is
    // second in Germany and gets 20100 to 20102, and "NL 1" gets 4430 again in its own namespace.
    // The blocks of 100 stay apart as long as a server hops over no more than 100 ports.
    const int first = count > 1 ? kFirstHopPort + 100 * sameLocation : kFirstPort + sameLocation;
    for (int p = 0; p < count; ++p) s.ports.push_back(first + p);
    servers_.push_back(std::move(s));
  }
  for (const VlessSpec& spec : opts_.vless) {
    Location* where = locationFor(spec.location, why);
    if (!where) return false;
    Vless v;
    v.spec = spec;
    v.where = where;
    v.ip = where->link.b;
    v.port = kFirstVlessPort;
    // Adds one for each earlier VLESS server in the same location, so the second there gets 8444.
    for (const auto& other : vless_) v.port += other.where == where;
    vless_.push_back(std::move(v));
  }
  return true;
}

// Rebuilds both server lists from the options, dropping what startLocations left behind. The
// servers now share one address with the rest of the machine, so ports come from PeerPort instead
// of the fixed numbers. No location is set, which makes the start methods run the programs
// directly.
bool Rig::useHostAddress(std::string* why) {
  servers_.clear();
  const std::string ip = hostAddress();
  if (ip.empty()) {
    *why = "rig: this machine has no address besides loopback";
    return false;
  }
  for (const Hy2Spec& spec : opts_.servers) {
    Server s;
    s.spec = spec;
    s.ip = ip;
    for (int p = 0; p < std::max(spec.hopPorts, 1); ++p) s.ports.push_back(testing::PeerPort());
    servers_.push_back(std::move(s));
  }
  vless_.clear();
  for (const VlessSpec& spec : opts_.vless) {
    Vless v;
    v.spec = spec;
    v.ip = ip;
    v.port = testing::PeerPort();
    vless_.push_back(std::move(v));
  }
  return true;
}

bool Rig::startVless(size_t i, std::string* why) {
  Vless& v = vless_[i];
  std::vector<std::string> argv{VLESS_TEST_SERVER_PATH, "--security", "reality", "--id", v.spec.id, "--listen", v.ip,
                                "--port", std::to_string(v.port), "--server-name", v.spec.serverName,
                                "--target", site_->url("").substr(std::string("http://").size())};
  const std::string log = base::JoinPath(opts_.workDir, "vless-" + std::to_string(i) + ".log");
  (void)base::WriteFileAtomic(log, "");
  v.process = std::make_unique<testkit::Child>(v.where ? v.where->ns->Exec(argv) : argv, log);
  const bool ready = testkit::Eventually(
      [&] {
        auto text = base::ReadFile(log);
        // An exited process ends the wait early too, so a true result doesn't yet mean success;
        // the log is read again below to tell the two apart.
        return (text.ok() && text->find("publicKey ") != std::string::npos) || !v.process->running();
      },
      std::chrono::seconds(15));
  auto text = base::ReadFile(log);
  size_t at = text.ok() ? text->find("publicKey ") : std::string::npos;
  if (ready && at != std::string::npos) {
    // The marker is 10 characters long. For a log of "publicKey abc" and a newline, the marker is
    // at 0 and the newline at 13, which leaves 13 - 0 - 10 = 3 characters, "abc".
    v.publicKey = text->substr(at + 10, text->find('\n', at) - at - 10);
    return true;
  }
  *why = "rig: VLESS server " + v.spec.name + " did not start: " + text.value_or("");
  v.process.reset();
  return false;
}

// Usable once startVless has stored the public key, without which pbk would be empty.
std::string Rig::vlessLink(size_t i) const {
  const Vless& v = vless_[i];
  return "vless://" + v.spec.id + "@" + v.ip + ":" + std::to_string(v.port) +
         "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=" + escape(v.spec.serverName) +
         "&fp=chrome&pbk=" + v.publicKey + "&type=tcp#" + escape(v.spec.name);
}

bool Rig::startServer(size_t i, std::string* why) {
  Server& s = servers_[i];
  std::string ports;
  // Joined with commas, such as "20100,20101,20102".
  for (int p : s.ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  std::vector<std::string> argv{HY2_TEST_SERVER_PATH, "--ip",  s.ip,       "--ports", ports, "--password",
                                s.spec.password,     "--cert", certFile_, "--key",   keyFile_};
  if (!s.spec.obfs.empty()) {
    argv.push_back("--obfs");
    argv.push_back(s.spec.obfs);
  }
  // Emptied before the start, so that a "listening " line from an earlier process with the same
  // index can't pass for this one's.
  const std::string log = base::JoinPath(opts_.workDir, "server-" + std::to_string(i) + ".log");
  (void)base::WriteFileAtomic(log, "");
  s.process = std::make_unique<testkit::Child>(s.where ? s.where->ns->Exec(argv) : argv, log);
  const bool ready = testkit::Eventually(
      [&] {
        auto text = base::ReadFile(log);
        return (text.ok() && text->find("listening ") != std::string::npos) || !s.process->running();
      },
      std::chrono::seconds(15));
  auto text = base::ReadFile(log);
  if (ready && text.ok() && text->find("listening ") != std::string::npos) return true;
  *why = "rig: server " + s.spec.name + " did not start: " + text.value_or("");
  s.process.reset();
  return false;
}

void Rig::stopServer(size_t i, bool crash) {
  Server& s = servers_[i];
  if (!s.process) return;
  // A negative pid signals the whole process group, and SIGKILL can't be caught, so the server
  // gets no chance to close its connections.
  if (crash) {
    ::kill(-s.process->pid(), SIGKILL);
  } else {
    s.process->stop();
  }
  s.process.reset();  // reaps it
}

// Asks the running server for its numbers with SIGUSR1 and waits up to five seconds for a new
// "counters " line in its log. Gives nothing when the server isn't running or doesn't answer in
// time.
std::optional<ServerCounters> Rig::counters(size_t i) {
  Server& s = servers_[i];
  if (!s.process || !s.process->running()) return std::nullopt;
  const std::string log = base::JoinPath(opts_.workDir, "server-" + std::to_string(i) + ".log");
  auto count = [&] {
    auto text = base::ReadFile(log);
    size_t n = 0;
    // Stepping one past each match keeps find from returning the same one forever.
    for (size_t at = 0; text.ok() && (at = text->find("counters ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Taken before the signal; otherwise a quick answer would be counted as old and the wait would
  // run out.
  const size_t before = count();
  ::kill(s.process->pid(), SIGUSR1);
  if (!testkit::Eventually([&] { return count() > before; }, std::chrono::seconds(5))) return std::nullopt;
  auto text = base::ReadFile(log);
  const std::string line = text->substr(text->rfind("counters "));
  ServerCounters c;
  auto value = [&](const char* key) -> uint64_t {
    // In "tcp_requests=3 bytes_from_clients=120" the key is 12 characters long, so the number
    // starts 13 after the match, and stoull stops at the blank. A key that is absent counts as 0.
    size_t at = line.find(std::string(key) + "=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + std::strlen(key) + 1));
  };
  c.tcpRequests = value("tcp_requests");
  c.bytesFromClients = value("bytes_from_clients");
  c.bytesToClients = value("bytes_to_clients");
  return c;
}

// The order is deliberate: processes go before the namespaces they run in, and the locations
// before network_, which their links are attached to.
Rig::~Rig() {
  subs_.reset();
  site_.reset();
  for (auto& s : servers_) s.process.reset();
  servers_.clear();
  for (auto& v : vless_) v.process.reset();
  vless_.clear();
  locations_.clear();  // the veth pairs, then the namespaces
  device_.reset();
  network_.reset();
}

std::string Rig::subscriptionURL() const { return "http://127.0.0.1:" + std::to_string(subs_->port()) + "/sub"; }

std::string Rig::link(size_t i) const {
  const Server& s = servers_[i];
  // A linkPassword replaces the password in the link while startServer still passes the server's
  // own, so a link can carry one that differs from what the server was given.
  const std::string password = s.spec.linkPassword.empty() ? s.spec.password : s.spec.linkPassword;
  std::string port = std::to_string(s.ports.front());
  // Several ports are written as a range from the first to the last, for example "20100-20102".
  if (s.ports.size() > 1) port += "-" + std::to_string(s.ports.back());
  std::string l = "hy2://" + escape(password) + "@" + s.ip + ":" + port + "/?pinSHA256=" + pin_;
  if (!s.spec.obfs.empty()) l += "&obfs=salamander&obfs-password=" + escape(s.spec.obfs);
  return l + "#" + escape(s.spec.name);
}

// Replaces the subscription body with links to the chosen servers, in the order given. The VLESS
// links are appended whatever is chosen, so an empty list still serves those. The indexes are used
// unchecked and must be below the number of Hysteria2 servers.
void Rig::serveServers(const std::vector<size_t>& which) {
  std::string body;
  for (size_t i : which) body += link(i) + "\n";
  for (size_t i = 0; i < vless_.size(); ++i) body += vlessLink(i) + "\n";
  testing::SubServer::Reply r;
  r.body = std::move(body);
  r.headers = {{"profile-title", "Velkin test provider"}};
  subs_->route("/sub", std::move(r));
}

}  // namespace velkin::e2e
