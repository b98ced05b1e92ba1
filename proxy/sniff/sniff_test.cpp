/*
 * Builds HTTP, TLS and QUIC input by hand and checks the status and name each sniffer returns. The
 * helpers stack up: Put and PutVec write big-endian fields, HelloMessage makes a ClientHello, and
 * Record wraps it for Tls, or CryptoFrame and SealInitial wrap it for Quic. SealInitial takes its
 * keys and mask from the code under test, so a separate test pins those to published values. The
 * last test reads a real ClientHello from the openssl command line tool over loopback.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "proxy/sniff/sniff.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"

namespace velkin::proxy::sniff {
namespace {

using Buf = std::vector<uint8_t>;

// These views own nothing, so the buffer must outlive the call it is passed to; a temporary lasts
// to the end of the full expression.
Bytes B(const Buf& b) { return {b.data(), b.size()}; }
Bytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Buf Hex(std::string_view h) {
  Buf out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Big-endian, n bytes: 0x0303 with n = 2 gives 03 03. Higher bytes that do not fit in n are
// dropped, so PutVec needs lenBytes wide enough for the body.
void Put(Buf& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutVec(Buf& b, const Buf& body, int lenBytes) {
  Put(b, uint32_t(body.size()), lenBytes);
  b.insert(b.end(), body.begin(), body.end());
}

// A ClientHello handshake message; `sni` empty leaves server_name out.
Buf HelloMessage(const std::string& sni, bool extraExtensions = true) {
  Buf body;
  Put(body, 0x0303, 2);
  body.insert(body.end(), 32, 0x11);  // random
  PutVec(body, Buf(32, 0x22), 1);     // session id
  PutVec(body, {0x13, 0x01, 0x13, 0x02}, 2);
  PutVec(body, {0x00}, 1);
  Buf exts;
  // One extension goes before server_name and one after it, so the parser has to skip by length to
  // reach the name.
  if (extraExtensions) {
    Put(exts, 0x000a, 2);
    PutVec(exts, {0x00, 0x02, 0x00, 0x1d}, 2);  // supported_groups
  }
  if (!sni.empty()) {
    // Three nested lengths: for "a.b" the entry is 00, 00 03 and the name, 6 bytes; the list adds
    // its own length to make 8; the extension then carries 00 08 in front.
    Buf name{0x00};
    PutVec(name, Buf(sni.begin(), sni.end()), 2);
    Buf list;
    PutVec(list, name, 2);
    Put(exts, 0x0000, 2);
    PutVec(exts, list, 2);
  }
  if (extraExtensions) {
    Put(exts, 0x002b, 2);
    PutVec(exts, {0x02, 0x03, 0x04}, 2);  // supported_versions
  }
  PutVec(body, exts, 2);
  Buf msg{0x01};
  PutVec(msg, body, 3);
  return msg;
}

Buf Record(const Buf& msg) {
  Buf r{0x16, 0x03, 0x01};
  PutVec(r, msg, 2);
  return r;
}

TEST(Sniff, HttpHost) {
  struct Case {
    std::string in;
    Status status;
    std::string domain;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", Status::Found, "example.com"},
      {"POST /x HTTP/1.1\r\nUser-Agent: a\r\nhost:  www.a.b:8080 \r\n\r\n", Status::Found, "www.a.b"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", Status::NotThis, ""},
      {"GET / HTTP/1.1\r\nX-Host: a.b\r\n\r\n", Status::NotThis, ""},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Status::NotThis, ""},
      {"GET / HTTP/1.1\r\nHost: a.b\r\n", Status::NeedMore, ""},
      {"GE", Status::NeedMore, ""},
      {"SSH-2.0-OpenSSH\r\n", Status::NotThis, ""},
      {"\x16\x03\x01", Status::NotThis, ""},
  };
  // The table covers a mixed-case header name, spaces and a port around the value, a header that
  // merely ends in "Host", and a head whose blank line has not arrived.
  for (const Case& c : cases) {
    Result r = Http(B(c.in));
    EXPECT_EQ(r.status, c.status) << c.in;
    EXPECT_EQ(r.domain, c.domain) << c.in;
  }
  // 16 bytes of request line plus 20000 is over the 16384 limit with no blank line, so the answer
  // changes from NeedMore to NotThis.
  EXPECT_EQ(Http(B("GET / HTTP/1.1\r\n" + std::string(20000, 'a'))).status, Status::NotThis);
}

TEST(Sniff, TlsServerName) {
  struct Case {
    const char* name;
    Buf in;
    Status status;
    std::string domain;
  } cases[] = {
      {"sni among others", Record(HelloMessage("WWW.Example.org")), Status::Found, "www.example.org"},
      {"sni only", Record(HelloMessage("a.b", false)), Status::Found, "a.b"},
      {"trailing dot", Record(HelloMessage("a.b.")), Status::Found, "a.b"},
      {"no sni", Record(HelloMessage("")), Status::NotThis, ""},
      {"bad name", Record(HelloMessage("a/b")), Status::NotThis, ""},
      {"server hello", Record(Buf{0x02, 0, 0, 0}), Status::NotThis, ""},
      {"alert record", Buf{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, Status::NotThis, ""},
  };
  for (const Case& c : cases) {
    Result r = Tls(B(c.in));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.domain, c.domain) << c.name;
    if (r.status == Status::Found) {
      EXPECT_EQ(r.protocol, "tls");
    }
  }
  // Every truncation asks for more; every corrupted length fails cleanly.
  Buf full = Record(HelloMessage("example.org"));
  // n = 0 and the cuts inside the 5-byte record header are included. Past the header, the
  // announced length is still larger than what is there, so NeedMore stands.
  for (size_t n = 0; n < full.size(); ++n)
    EXPECT_EQ(Tls(Bytes(full.data(), n)).status, Status::NeedMore) << n;
  // Starts after the record header. Found is a legal outcome, since 0xff inside the random or the
  // session ID changes no length and leaves the name intact.
  for (size_t i = 5; i < full.size(); ++i) {
    Buf bad = full;
    bad[i] = 0xff;
    Result r = Tls(B(bad));
    if (r.status == Status::Found) {
      EXPECT_FALSE(r.domain.empty());
    }
  }
}

// The client's Initial keys and a header-protection mask of RFC 9001 appendix A.
TEST(Sniff, QuicInitialKeysMatchRfc9001) {
  InitialKeys k;
  ASSERT_TRUE(DeriveClientInitialKeys(B(Hex("8394c8f03e515708")), k));
  EXPECT_EQ(Buf(k.key.begin(), k.key.end()), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(Buf(k.iv.begin(), k.iv.end()), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(Buf(k.hp.begin(), k.hp.end()), Hex("9f50449e04a0e810283a1e9933adedd2"));
  Buf sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  uint8_t mask[16];
  ASSERT_TRUE(HeaderMask(k.hp, sample.data(), mask));
  // Five bytes are compared because Quic uses that many at most: one for the first header byte and
  // up to four for the packet number.
  EXPECT_EQ(Buf(mask, mask + 5), Hex("437b9aec36"));
}

// Good for values up to 16383. 122 becomes 40 7a: size bits 01, then 0x007a.
void PutQv(Buf& b, uint64_t v) {  // a 2-byte QUIC varint is enough here
  if (v < 64) {
    b.push_back(uint8_t(v));
  } else {
    b.push_back(uint8_t(0x40 | v >> 8));
    b.push_back(uint8_t(v));
  }
}

// A protected client Initial carrying `frames`, padded to `padTo` bytes of plaintext.
Buf SealInitial(const Buf& dcid, Buf frames, uint32_t pn = 2, size_t padTo = 1162) {
  // Zero bytes are PADDING frames, so the filler parses as valid content. With an 8-byte
  // connection ID the header takes 22 bytes, and 22 + 1162 + 16 = 1200 bytes of datagram, the
  // minimum QUIC sets for a client Initial.
  if (frames.size() < padTo) frames.resize(padTo, 0x00);
  InitialKeys k;
  EXPECT_TRUE(DeriveClientInitialKeys(B(dcid), k));
  Buf h{0xc3, 0x00, 0x00, 0x00, 0x01};  // 4-byte packet number
  h.push_back(uint8_t(dcid.size()));
  h.insert(h.end(), dcid.begin(), dcid.end());
  h.push_back(0);  // no source connection id
  h.push_back(0);  // no token
  // Covers the packet number, the ciphertext and the 16-byte tag; for the default padding 4 + 1162
  // + 16 = 1182, written as 44 9e.
  size_t length = 4 + frames.size() + 16;
  h.push_back(uint8_t(0x40 | length >> 8));
  h.push_back(uint8_t(length));
  size_t pnOffset = h.size();
  Put(h, pn, 4);
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv.data(), 12);
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  Buf ct(frames.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce);
  // The header goes in as additional data before masking, packet number included. Masking must
  // come after sealing anyway, as its sample is taken from the ciphertext.
  EVP_EncryptUpdate(c, nullptr, &len, h.data(), int(h.size()));
  EVP_EncryptUpdate(c, ct.data(), &len, frames.data(), int(frames.size()));
  EVP_EncryptFinal_ex(c, ct.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + frames.size());
  EVP_CIPHER_CTX_free(c);
  Buf pkt = h;
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  uint8_t mask[16];
  EXPECT_TRUE(HeaderMask(k.hp, pkt.data() + pnOffset + 4, mask));
  // Only the low four bits of the first byte are masked; the form and type bits stay readable, and
  // Quic needs them before it has any keys.
  pkt[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) pkt[pnOffset + i] ^= mask[1 + i];
  return pkt;
}

// Cuts len bytes at off out of the whole message and labels them with the same offset, so pieces
// can be sent in any order.
Buf CryptoFrame(const Buf& data, size_t off, size_t len) {
  Buf f{0x06};
  PutQv(f, off);
  PutQv(f, len);
  f.insert(f.end(), data.begin() + long(off), data.begin() + long(off + len));
  return f;
}

TEST(Sniff, QuicInitialServerName) {
  Buf dcid = Hex("8394c8f03e515708");
  Buf hello = HelloMessage("Video.Example.net");
  Buf whole = CryptoFrame(hello, 0, hello.size());
  // Chrome-style: two CRYPTO frames out of order with PING and PADDING between.
  size_t half = hello.size() / 2;
  // The second half goes first, so after this frame the buffer has a hole at its start that the
  // later frame must fill.
  Buf split = CryptoFrame(hello, half, hello.size() - half);
  split.push_back(0x01);
  split.insert(split.end(), 3, 0x00);
  Buf first = CryptoFrame(hello, 0, half);
  split.insert(split.end(), first.begin(), first.end());
  // Two coalesced Initials, each with one half.
  Buf coalesced = SealInitial(dcid, CryptoFrame(hello, 0, half), 0, 100);
  // Packet numbers 0 and 1 give the two packets different nonces under the same keys.
  Buf second = SealInitial(dcid, CryptoFrame(hello, half, hello.size() - half), 1, 100);
  coalesced.insert(coalesced.end(), second.begin(), second.end());

  struct Case {
    const char* name;
    Buf in;
    Status status;
  } cases[] = {
      {"one frame", SealInitial(dcid, whole), Status::Found},
      {"split frames", SealInitial(dcid, split), Status::Found},
      {"coalesced packets", coalesced, Status::Found},
      {"other connection id", SealInitial(Hex("0011223344556677"), whole), Status::Found},
      {"only the first half", SealInitial(dcid, first), Status::NotThis},
      {"no crypto", SealInitial(dcid, Buf{0x01}), Status::NotThis},
      {"short header", Buf{0x40, 1, 2, 3, 4, 5, 6, 7, 8}, Status::NotThis},
  };
  // "only the first half" holds 61 of the message's 122 bytes; ClientHello would ask for more, and
  // Quic turns that into NotThis.
  for (const Case& c : cases) {
    Result r = Quic(B(c.in));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == Status::Found) {
      EXPECT_EQ(r.domain, "video.example.net") << c.name;
      EXPECT_EQ(r.protocol, "quic");
    }
  }

  Buf pkt = SealInitial(dcid, whole);
  // A changed byte anywhere fails authentication (or the header): never a name, never a crash.
  for (size_t i = 0; i < pkt.size(); i += 7) {
    Buf bad = pkt;
    bad[i] ^= 0x40;
    EXPECT_NE(Quic(B(bad)).status, Status::Found) << i;
  }
  // A cut packet is shorter than its own length field says, so it is dropped before decryption.
  // The result is NotThis and not NeedMore.
  for (size_t n = 0; n < pkt.size(); n += 3) EXPECT_EQ(Quic(Bytes(pkt.data(), n)).status, Status::NotThis) << n;
  Buf v2 = pkt;
  v2[4] = 2;  // another version
  EXPECT_EQ(Quic(B(v2)).status, Status::NotThis);
}

// A ClientHello captured from openssl s_client on loopback.
TEST(Sniff, CapturedOpensslClientHello) {
  int ls = testkit::ListenLoopback(1);
  ASSERT_GE(ls, 0);
  std::string target = "127.0.0.1:" + std::to_string(testkit::PortOf(ls));
  testkit::Child client({"openssl", "s_client", "-connect", target, "-servername", "Captured.Example.test", "-quiet"});
  // Waits up to 5 seconds for the client, so accept does not block forever if openssl cannot be
  // started.
  pollfd p{ls, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int s = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(s, 0);
  Buf got;
  Result r;
  // The ClientHello may arrive in pieces, so each read is appended and Tls runs again on
  // everything so far. At most 50 waits of 100 ms bound the loop.
  for (int i = 0; i < 50; ++i) {
    pollfd q{s, POLLIN, 0};
    if (::poll(&q, 1, 100) != 1) continue;
    uint8_t buf[4096];
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
    r = Tls(B(got));
    if (r.status != Status::NeedMore) break;
  }
  ::close(s);
  ::close(ls);
  // r starts as NotThis, so a client that sends nothing fails here. The server name was given in
  // mixed case, so the next line checks lower-casing too.
  EXPECT_EQ(r.status, Status::Found);
  EXPECT_EQ(r.domain, "captured.example.test");
  EXPECT_EQ(Http(B(got)).status, Status::NotThis);
}

}  // namespace
}  // namespace velkin::proxy::sniff
