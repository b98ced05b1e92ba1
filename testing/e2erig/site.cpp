#include "testing/e2erig/site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace velkin::e2e {

namespace {

constexpr size_t kMaxBytes = size_t{1} << 30;
constexpr size_t kMaxRequestHead = 16 * 1024;
// A prime, so that a range shifted by any small amount differs.
constexpr size_t kPatternPeriod = 251;

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string head(int status, const char* reason, size_t length, const char* type) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (type) h += std::string("Content-Type: ") + type + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  return h;
}

// The request target of "GET /path HTTP/1.1", or "" when the line is not one.
std::string targetOf(const std::string& request) {
  size_t sp1 = request.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return "";
  return request.substr(sp1 + 1, sp2 - sp1 - 1);
}

}  // namespace

std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i % kPatternPeriod) % 26);
  return s;
}

base::Result<std::unique_ptr<Site>> Site::Start(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return base::New("site: not an IPv4 address: " + ip);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::New(std::string("site: socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return base::New("site: listen on " + ip + ": " + why);
  }
  std::unique_ptr<Site> s(new Site());
  s->fd_ = fd;
  s->ip_ = ip;
  s->port_ = ntohs(a.sin_port);
  Site* self = s.get();
  s->accept_ = std::thread([self] {
    // Ends when the destructor raises stop_ (polled ten times a second).
    while (!self->stop_) {
      pollfd p{self->fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      int c = ::accept4(self->fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (c < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      {
        std::lock_guard lock(self->mu_);
        ++self->active_;
      }
      std::thread([self, c, who = std::string(text)] {
        self->serve(c, who);
        std::lock_guard lock(self->mu_);
        if (--self->active_ == 0) self->idle_.notify_all();
      }).detach();
    }
  });
  return s;
}

Site::~Site() {
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  ::close(fd_);
  // Connections end within their socket time-outs once stop_ is raised.
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, std::chrono::seconds(15), [this] { return active_ == 0; });
}

std::string Site::url(const std::string& path) const { return "http://" + ip_ + ":" + std::to_string(port_) + path; }

int Site::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<std::string> Site::peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

void Site::serve(int fd, std::string peer) {
  // A client that stops reading or never finishes its request is dropped after 10 seconds.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxRequestHead && !stop_) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string target = targetOf(req);
  std::string path = target.substr(0, target.find('?'));
  if (!path.empty()) {
    std::lock_guard lock(mu_);
    ++hits_[path];
    peers_.push_back(peer);
  }

  if (path == "/generate_204") {
    std::string h = head(204, "No Content", 0, nullptr);
    writeAll(fd, h.data(), h.size());
  } else if (path.rfind("/bytes/", 0) == 0) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(path.c_str() + 7, &end, 10);
    if (*end != '\0' || n > kMaxBytes) {
      std::string h = head(400, "Bad Request", 0, nullptr);
      writeAll(fd, h.data(), h.size());
    } else {
      std::string h = head(200, "OK", n, "application/octet-stream");
      bool ok = writeAll(fd, h.data(), h.size());
      // Whole periods of the pattern, so that the stream continues it seamlessly.
      const std::string chunk = PatternBytes(kPatternPeriod * 256);
      for (size_t off = 0; ok && off < n && !stop_;) {
        size_t take = std::min<size_t>(chunk.size(), n - off);
        ok = writeAll(fd, chunk.data(), take);
        off += take;
      }
    }
  } else if (path == "/") {
    std::string body = "Hello from the Velkin demo site.\nThis request came from " + peer + ".\n";
    std::string h = head(200, "OK", body.size(), "text/plain; charset=utf-8") + body;
    writeAll(fd, h.data(), h.size());
  } else {
    std::string h = head(404, "Not Found", 0, nullptr);
    writeAll(fd, h.data(), h.size());
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace velkin::e2e
