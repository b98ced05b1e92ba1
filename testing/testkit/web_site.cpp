/*
 * Serves a few fixed HTTP answers over plain sockets. Start opens the listener and runs an accept
 * thread, which hands each connection to a detached thread in serve(); that reads one request,
 * counts its path, answers and closes. The threads share stop_, which their waiting loops poll,
 * and the request and connection counts under mu_. The destructor raises stop_, joins the accept
 * thread, and waits for the connection count to reach zero before the members go away.
 */
#include "testing/testkit/web_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "testing/testkit/sockets.h"

namespace velkin::testkit {

namespace {

// Reading stops once a head without its closing blank line has grown this long, so a client cannot
// make the buffer grow without end.
constexpr size_t kMaxHead = 16384;

// Also true when the peer has closed or the socket has failed; the recv that follows then tells
// which.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// The value of a header in a request head (names in any letter case), or empty.
std::string header(const std::string& head, const std::string& name) {
  // Only the search uses the lowered copy. It has the same length, so positions found in it also
  // hold in `head`, where the value keeps its case. `name` itself must be given in lower case.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading line break ties the match to the start of a line: "content-length" is not found
  // inside "x-content-length".
  std::string key = "\r\n" + name + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

// Bytes [from, from + n) of the pattern.
std::string patternRange(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) {
    size_t i = from + k;
    // 7 and 26 share no factor, so neighbouring bytes run through all 26 letters, and i / 251
    // moves the sequence on by one letter every 251 bytes. Byte 0 is 'a', byte 1 is 'h', and byte
    // 251 is 'q' (1758 % 26 = 16) where it would be 'p' without the shift.
    s[k] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return s;
}

// The decimal value of query parameter `key`, or 0.
size_t queryNumber(const std::string& query, const std::string& key) {
  const std::string needle = key + "=";
  for (size_t at = 0; at < query.size();) {
    size_t amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // Compares from the start of the pair, so "xrate=5" does not count as "rate". The first match
    // wins.
    if (pair.rfind(needle, 0) == 0) return std::strtoul(pair.c_str() + needle.size(), nullptr, 10);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return 0;
}

// Writes `n` pattern bytes, at `rate` bytes per second when that is above 0, in
// steps of a tenth of a second; false when the client went away or `stop` rose.
bool writePattern(int fd, size_t n, size_t rate, const std::atomic<bool>& stop) {
  // At 1000 bytes per second a step is 100 bytes. Below 10 the division gives 0, so at least one
  // byte is sent per step to keep the loop moving.
  const size_t step = rate > 0 ? std::max<size_t>(rate / 10, 1) : size_t{256} * 1024;
  const auto start = std::chrono::steady_clock::now();
  for (size_t off = 0; off < n;) {
    if (stop) return false;
    const size_t take = std::min(step, n - off);
    if (!WriteAll(fd, patternRange(off, take))) return false;
    off += take;
    // The deadline is counted from the start, not from the last step, so time spent writing does
    // not add up: at 1000 bytes per second, byte 300 is due at 300 ms.
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(off * 1000 / rate));
  }
  return true;
}

}  // namespace

std::string PatternBytes(size_t n) { return patternRange(0, n); }

std::unique_ptr<WebSite> WebSite::Start(const std::string& ip, std::string* why) {
  // Reads errno, so it has to be called right after the failing call. The message is built before
  // `s` is destroyed, whose close could change errno.
  auto fail = [why](const std::string& what) -> std::unique_ptr<WebSite> {
    if (why) *why = what + ": " + std::strerror(errno);
    return nullptr;
  };
  std::unique_ptr<WebSite> s(new WebSite());
  s->ip_ = ip;
  s->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return fail("socket");
  int one = 1;
  ::setsockopt(s->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return fail("address " + ip);
  if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s->fd_, 256) != 0) {
    return fail("listen on " + ip);
  }
  // The port was left at zero for bind, so the kernel's choice has to be read back.
  s->port_ = static_cast<uint16_t>(PortOf(s->fd_));
  // The thread keeps a plain pointer: returning `s` moves only the owner, the object stays where
  // it is, and the destructor joins the thread before the object ends.
  WebSite* self = s.get();
  s->accept_ = std::thread([self] {
    while (!self->stop_) {
      // The short wait is what lets the loop notice stop_ when no client connects.
      if (!readable(self->fd_, 50)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(self->fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      {
        // Counted before the thread starts. Once the accept thread is joined, the destructor
        // therefore sees connections whose threads have not run yet.
        std::lock_guard lock(self->mu_);
        ++self->serving_;
      }
      // Detached, so that a site that runs for hours keeps no finished threads.
      std::thread([self, c, who = std::string(text)] {
        self->serve(c, who);
        // Notifying with the mutex held keeps the destructor from waking up and destroying idle_
        // during the call.
        std::lock_guard lock(self->mu_);
        if (--self->serving_ == 0) self->idle_.notify_all();
      }).detach();
    }
  });
  return s;
}

std::string WebSite::url(const std::string& path) const {
  return "http://" + ip_ + ":" + std::to_string(port_) + path;
}

int WebSite::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

// Handles one request and owns `fd`. Runs on a detached thread, so it must not touch the site
// after the count in the accept loop has dropped.
void WebSite::serve(int fd, const std::string& peer) {
  // A client that stops reading is given up after 10 seconds, so that the site can stop.
  SetTimeout(fd, std::chrono::seconds(10));
  std::string req;
  char buf[16384];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxHead && !stop_) {
    if (!readable(fd, 100)) continue;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    req.append(buf, static_cast<size_t>(r));
  }
  size_t headEnd = req.find("\r\n\r\n");
  if (headEnd != std::string::npos) {
    std::string method = req.substr(0, req.find(' '));
    size_t p0 = req.find(' ') + 1;
    // For "GET /bytes/10?rate=5 HTTP/1.1", p0 is 4 and the path runs to the next blank; the query
    // is cut off below.
    std::string path = req.substr(p0, req.find(' ', p0) - p0);
    // A proxy's forwarded request may carry the absolute form.
    if (path.rfind("http://", 0) == 0) path = path.substr(path.find('/', 7));
    std::string query;
    if (size_t q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    {
      std::lock_guard lock(mu_);
      requests_[path]++;
    }
    int status = 200;
    std::string body = kSiteHello, extra;
    if (path == "/generate_204") {
      status = 204;
      body.clear();
    } else if (path.rfind("/status/", 0) == 0) {
      status = std::atoi(path.c_str() + 8);
      body.clear();
      if (status >= 300 && status < 400) extra = "Location: /elsewhere\r\n";
    } else if (path.rfind("/bytes/", 0) == 0) {
      // Streamed: bodies may be larger than is worth holding.
      const size_t n = std::strtoul(path.c_str() + 7, nullptr, 10);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
      if (WriteAll(fd, head)) (void)writePattern(fd, n, queryNumber(query, "rate"), stop_);
      body.clear();
      status = 0;
    } else if (path == "/from") {
      body = "This request came from " + peer + ".\n";
    } else if (path == "/upload" && method == "POST") {
      // The extra 2 keeps the last header's line break, where header() looks for the end of the
      // value.
      size_t want = std::strtoul(header(req.substr(0, headEnd + 2), "content-length").c_str(), nullptr, 10);
      // Part of the body may have arrived with the head: with 120 bytes read and headEnd at 96, 20
      // are already here.
      size_t got = req.size() - headEnd - 4;
      while (got < want && !stop_) {
        if (!readable(fd, 100)) continue;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      body = std::to_string(got);
    } else if (path == "/hang") {
      hanging_++;
      // Ends when the site stops, but also when the client closes or sends more, as both make the
      // socket readable.
      while (!stop_ && !readable(fd, 50)) {
      }
      hanging_--;
      ::close(fd);
      return;
    }
    if (status != 0) {  // 0: answered already
      std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra;
      if (status != 204 && status != 304) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      head += "Connection: close\r\n\r\n";
      if (WriteAll(fd, head)) WriteAll(fd, body);
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket goes.
  while (!stop_ && readable(fd, 5000) && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

// The order matters: joining the accept thread first means serving_ can only fall while it is
// waited on, and the listener is closed when no thread polls it any more. This also works on a
// site whose Start failed, with no thread and perhaps no socket.
WebSite::~WebSite() {
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  // Every connection looks at stop_ at least every 100 ms, or within a write's time-out.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return serving_ == 0; });
  lock.unlock();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velkin::testkit
