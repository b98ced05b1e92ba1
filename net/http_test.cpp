// The HTTP/1.1 client against scripted servers: framings, limits, bad input,
// time limits and redirects.
#include "net/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "base/format.h"
#include "net/errors.h"
#include "net/http1.h"
#include "net/run.h"

namespace velkin::net {
namespace {

using namespace std::chrono_literals;

// Answers each connection with `reply(stream, request head)`.
class ScriptServer {
 public:
  using Reply = std::function<Task<void>(std::shared_ptr<TcpStream>, std::string)>;
  // Port 0 asks the system for a free port, so servers in different tests cannot collide. The
  // socket is already listening before the accept loop is spawned, so a client may connect as soon
  // as the constructor returns.
  explicit ScriptServer(Reply reply) : reply_(std::move(reply)) {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    Spawn(ctx_, loop(listener_, reply_, this));
  }
  ~ScriptServer() {
    // The accept loop holds a raw pointer to this object and writes running_ through it, so
    // cancelling comes before the members are destroyed. The wait that follows is bounded: 200
    // rounds of 5 ms, about one second.
    ctx_->cancel();
    // Let the accept loop see the cancellation before the listener goes away.
    for (int i = 0; i < 200 && running_; ++i) std::this_thread::sleep_for(5ms);
  }
  std::string url(const std::string& path = "/") const { return "http://" + listener_->Address() + path; }
  // Returns a copy taken under the lock, because a connection still being served may append while
  // the test reads.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  // Text written as is.
  static Reply Bytes(std::string text) {
    // The text is captured by value, and the coroutine reads it from the closure, not from its own
    // frame. That works because serve keeps its copy of the Reply alive until the reply has
    // finished.
    return [text](std::shared_ptr<TcpStream> s, std::string) -> Task<void> { co_await s->Write(asio::buffer(text)); };
  }

 private:
  // Static, with the stream and the reply taken by value, so the coroutine frame owns what it uses
  // after the accept loop has moved on.
  static Task<void> serve(std::shared_ptr<TcpStream> s, Reply reply, ScriptServer* self) {
    std::string head;
    std::array<char, 4096> buf;
    // Reads until the blank line that ends a request head, or until 64 KiB have come without one.
    // Body bytes that arrive in the same read stay in `head`. A peer that closes early is neither
    // recorded nor answered.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto n = co_await s->ReadSome(asio::buffer(buf));
      if (!n.ok() || *n == 0) co_return;
      head.append(buf.data(), *n);
    }
    {
      // The request is stored before the reply is sent, so a test that has its response will find
      // the request in requests(). The block releases the mutex before the next co_await, so it is
      // not held while the coroutine is suspended.
      std::lock_guard l(self->mu_);
      self->requests_.push_back(head);
    }
    co_await reply(s, head);
    // Closing after the reply is part of the script: it ends a body that has no declared length,
    // and it cuts short one that promised more.
    s->Close();
  }
  static Task<void> loop(std::shared_ptr<TcpListener> l, Reply reply, ScriptServer* self) {
    self->running_ = true;
    // Each connection is served in its own task, so a reply that stalls does not stop the next
    // accept. The loop ends after 100 connections or at the first failed accept, whichever comes
    // first.
    for (int i = 0; i < 100; ++i) {
      auto c = co_await l->Accept();
      if (!c.ok()) break;
      Spawn(self->ctx_, serve(*c, reply, self));
    }
    self->running_ = false;
  }

  Ctx ctx_ = WithCancel(Background());
  std::shared_ptr<TcpListener> listener_;
  Reply reply_;
  // Guards requests_, which is written by connection tasks and read by the test thread.
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Atomic because the accept loop sets it while the destructor polls it from the test's thread.
  std::atomic<bool> running_{false};
};

// A null err means the whole exchange worked. When only the body fails, err is set and status,
// headers and url still hold what arrived before it.
struct Got {
  base::Err err;
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;
};

// Runs one request to its end and blocks the caller, which is why the inner coroutine can capture
// the arguments by reference. The 20 s limit goes to RunSync, while Do gets a plain Background(),
// so the limits under test come from `opts` alone.
Got Fetch(Request req, ClientOptions opts = {}, size_t limit = 1 << 20) {
  auto op = [&]() -> Task<base::Result<Got>> {
    auto r = co_await Do(Background(), req, opts);
    if (!r.ok()) co_return r.error();
    Got g;
    g.status = r->status;
    g.headers = r->headers;
    g.url = r->url.String();
    auto body = co_await r->body->ReadUpTo(limit);
    if (!body.ok()) {
      // A body error travels inside Got and not as a failed Result, so the status survives. The
      // trickle test depends on this: it expects status 200 together with a timeout.
      g.err = body.error();
      co_return g;
    }
    g.body = *body;
    co_return g;
  };
  auto r = RunSync(WithTimeout(Background(), 20s), op());
  if (!r.ok()) return Got{.err = r.error()};
  return *r;
}

Got Get(const std::string& url, ClientOptions opts = {}, size_t limit = 1 << 20) {
  Request req;
  req.url = url;
  return Fetch(std::move(req), opts, limit);
}

TEST(Http1, FramingsDeliverTheBody) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
    const char* method = "GET";
  };
  // Each reply is the exact byte stream the server writes before it closes. In the first chunked
  // case the sizes 5 and 6 join to the 11 bytes "hello world", while the extension and the trailer
  // field must stay out of the body.
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"extra bytes after the length are ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "he"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello world"},
      {"chunked wins over content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"interim responses are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nz",
       201, "z"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, ""},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, "", "HEAD"},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
      {"status without reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, ""},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps a failed exchange from affecting the next one.
    ScriptServer srv(ScriptServer::Bytes(c.reply));
    Request req;
    req.method = c.method;
    req.url = srv.url("/x");
    auto g = Fetch(req);
    ASSERT_EQ(g.err, nullptr) << c.name << ": " << base::Text(g.err);
    EXPECT_EQ(g.status, c.status) << c.name;
    EXPECT_EQ(g.body, c.body) << c.name;
  }
}

TEST(Http1, MalformedResponsesFailClearly) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_text;
    std::string_view want_class;
  };
  // Two classes are expected: "network" when the bytes break the protocol, "reset" when the stream
  // ends too early. Chunk sizes are hexadecimal, so "10" promises 16 bytes and the stream ends
  // after 3. With size 2 and data "abc", the "c" stands where the line end must be. The NUL case
  // passes a length because a plain C string would stop at the NUL.
  const Case cases[] = {
      {"garbage", "\x16\x03\x01garbage\r\n\r\n", "malformed status line", "network"},
      {"http/0.9 body", "<html>hello</html>\n", "malformed status line", "network"},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed status code", "network"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "conflicting Content-Length", "network"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length", "network"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  folded\r\n\r\n", "obsolete line folding", "network"},
      {"space before colon", "HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n", "invalid header name", "network"},
      {"NUL in value", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 28), "control character", "network"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "after 3 of 10 bytes", "reset"},
      {"closed before answering", "", "unexpected end of stream", "reset"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected end of stream", "reset"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk size", "network"},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "longer than its size", "network"},
      {"chunked stream cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "unexpected end",
       "reset"},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "more than once", "network"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "101", "network"},
  };
  for (const auto& c : cases) {
    ScriptServer srv(ScriptServer::Bytes(c.reply));
    auto g = Get(srv.url());
    ASSERT_NE(g.err, nullptr) << c.name << " gave status " << g.status;
    EXPECT_NE(base::Text(g.err).find(c.want_text), std::string::npos) << c.name << ": " << base::Text(g.err);
    EXPECT_EQ(Classify(g.err), c.want_class) << c.name << ": " << base::Text(g.err);
  }
}

// A server that writes `unit` forever (bounded by the test's own limit of
// rounds), after an optional prefix.
ScriptServer::Reply Endless(std::string prefix, std::string unit, std::atomic<size_t>* sent) {
  // Write gives back an error, so a true condition means the client has gone and the coroutine
  // stops. `sent` grows only after a write succeeds, which makes it the amount the socket took,
  // including bytes still in kernel buffers.
  return [prefix, unit, sent](std::shared_ptr<TcpStream> s, std::string) -> Task<void> {
    if (co_await s->Write(asio::buffer(prefix))) co_return;
    std::string block;
    while (block.size() < 65536) block += unit;
    for (int i = 0; i < 20000; ++i) {  // at most ~1.3 GB, far beyond any limit
      if (co_await s->Write(asio::buffer(block))) co_return;
      *sent += block.size();
    }
  };
}

TEST(Http1, EndlessInputStopsAtTheLimits) {
  struct Case {
    const char* name;
    std::string prefix, unit;
    std::string want_text;
  };
  // Each prefix leaves the parser inside one element that the unit never completes. For example,
  // the chunk size line starts with "1" and then receives only zeros, with no line end.
  const Case cases[] = {
      {"endless headers", "HTTP/1.1 200 OK\r\n", "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n", "header section"},
      {"endless header line", "HTTP/1.1 200 OK\r\nX-Long: ", "a", "header section"},
      {"endless status line", "HTTP/1.1 200 ", "x", "status line"},
      {"endless chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "0", "chunk size line"},
      {"endless trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X-T: 1\r\n", "trailer"},
  };
  for (const auto& c : cases) {
    // Declared before the server because the reply writes through this pointer: locals are
    // destroyed in reverse order, so the counter outlives the server.
    std::atomic<size_t> sent{0};
    ScriptServer srv(Endless(c.prefix, c.unit, &sent));
    ClientOptions opts;
    opts.max_header_bytes = 16 * 1024;
    auto start = Clock::now();
    auto g = Get(srv.url(), opts);
    ASSERT_NE(g.err, nullptr) << c.name;
    EXPECT_NE(base::Text(g.err).find(c.want_text), std::string::npos) << c.name << ": " << base::Text(g.err);
    // Five seconds is well under the 20 s limit in Fetch, so passing shows that the client stopped
    // by itself.
    EXPECT_LT(Clock::now() - start, 5s) << c.name;
  }
}

TEST(Http1, EndlessChunkIsCutByTheReadersLimit) {
  std::atomic<size_t> sent{0};
  // The chunk size is 2^48 - 1 bytes, far more than the server will ever send, so the end of the
  // chunk cannot be what stops the read.
  ScriptServer srv(Endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffff\r\n", "z", &sent));
  // The limit is 4 MiB plus one byte. Reaching it is not an error: ReadUpTo hands back exactly
  // that many bytes and the rest is left unread.
  auto g = Get(srv.url(), {}, 4194305);
  ASSERT_EQ(g.err, nullptr) << base::Text(g.err);
  EXPECT_EQ(g.body.size(), 4194305u);
  // The client stops reading: the server could not push much more than the limit.
  EXPECT_LT(sent.load(), size_t{64} << 20);
}

TEST(Http1, RequestCarriesHostLengthAndClose) {
  ScriptServer srv(ScriptServer::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Request req;
  req.method = "POST";
  // The fragment must not be sent, while the query must: the request line checked below ends its
  // target at "?x"-style data, here "y=1".
  req.url = srv.url("/api/x?y=1#frag");
  req.headers.Add("User-Agent", "VelkinVPN");
  req.headers.Add("Content-Type", "application/json");
  req.body = "{\"a\":1}";
  auto g = Fetch(req);
  ASSERT_EQ(g.err, nullptr) << base::Text(g.err);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& head = reqs[0];
  // rfind with position 0 can match only at the start, so this is a prefix test. The Host check
  // below stops before the port, since that differs from run to run. The body {"a":1} is 7 bytes
  // long, hence the Content-Length.
  EXPECT_EQ(head.rfind("POST /api/x?y=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: VelkinVPN\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(Http1, FieldsThatWouldBreakFramingAreRefused) {
  // A line break in a value would start a new field, and a name may be neither empty nor contain a
  // space. The NUL value carries its length so that it is not cut at "a".
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "a\r\nInjected: 1"}, {"Bad Name", "v"}, {"X-B", std::string("a\0b", 3)}, {"", "v"}}) {
    Request req;
    req.url = "http://127.0.0.1:9/";
    req.headers.Add(name, value);
    // Serializes directly without a connection, so the address in the URL is only parsed and
    // nothing has to listen there.
    auto wire = http1::SerializeRequest(req, *ParseHttpUrl(req.url));
    EXPECT_FALSE(wire.ok()) << name;
  }
}

TEST(Http1, HeaderTimeoutAndTotalTimeout) {
  // Accepts and never answers.
  ScriptServer silent([](std::shared_ptr<TcpStream> s, std::string) -> Task<void> {
    // The wait is longer than the 20 s limit in Fetch, so the server cannot end the exchange
    // before the client's 200 ms header limit does.
    asio::steady_timer t(s->GetExecutor(), 30s);
    co_await t.async_wait(asio::use_awaitable);
  });
  ClientOptions opts;
  opts.header_timeout = 200ms;
  auto start = Clock::now();
  auto g = Get(silent.url(), opts);
  ASSERT_NE(g.err, nullptr);
  EXPECT_EQ(Classify(g.err), "timeout") << base::Text(g.err);
  EXPECT_NE(base::Text(g.err).find("awaiting response headers"), std::string::npos) << base::Text(g.err);
  EXPECT_LT(Clock::now() - start, 5s);

  // Headers at once, then a body that trickles: the total limit ends the read.
  ScriptServer trickle([](std::shared_ptr<TcpStream> s, std::string) -> Task<void> {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    if (co_await s->Write(asio::buffer(head))) co_return;
    // Sending all 1000 bytes would take about 50 s, but one arrives every 50 ms. The stream is
    // never idle for long, so it takes a limit on the whole exchange to end it, here after roughly
    // six bytes.
    for (int i = 0; i < 1000; ++i) {
      asio::steady_timer t(s->GetExecutor(), 50ms);
      co_await t.async_wait(asio::use_awaitable);
      if (co_await s->Write(asio::buffer("x", 1))) co_return;
    }
  });
  ClientOptions total;
  total.total_timeout = 300ms;
  start = Clock::now();
  g = Get(trickle.url(), total);
  // The head arrived in time, so the failure belongs to the body read and the status is kept.
  EXPECT_EQ(g.status, 200);
  ASSERT_NE(g.err, nullptr);
  EXPECT_EQ(Classify(g.err), "timeout") << base::Text(g.err);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Http1, PeerResetClassifiesAsReset) {
  ScriptServer srv([](std::shared_ptr<TcpStream> s, std::string) -> Task<void> {
    // The length promises 100000 bytes and only the 7 of "partial" follow, so the client is still
    // waiting for the body when the connection is torn down.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial";
    co_await s->Write(asio::buffer(head));
    // SO_LINGER 0: close sends RST instead of FIN.
    s->socket().set_option(asio::socket_base::linger(true, 0));
    s->Close();
  });
  auto g = Get(srv.url());
  ASSERT_NE(g.err, nullptr);
  EXPECT_EQ(Classify(g.err), "reset") << base::Text(g.err);
}

TEST(Http1, RedirectsOnlyWhenAsked) {
  ScriptServer srv([](std::shared_ptr<TcpStream> s, std::string head) -> Task<void> {
    std::string reply;
    // The trailing space in the later prefixes makes them match the whole target, so "/final" does
    // not match a longer path.
    if (head.rfind("POST /start", 0) == 0 || head.rfind("GET /start", 0) == 0) {
      // Resolved against /start, ".." cannot climb above the root, so this leads to /b/next?q=1.
      reply = "HTTP/1.1 303 See Other\r\nLocation: ../b/next?q=1\r\nContent-Length: 0\r\n\r\n";
    } else if (head.rfind("GET /b/next?q=1 ", 0) == 0) {
      reply = "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n";
    } else if (head.rfind("GET /final ", 0) == 0) {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
    } else if (head.rfind("GET /loop ", 0) == 0) {
      reply = "HTTP/1.1 301 Moved\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    co_await s->Write(asio::buffer(reply));
  });
  auto plain = Get(srv.url("/a/start"));
  ASSERT_EQ(plain.err, nullptr);
  EXPECT_EQ(plain.status, 404);  // "/a/start" is unknown; and no redirect was needed to see that

  // With default options a redirect is an ordinary response, handed to the caller with its own
  // status.
  auto not_followed = Get(srv.url("/start"));
  ASSERT_EQ(not_followed.err, nullptr);
  EXPECT_EQ(not_followed.status, 303);

  ClientOptions follow;
  follow.follow_redirects = true;
  Request post;
  post.method = "POST";
  post.url = srv.url("/start");
  post.body = "data";
  post.headers.Add("Authorization", "Bearer t");
  // The chain is POST /start, then GET /b/next?q=1 after the 303, then GET /final after the 302.
  // The reported url must be that of the last request, not the first.
  auto g = Fetch(post, follow);
  ASSERT_EQ(g.err, nullptr) << base::Text(g.err);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "done");
  EXPECT_EQ(g.url, srv.url("/final"));
  // The list also holds the two earlier fetches, five requests in all. Counting from the end picks
  // this chain: the last is /final and the one before it is /b/next.
  auto reqs = srv.requests();
  ASSERT_GE(reqs.size(), 3u);
  // The 303 turned the POST into a GET without body; same host keeps the token.
  EXPECT_EQ(reqs[reqs.size() - 2].find("Content-Length"), std::string::npos);
  EXPECT_NE(reqs.back().find("Authorization: Bearer t"), std::string::npos);

  // /loop redirects to itself, so the chain can end only through this limit, and it must end as an
  // error rather than as the last 301.
  follow.max_redirects = 3;
  auto loop = Get(srv.url("/loop"), follow);
  ASSERT_NE(loop.err, nullptr);
  EXPECT_NE(base::Text(loop.err).find("stopped after 3 redirects"), std::string::npos) << base::Text(loop.err);
}

TEST(Http1, DialsThroughTheGivenFunction) {
  ScriptServer srv(ScriptServer::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  std::vector<std::string> dialled;
  std::mutex mu;
  ClientOptions opts;
  auto plain = TcpDialer();
  // The lambda captures locals by reference, which holds because Get blocks until the exchange is
  // over. The lock covers only the push_back and is released before the co_await.
  opts.dial = [&](Ctx ctx, std::string network, std::string address) -> Task<base::Result<StreamPtr>> {
    {
      std::lock_guard l(mu);
      dialled.push_back(network + " " + address);
    }
    // The URL names a host that does not exist; the dial function decides where to go.
    co_return co_await plain(ctx, network, ParseHttpUrl(srv.url())->Authority());
  };
  auto g = Get("http://tunnel.invalid:8080/x", opts);
  ASSERT_EQ(g.err, nullptr) << base::Text(g.err);
  EXPECT_EQ(g.body, "ok");
  ASSERT_EQ(dialled.size(), 1u);
  // The dial function must receive the name and port from the URL unresolved. The Host check below
  // shows that the request also keeps that name, although the connection went to the script
  // server.
  EXPECT_EQ(dialled[0], "tcp tunnel.invalid:8080");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("\r\nHost: tunnel.invalid:8080\r\n"), std::string::npos) << reqs[0];
}

TEST(Http1, BadUrls) {
  // Covers an unsupported scheme, empty hosts, user information, ports outside 1 to 65535, a space
  // in the host and a missing scheme. Just an error is required, not its wording.
  for (const char* u : {"ftp://x/", "http://", "http:///x", "http://user@host/", "http://h:0/", "http://h:99999/",
                        "http://a b/", "relative/path"}) {
    auto g = Get(u);
    EXPECT_NE(g.err, nullptr) << u;
  }
}

TEST(Url, ParseAndResolve) {
  // Scheme and host are lowered to one case, while the path keeps its own. Target() is what goes
  // in the request line: path and query without the fragment.
  auto u = ParseHttpUrl("HTTPS://Example.COM:8443/a/b/c?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->Target(), "/a/b/c?x=1");
  // An IPv6 host keeps its brackets in the authority. A port equal to the scheme's default is
  // dropped, and an empty path becomes "/".
  EXPECT_EQ(ParseHttpUrl("http://[::1]/")->Authority(), "[::1]");
  EXPECT_EQ(ParseHttpUrl("https://h:443")->String(), "https://h/");
  // An international name becomes its A-label for DNS, TLS and Host; one that
  // cannot be converted is a bad URL.
  auto idn = ParseHttpUrl("https://B\u00fccher.example:8443/x");
  ASSERT_TRUE(idn.ok()) << base::Text(idn.error());
  EXPECT_EQ(idn->Authority(), "xn--bcher-kva.example:8443");
  // The label mixes a Latin letter with a Hebrew one, which breaks the direction rules for
  // international names.
  auto bad = ParseHttpUrl("https://a\u05d0.example/");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(base::Text(bad.error()).find("right-to-left"), std::string::npos) << base::Text(bad.error());
  struct Case {
    const char* ref;
    const char* want;
  };
  // The base is /a/b/c?x=1. "d" replaces the last segment and drops the base query, giving /a/b/d.
  // "?z=2" keeps the path and replaces only the query. "//other.test/p" inherits just the scheme,
  // and surplus ".." steps stop at the root.
  for (auto c : {Case{"d", "https://example.com:8443/a/b/d"}, Case{"../d?y", "https://example.com:8443/a/d?y"},
                 Case{"/", "https://example.com:8443/"}, Case{"//other.test/p", "https://other.test/p"},
                 Case{"http://x.test/q#f", "http://x.test/q"}, Case{"?z=2", "https://example.com:8443/a/b/c?z=2"},
                 Case{"./", "https://example.com:8443/a/b/"}, Case{"../../../..", "https://example.com:8443/"}}) {
    auto r = ResolveReference(*u, c.ref);
    ASSERT_TRUE(r.ok()) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace velkin::net
