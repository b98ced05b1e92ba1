// Any bytes as what a client sends: HTTP proxy request and response heads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/http_proxy.h"

using namespace velkin::proxy;

// Only a request head that parsed reaches the framing, URI, credential and writing steps, so those
// run on text the parser let through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = http::ParseRequest(text); req.ok()) {
    (void)http::RequestFraming(*req);
    (void)http::ParseAbsoluteUri(req->target);
    if (const std::string* auth = req->get("Proxy-Authorization")) (void)http::BasicCredentials(*auth);
    (void)http::Serialize(*req, true);
  }
  // GET avoids the HEAD shortcut, leaving the header rules in play.
  if (auto resp = http::ParseResponse(text); resp.ok()) (void)http::ResponseFraming(*resp, "GET");
  return 0;
}
