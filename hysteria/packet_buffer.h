// Packet buffers that are not filled with zeros when made: a connection keeps a
// few buffers of 64 KiB that only a burst of traffic fills, and zeroing them
// would make every page of each resident from the start, idle or not.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace velkin::hysteria {

// An allocator whose value-initialisation leaves the bytes as they are.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using PacketBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

}  // namespace velkin::hysteria
