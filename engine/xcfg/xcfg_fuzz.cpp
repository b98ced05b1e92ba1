// Arbitrary settings, rules, servers and bridges: Build must never crash, must
// fail only on an outbound, and must always produce JSON the core can parse.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/xcfg/config.h"

using namespace velkin;

namespace {

std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(40); }

// Draws the count first, from 0 to 3, and then one string for each entry.
std::vector<std::string> texts(FuzzedDataProvider& in) {
  std::vector<std::string> v(in.ConsumeIntegralInRange<size_t>(0, 3));
  for (auto& s : v) s = text(in);
  return v;
}

}  // namespace

// The input bytes are consumed in statement order, so adding or moving a read changes what saved
// inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  xcfg::Settings s;
  // Picks "tun" outright about half the time, since random text would seldom spell it.
  s.Mode = in.ConsumeBool() ? "tun" : text(in);
  s.LocalPort = in.ConsumeIntegral<int>();
  s.ShareLAN = in.ConsumeBool();
  s.ProxyUser = text(in);
  s.ProxyPass = text(in);
  s.ChinaDirect = in.ConsumeBool();
  s.BypassLAN = in.ConsumeBool();
  s.BlockAds = in.ConsumeBool();
  s.BlockQUIC = text(in);
  s.IPv6 = in.ConsumeBool();
  s.RemoteDNS = text(in);
  s.DirectDNS = text(in);
  s.FakeDNS = in.ConsumeBool();
  // The count is drawn once, in the loop's initialiser. The braces guarantee that the three
  // strings are read left to right.
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 4); n > 0; --n) s.Rules.push_back({text(in), text(in), text(in)});
  s.MTU = in.ConsumeIntegral<int>();
  s.TunName = text(in);
  s.TunAutoRoute = in.ConsumeBool();
  s.TunExtraRoutes = texts(in);
  s.TunGateway = texts(in);
  s.TunDNS = texts(in);
  s.TunWfpBlock = texts(in);
  s.ExcludedRoutes = texts(in);
  s.BindInterface = text(in);
  s.LogLevel = text(in);

  std::vector<sub::Server> servers;
  xcfg::Bridges bridges;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
    sub::Server v;
    v.ID = text(in);
    v.Protocol = in.PickValueInArray({"hysteria2", "vless", "other"});
    v.Host = text(in);
    v.Port = in.ConsumeIntegral<int64_t>();
    v.UUID = text(in);
    v.Security = in.PickValueInArray({"reality", "tls", "none", ""});
    v.SNI = text(in);
    v.SpiderX = text(in);
    v.PQV = text(in);
    // Leaves some servers without a bridge, so that Build's error path is reached too. This must
    // come before the move below, which empties the id. Servers with the same id share one entry,
    // and the last one written stays.
    if (in.ConsumeBool()) bridges[v.ID] = {text(in), text(in), text(in)};
    servers.push_back(std::move(v));
  }
  // Read in separate statements because the evaluation order of function arguments is unspecified.
  const int socks = in.ConsumeIntegral<int>();
  const int http = in.ConsumeIntegral<int>();

  auto out = xcfg::Build(servers, bridges, socks, http, s);
  if (out.ok()) {
    // The last argument turns a parse failure into a discarded value instead of an exception.
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("routing")) std::abort();
  } else {
    const std::string e = base::Text(out.error());
    // Matches parts of Build's messages, so rewording one of those errors means changing it here
    // as well.
    if (e.find("has no bridge") == std::string::npos && e.find("unsupported protocol") == std::string::npos &&
        e.find("bridge address") == std::string::npos)
      std::abort();
  }
  // Calls userRule directly on the same rules. It may return nothing, but a port rule it does
  // return must hold a port text that validPort accepts.
  for (const auto& r : s.Rules) {
    auto rule = xcfg::userRule(r.Type, r.Value, r.Action);
    if (rule && r.Type == "port" && !xcfg::validPort((*rule)["port"].get<std::string>())) std::abort();
  }
  return 0;
}
