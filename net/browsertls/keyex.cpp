/*
 * Makes an ephemeral key pair for one TLS group and turns the server's share into a shared secret.
 * Generate picks the class for the group, Make constructs it and runs init, and callers get the
 * object only after init succeeded, so share and finish can count on a key being there. X25519 and
 * EcExchange pass their secrets through Derive, FfdheExchange does its own padded derivation, and
 * HybridExchange joins an ML-KEM secret to an X25519 one. Public bytes are built in init and
 * returned by reference, so they live only as long as the exchange.
 */
#include "net/browsertls/keyex.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/evp.h>

#include "net/browsertls/hello.h"
#include "net/browsertls/mlkem.h"

namespace velkin::net::browsertls {
namespace {

using base::Err;
using base::Result;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Err BadShare(const char* what) { return base::New(std::string("tls: malformed ") + what + " key share"); }

Result<Bytes> Derive(EVP_PKEY* own, EVP_PKEY* peer, const char* what) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  size_t len = 0;
  // A null ctx stops the chain before it is used. The last call passes no buffer and only asks for
  // the largest secret size, which sizes out for the real derivation.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  Bytes out(len);
  ok = ok && EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return BadShare(what);
  out.resize(len);
  // ORing every byte leaves zero only for an all-zero secret, and the loop has no early exit that
  // would depend on where the first non-zero byte is.
  uint8_t any = 0;
  for (auto b : out) any |= b;
  if (any == 0) return BadShare(what);  // X25519 with a small-order point
  return out;
}

class X25519 {
 public:
  bool init() {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    size_t len = 32;
    pub_.resize(32);
    return key_ && EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &len) == 1 && len == 32;
  }
  const Bytes& pub() const { return pub_; }
  Result<Bytes> finish(ByteView peer) const {
    if (peer.size() != 32) return BadShare("X25519");
    Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    if (!p) return BadShare("X25519");
    return Derive(key_.get(), p.get(), "X25519");
  }
  Bytes priv() const {
    Bytes out(32);
    size_t len = 32;
    if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len) != 1) return {};
    return out;
  }

 private:
  Pkey key_;
  Bytes pub_;
};

class X25519Exchange : public KeyExchange {
 public:
  bool init() { return x_.init(); }
  uint16_t group() const override { return wire::kGroupX25519; }
  const Bytes& share() const override { return x_.pub(); }
  Result<Bytes> finish(ByteView s) const override { return x_.finish(s); }
  Bytes x25519PrivateKey() const override { return x_.priv(); }

 private:
  X25519 x_;
};

class EcExchange : public KeyExchange {
 public:
  // Keeps the curve pointer, not a copy of the text, so the name must outlive the object; Generate
  // passes string literals.
  EcExchange(uint16_t group, const char* curve, size_t pointLen) : group_(group), curve_(curve), pointLen_(pointLen) {}
  bool init() {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_));
    if (!key_) return false;
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1) {
      return false;
    }
    pub_.resize(len);
    // For P-256 the point is the 0x04 marker plus two 32-byte coordinates, 65 bytes. Another
    // length or marker means libcrypto wrote a different form, and init fails.
    return EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub_.data(), len,
                                           &len) == 1 &&
           len == pointLen_ && pub_[0] == 0x04;
  }
  uint16_t group() const override { return group_; }
  const Bytes& share() const override { return pub_; }
  Result<Bytes> finish(ByteView s) const override {
    // Only the uncompressed form is allowed in TLS 1.3.
    if (s.size() != pointLen_ || s[0] != 0x04) return BadShare(curve_);
    Pkey peer(EVP_PKEY_new());
    // A new EVP_PKEY has no curve, so it must take the group from our own key before the point can
    // be decoded. Decoding refuses a point off the curve, such as 0x04 followed by 64 zero bytes
    // on P-256.
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), s.data(), s.size()) != 1) {
      return BadShare(curve_);
    }
    return Derive(key_.get(), peer.get(), curve_);
  }
  Bytes x25519PrivateKey() const override { return {}; }

 private:
  uint16_t group_;
  const char* curve_;
  size_t pointLen_;
  Pkey key_;
  Bytes pub_;
};

// Finite-field Diffie-Hellman over the RFC 7919 groups: both public values and the
// secret are big-endian and left-padded to the size of p (RFC 8446, 4.2.8.1, 7.4.1).
class FfdheExchange : public KeyExchange {
 public:
  FfdheExchange(uint16_t group, const char* name, size_t len) : group_(group), name_(name), len_(len) {}
  bool init() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    // The parameter type wants a non-const char*, though key generation only reads the name; size
    // 0 makes libcrypto measure the string.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(name_), 0),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_params(ctx, params) == 1 &&
              EVP_PKEY_generate(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
    BIGNUM* pub = nullptr;
    ok = ok && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub) == 1;
    pub_.resize(len_);
    // About one public value in 256 has a zero top byte. Plain conversion would drop it, giving
    // 255 bytes for ffdhe2048, so the padded form is used and its result must equal len_.
    ok = ok && BN_bn2binpad(pub, pub_.data(), static_cast<int>(len_)) == static_cast<int>(len_);
    BN_free(pub);
    return ok;
  }
  uint16_t group() const override { return group_; }
  const Bytes& share() const override { return pub_; }
  Result<Bytes> finish(ByteView s) const override {
    if (s.size() != len_) return BadShare(name_);
    Pkey peer(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), s.data(), s.size()) != 1) {
      return BadShare(name_);
    }
    // Deriving checks the peer's value (1 < y < p - 1, in the subgroup).
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    size_t len = len_;
    Bytes out(len_);
    // Without DH padding a secret with a zero top byte would come back shorter and fail the length
    // test, breaking about one exchange in 256.
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_dh_pad(ctx, 1) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1 &&
              len == len_;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return BadShare(name_);
    return out;
  }
  Bytes x25519PrivateKey() const override { return {}; }

 private:
  uint16_t group_;
  const char* name_;
  size_t len_;
  Pkey key_;
  Bytes pub_;
};

class HybridExchange : public KeyExchange {
 public:
  bool init() {
    if (!mlkem768::KeyGen(kp_) || !x_.init()) return false;
    share_.assign(kp_.ek.begin(), kp_.ek.end());
    share_.insert(share_.end(), x_.pub().begin(), x_.pub().end());
    return true;
  }
  // Wipes the decapsulation key with OPENSSL_cleanse, because a plain memset just before
  // destruction may be dropped as a dead store.
  ~HybridExchange() override { OPENSSL_cleanse(kp_.dk.data(), kp_.dk.size()); }
  uint16_t group() const override { return wire::kGroupX25519MlKem768; }
  const Bytes& share() const override { return share_; }
  Result<Bytes> finish(ByteView s) const override {
    // The 1088-byte ML-KEM-768 ciphertext plus 32 gives 1120 bytes. The exact match keeps both
    // slices below in range and leaves X25519 its 32 bytes.
    if (s.size() != mlkem768::kCiphertextSize + 32) return BadShare("X25519MLKEM768");
    mlkem768::SharedSecret ss;
    if (!mlkem768::Decaps(kp_.dk, s.first(mlkem768::kCiphertextSize), ss)) return BadShare("X25519MLKEM768");
    auto x = x_.finish(s.subspan(mlkem768::kCiphertextSize));
    if (!x.ok()) return x.error();
    Bytes out(ss.begin(), ss.end());
    out.insert(out.end(), x->begin(), x->end());
    OPENSSL_cleanse(ss.data(), ss.size());
    return out;
  }
  Bytes x25519PrivateKey() const override { return x_.priv(); }

 private:
  mlkem768::KeyPair kp_;
  X25519 x_;
  Bytes share_;
};

// init is separate from the constructor so that a failure can be returned as an error; the
// unfinished object is then freed here.
template <class T, class... Args>
Result<std::unique_ptr<KeyExchange>> Make(Args... args) {
  auto k = std::make_unique<T>(args...);
  if (!k->init()) return base::New("tls: key generation failed");
  return std::unique_ptr<KeyExchange>(std::move(k));
}

}  // namespace

// Must list the same groups as the cases in Generate; a group added to one needs the other.
bool KeyExchange::Supported(uint16_t group) {
  return group == wire::kGroupX25519 || group == wire::kGroupSecp256r1 || group == wire::kGroupSecp384r1 ||
         group == wire::kGroupSecp521r1 || group == wire::kGroupFfdhe2048 || group == wire::kGroupFfdhe3072 ||
         group == wire::kGroupX25519MlKem768;
}

Result<std::unique_ptr<KeyExchange>> KeyExchange::Generate(uint16_t group) {
  switch (group) {
    case wire::kGroupX25519:
      return Make<X25519Exchange>();
    case wire::kGroupSecp256r1:
      return Make<EcExchange>(group, "P-256", size_t{65});
    case wire::kGroupSecp384r1:
      return Make<EcExchange>(group, "P-384", size_t{97});
    // 521 bits round up to 66 bytes per coordinate, so the encoded point takes 1 + 2 * 66 = 133
    // bytes.
    case wire::kGroupSecp521r1:
      return Make<EcExchange>(group, "P-521", size_t{133});
    case wire::kGroupFfdhe2048:
      return Make<FfdheExchange>(group, "ffdhe2048", size_t{256});
    case wire::kGroupFfdhe3072:
      return Make<FfdheExchange>(group, "ffdhe3072", size_t{384});
    case wire::kGroupX25519MlKem768:
      return Make<HybridExchange>();
    default:
      return base::New("tls: unsupported key exchange group");
  }
}

}  // namespace velkin::net::browsertls
