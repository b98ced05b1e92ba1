// QUIC version 1 Initial packets (RFC 9000 17.2.2) and their protection
// (RFC 9001 5): keys from the Destination Connection ID, header protection
// with AES-128-ECB, payload with AES-128-GCM.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "proxy/sniff/sniff.h"

namespace velkin::proxy::sniff {
namespace {

// Salt of the extract step in DeriveClientInitialKeys. It belongs to version 1, so Quic checks the
// version before deriving keys.
constexpr uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// Bounds offset plus length of CRYPTO data, so a tiny frame with a huge offset cannot make the
// buffer grow beyond 64 KiB.
constexpr size_t kMaxCrypto = 64 * 1024;

// Owns the context, so it is freed wherever an && chain stops. A copy would free it twice.
struct PkeyCtx {
  EVP_PKEY_CTX* p;
  ~PkeyCtx() { EVP_PKEY_CTX_free(p); }
};
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// len goes in as the room in out and comes back as the bytes written, so it is checked along with
// the return codes. An empty span may have a null data pointer, hence the "" for an empty ikm.
bool HkdfExtract(Bytes salt, Bytes ikm, uint8_t out[32]) {
  PkeyCtx c{EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr)};
  size_t len = 32;
  return c.p && EVP_PKEY_derive_init(c.p) > 0 &&
         EVP_PKEY_CTX_hkdf_mode(c.p, EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) > 0 &&
         EVP_PKEY_CTX_set_hkdf_md(c.p, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_salt(c.p, salt.data(), int(salt.size())) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_key(c.p, ikm.empty() ? (const uint8_t*)"" : ikm.data(), int(ikm.size())) > 0 &&
         EVP_PKEY_derive(c.p, out, &len) > 0 && len == 32;
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 7.1) with an empty context.
bool ExpandLabel(const uint8_t secret[32], std::string_view label, uint8_t* out, size_t outLen) {
  // Layout: output length in two bytes, label length, label, then a zero context length. For "quic
  // key" with 16 bytes out that is 00 10, 0e, "tls13 quic key", 00, since 6 + 8 = 14.
  std::vector<uint8_t> info;
  std::string full = "tls13 " + std::string(label);
  info.push_back(uint8_t(outLen >> 8));
  info.push_back(uint8_t(outLen));
  info.push_back(uint8_t(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  PkeyCtx c{EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr)};
  size_t len = outLen;
  return c.p && EVP_PKEY_derive_init(c.p) > 0 &&
         EVP_PKEY_CTX_hkdf_mode(c.p, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) > 0 &&
         EVP_PKEY_CTX_set_hkdf_md(c.p, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_key(c.p, secret, 32) > 0 &&
         EVP_PKEY_CTX_add1_hkdf_info(c.p, info.data(), int(info.size())) > 0 &&
         EVP_PKEY_derive(c.p, out, &len) > 0 && len == outLen;
}

// The top two bits of the first byte give the size, 1, 2, 4 or 8 bytes, and the other bits start
// the value. 44 9e has size bits 01, so two bytes: 0x04 << 8 | 0x9e = 1182. On false pos has not
// moved.
bool Varint(Bytes in, size_t& pos, uint64_t& v) {
  if (pos >= in.size()) return false;
  size_t n = size_t(1) << (in[pos] >> 6);
  if (in.size() - pos < n) return false;
  v = in[pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | in[pos + i];
  pos += n;
  return true;
}

bool Open(const InitialKeys& k, uint64_t pn, Bytes aad, Bytes sealed, std::vector<uint8_t>& plain) {
  if (sealed.size() < 16) return false;
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv.data(), 12);
  // The packet number is XORed into the last 8 bytes of the IV, lowest byte last, so number 2
  // changes nonce[11] alone.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  CipherCtx c;
  int len = 0;
  size_t body = sealed.size() - 16;
  // The extra byte keeps plain.data() non-null when body is 0; with a null output pointer OpenSSL
  // would take the input as additional data. It is cut off again once the tag has been verified.
  plain.resize(body + 1);
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce) <= 0 ||
      EVP_DecryptUpdate(c.p, nullptr, &len, aad.data(), int(aad.size())) <= 0 ||
      EVP_DecryptUpdate(c.p, plain.data(), &len, sealed.data(), int(body)) <= 0 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + body)) <= 0 ||
      EVP_DecryptFinal_ex(c.p, plain.data() + len, &len) <= 0)
    return false;
  plain.resize(body);
  return true;
}

// CRYPTO frame data of one packet's plaintext, placed at its offsets in `crypto`.
bool CollectCrypto(Bytes frames, std::vector<uint8_t>& crypto, std::vector<bool>& have) {
  size_t pos = 0;
  while (pos < frames.size()) {
    uint64_t type;
    if (!Varint(frames, pos, type)) return false;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        uint64_t largest, delay, count, first, v;
        if (!Varint(frames, pos, largest) || !Varint(frames, pos, delay) || !Varint(frames, pos, count) ||
            !Varint(frames, pos, first) || count > frames.size())
          return false;
        // Each further ACK range is two varints, a gap and a length. The check of count against
        // the frame size above keeps count * 2 from overflowing.
        for (uint64_t i = 0; i < count * 2; ++i)
          if (!Varint(frames, pos, v)) return false;
        if (type == 0x03)
          for (int i = 0; i < 3; ++i)
            if (!Varint(frames, pos, v)) return false;
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t off, len;
        if (!Varint(frames, pos, off) || !Varint(frames, pos, len)) return false;
        // off is compared first so that kMaxCrypto - off cannot wrap. After this check off + len
        // is at most 65536.
        if (len > frames.size() - pos || off > kMaxCrypto || len > kMaxCrypto - off) return false;
        // Grows both vectors together and never shrinks them, so frames may come in any order.
        // Holes read as zero in crypto and stay false in have.
        if (crypto.size() < off + len) {
          crypto.resize(off + len);
          have.resize(off + len);
        }
        std::memcpy(crypto.data() + off, frames.data() + pos, len);
        std::fill(have.begin() + long(off), have.begin() + long(off + len), true);
        pos += len;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        uint64_t code, ft, rlen;
        if (!Varint(frames, pos, code) || !Varint(frames, pos, ft) || !Varint(frames, pos, rlen) ||
            rlen > frames.size() - pos)
          return false;
        pos += rlen;
        break;
      }
      default:
        return false;  // not allowed in an Initial
    }
  }
  return true;
}

}  // namespace

// Chain of derivations: salt and connection ID give the initial secret, that gives the client
// secret, and the key, IV and header key are each expanded from the client secret. On false out
// may be partly filled.
bool DeriveClientInitialKeys(Bytes dcid, InitialKeys& out) {
  uint8_t initial[32], client[32];
  return HkdfExtract(Bytes(kSaltV1, sizeof kSaltV1), dcid, initial) &&
         ExpandLabel(initial, "client in", client, 32) &&
         ExpandLabel(client, "quic key", out.key.data(), out.key.size()) &&
         ExpandLabel(client, "quic iv", out.iv.data(), out.iv.size()) &&
         ExpandLabel(client, "quic hp", out.hp.data(), out.hp.size());
}

bool HeaderMask(const std::array<uint8_t, 16>& hp, const uint8_t sample[16], uint8_t mask[16]) {
  CipherCtx c;
  int len = 0;
  return c.p && EVP_EncryptInit_ex(c.p, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) > 0 &&
         EVP_CIPHER_CTX_set_padding(c.p, 0) > 0 && EVP_EncryptUpdate(c.p, mask, &len, sample, 16) > 0 &&
         len == 16;
}

// Each packet is unmasked, decrypted and its CRYPTO data merged into one buffer shared by the
// whole datagram. A packet that fails ends the walk, but what earlier packets gave is still used.
Result Quic(Bytes dg) {
  std::vector<uint8_t> crypto;
  std::vector<bool> have;
  size_t pos = 0;
  bool anyPacket = false;
  // Coalesced packets: Initials first; anything else ends the walk.
  for (int packets = 0; packets < 8 && pos < dg.size(); ++packets) {
    Bytes in = dg.subspan(pos);
    if (in.size() < 7 || (in[0] & 0xc0) != 0xc0) break;  // long header, fixed bit
    uint32_t version = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
    if (version != 1 || ((in[0] >> 4) & 3) != 0) break;  // v1 Initial
    size_t p = 5;
    size_t dcidLen = in[p++];
    // The + 1 makes sure the source ID's length byte, read next, is there.
    if (dcidLen > 20 || in.size() - p < dcidLen + 1) break;
    Bytes dcid = in.subspan(p, dcidLen);
    p += dcidLen;
    size_t scidLen = in[p++];
    if (scidLen > 20 || in.size() - p < scidLen) break;
    p += scidLen;
    uint64_t tokenLen, length;
    if (!Varint(in, p, tokenLen) || tokenLen > in.size() - p) break;
    p += size_t(tokenLen);
    // length counts the packet number and the sealed payload. The mask sample is the 16 bytes
    // starting 4 past pnOffset, so below 20 it would run past the packet.
    if (!Varint(in, p, length) || length > in.size() - p || length < 20) break;
    size_t pnOffset = p, end = p + size_t(length);

    InitialKeys k;
    if (!DeriveClientInitialKeys(dcid, k)) break;
    uint8_t mask[16];
    if (!HeaderMask(k.hp, in.data() + pnOffset + 4, mask)) break;
    // Copies up to the longest packet number, 4 bytes, because the true length is known only once
    // the first byte is unmasked. The unmasked copy, cut to that length, is the additional data
    // the tag covers.
    std::vector<uint8_t> header(in.begin(), in.begin() + long(pnOffset) + 4);
    header[0] ^= mask[0] & 0x0f;
    size_t pnLen = (header[0] & 3) + 1;
    uint64_t pn = 0;
    for (size_t i = 0; i < pnLen; ++i) {
      header[pnOffset + i] ^= mask[1 + i];
      pn = pn << 8 | header[pnOffset + i];
    }
    header.resize(pnOffset + pnLen);
    std::vector<uint8_t> plain;
    if (!Open(k, pn, header, in.subspan(pnOffset + pnLen, end - pnOffset - pnLen), plain)) break;
    if (!CollectCrypto(plain, crypto, have)) break;
    anyPacket = true;
    // end is relative to in, which starts at pos, so adding it lands on the next coalesced packet.
    pos += end;
  }
  if (!anyPacket) return {};
  // Only the bytes before the first hole are parsed. With no CRYPTO data have is empty, this is 0,
  // and ClientHello returns NeedMore, which becomes NotThis.
  size_t contiguous = size_t(std::find(have.begin(), have.end(), false) - have.begin());
  Result r = ClientHello(Bytes(crypto.data(), contiguous));
  // The rest of a ClientHello split over datagrams is not looked for.
  if (r.status == Status::NeedMore) r.status = Status::NotThis;
  if (r.status == Status::Found) r.protocol = "quic";
  return r;
}

}  // namespace velkin::proxy::sniff
