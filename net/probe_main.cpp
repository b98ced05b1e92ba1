// net_probe: runs one dial or one HTTP GET and prints the failure class and the
// error text. The classification tests run it inside network namespaces.
//   net_probe dial <host:port> <timeout ms>
//   net_probe get <url> <timeout ms>
//   net_probe lookup <host> <timeout ms>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "net/errors.h"
#include "net/http.h"
#include "net/resolve.h"
#include "net/run.h"
#include "net/tcp.h"

using namespace velkin;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: net_probe dial|get|lookup <target> <timeout ms>\n");
    return 2;
  }
  std::string kind = argv[1], target = argv[2];
  auto timeout = std::chrono::milliseconds(std::atoi(argv[3]));
  auto ctx = net::Background();
  base::Err err;
  if (kind == "dial") {
    auto r = net::RunSync(ctx, net::DialTcp(ctx, target, {.timeout = timeout}));
    err = r.ok() ? nullptr : r.error();
  } else if (kind == "lookup") {
    auto r = net::RunSync(ctx, net::Resolve(ctx, target, timeout));
    err = r.ok() ? nullptr : r.error();
  } else {
    net::Request req;
    req.url = target;
    net::ClientOptions opts;
    opts.total_timeout = timeout;
    auto r = net::RunSync(ctx, net::Do(ctx, req, opts));
    err = r.ok() ? nullptr : r.error();
  }
  std::printf("%s\n%s\n", err ? std::string(net::Classify(err)).c_str() : "ok", base::Text(err).c_str());
  return 0;
}
