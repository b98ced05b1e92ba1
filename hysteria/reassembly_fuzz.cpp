// Drives fragmentation and reassembly of UDP messages with a schedule taken from
// the input: a few messages of fuzzed sizes, split for fuzzed datagram sizes,
// sent through the wire codec and fed to one session's reassembler with drops,
// duplicates, reordering and interleaving. Checks that whatever comes out whole
// is exactly one of the messages sent (never a mix), that a message whose
// fragments all arrive without another fragmented message in between does come
// out, and that the reassembler's buffer stays bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hysteria/frames.h"

using namespace velkin::hysteria;

namespace {

// Reads the input a byte at a time; zeros once it runs out.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  bool empty() const { return pos_ >= n_; }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

struct Sent {
  UDPMessage whole;
  std::vector<std::string> wire;  // the encoded fragments
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  std::vector<Sent> msgs;
  int n = 1 + in.u8() % 4;
  for (int i = 0; i < n; ++i) {
    Sent s;
    s.whole.session = 7;
    s.whole.packet = static_cast<uint16_t>(i * 1000 + 1);  // unique: a mix would be a fault
    s.whole.address = std::string(1 + in.u8() % 40, 'a' + static_cast<char>(i)) + ":53";
    size_t len = in.u16();
    s.whole.payload.resize(len);
    for (size_t k = 0; k < len; ++k) s.whole.payload[k] = static_cast<char>((k * 31 + i) & 0xFF);
    size_t max_datagram = 48 + in.u16() % 1500;
    auto frags = Fragment(s.whole, max_datagram);
    if (!frags.ok()) continue;  // too many fragments or header too big: the sender refuses
    for (auto& f : *frags) {
      check(f.payload.size() + UDPHeaderSize(f.address) <= max_datagram || frags->size() == 1);
      std::string w;
      check(!EncodeUDPMessage(f, w));
      s.wire.push_back(std::move(w));
    }
    msgs.push_back(std::move(s));
  }
  if (msgs.empty()) return 0;

  Reassembler r;
  auto feed = [&](const std::string& wire) -> std::optional<UDPMessage> {
    auto m = ParseUDPMessage(wire);
    check(m.ok());
    auto out = r.Feed(std::move(*m));
    check(r.bufferedBytes() <= kMaxUDPPayload);
    if (out) {
      auto it = std::find_if(msgs.begin(), msgs.end(), [&](const Sent& s) { return s.whole.packet == out->packet; });
      check(it != msgs.end() && out->payload == it->whole.payload && out->address == it->whole.address &&
            out->session == it->whole.session);
    }
    return out;
  };

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const Sent& s = msgs[in.u8() % msgs.size()];
    uint8_t action = in.u8();
    std::vector<size_t> order(s.wire.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[in.u8() % k]);
    if (action % 2 == 0) {
      // Every fragment, shuffled, some twice: the message must come out whole.
      bool got = false;
      for (size_t k : order) {
        got |= feed(s.wire[k]).has_value();
        if (in.u8() % 8 == 0) got |= feed(s.wire[k]).has_value();
      }
      check(got);
    } else {
      // Some fragments only (a lost datagram): nothing false may come out.
      size_t keep = order.empty() ? 0 : in.u8() % order.size();
      for (size_t k = 0; k < keep; ++k) feed(s.wire[order[k]]);
    }
  }
  return 0;
}
