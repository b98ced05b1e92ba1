// A subscription download followed by parsing, as the service refreshes it.
#pragma once

#include "engine/sub/fetch.h"
#include "engine/sub/profile.h"

namespace velkin::sub {

struct Downloaded {
  FetchResult fetch;
  Profile profile;
};

// Downloads `link` (then its mirrors) and parses the body. With `tunnelDial`
// (the running tunnel's dial) the download first goes through the tunnel; when
// that gives no result, or without it, it is made directly. Fails with the last
// download's FetchError or with the parser's error.
net::Task<base::Result<Downloaded>> Download(net::Ctx ctx, std::string link, std::vector<std::string> mirrors,
                                             std::string userAgent, std::string deviceId, net::DialFunc tunnelDial,
                                             FetchTrust trust = {});

}  // namespace velkin::sub
