// A FIFO of bytes in blocks: appends copy in at the tail, reads copy out from
// the head. Nothing already queued is ever moved, unlike a single string that
// is erased from the front as it is read (a memmove of everything still
// unread). A block read through is kept as the one spare for the next append;
// an empty queue frees its blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>

namespace velkin::hysteria {

class ByteQueue {
 public:
  static constexpr size_t kBlock = 32 << 10;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const void* data, size_t len) {
    auto* p = static_cast<const char*>(data);
    while (len > 0) {
      if (blocks_.empty() || blocks_.back().len == kBlock) {
        blocks_.push_back(Block{spare_ ? std::move(spare_) : std::make_unique_for_overwrite<char[]>(kBlock), 0});
      }
      Block& b = blocks_.back();
      size_t n = std::min(len, kBlock - b.len);
      std::memcpy(b.data.get() + b.len, p, n);
      b.len += n;
      size_ += n;
      p += n;
      len -= n;
    }
  }

  // Copies up to `len` bytes out; returns how many.
  size_t read(void* out, size_t len) {
    auto* p = static_cast<char*>(out);
    size_t done = 0;
    while (done < len && size_ > 0) {
      Block& b = blocks_.front();
      size_t n = std::min(len - done, b.len - head_);
      std::memcpy(p + done, b.data.get() + head_, n);
      head_ += n;
      size_ -= n;
      done += n;
      if (head_ == b.len) {
        spare_ = std::move(b.data);
        blocks_.pop_front();
        head_ = 0;
      }
    }
    if (size_ == 0) clear();
    return done;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t len = 0;  // bytes written into it
  };
  void clear() {
    blocks_.clear();
    spare_.reset();
    head_ = 0;
    size_ = 0;
  }

  std::deque<Block> blocks_;
  std::unique_ptr<char[]> spare_;
  size_t head_ = 0;  // read position in the first block
  size_t size_ = 0;
};

}  // namespace velkin::hysteria
