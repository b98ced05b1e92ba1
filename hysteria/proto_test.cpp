#include "hysteria/proto.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "hysteria/errors.h"
#include "hysteria/frames.h"
#include "net/run.h"
#include "net/tcp.h"

namespace velkin::hysteria {
namespace {

using namespace std::chrono_literals;

TEST(Auth, RequestCarriesCredentialsRateAndPadding) {
  auto h = AuthRequestHeaders("pass word", 12500000);
  auto get = [&](const std::string& k) {
    for (auto& [name, v] : h)
      if (name == k) return v;
    return std::string("<absent>");
  };
  EXPECT_EQ(get(":method"), "POST");
  EXPECT_EQ(get(":path"), "/auth");
  EXPECT_EQ(get(":authority"), "hysteria");
  EXPECT_EQ(get("hysteria-auth"), "pass word");
  EXPECT_EQ(get("hysteria-cc-rx"), "12500000");
  std::string pad = get("hysteria-padding");
  EXPECT_GE(pad.size(), 64u);
  EXPECT_LE(pad.size(), 512u);
  EXPECT_EQ(pad.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(AuthRequestHeaders("x", 0).back().second, pad);  // fresh each time
}

TEST(Auth, AnswerGivesUDPAndTheAgreedRate) {
  struct Case {
    const char* udp;
    const char* rx;
    uint64_t our_max;
    bool want_udp;
    uint64_t want_rate;
  } cases[] = {
      {"true", "1000000", 5000000, true, 1000000},  // the server receives slower than we could send
      {"true", "9000000", 5000000, true, 5000000},  // we are the limit
      {"false", "auto", 5000000, false, 0},         // the server asks for adaptive control
      {"", "0", 5000000, false, 0},                 // the server does not know its rate
      {"true", "1000000", 0, true, 0},              // we set no rate: adaptive
  };
  for (auto c : cases) {
    H3Response r;
    r.status = 233;
    if (*c.udp) r.headers.emplace_back("hysteria-udp", c.udp);
    r.headers.emplace_back("hysteria-cc-rx", c.rx);
    auto info = ParseAuthResponse(r, c.our_max);
    ASSERT_TRUE(info.ok()) << base::Text(info.error());
    EXPECT_EQ(info->udp, c.want_udp) << c.rx;
    EXPECT_EQ(info->send_rate, c.want_rate) << c.rx;
  }
  H3Response bad;
  bad.status = 233;
  bad.headers.emplace_back("hysteria-cc-rx", "12abc");
  EXPECT_TRUE(base::Is(ParseAuthResponse(bad, 1).error(), ErrMalformed()));
  for (int status : {200, 404, 403, 500}) {
    H3Response r;
    r.status = status;
    auto info = ParseAuthResponse(r, 0);
    ASSERT_FALSE(info.ok());
    auto* auth = base::As<AuthError>(info.error());
    ASSERT_NE(auth, nullptr) << status;
    EXPECT_EQ(auth->status(), status);
  }
}

// A TCP peer on loopback that reads the proxy request and answers with `answer`
// (then closes, unless told to stay silent). Its task owns its state; the
// destructor waits for it to end.
struct ScriptedPeer {
  struct State {
    std::mutex mu;
    std::string received;
    std::promise<void> done;
  };
  std::shared_ptr<net::TcpListener> listener;
  std::shared_ptr<State> st = std::make_shared<State>();
  std::future<void> finished = st->done.get_future();
  explicit ScriptedPeer(std::string answer, bool close_after = true) {
    listener = *net::TcpListener::Listen("127.0.0.1:0");
    net::Spawn(net::Background(), serve(listener, std::move(answer), close_after, st));
  }
  ~ScriptedPeer() { finished.wait_for(std::chrono::seconds(5)); }
  std::string received() {
    std::lock_guard lock(st->mu);
    return st->received;
  }
  static net::Task<void> serve(std::shared_ptr<net::TcpListener> l, std::string answer, bool close_after,
                               std::shared_ptr<State> st) {
    co_await serveOnce(l, std::move(answer), close_after, st);
    st->done.set_value();
  }
  static net::Task<void> serveOnce(std::shared_ptr<net::TcpListener> l, std::string answer, bool close_after,
                                   std::shared_ptr<State> st) {
    auto s = co_await l->Accept();
    l->Close();  // on its own strand, once it has accepted
    if (!s.ok()) co_return;
    auto conn = *s;
    char buf[4096];
    std::string got;
    // The request is small: bounded by its parse.
    for (int i = 0; i < 100; ++i) {
      auto p = ParseTCPRequest(got);
      if (p.value || p.err) break;
      auto n = co_await conn->ReadSome(asio::buffer(buf));
      if (!n.ok() || *n == 0) co_return;
      got.append(buf, *n);
    }
    {
      std::lock_guard lock(st->mu);
      st->received = got;
    }
    co_await conn->Write(asio::buffer(answer));
    if (close_after) {
      co_await conn->ShutdownWrite();
    } else {
      auto n = co_await conn->ReadSome(asio::buffer(buf));  // until the client gives up
      (void)n;
    }
    conn->Close();
  }
  uint16_t port() { return listener->Port(); }
};

Result<std::string> proxyAndRead(uint16_t port, std::chrono::milliseconds limit = 2s) {
  return net::RunSync(net::WithTimeout(net::Background(), limit), [](uint16_t port) -> net::Task<Result<std::string>> {
    auto s = co_await net::DialTcp(net::Background(), "127.0.0.1:" + std::to_string(port), {});
    if (!s.ok()) co_return s.error();
    auto stream = co_await ProxyRequest(*s, "example.com:80");
    if (!stream.ok()) co_return stream.error();
    std::string all;
    char buf[256];
    for (int i = 0; i < 100; ++i) {
      auto n = co_await (*stream)->ReadSome(asio::buffer(buf));
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
      all.append(buf, *n);
    }
    co_return all;
  }(port));
}

TEST(ProxyRequest, AcceptedAnswerAndTheBytesBehindIt) {
  ScriptedPeer peer(*EncodeTCPResponse(true, "", 40) + "HTTP/1.1 200 OK\r\n");
  auto got = proxyAndRead(peer.port());
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(*got, "HTTP/1.1 200 OK\r\n");
  auto req = ParseTCPRequest(peer.received());
  ASSERT_TRUE(req.value);
  EXPECT_EQ(req.value->address, "example.com:80");
}

TEST(ProxyRequest, RefusalsAndBadAnswersAreClearErrors) {
  {
    ScriptedPeer peer(*EncodeTCPResponse(false, "connection refused", 0));
    auto got = proxyAndRead(peer.port());
    ASSERT_FALSE(got.ok());
    auto* dial = base::As<DialError>(got.error());
    ASSERT_NE(dial, nullptr) << base::Text(got.error());
    EXPECT_EQ(dial->message(), "connection refused");
    EXPECT_EQ(base::Text(got.error()), "server failed to reach example.com:80: connection refused");
  }
  {
    ScriptedPeer peer(std::string("\x07\x00\x00", 3));  // unknown status
    auto got = proxyAndRead(peer.port());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrMalformed())) << base::Text(got.error());
  }
  {
    std::string endless("\x00\x00", 2);
    AppendVarint(endless, kMaxPaddingLen + 1);
    ScriptedPeer peer(endless + std::string(8000, 'p'));
    auto got = proxyAndRead(peer.port());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrMalformed())) << base::Text(got.error());
  }
  {
    ScriptedPeer peer(std::string("\x00", 1));  // cut short
    auto got = proxyAndRead(peer.port());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(net::Classify(got.error()), "reset") << base::Text(got.error());
  }
  {
    ScriptedPeer peer("", false);  // never answers
    auto got = proxyAndRead(peer.port(), 300ms);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), net::DeadlineExceeded())) << base::Text(got.error());
  }
}

}  // namespace
}  // namespace velkin::hysteria
