/*
 * Times one HTTP request sent through a chosen outbound. The path runs from probe into net::Do,
 * whose dial hook leads back to dialVia, and ends in probeOutcome, which turns status and elapsed
 * time into a delay or an error.
 */
#include "engine/core/probe.h"

#include "base/format.h"
#include "net/hostport.h"
#include "net/http.h"
#include "net/hostport.h"
#include "net/url.h"
#include "proxy/net_dial.h"

namespace velkin::core {

using base::Errorf;
using base::Result;

net::Task<Result<net::StreamPtr>> dialVia(net::Ctx ctx, proxy::Instance& inst, std::string tag, std::string address) {
  // Only validates the address: the parts are dropped and the whole string goes on to the dialer.
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto dial = proxy::DialThrough(inst, std::move(tag));
  co_return co_await dial(std::move(ctx), "tcp", std::move(address));
}

Result<std::chrono::nanoseconds> probeOutcome(int status, std::chrono::nanoseconds elapsed) {
  if (status != 200 && status != 204) return Errorf("probe status %d", status);
  // 300 us becomes 1 ms, so a success can't be mistaken for 0, which ServerStatus::DelayMs uses
  // for "not probed yet".
  return std::max<std::chrono::nanoseconds>(elapsed, std::chrono::milliseconds(1));
}

net::Task<Result<std::chrono::nanoseconds>> probe(net::Ctx ctx, proxy::Instance& inst, std::string tag,
                                                  std::string url, std::chrono::milliseconds deadline) {
  auto parsed = net::ParseHttpUrl(url);
  if (!parsed) co_return parsed.error();
  // Every connection of this probe belongs to this context: ending it (at the
  // deadline, or when the probe returns) closes them.
  net::Ctx pctx = net::WithTimeout(ctx, deadline);
  net::ClientOptions opts;
  // Holds `inst` by reference, so the instance must outlive the request.
  opts.dial = [&inst, tag](net::Ctx c, std::string, std::string address) {
    return dialVia(std::move(c), inst, tag, std::move(address));
  };
  opts.try_http2 = false;
  opts.tls.server_name = parsed->host;
  net::Request req;
  req.url = url;
  auto start = std::chrono::steady_clock::now();
  auto resp = co_await net::Do(pctx, std::move(req), std::move(opts));
  // Read before the cancel and the close, so teardown isn't counted.
  auto elapsed = std::chrono::steady_clock::now() - start;
  pctx->cancel();
  if (!resp) co_return resp.error();
  if (resp->body) resp->body->Close();
  co_return probeOutcome(resp->status, elapsed);
}

}  // namespace velkin::core
