/*
 * Runs the mirrored fetch through the tunnel, repeats it directly if that fails, and parses
 * whichever answer came back.
 */
#include "engine/sub/download.h"

#include "engine/sub/parse.h"

namespace velkin::sub {

net::Task<base::Result<Downloaded>> Download(net::Ctx ctx, std::string link, std::vector<std::string> mirrors,
                                             std::string userAgent, std::string deviceId, net::DialFunc tunnelDial,
                                             FetchTrust trust) {
  constexpr std::chrono::milliseconds kDefault{0};
  base::Result<FetchResult> got = base::New("not downloaded");
  if (tunnelDial) got = co_await FetchWithMirrors(ctx, link, mirrors, userAgent, deviceId, tunnelDial, kDefault, trust);
  // The direct run starts again from the main address, so even a 404 received through the tunnel
  // is asked for once more here.
  if (!tunnelDial || !got) got = co_await FetchWithMirrors(ctx, link, mirrors, userAgent, deviceId, {}, kDefault, trust);
  if (!got) co_return got.error();
  auto profile = ParseBody(got->Body, got->Header);
  if (!profile) co_return profile.error();
  co_return Downloaded{std::move(*got), std::move(*profile)};
}

}  // namespace velkin::sub
