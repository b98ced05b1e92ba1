// Record framing of plaintext records.
#pragma once

#include "net/browsertls/bytes.h"

namespace velkin::net::browsertls {

inline constexpr uint8_t kContentChangeCipherSpec = 20, kContentAlert = 21, kContentHandshake = 22,
                         kContentApplicationData = 23;
inline constexpr size_t kMaxRecordPlaintext = 16384;
inline constexpr size_t kMaxRecordCiphertext = 16384 + 256;

// Appends `payload` as plaintext records of `type` (split at 2^14 bytes).
inline void AppendPlainRecords(Bytes& out, uint8_t type, uint16_t version, ByteView payload) {
  do {
    size_t n = std::min(payload.size(), kMaxRecordPlaintext);
    Writer w(out);
    w.u8(type);
    w.u16(version);
    w.u16(static_cast<uint16_t>(n));
    w.bytes(payload.first(n));
    payload = payload.subspan(n);
  } while (!payload.empty());
}

}  // namespace velkin::net::browsertls
