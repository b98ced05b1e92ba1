// UDP round trips for the TUN benchmark.
//   udp_rtt echo IP PORT          answers every datagram with itself, until killed
//   udp_rtt ping IP PORT SECONDS  one 64-byte datagram at a time; prints round trips per second
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s echo IP PORT | ping IP PORT SECONDS\n", argv[0]);
    return 2;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &a.sin_addr) != 1) return 2;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  char buf[2048];
  if (std::strcmp(argv[1], "echo") == 0) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  if (argc < 5 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::memset(buf, 'u', 64);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  long trips = 0, lost = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    send(fd, buf, 64, 0);
    if (recv(fd, buf + 64, sizeof buf - 64, 0) == 64) trips++;
    else lost++;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f round trips/s (%ld lost)\n", double(trips) / secs, lost);
  return 0;
}
