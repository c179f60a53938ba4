/*
 * Gives the node its side of the memory it shares with a local client: mapping a descriptor,
 * checking headers, consuming submissions, publishing completions and turning iov offsets into
 * bounded spans. SharedRing and SharedIov hold plain pointers, so the mapping behind them must
 * outlive them. Their validate() belongs before other use, because the accessors work from the
 * view's own entry count and block size and don't reread the header. Refusals come back as error
 * values whose text() builds the message.
 */
#include "lib/transport/shm_region.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qel_transport::shm {

// Sets only the strings, since variant_ already defaults to Invalid.
RingError RingError::invalid(std::string field, std::string reason) {
  RingError e;
  e.field_ = std::move(field);
  e.reason_ = std::move(reason);
  return e;
}
RingError RingError::of(Variant v) {
  RingError e;
  e.variant_ = v;
  return e;
}
// Carries the values found in the header, not the expected ones, so the message shows what the
// region really holds.
RingError RingError::layout_mismatch(std::uint32_t version, std::uint32_t entries) {
  RingError e;
  e.variant_ = Variant::LayoutMismatch;
  e.version_ = version;
  e.entries_ = entries;
  return e;
}
std::string RingError::text() const {
  switch (variant_) {
    case Variant::Invalid:
      return "invalid " + field_ + ": " + reason_;
    case Variant::Unaligned:
      return "ring base is not cacheline aligned";
    case Variant::Uninitialized:
      return "ring header is not initialized";
    case Variant::LayoutMismatch:
      return fmt::format("ring layout mismatch: version {}, entries {}", version_, entries_);
    case Variant::SubmissionFull:
      return "submission queue is full";
    case Variant::CompletionFull:
      return "completion queue is full";
  }
  // Reached only if variant_ holds no listed value; the switch has no default, so compilers can
  // warn when a new variant is left out.
  return {};
}

IovError IovError::invalid(std::string field, std::string reason) {
  IovError e;
  e.field_ = std::move(field);
  e.reason_ = std::move(reason);
  return e;
}
IovError IovError::of(Variant v) {
  IovError e;
  e.variant_ = v;
  return e;
}
IovError IovError::layout_mismatch(std::uint32_t version, std::uint64_t block_size,
                                   std::uint64_t blocks) {
  IovError e;
  e.variant_ = Variant::LayoutMismatch;
  e.version_ = version;
  e.block_size_ = block_size;
  e.blocks_ = blocks;
  return e;
}
// blocks_ holds the block's index for this variant, not a count, and text() reads it that way.
IovError IovError::invalid_block(std::uint64_t index) {
  IovError e;
  e.variant_ = Variant::InvalidBlock;
  e.blocks_ = index;
  return e;
}
std::string IovError::text() const {
  switch (variant_) {
    case Variant::Invalid:
      return "invalid " + field_ + ": " + reason_;
    case Variant::Unaligned:
      return "iov base is not 8-byte aligned";
    case Variant::Uninitialized:
      return "iov header is not initialized";
    case Variant::LayoutMismatch:
      return fmt::format("iov layout mismatch: version {}, block_size {}, blocks {}", version_,
                         block_size_, blocks_);
    case Variant::OutOfRange:
      return "iov range is outside the region";
    case Variant::SpansBlocks:
      return "iov range spans a block boundary; split the request";
    case Variant::NoFreeBlock:
      return "no free iov block is available";
    case Variant::InvalidBlock:
      return fmt::format("iov block {} is invalid or freed", blocks_);
  }
  return {};
}

// The word must be 8-byte aligned. Acquire makes everything the other process wrote before its
// release store of this word visible to reads that follow.
std::uint64_t load_acquire(const std::uint8_t* base, std::size_t at) {
  return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(base + at), __ATOMIC_ACQUIRE);
}
// Writes made earlier by this thread can't become visible after this store, so slots must be
// filled before their counter is stored.
void store_release(std::uint8_t* base, std::size_t at, std::uint64_t v) {
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(base + at), v, __ATOMIC_RELEASE);
}

namespace {
// For the counters only this side stores. They need no ordering against this thread's own writes,
// but the access stays atomic because the client may read the same word.
std::uint64_t load_plain(const std::uint8_t* base, std::size_t at) {
  return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(base + at), __ATOMIC_RELAXED);
}
std::uint32_t read_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void write_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void write_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
}  // namespace

// The length isn't compared with the file's size, so that must be checked first: touching a mapped
// page wholly past the end of the file raises SIGBUS. On an early return the by-value descriptor
// closes itself.
ShmResult<MappedRegion> MappedRegion::map(OwnedFd fd, std::uint64_t length) {
  if (length == 0) return std::unexpected(ShmError::invalid("len", "must be greater than zero"));
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return std::unexpected(ShmError::io("mmap", errno));
  MappedRegion r;
  r.base_ = static_cast<std::uint8_t*>(p);
  r.length_ = length;
  r.fd_ = std::move(fd);
  return r;
}

// Clearing the source's base keeps its destructor from unmapping memory the new object now uses.
MappedRegion::MappedRegion(MappedRegion&& o) noexcept
    : base_(o.base_), length_(o.length_), fd_(std::move(o.fd_)) {
  o.base_ = nullptr;
  o.length_ = 0;
}

MappedRegion::~MappedRegion() {
  if (base_ != nullptr) ::munmap(base_, length_);
}

qel_error::Result<EventFd> EventFd::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(qel_error::Error::coded(
        qel_error::Error::from_errno(errno).code(),
        "failed to create the eventfd: " + qel_error::Error::from_errno(errno).message()));
  }
  return EventFd(OwnedFd(fd));
}

// Adds 1 to the counter, so rings before a read merge: after three rings one read returns 3 and
// resets it to 0.
void EventFd::ring() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

// Fractions are dropped: 2.5 ms becomes 2 and 500 us becomes 0. Negative durations become 0,
// because poll would take a negative value as no timeout.
int poll_timeout_ms(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return -1;
  if (timeout->count() <= 0) return 0;
  const auto ms = timeout->count() / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// False covers a timeout as well as a failed poll, including one interrupted by a signal, so it
// doesn't prove that the full time has passed.
bool EventFd::wait(std::optional<std::chrono::nanoseconds> timeout) const {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, poll_timeout_ms(timeout)) <= 0) return false;
  drain();
  return true;
}

// The descriptor is blocking, so with the counter at 0 this sleeps until someone rings; wait()
// calls it only after poll has returned a ready descriptor.
void EventFd::drain() const {
  std::uint64_t v = 0;
  (void)!::read(fd_.get(), &v, sizeof v);
}

std::expected<void, RingError> SharedRing::validate(std::uint32_t expected_entries) const {
  // Read first and with acquire: if the magic was stored last with release, the fields read below
  // are complete.
  if (load_acquire(base, kRingMagicAt) != kRingMagic) {
    return std::unexpected(RingError::of(RingError::Variant::Uninitialized));
  }
  const std::uint32_t version = read_u32(base + kRingVersionAt);
  // Takes the low 32 bits of the word, so a field of 2^32 + 4 counts as 4 entries.
  const std::uint32_t entries_found = read_u32(base + kRingEntriesAt);
  if (version != 1 || entries_found != expected_entries) {
    return std::unexpected(RingError::layout_mismatch(version, entries_found));
  }
  return {};
}

std::uint32_t RingConsumer::available() const {
  return static_cast<std::uint32_t>(load_acquire(ring_.base, kSubmissionTailAt) -
                                    load_plain(ring_.base, kSubmissionHeadAt));
}

// Looks without consuming: the head moves only in complete_batch, so until then the same index
// names the same slot.
std::optional<Submission> RingConsumer::peek_at(std::uint32_t i) const {
  const std::uint64_t head = load_plain(ring_.base, kSubmissionHeadAt);
  const std::uint64_t tail = load_acquire(ring_.base, kSubmissionTailAt);
  // With head 6 and tail 8, indexes 0 and 1 pass and 2 gives nullopt.
  if (static_cast<std::uint64_t>(i) >= tail - head) return std::nullopt;
  // The mask needs a power-of-two entry count. With 4 entries, head 6 and i 1 give 7 & 3 = slot 3.
  const std::uint64_t slot = (head + i) & (ring_.entries - 1);
  const std::uint8_t* p = ring_.base + ring_.submission_offset + slot * kSlotBytes;
  Submission s;
  s.opcode = read_u32(p);
  s.reg_id = read_u32(p + 8);
  s.length = read_u32(p + 12);
  s.file_offset = read_u64(p + 16);
  s.iov_offset = read_u64(p + 24);
  s.user_data = read_u64(p + 32);
  return s;
}

std::uint32_t RingConsumer::completion_space() const {
  const std::uint64_t used =
      load_plain(ring_.base, kCompletionTailAt) - load_acquire(ring_.base, kCompletionHeadAt);
  const auto used32 = static_cast<std::uint32_t>(used);
  // The client writes the completion head, so it may lie ahead of the tail. Tail 8 and head 9 give
  // 4294967295, which counts as no space.
  if (used32 > ring_.entries) return 0;
  return ring_.entries - used32;
}

// All or nothing: both checks precede the first write, so a refused batch leaves slots and
// counters as they were. It retires the oldest submissions by count, whatever their user_data, so
// callers must complete from index 0 up without gaps.
std::expected<void, RingError> RingConsumer::complete_batch(std::span<const Completion> records) {
  if (records.empty()) return {};
  const std::uint64_t head = load_plain(ring_.base, kSubmissionHeadAt);
  const auto pending =
      static_cast<std::uint32_t>(load_acquire(ring_.base, kSubmissionTailAt) - head);
  if (records.size() > pending) {
    return std::unexpected(
        RingError::invalid("completions", "more completions than pending submissions"));
  }
  if (records.size() > completion_space()) {
    return std::unexpected(RingError::of(RingError::Variant::CompletionFull));
  }
  std::uint64_t tail = load_plain(ring_.base, kCompletionTailAt);
  for (const auto& c : records) {
    std::uint8_t* p =
        ring_.base + ring_.completion_offset + (tail & (ring_.entries - 1)) * kSlotBytes;
    write_u64(p, c.user_data);
    write_u64(p + 8, static_cast<std::uint64_t>(c.result));
    // This and the memset clear the unused bytes, which would otherwise still show the slot's
    // previous contents.
    write_u64(p + 16, 0);
    write_u32(p + 24, c.status);
    write_u32(p + 28, c.opcode);
    std::memset(p + 32, 0, 32);
    ++tail;
  }
  // The tail is stored after the slots are filled, and the head after the tail. In the other order
  // a client could see its submissions retired before their completions were visible.
  store_release(ring_.base, kCompletionTailAt, tail);
  store_release(ring_.base, kSubmissionHeadAt, head + records.size());
  return {};
}

std::uint64_t RingConsumer::doorbell() const { return load_acquire(ring_.base, kDoorbellAt); }

std::expected<void, IovError> SharedIov::validate(std::uint64_t expected_block_size,
                                                  std::uint64_t expected_blocks) const {
  if (load_acquire(base, 0) != kIovMagic) {
    return std::unexpected(IovError::of(IovError::Variant::Uninitialized));
  }
  const std::uint32_t version = read_u32(base + 8);
  const std::uint64_t bs = read_u64(base + 16);
  const std::uint64_t n = read_u64(base + 24);
  if (version != 1 || bs != expected_block_size || n != expected_blocks) {
    return std::unexpected(IovError::layout_mismatch(version, bs, n));
  }
  return {};
}

namespace {
std::expected<std::uint8_t*, IovError> iov_range(const SharedIov& iov, std::uint64_t offset,
                                                 std::uint64_t len) {
  // Must come before the block check, where an empty range at offset 64 would make end - 64 - 1
  // wrap around.
  if (len == 0) return std::unexpected(IovError::invalid("len", "must be greater than zero"));
  std::uint64_t end = 0;
  // Without this, offset 2^64 - 1 with length 2 would wrap to end 1 and pass the upper bound.
  if (__builtin_add_overflow(offset, len, &end)) {
    return std::unexpected(IovError::invalid("len", "iov_offset + len overflows u64"));
  }
  // Offsets count from the start of the region, header included, so the first data byte is at 64.
  if (offset < kIovHeaderBytes || end > iov.length) {
    return std::unexpected(IovError::of(IovError::Variant::OutOfRange));
  }
  // Compares the blocks of the first and last byte. With 4096-byte blocks, offset 64 and length
  // 4096 give 0 and 4095, both block 0; offset 65 gives 1 and 4096, blocks 0 and 1.
  if ((offset - kIovHeaderBytes) / iov.block_size != (end - kIovHeaderBytes - 1) / iov.block_size) {
    return std::unexpected(IovError::of(IovError::Variant::SpansBlocks));
  }
  return iov.base + offset;
}
}  // namespace

// The span points into shared memory and isn't a copy: const binds only this side, and the client
// can change the bytes while they are read.
std::expected<std::span<const std::uint8_t>, IovError> SharedIov::slice(std::uint64_t offset,
                                                                        std::uint64_t len) const {
  auto p = iov_range(*this, offset, len);
  if (!p) return std::unexpected(p.error());
  return std::span<const std::uint8_t>(*p, len);
}

std::expected<std::span<std::uint8_t>, IovError> SharedIov::write_ptr(std::uint64_t offset,
                                                                      std::uint64_t len) const {
  auto p = iov_range(*this, offset, len);
  if (!p) return std::unexpected(p.error());
  return std::span<std::uint8_t>(*p, len);
}

}  // namespace qel_transport::shm
