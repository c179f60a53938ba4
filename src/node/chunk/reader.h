// The verified reader of one pinned local chunk file: CRC32C chunks are
// checked segment by segment against their table, BLAKE3 chunks through their
// Bao outboard (loaded from the sidecar, kept resident when the budget allows),
// and anything without a usable proof by a full scan that rebuilds the
// outboard and its sidecar. Only verified bytes are handed out.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/node/chunk/crc_table.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/outboard.h"
#include "src/node/metrics/read_work_metrics.h"

namespace qel::node::chunk::reader {

using ChunkReadRange = outboard::ReadRange;

// The identity of an open file: any write, truncation, replacement or
// attribute change shows as a different value.
struct PeerFileIdentity {
  std::int64_t device = 0;
  std::int64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  static qel_error::Result<PeerFileIdentity> read(int fd);
  friend bool operator==(const PeerFileIdentity&, const PeerFileIdentity&) = default;
};

// 64 locks that serialise writes of one sidecar path (installer and read-time
// repair), chosen by a hash of the path.
class SidecarRepairLocks {
 public:
  std::mutex& for_path(const std::string& path);

 private:
  std::array<std::mutex, 64> locks_;
};

// Rewrites the sidecar when it does not hold exactly this outboard.
qel_error::Status repair_sidecar_on_read(const std::string& path,
                                         const outboard::ChunkOutboard& outboard,
                                         SidecarRepairLocks& locks);

// Whether the table proves the CRC32C identity; corruption "CRC descriptor
// identity differs" otherwise.
qel_error::Status check_crc_descriptor(const qel::dfs::ChunkObject& object,
                                       const chunk_crc32c::CrcTable& table);

struct ScanResult {
  std::vector<std::uint64_t> lengths;
  std::shared_ptr<outboard::ChunkOutboard> outboard;
};

// One sequential pass over the whole file in 64 KiB blocks: hashes it (into
// the builder when given), copies the requested ranges out of the stream and
// compares the root with the identity.
qel_error::Result<ScanResult> verified_ranges_into_building(
    int fd, const qel::dfs::ChunkObject& object, std::span<const ChunkReadRange> ranges,
    std::span<std::uint8_t> out, bool verify_all, std::optional<outboard::OutboardBuilder> builder);

class PinnedChunkReader {
 public:
  static qel_error::Result<std::shared_ptr<PinnedChunkReader>> open(
      fs::Fd fd, qel::dfs::ChunkObject object, std::optional<chunk_crc32c::CrcTable> crc,
      std::string sidecar_path, std::shared_ptr<outboard::OutboardBudget> budget,
      std::shared_ptr<SidecarRepairLocks> repair_locks, bool verify_segments = true);

  const qel::dfs::ChunkObject& object() const { return object_; }
  int fd() const { return fd_.get(); }
  const std::optional<chunk_crc32c::CrcTable>& crc_table() const { return crc_; }
  const std::string& sidecar_path() const { return sidecar_path_; }
  const std::shared_ptr<SidecarRepairLocks>& repair_locks() const { return repair_locks_; }
  // Whether CRC32C reads checksum the segments they read; set before the
  // reader is shared.
  void set_verify_segments(bool on) { verify_segments_ = on; }
  // Where the reader counts its CRC32C reads and full scans; set before
  // the reader is shared.
  void set_metrics(std::optional<qel::node::metrics::ReadWorkMetrics> m) {
    metrics_ = std::move(m);
  }

  qel_error::Result<std::vector<std::uint64_t>> crc_ranges(std::span<const ChunkReadRange> ranges,
                                                           std::span<std::uint8_t> out) const;
  qel_error::Result<std::vector<std::uint64_t>> read_or_full_scan(
      std::span<const ChunkReadRange> ranges, std::span<std::uint8_t> out, bool verify_all);
  qel_error::Result<std::vector<std::uint64_t>> full_scan(std::span<const ChunkReadRange> ranges,
                                                          std::span<std::uint8_t> out,
                                                          bool verify_all, bool retain);
  qel_error::Result<std::shared_ptr<outboard::ChunkOutboard>> load_outboard();
  void remember_outboard(std::shared_ptr<outboard::ChunkOutboard> outboard);
  // Verifies the whole file (building the outboard of a BLAKE3 chunk);
  // returns the bytes verified.
  qel_error::Result<std::uint64_t> verify_full_and_build();
  qel_error::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> dst);

  // Full scans run so far (each reads the whole file once).
  std::uint64_t full_scans() const { return full_scans_; }
  bool has_resident_outboard() const;

 private:
  PinnedChunkReader() = default;
  bool object_id_matches() const;

  fs::Fd fd_;
  qel::dfs::ChunkObject object_;
  std::string sidecar_path_;
  std::optional<chunk_crc32c::CrcTable> crc_;
  std::shared_ptr<outboard::OutboardBudget> budget_;
  std::shared_ptr<SidecarRepairLocks> repair_locks_;
  bool verify_segments_ = true;
  std::optional<qel::node::metrics::ReadWorkMetrics> metrics_;
  mutable std::mutex outboard_mu_;
  std::shared_ptr<outboard::ChunkOutboard> outboard_;
  mutable std::mutex identity_mu_;
  PeerFileIdentity pinned_identity_;
  std::atomic<std::uint64_t> full_scans_{0};
};

}  // namespace qel::node::chunk::reader
