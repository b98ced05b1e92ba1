// The outbound "proxy": every connection the routing sends to be proxied comes
// here and is handed to the outbound of the server in use (tagged with its ID),
// so a switch of servers takes effect for the next connection without touching
// the proxy core. It also drops QUIC (UDP to port 443) as the user's setting
// says. Connections already open stay on the server they started on.
#pragma once

#include <shared_mutex>
#include <string>

#include "proxy/connection.h"

namespace velkin::core {

inline constexpr const char* kQuicAuto = "auto";
inline constexpr const char* kQuicOn = "on";

class selectorHandler : public proxy::OutboundHandler {
 public:
  // `om` is the outbound manager of the instance this handler is registered
  // with; the instance owns both, so the pointer lives as long as dispatches come.
  explicit selectorHandler(proxy::OutboundManager* om) : om_(om) {}

  std::string tag() const override;
  void dispatch(proxy::ConnectionPtr c) override;

  // The server in use and whether it is a TCP (VLESS) server.
  void set(const std::string& target, bool onTCP);
  std::string current() const;
  // "auto", "on" or "off"; empty becomes "auto".
  void setBlockQUICMode(const std::string& mode);

 private:
  proxy::OutboundManager* const om_;
  mutable std::shared_mutex mu_;
  std::string target_;
  bool onTCP_ = false;
  std::string quicMode_ = kQuicAuto;
};

}  // namespace velkin::core
