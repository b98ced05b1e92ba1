// Comparable shapes of ClientHello records, for the tests that hold our hello and
// the browser's side by side (the fixed bytes exactly, GREASE and per-connection
// randomness by their shape).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/browsertls/bytes.h"

namespace velkin::net::browsertls::testutil {

// The captures of a browser's hello: plain hellos, one HelloRetryRequest pair, and
// hellos sent by a CPU without AES instructions (Chromium only).
struct Fixture {
  std::vector<Bytes> hellos;
  Bytes hrrFirst, hrrSecond;
  std::vector<Bytes> noAes;
};
inline constexpr const char* kChromiumCaptures = "net/browsertls/testdata/chromium_clienthello.txt";
inline constexpr const char* kFirefoxCaptures = "net/browsertls/testdata/firefox_clienthello.txt";
Fixture LoadFixture(const std::string& file = kChromiumCaptures);

// One plaintext handshake record taken apart (expects exactly one record).
struct Record {
  uint8_t type = 0;
  uint16_t version = 0;
  Bytes message;
};
Record SplitRecord(const Bytes& rec);

// Everything of a hello that must match the browser, as comparable text.
struct Shape {
  std::string header;                           // record and hello fixed fields
  std::string ciphers;
  std::string first, last;                      // the two fixed-position extensions
  std::map<std::string, std::string> permuted;  // type -> body shape
  std::vector<std::string> order;               // the types between first and last ("GREASE" masked)
  // The GREASE ECH's AEAD and payload length, which the browsers draw.
  uint16_t echAead = 0;
  size_t echPayload = 0;
};
Shape ShapeOf(const Bytes& record);

// "GREASE" for a GREASE value, else four hex digits.
std::string Grease(uint16_t v);

}  // namespace velkin::net::browsertls::testutil
