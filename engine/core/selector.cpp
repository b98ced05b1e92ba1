/*
 * Hands a connection to the outbound named by the current target or drops it, with the setters
 * writing under the exclusive lock what dispatch reads under the shared one.
 */
#include "engine/core/selector.h"

#include <mutex>

#include "engine/xcfg/config.h"

namespace velkin::core {

std::string selectorHandler::tag() const { return xcfg::kTagProxy; }

void selectorHandler::set(const std::string& target, bool onTCP) {
  std::unique_lock lock(mu_);
  // Both change under one lock, so dispatch can't pair a new server with the old transport.
  target_ = target;
  onTCP_ = onTCP;
}

std::string selectorHandler::current() const {
  std::shared_lock lock(mu_);
  return target_;
}

void selectorHandler::setBlockQUICMode(const std::string& mode) {
  std::unique_lock lock(mu_);
  // Not validated: "off" or an unknown value matches neither test in dispatch and blocks nothing.
  quicMode_ = mode.empty() ? kQuicAuto : mode;
}

void selectorHandler::dispatch(proxy::ConnectionPtr c) {
  std::shared_ptr<proxy::OutboundHandler> next;
  {
    std::shared_lock lock(mu_);
    auto& records = c->records();
    if (!records.empty()) {
      const proxy::Destination& d = records.back().target;
      bool quic = d.network == proxy::Network::Udp && d.port == 443;
      if (quic && (quicMode_ == kQuicOn || (quicMode_ == kQuicAuto && onTCP_))) {
        c->drop();
        return;
      }
    }
    if (!target_.empty()) next = om_->find(target_);
    if (next && !records.empty()) records.back().tag = target_;
  }
  if (!next) {
    c->drop();
    return;
  }
  // Runs after the lock is released, so the handler can't hold up a switch.
  next->dispatch(std::move(c));
}

}  // namespace velkin::core
