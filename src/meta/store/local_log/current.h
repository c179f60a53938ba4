#pragma once
// The CURRENT manifest: live and retired WAL segments, selected and retired
// checkpoint images and the writer term, replaced as a whole through
// "CURRENT.tmp" and a rename.

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/codec/encoding.h"
#include "src/meta/store/local_log/identity.h"

namespace qel::meta::store::local_log {

struct LocalCheckpointLimits;

inline constexpr std::uint64_t kCurrentBodyMax = 65494;
inline constexpr std::uint64_t kCurrentFileMax = 65536;

struct Seal {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  Hash32 hash{};
  std::uint64_t position = 0;
  std::uint64_t revision = 0;
  bool operator==(const Seal&) const = default;
};

struct SegmentRef {
  std::uint64_t base_sequence = 0;
  Hash32 base_hash{};
  std::uint64_t base_revision = 0;
  std::optional<Seal> seal;
  bool operator==(const SegmentRef&) const = default;
};

struct CheckpointRef {
  std::uint64_t anchor_sequence = 0;
  Hash32 anchor_hash{};
  std::uint64_t revision = 0;
  std::uint64_t length = 0;
  Hash32 digest{};
  bool operator==(const CheckpointRef&) const = default;
};

struct Current {
  StoreIdentity identity;
  std::uint64_t writer_term = 0;
  std::optional<CheckpointRef> current;
  std::optional<CheckpointRef> previous;
  std::vector<SegmentRef> segments;
  std::vector<SegmentRef> retired_segments;
  std::vector<CheckpointRef> retired_images;

  bool operator==(const Current&) const = default;

  static Current initial(const StoreIdentity& identity);
  qel_error::Status validate() const;
  void encode(codec::Sink& s) const;
};

qel_error::Result<std::vector<std::uint8_t>> encode_current(const Current& c);
// Decodes and checks the file bytes of a manifest for an identity.
qel_error::Result<Current> decode_current(std::span<const std::uint8_t> file,
                                          const StoreIdentity& identity, std::string_view path);
// None when "CURRENT" does not exist.
qel_error::Result<std::optional<Current>> read_current(const LogDir& dir,
                                                       const StoreIdentity& identity);
qel_error::Status write_current(const LogDir& dir, const Current& c,
                                const LocalCheckpointLimits& limits);

}  // namespace qel::meta::store::local_log
