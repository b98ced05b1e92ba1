// Fuzzes the handshake parser. The first input byte's top bit picks the Firefox
// profile (else Chromium); the rest of it picks the target:
//   0      the rest is what the server sends right after the ClientHello (records,
//          plaintext path: ServerHello, HelloRetryRequest, alerts, junk);
//   1..6   a scripted server runs a real handshake and the rest replaces one of its
//          messages before encryption (EncryptedExtensions, Certificate,
//          CompressedCertificate, CertificateVerify, Finished, or a post-handshake
//          message), so the parsers behind the record protection are reached too.
#include <cstddef>
#include <cstdint>

#include "net/browsertls/client.h"
#include "net/browsertls/hello.h"
#include "net/browsertls/test_server.h"

using namespace velkin::net::browsertls;
namespace testkit = velkin::testkit;

namespace {

struct Setup {
  testkit::Pem ca = testkit::MakeCa(testkit::KeyKind::EcdsaP256, "Fuzz Root");
  testkit::Pem leaf = testkit::MakeLeaf(ca, testkit::KeyKind::EcdsaP256, {"a.example"});
  std::shared_ptr<const TrustStore> roots = *TrustStore::Make(false, {ca.cert});
};

Config MakeConfig(const Setup& s) {
  Config c;
  c.serverName = "a.example";
  c.roots = s.roots;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  uint8_t target = (data[0] & 0x7f) % 7;
  ByteView rest(data + 1, size - 1);
  Config config = MakeConfig(setup);
  if (data[0] & 0x80) config.fingerprint = Fingerprint::Firefox;
  Client client(config);
  if (client.start()) return 0;

  if (target == 0) {
    client.takeOutput();
    // Feed in two pieces so record and message reassembly are exercised.
    size_t cut = rest.empty() ? 0 : rest[0] % (rest.size() + 1);
    client.feed(rest.first(cut));
    client.feed(rest.subspan(cut));
    client.takeOutput();
    return 0;
  }

  static const uint8_t kTypes[] = {0, wire::kEncryptedExtensions, wire::kCertificate, wire::kCompressedCertificate,
                                   wire::kCertificateVerify, wire::kFinished, wire::kNewSessionTicket};
  uint8_t replace = kTypes[target];
  testutil::ServerScript script;
  script.leaf = setup.leaf;
  script.group = wire::kGroupX25519;
  script.compressCertificate = replace == wire::kCompressedCertificate ? wire::kBrotli : 0;
  Bytes fuzzed(rest.begin(), rest.end());
  script.rewrite = [&](uint8_t type, Bytes m) {
    if (type == replace) return std::vector<Bytes>{fuzzed};
    return std::vector<Bytes>{m};
  };
  testutil::TestServer server(script);
  Bytes flight = server.respond(client.takeOutput());
  if (flight.empty()) return 0;
  if (client.feed(flight)) return 0;
  if (replace == wire::kNewSessionTicket && client.handshakeComplete()) {
    // A post-handshake message (NewSessionTicket, KeyUpdate, anything) from the fuzzer.
    client.feed(server.seal(22, rest));
  }
  client.takeOutput();
  client.takeAppData();
  return 0;
}
