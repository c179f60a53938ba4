#pragma once
// The shared ring and iov regions a local client maps with the node, and
// their node-side accessors. Both formats are fixed byte by byte (clients are
// built separately): little-endian, naturally aligned.
//
// Ring: a 384-byte header (magic "QELRING", version 1, entries, and the
// submission tail/head, completion head/tail and doorbell words on their own
// 64-byte lines), then `entries` 64-byte submission slots, then `entries`
// 64-byte completion slots. Counters are free-running u64; the slot of
// counter c is c & (entries - 1). The client stores the submission tail and
// completion head with release; the node stores the completion tail and
// submission head with release, and reads the client's words with acquire.
//
// Iov: a 64-byte header (magic "QELRIOV", version 1, block size, block
// count) then equal blocks; a data range must lie inside one block.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/transport/shm.h"

namespace qel_transport::shm {

inline constexpr std::uint64_t kRingMagic = 0x51454c52494e4700ull;  // "QELRING\0" big-endian
inline constexpr std::uint64_t kIovMagic = 0x51454c52494f5600ull;   // "QELRIOV\0" big-endian
inline constexpr std::uint64_t kRingHeaderBytes = 384;
inline constexpr std::uint64_t kIovHeaderBytes = 64;
inline constexpr std::uint64_t kSlotBytes = 64;

// Ring header offsets.
inline constexpr std::size_t kRingMagicAt = 0, kRingVersionAt = 8, kRingEntriesAt = 16,
                             kSubmissionTailAt = 64, kSubmissionHeadAt = 128,
                             kCompletionHeadAt = 192, kCompletionTailAt = 256, kDoorbellAt = 320;

class RingError {
 public:
  enum class Variant {
    Invalid,
    Unaligned,
    Uninitialized,
    LayoutMismatch,
    SubmissionFull,
    CompletionFull
  };
  static RingError invalid(std::string field, std::string reason);
  static RingError of(Variant v);
  static RingError layout_mismatch(std::uint32_t version, std::uint32_t entries);
  Variant variant() const { return variant_; }
  std::string text() const;

 private:
  Variant variant_ = Variant::Invalid;
  std::string field_, reason_;
  std::uint32_t version_ = 0, entries_ = 0;
};

class IovError {
 public:
  enum class Variant {
    Invalid,
    Unaligned,
    Uninitialized,
    LayoutMismatch,
    OutOfRange,
    SpansBlocks,
    NoFreeBlock,
    InvalidBlock
  };
  static IovError invalid(std::string field, std::string reason);
  static IovError of(Variant v);
  static IovError layout_mismatch(std::uint32_t version, std::uint64_t block_size,
                                  std::uint64_t blocks);
  static IovError invalid_block(std::uint64_t index);
  Variant variant() const { return variant_; }
  std::string text() const;

 private:
  Variant variant_ = Variant::Invalid;
  std::string field_, reason_;
  std::uint32_t version_ = 0;
  std::uint64_t block_size_ = 0, blocks_ = 0;
};

// A shared mapping of a region descriptor; unmaps and closes on destruction.
class MappedRegion {
 public:
  // Maps `length` bytes from offset 0, shared read-write; the descriptor is
  // consumed on every path.
  static ShmResult<MappedRegion> map(OwnedFd fd, std::uint64_t length);
  MappedRegion(MappedRegion&& o) noexcept;
  MappedRegion& operator=(MappedRegion&&) = delete;
  MappedRegion(const MappedRegion&) = delete;
  ~MappedRegion();
  std::uint8_t* base() const { return base_; }
  std::uint64_t length() const { return length_; }

 private:
  MappedRegion() = default;
  std::uint8_t* base_ = nullptr;
  std::uint64_t length_ = 0;
  OwnedFd fd_;
};

// One owned eventfd.
class EventFd {
 public:
  // A new blocking eventfd with value 0; failure: "failed to create the eventfd: ...".
  static qel_error::Result<EventFd> create();
  explicit EventFd(OwnedFd fd) : fd_(std::move(fd)) {}
  // Writes 1; errors ignored.
  void ring() const;
  // Waits for readability (forever without a timeout), then reads the
  // counter; true exactly when it was readable.
  bool wait(std::optional<std::chrono::nanoseconds> timeout) const;
  // Reads the counter; errors ignored.
  void drain() const;
  int fd() const { return fd_.get(); }

 private:
  OwnedFd fd_;
};

// Poll timeout in whole milliseconds, at most INT_MAX (-1: none).
int poll_timeout_ms(std::optional<std::chrono::nanoseconds> timeout);

struct Submission {
  std::uint32_t opcode = 0;
  std::uint32_t reg_id = 0;
  std::uint32_t length = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t iov_offset = 0;
  std::uint64_t user_data = 0;
};

struct Completion {
  std::uint64_t user_data = 0;
  std::int64_t result = -1;
  std::uint32_t status = 0;
  std::uint32_t opcode = 0;
};

// The ring view: where its queues are and how big it is.
struct SharedRing {
  std::uint8_t* base = nullptr;
  std::uint64_t submission_offset = 0;
  std::uint64_t completion_offset = 0;
  std::uint64_t length = 0;
  std::uint32_t entries = 0;

  // Header checks against the layout's entry count.
  std::expected<void, RingError> validate(std::uint32_t expected_entries) const;
};

// The worker's accessor of one ring (the only node-side consumer).
class RingConsumer {
 public:
  explicit RingConsumer(SharedRing ring) : ring_(ring) {}
  std::uint32_t available() const;
  std::optional<Submission> peek_at(std::uint32_t i) const;
  std::uint32_t completion_space() const;
  std::expected<void, RingError> complete_batch(std::span<const Completion> completions);
  std::uint64_t doorbell() const;
  const SharedRing& ring() const { return ring_; }

 private:
  SharedRing ring_;
};

struct SharedIov {
  std::uint8_t* base = nullptr;
  std::uint64_t block_size = 0;
  std::uint64_t length = 0;
  std::uint32_t blocks = 0;

  std::expected<void, IovError> validate(std::uint64_t expected_block_size,
                                         std::uint64_t expected_blocks) const;
  std::expected<std::span<const std::uint8_t>, IovError> slice(std::uint64_t offset,
                                                               std::uint64_t len) const;
  std::expected<std::span<std::uint8_t>, IovError> write_ptr(std::uint64_t offset,
                                                             std::uint64_t len) const;
};

// Atomic access to the aligned 64-bit words of a header.
std::uint64_t load_acquire(const std::uint8_t* base, std::size_t at);
void store_release(std::uint8_t* base, std::size_t at, std::uint64_t v);

}  // namespace qel_transport::shm
