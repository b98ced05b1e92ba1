#include "testing/subserver/subserver.h"

namespace velkin::testing {

base::Result<std::unique_ptr<SubServer>> SubServer::Start(std::string certFile, std::string keyFile) {
  std::unique_ptr<SubServer> s(new SubServer());
  SubServer* self = s.get();
  auto http = HttpServer::Start([self](const HttpRequest& r) { return self->answer(r); }, std::move(certFile),
                                std::move(keyFile));
  if (!http) return http.error();
  s->http_ = std::move(*http);
  return s;
}

SubServer::~SubServer() {
  // Connections end before the routes and records their handler uses.
  http_.reset();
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

HttpReply SubServer::answer(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  seen_.push_back(Seen{req.method, req.target, req.headers});
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    HttpReply missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
  }
  const Reply& r = it->second;
  return HttpReply{r.status, r.headers, r.body, r.hang, r.reset};
}

}  // namespace velkin::testing
