// Reading the default route's interface from the routing tools and tables. Pure
// text parsing, shared by every platform (and by the system proxy manager).
#pragma once

#include <string>
#include <string_view>

namespace velkin::netbind {

// The routing tool of macOS, run as kRoutePath "-n" "get" "default". Code that
// runs it takes the path as a setting so tests can point it at a stand-in.
inline constexpr const char* kRoutePath = "/sbin/route";

// From the output of "route -n get default": the rest of the first line that,
// trimmed, starts with "interface:", trimmed. Empty when there is no such line.
std::string ParseRouteInterface(std::string_view output);

// From the text of Linux's /proc/net/route: the interface of the usable default
// route (destination and mask 0, flag RTF_UP) with the lowest metric; empty when
// there is none.
std::string ParseProcRoute(std::string_view text);

// The same for /proc/net/ipv6_route (destination ::/0, not a reject route).
std::string ParseProcIpv6Route(std::string_view text);

// Whitespace trimming as the parsers use it.
std::string_view Trim(std::string_view s);

}  // namespace velkin::netbind
