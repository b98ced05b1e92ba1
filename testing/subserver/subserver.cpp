#include "testing/subserver/subserver.h"

#include "base/format.h"
#include "net/run.h"
#include "net/tls.h"

namespace velkin::testing {

namespace {

std::string render(const SubServer::Reply& reply) {
  std::string out = base::Sprintf("HTTP/1.1 %d Test\r\nContent-Length: %d\r\nConnection: close\r\n", reply.status,
                                  reply.body.size());
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += reply.body;
  return out;
}

net::TlsServerConfig serverTls(const std::string& cert, const std::string& key) {
  return net::TlsServerConfig{cert, key, {"http/1.1"}};
}

}  // namespace

struct SubServer::TaskGuard {
  SubServer* s;
  explicit TaskGuard(SubServer* srv) : s(srv) {}
  ~TaskGuard() {
    std::lock_guard lock(s->mu_);
    if (--s->tasks_ == 0) s->idle_.notify_all();
  }
};

base::Result<std::unique_ptr<SubServer>> SubServer::Start(std::string certFile, std::string keyFile) {
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  if (!listener) return listener.error();
  std::unique_ptr<SubServer> s(new SubServer());
  s->listener_ = *listener;
  s->port_ = s->listener_->Port();
  s->cert_ = std::move(certFile);
  s->key_ = std::move(keyFile);
  s->ctx_ = net::WithCancel(net::Background());
  s->tasks_ = 1;
  net::Spawn(s->ctx_, s->acceptLoop());
  return s;
}

SubServer::~SubServer() {
  // Ending the context ends the accept loop, which closes the listener on its own
  // strand: the listener is never touched from this thread while it accepts.
  ctx_->cancel();
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, std::chrono::seconds(10), [this] { return tasks_ == 0; });
}

void SubServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(reply);
}

std::vector<SubServer::Seen> SubServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t SubServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : seen_) n += s.target.substr(0, s.target.find('?')) == path;
  return n;
}

net::Task<void> SubServer::acceptLoop() {
  TaskGuard guard(this);
  // Bounded by the server's lifetime: the destructor ends the context.
  while (!ctx_->err()) {
    auto conn = co_await net::Run(ctx_, listener_->Accept());
    if (!conn) break;
    {
      std::lock_guard lock(mu_);
      ++tasks_;
    }
    net::Spawn(ctx_, serve(*conn));
  }
  listener_->Close();
}

net::Task<void> SubServer::serve(net::StreamPtr conn) {
  TaskGuard guard(this);
  if (!cert_.empty()) {
    auto tls = co_await net::TlsAccept(ctx_, conn, serverTls(cert_, key_));
    if (!tls) co_return;
    conn = *tls;
  }
  std::string head;
  std::vector<char> buf(4096);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    auto n = co_await net::Run(ctx_, conn->ReadSome(asio::buffer(buf)));
    if (!n || *n == 0) {
      conn->Close();
      co_return;
    }
    head.append(buf.data(), *n);
  }
  Seen seen;
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  seen.method = requestLine.substr(0, sp1);
  seen.target = sp1 == std::string::npos ? "" : requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t pos = lineEnd + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      seen.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 2;
  }
  Reply reply;
  reply.status = 404;
  reply.body = "not found";
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    auto it = routes_.find(seen.target.substr(0, seen.target.find('?')));
    if (it != routes_.end()) reply = it->second;
  }
  if (reply.reset) {
    conn->Close();
    co_return;
  }
  if (reply.hang) {
    // Holds the connection until the client gives up or the server stops.
    (void)co_await net::Run(ctx_, conn->ReadSome(asio::buffer(buf)));
    conn->Close();
    co_return;
  }
  std::string out = render(reply);
  (void)co_await net::Run(ctx_, conn->Write(asio::buffer(out)));
  (void)co_await net::Run(ctx_, conn->ShutdownWrite());
  conn->Close();
}

}  // namespace velkin::testing
