#pragma once
// Block pool for the small, long-lived objects of the persistent containers
// (tree nodes, entries, shared value cells). Blocks come from slabs whose
// pages are faulted in at once when the slab is mapped, so a growing map
// pays for fresh pages in bulk rather than one fault per page touched by a
// general-purpose allocator; freed blocks are kept per thread (handed on to
// a shared list past a bound) and reused, never returned to the system.
// Any thread may free a block another allocated. Sizes above
// kPoolMaxBlock go to the global operator new. Address-sanitizer builds
// bypass the pool, so that use after free stays detectable.

#include <cstddef>
#include <new>

namespace qel::pmap::detail {

inline constexpr std::size_t kPoolMaxBlock = 2048;
inline constexpr std::size_t kPoolAlign = 16;

// Throws std::bad_alloc, as operator new does, when no memory is left.
void* pool_allocate(std::size_t size);
void pool_free(void* p, std::size_t size) noexcept;

// Standard allocator over the pool, for std::allocate_shared.
template <class T>
struct PoolAllocator {
  static_assert(alignof(T) <= kPoolAlign, "pool blocks are 16-byte aligned");
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(pool_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { pool_free(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const PoolAllocator&, const PoolAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace qel::pmap::detail
