// HTTP/2 for the client (nghttp2): one request on a connection of its own.
// Internal to the HTTP client.
#pragma once

#include "base/result.h"
#include "net/http.h"

namespace velkin::net::http2 {

// Runs the connection preface (of `shape`) and the request on `s`; returns once the
// final response headers arrived. Body reads run under `body_ctx`.
Task<base::Result<Response>> RoundTrip(StreamPtr s, const Request& req, const Url& url, size_t max_header_bytes,
                                       Ctx body_ctx, Http2Shape shape = Http2Shape::Standard);

}  // namespace velkin::net::http2
