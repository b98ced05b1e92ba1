#include "engine/hy2bridge/config.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "net/resolve.h"

namespace velkin::hy2bridge {

std::chrono::seconds clampHopInterval(std::chrono::seconds interval) {
  // Zero is replaced before the clamp, which would turn it into 5 s. A negative value does not
  // count as unset and becomes 5 s.
  if (interval.count() == 0) interval = std::chrono::seconds(30);
  return std::clamp(interval, std::chrono::seconds(5), std::chrono::seconds(120));
}

int64_t bandwidthMbps(int64_t server, int64_t user) {
  // With a server limit of 100, a user value of 50 gives 50, while 200, 0 or -5 leaves 100.
  if (server > 0) return user > 0 && user < server ? user : server;
  return user > 0 ? user : 0;
}

// The sign is tested before the cast, which would turn -1 into a huge unsigned rate.
uint64_t mbpsToBytes(int64_t mbps) { return mbps <= 0 ? 0 : static_cast<uint64_t>(mbps) * 1000000 / 8; }

std::string normalizePin(std::string_view pin) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!pin.empty() && space(pin.front())) pin.remove_prefix(1);
  while (!pin.empty() && space(pin.back())) pin.remove_suffix(1);
  std::string out;
  for (char c : pin)
    if (c != ':' && c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

Result<bool> wantsSalamander(std::string_view obfs) {
  if (obfs.empty()) return false;
  std::string lower(obfs);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "salamander") return true;
  return base::Errorf("unsupported obfs %q", std::string(obfs));
}

asio::ip::address pickAddress(const std::vector<asio::ip::address>& addresses) {
  for (const auto& a : addresses) {
    if (a.is_v4()) return a;
    // The mapped check also guards the conversion, which throws for other IPv6 addresses.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  // An empty list gives a default address, not an error, so resolveIP rejects that case before
  // calling here.
  return addresses.empty() ? asio::ip::address() : addresses.front();
}

net::Task<Result<asio::ip::address>> resolveIP(net::Ctx ctx, std::string host, ResolveFunc resolve) {
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return literal;
  // (GCC 12 mishandles co_await inside a conditional expression.)
  Result<std::vector<asio::ip::address>> found = base::New("unresolved");
  if (resolve) {
    found = co_await resolve(ctx, host);
  } else {
    found = co_await net::Resolve(ctx, host);
  }
  if (!found.ok()) co_return base::Errorf("resolve %s: %w", host, found.error());
  if (found->empty()) co_return base::Errorf("resolve %s: %w", host, base::New("no address"));
  co_return pickAddress(*found);
}

// server and options are references used after the lookup suspends, so the caller must keep both
// alive until the task ends.
net::Task<Result<hysteria::ClientConfig>> clientConfig(net::Ctx ctx, const sub::Server& server, const Options& options,
                                                       ResolveFunc resolve) {
  auto ip = co_await resolveIP(ctx, server.Host, std::move(resolve));
  if (!ip.ok()) co_return ip.error();
  hysteria::ClientConfig c;
  c.auth = server.Auth;
  c.tls.server_name = server.SNI.empty() ? server.Host : server.SNI;
  c.tls.insecure_skip_verify = server.Insecure;
  c.tls.pin_sha256 = normalizePin(server.PinSHA256);
  c.max_send_rate = mbpsToBytes(bandwidthMbps(server.UpMbps, options.UserUpMbps));
  c.max_receive_rate = mbpsToBytes(bandwidthMbps(server.DownMbps, options.UserDownMbps));
  auto obfs = wantsSalamander(server.Obfs);
  if (!obfs.ok()) co_return obfs.error();
  if (*obfs) c.salamander_password = server.ObfsPassword;
  if (options.PortHopping && !server.HopPorts.empty()) {
    // An IPv6 address needs brackets to keep its own colons apart from the one before the ports,
    // as in [2001:db8::5]:20000-20002,443.
    std::string host = ip->is_v6() ? "[" + ip->to_string() + "]" : ip->to_string();
    auto hop = hysteria::ParseHopAddress(host + ":" + server.HopPorts);
    if (!hop.ok()) co_return hop.error();
    c.hop = std::move(*hop);
    c.hop_interval = clampHopInterval(options.HopInterval);
  } else {
    // Port is checked only in this branch; hopping ignores it. Without the check the 16-bit cast
    // would wrap, turning 65979 into 443.
    if (server.Port <= 0 || server.Port > 65535) co_return base::Errorf("bad port %d", server.Port);
    c.server = asio::ip::udp::endpoint(*ip, static_cast<uint16_t>(server.Port));
  }
  netbind::Options bind = options.Bind;
  // The callable holds its own copy of the bind options, because the returned configuration may
  // outlive the options argument.
  c.listen_udp = [bind] { return bind.ListenUDP(); };
  co_return c;
}

}  // namespace velkin::hy2bridge
