// DNS over HTTPS (RFC 8484): one POST of the query as application/dns-message.
#include "base/format.h"
#include "net/http.h"
#include "proxy/dns/client.h"

namespace velkin::proxy::dns {
namespace {

// The largest DNS message a 16-bit length can describe, as used for DNS over TCP.
constexpr size_t kMaxAnswer = 65535;

class Https : public Upstream {
 public:
  Https(std::string url, net::ClientOptions opts) : url_(std::move(url)), opts_(std::move(opts)) {}

  Task<Result<Message>> exchange(Message query) override {
    // Kept so that the caller gets its own id back on the answer, although the server only sees 0.
    uint16_t id = query.id;
    query.id = 0;  // RFC 8484 4.1: id 0 keeps answers cacheable by HTTP caches
    auto wire = Encode(query);
    if (!wire.ok()) co_return wire.error();
    net::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers.Add("Content-Type", "application/dns-message");
    req.headers.Add("Accept", "application/dns-message");
    req.body = std::move(*wire);
    net::Ctx ctx = net::WithTimeout(net::Background(), std::chrono::seconds(8));
    auto resp = co_await net::Do(ctx, std::move(req), opts_);
    if (!resp.ok()) co_return base::Errorf("dns: %s: %w", url_, resp.error());
    if (resp->status != 200) co_return base::Errorf("dns: %s: HTTP status %d", url_, resp->status);
    // Reading one byte more than allowed tells a full answer from an oversized one: 65535 bytes
    // pass, 65536 are refused.
    auto body = co_await resp->body->ReadUpTo(kMaxAnswer + 1);
    if (!body.ok()) co_return base::Errorf("dns: %s: %w", url_, body.error());
    if (body->size() > kMaxAnswer) co_return base::Errorf("dns: %s: answer too large", url_);
    auto m = Parse({reinterpret_cast<const uint8_t*>(body->data()), body->size()});
    if (!m.ok()) co_return base::Errorf("dns: %s: %w", url_, m.error());
    // With the id fixed at 0, the question is what ties an answer to its query. Parse returns
    // names in lower case without a final dot, so the query must hold its names in that form to
    // compare equal.
    if (!m->response || m->questions != query.questions) co_return base::Errorf("dns: %s: answer to another question", url_);
    m->id = id;
    co_return std::move(*m);
  }

 private:
  std::string url_;
  net::ClientOptions opts_;
};

}  // namespace

std::shared_ptr<Upstream> HttpsUpstream(std::string url, net::ClientOptions opts) {
  // Replaces whatever header timeout the caller set, with the same 8 seconds as the deadline in
  // exchange.
  opts.header_timeout = std::chrono::seconds(8);
  return std::make_shared<Https>(std::move(url), std::move(opts));
}

}  // namespace velkin::proxy::dns
