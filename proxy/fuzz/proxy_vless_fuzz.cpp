// Any bytes as what a VLESS server sends: the response header, UDP datagram
// framing and Vision frames, the latter fed in pieces whose sizes the input
// chooses. Each reader must stay within its limits and never read past what
// it was given.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proxy/vless/vision.h"
#include "proxy/vless/wire.h"

using namespace velkin::proxy::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  size_t piece = size_t(data[1]) * 8 + 1;
  switch (data[0] % 4) {
    case 0: {
      auto r = ParseResponse(in);
      if (r.status == ResponseParse::Ok && r.used > in.size()) __builtin_trap();
      (void)ParseRequest(in);
      break;
    }
    case 1: {
      DatagramReader frames;
      size_t total = 0;
      for (size_t at = 0; at < in.size(); at += piece) {
        frames.feed(in.subspan(at, std::min(piece, in.size() - at)));
        while (auto d = frames.next()) total += d->size() + 2;
      }
      if (total + frames.pending() != in.size()) __builtin_trap();
      break;
    }
    default: {
      // Frames after the id of the user, as a server's first bytes.
      Uuid id{};
      std::vector<uint8_t> stream(id.begin(), id.end());
      if (data[0] % 4 == 3) stream.clear();  // or whatever comes
      stream.insert(stream.end(), in.begin(), in.end());
      vision::Unpadder un(id);
      std::vector<uint8_t> out;
      for (size_t at = 0; at < stream.size(); at += piece) {
        if (un.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), out)) break;
      }
      if (out.size() > stream.size()) __builtin_trap();
      vision::InnerWatch watch;
      watch.observe(in);
      break;
    }
  }
  return 0;
}
