#include "lib/pmap/pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qel::pmap::detail {

#if defined(__SANITIZE_ADDRESS__)

void* pool_allocate(std::size_t size) { return ::operator new(size); }
void pool_free(void* p, std::size_t size) noexcept { ::operator delete(p, size); }

#else

namespace {

constexpr std::size_t kClasses = kPoolMaxBlock / kPoolAlign;
constexpr std::size_t kSlabBytes = std::size_t{1} << 22;
// A thread carves its fresh blocks from a run of this many bytes taken
// from a slab, without touching them before use.
constexpr std::size_t kRunBytes = std::size_t{1} << 16;
// The most free blocks of one class a thread keeps (at least 256, else
// about 256 KiB of them); past it, its whole list goes to the shared lists
// as one batch (never walked: freed blocks are often cold in the cache). A
// thread that frees what it allocated, as the commit loop does with the
// paths a replaced state held, reuses them while they are still cached.
constexpr std::uint32_t kLocalMinBlocks = 256;
constexpr std::size_t kLocalBytes = std::size_t{1} << 18;

struct FreeBlock {
  FreeBlock* next;
};

struct Batch {
  FreeBlock* head;
  std::uint32_t count;
};

std::size_t class_of(std::size_t size) { return (size + kPoolAlign - 1) / kPoolAlign - 1; }
std::size_t class_bytes(std::size_t c) { return (c + 1) * kPoolAlign; }
std::uint32_t local_max(std::size_t c) {
  return std::max<std::uint32_t>(kLocalMinBlocks,
                                 static_cast<std::uint32_t>(kLocalBytes / class_bytes(c)));
}

struct Shared {
  std::mutex mu;
  std::vector<Batch> batches[kClasses];
  char* cur = nullptr;
  char* end = nullptr;
};

// Never destroyed: blocks may be freed by static destructors at exit.
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

void give_back(std::size_t c, Batch batch) noexcept {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  try {
    s.batches[c].push_back(batch);
  } catch (const std::bad_alloc&) {
    // The blocks stay unused rather than fail a free.
  }
}

// Set when this thread's lists are gone (thread exit): its later frees go
// straight to the shared lists.
thread_local bool t_lists_gone = false;

struct Local {
  FreeBlock* lists[kClasses] = {};
  std::uint32_t counts[kClasses] = {};
  char* cur = nullptr;
  char* end = nullptr;
  ~Local() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      if (lists[c] != nullptr) give_back(c, Batch{lists[c], counts[c]});
    }
    // The rest of the run is left unused.
    t_lists_gone = true;
  }

  // A block of class `c` when this thread has none: from the run, else a
  // batch other threads handed on, else a new run.
  void* slow(std::size_t c) {
    const std::size_t bytes = class_bytes(c);
    if (static_cast<std::size_t>(end - cur) >= bytes) return bump(bytes);
    Shared& s = shared();
    std::lock_guard lock(s.mu);
    if (!s.batches[c].empty()) {
      const Batch batch = s.batches[c].back();
      s.batches[c].pop_back();
      FreeBlock* b = batch.head;
      lists[c] = b->next;
      counts[c] = batch.count - 1;
      return b;
    }
    if (static_cast<std::size_t>(s.end - s.cur) < kRunBytes) {
      // Pages are faulted in with the mapping, in one call.
      void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (slab == MAP_FAILED) throw std::bad_alloc();
      s.cur = static_cast<char*>(slab);
      s.end = s.cur + kSlabBytes;
    }
    cur = s.cur;
    end = cur + kRunBytes;
    s.cur += kRunBytes;
    return bump(bytes);
  }

  // Blocks of 32 and 64 bytes (tree nodes, small entries) start on a
  // multiple of their size, so none straddles two cache lines. Runs end on
  // a 64 KiB boundary, so a block that fits before the padding still fits
  // after it.
  void* bump(std::size_t bytes) {
    if (bytes == 32 || bytes == 64) {
      const auto at = reinterpret_cast<std::uintptr_t>(cur);
      cur += (bytes - at % bytes) % bytes;
    }
    void* p = cur;
    cur += bytes;
    return p;
  }
};

Local& local() {
  thread_local Local l;
  return l;
}

}  // namespace

void* pool_allocate(std::size_t size) {
  if (size == 0 || size > kPoolMaxBlock) return ::operator new(size);
  const std::size_t c = class_of(size);
  // A block from operator new can join the pool later: pool blocks are
  // never handed back to operator delete.
  if (t_lists_gone) return ::operator new(class_bytes(c));
  Local& l = local();
  FreeBlock* b = l.lists[c];
  if (b == nullptr) return l.slow(c);
  FreeBlock* next = b->next;
  l.lists[c] = next;
  --l.counts[c];
  // The next block of this class is likely cold: start loading it now
  // rather than stall on it at the next allocation.
  if (next != nullptr) __builtin_prefetch(next, 1);
  return b;
}

void pool_free(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (size == 0 || size > kPoolMaxBlock) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = class_of(size);
  auto* b = static_cast<FreeBlock*>(p);
  if (t_lists_gone) {
    b->next = nullptr;
    give_back(c, Batch{b, 1});
    return;
  }
  Local& l = local();
  b->next = l.lists[c];
  l.lists[c] = b;
  if (++l.counts[c] < local_max(c)) return;
  give_back(c, Batch{l.lists[c], l.counts[c]});
  l.lists[c] = nullptr;
  l.counts[c] = 0;
}

#endif

}  // namespace qel::pmap::detail
