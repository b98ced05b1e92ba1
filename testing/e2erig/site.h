// A small web site for end-to-end runs: HTTP/1.1 on one address, one thread per
// connection, each connection closed after its answer.
//
//   GET /generate_204   204 No Content (the probe URL)
//   GET /bytes/N        N bytes of a fixed pattern (N up to 1 GiB)
//   GET /               a page that names the address the request came from
//   anything else       404
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace velkin::e2e {

class Site {
 public:
  // Listens on `ip` with a port from the kernel.
  static base::Result<std::unique_ptr<Site>> Start(const std::string& ip);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  // "http://IP:PORT" + path.
  std::string url(const std::string& path) const;

  // Requests answered for a path (the target without its query).
  int hits(const std::string& path) const;
  // The peer addresses of the requests so far, in order.
  std::vector<std::string> peers() const;

 private:
  Site() = default;
  void serve(int fd, std::string peer);

  int fd_ = -1;
  std::string ip_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // connections being served (each on a detached thread)
  std::map<std::string, int> hits_;
  std::vector<std::string> peers_;
};

// `n` bytes of the pattern /bytes/N serves.
std::string PatternBytes(size_t n);

}  // namespace velkin::e2e
