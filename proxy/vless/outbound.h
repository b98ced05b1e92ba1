// The "vless" outbound: VLESS requests to one server over plain TCP, TLS (the
// browser's client, ordinary certificate checks) or REALITY, with the Vision
// flow on TLS and REALITY.
#pragma once

#include "proxy/connection.h"

namespace velkin::proxy::vless {

// Settings that cannot be used (an id that is not a UUID, an encryption other
// than "none", a publicKey or shortId that does not decode, Vision without
// TLS) do not fail here: the outbound then fails each of its connections with
// an error naming the setting, logged once.
std::shared_ptr<OutboundHandler> MakeOutbound(const OutboundConfig& cfg);

}  // namespace velkin::proxy::vless
