// One Hysteria2 server offered to the proxy core as a local SOCKS5 endpoint on
// 127.0.0.1 with random credentials; its backend carries every connection over
// the server's Hysteria2 connection, and it keeps the health the engine reads.
#pragma once

#include <memory>
#include <string>

#include "engine/hy2bridge/config.h"
#include "engine/hy2bridge/health.h"
#include "engine/socks5/server.h"
#include "engine/sub/profile.h"
#include "hysteria/client.h"

namespace velkin::hy2bridge {

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Checks the server, draws the credentials, creates the (lazy) client and
  // starts the SOCKS5 listener. The hop interval is defaulted and clamped here.
  static Result<std::shared_ptr<Bridge>> Start(Options options, sub::Server server);
  ~Bridge();

  asio::ip::tcp::endpoint SocksAddr() const { return socks_->Addr(); }
  const std::string& SocksUser() const { return user_; }
  const std::string& SocksPass() const { return pass_; }
  const sub::Server& Server() const { return server_; }
  const Options& options() const { return options_; }
  HealthInfo Health() const { return health_.get(); }

  // Closes the SOCKS5 server (waiting for its handlers), then the client.
  // Blocks: never on a run-loop thread.
  Err Close();

  // The SOCKS5 server's backend operations.
  net::Task<Result<net::StreamPtr>> DialTCP(net::Ctx ctx, std::string target);
  net::Task<Result<std::shared_ptr<socks5::UDPSession>>> NewUDP(net::Ctx ctx);

  void onConnected(const hysteria::HandshakeInfo& info, int reconnects);
  void noteErr(const Err& err);

 private:
  Bridge(Options options, sub::Server server) : options_(std::move(options)), server_(std::move(server)) {}
  void logf(const std::string& line) const {
    if (options_.Logf) options_.Logf(line);
  }

  Options options_;
  sub::Server server_;
  std::string user_, pass_;
  HealthState health_;
  std::shared_ptr<hysteria::Client> client_;
  std::unique_ptr<socks5::Server> socks_;
};

}  // namespace velkin::hy2bridge
