// Bao outboards of BLAKE3-identified chunks: the encoded form (64-byte
// "QELBAO1" header and pre-order parent pairs, also the sidecar file and the
// form peers receive), the streaming builder, and verified range reads that
// hash only the 32 KiB groups a read touches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/node/chunk/outboard_budget.h"

namespace qel::node::chunk::outboard {

inline constexpr std::size_t kHeaderBytes = 64;
inline constexpr std::uint64_t kMaxBody = 4194304;
inline constexpr std::size_t kMaxEncoded = 8192;
inline constexpr std::uint64_t kBuilderWork = 4752;
inline constexpr std::size_t kReencodeScratch = 40960;

// Counters of one or more verified range reads.
struct OutboardReadWork {
  std::uint64_t file_reads = 0;
  std::uint64_t body_hashed = 0;
  std::uint64_t parent_bytes = 0;
  std::uint64_t moved = 0;
  std::uint64_t read_nanos = 0;
  std::uint64_t verify_nanos = 0;
  std::uint64_t peak_bytes = 0;
  void add(const OutboardReadWork& o);
};

// Which verification a range read took.
enum class RangePath : std::uint8_t { Aligned, Private, Reencode };

class ChunkOutboard;

struct ChargedEncoded {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<OutboardLease> lease;
};

class ChunkOutboard {
 public:
  // Checks the bytes against the identity and shrinks the lease to the
  // resident charge.
  // `clock` times the reads and verification counted in OutboardReadWork.
  static qel_error::Result<std::shared_ptr<ChunkOutboard>> from_encoded(
      const qel::dfs::ChunkObject& object, ChargedEncoded encoded,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  static qel_error::Status validate_encoded_shape(const qel::dfs::ChunkObject& object,
                                                  std::span<const std::uint8_t> encoded);
  // encoded length + 128.
  static qel_error::Result<std::uint64_t> resident_charge(std::uint64_t encoded_len);

  std::span<const std::uint8_t> encoded() const { return encoded_; }
  std::span<const std::uint8_t> pairs() const {
    return std::span<const std::uint8_t>(encoded_).subspan(kHeaderBytes);
  }
  std::uint64_t body_length() const { return body_length_; }
  const qel::dfs::ContentDigest& root() const { return root_; }
  OutboardLease& lease() const { return *lease_; }

  // Reserves range work from the outboard's budget, then reads as below.
  qel_error::Result<std::vector<std::uint64_t>> read_ranges_into_with_work(
      int fd, std::uint64_t base, const qel::dfs::ChunkObject& object,
      std::span<const ReadRange> ranges, std::span<std::uint8_t> out, OutboardReadWork& work) const;
  // Fills `out` with verified bytes of every range; returns delivered lengths.
  // The work lease is returned when the call ends.
  qel_error::Result<std::vector<std::uint64_t>> read_ranges_into_with_reserved_work(
      int fd, std::uint64_t base, const qel::dfs::ChunkObject& object,
      std::span<const ReadRange> ranges, std::span<std::uint8_t> out,
      std::unique_ptr<OutboardLease> work_lease, OutboardReadWork& work,
      RangePath* path = nullptr) const;

  ChunkOutboard(std::vector<std::uint8_t> encoded, std::unique_ptr<OutboardLease> lease,
                std::uint64_t body_length, qel::dfs::ContentDigest root,
                std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock())
      : encoded_(std::move(encoded)),
        lease_(std::move(lease)),
        body_length_(body_length),
        root_(root),
        clock_(std::move(clock)) {}

 private:
  std::vector<std::uint8_t> encoded_;
  std::unique_ptr<OutboardLease> lease_;
  std::uint64_t body_length_;
  qel::dfs::ContentDigest root_;
  std::shared_ptr<const qel::clock::Clock> clock_;
};

struct OutboardBuild {
  std::shared_ptr<ChunkOutboard> outboard;  // none in root-only mode
  std::uint64_t body_bytes = 0;
  std::uint64_t parent_bytes = 0;
  qel::dfs::ContentDigest root;
};

class OutboardBuilder {
 public:
  // Never fails: when the outboard cannot be afforded it hashes the root only.
  static OutboardBuilder create(std::uint64_t declared_length,
                                std::optional<qel::dfs::ContentDigest> trusted_root,
                                std::shared_ptr<ChunkOutboard> existing,
                                const std::shared_ptr<OutboardBudget>& budget);
  static OutboardBuilder validating(const qel::dfs::ChunkObject& object,
                                    std::shared_ptr<ChunkOutboard> existing,
                                    const std::shared_ptr<OutboardBudget>& budget);

  OutboardBuilder(OutboardBuilder&&) noexcept;
  OutboardBuilder& operator=(OutboardBuilder&&) noexcept;
  ~OutboardBuilder();

  bool tree_mode() const;
  qel_error::Status update(std::span<const std::uint8_t> bytes);
  qel_error::Result<OutboardBuild> finish() &&;

 private:
  struct State;
  explicit OutboardBuilder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Builds the outboard of a body held in memory. Never fails: without an
// outboard it still returns the BLAKE3 root.
OutboardBuild build_borrowed(std::span<const std::uint8_t> body,
                             const std::shared_ptr<OutboardBudget>& budget);

}  // namespace qel::node::chunk::outboard
