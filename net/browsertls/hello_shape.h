// Comparable shapes of ClientHello records, for the tests that hold our hello and
// the browser's side by side (the fixed bytes exactly, GREASE and per-connection
// randomness by their shape).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/browsertls/bytes.h"

namespace velkin::net::browsertls::testutil {

// The captures of the browser's hello: plain hellos and one HelloRetryRequest pair.
struct Fixture {
  std::vector<Bytes> hellos;
  Bytes hrrFirst, hrrSecond;
};
Fixture LoadFixture();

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
  std::vector<uint16_t> order;
};
Shape ShapeOf(const Bytes& record);

// "GREASE" for a GREASE value, else four hex digits.
std::string Grease(uint16_t v);

}  // namespace velkin::net::browsertls::testutil
