// Small helpers shared by the browsertls tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::net::browsertls::testutil {

std::vector<uint8_t> FromHex(std::string_view hex);
std::string ToHex(const uint8_t* p, size_t n);
template <class C>
std::string ToHex(const C& c) { return ToHex(c.data(), c.size()); }

// Whole file as text; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Runs a shell command and returns its standard output and exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult RunCommand(const std::string& command);

}  // namespace velkin::net::browsertls::testutil
