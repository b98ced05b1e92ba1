// Small address checks used while building the proxy core configuration. They only
// look at text: nothing is resolved.
#pragma once

#include <string>
#include <string_view>

namespace velkin::xcfg {

// An IPv4 address in dotted-decimal form or an IPv6 address, without zone or brackets.
bool isIP(std::string_view s);

// An address, "/", and a prefix length in decimal (0-32 for IPv4, 0-128 for IPv6).
bool isCIDR(std::string_view s);

// Text with ASCII white space removed from both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace velkin::xcfg
