#pragma once
// Keys and stored values of the key-value metadata log: the layout, the
// tip, the checkpoint pointer, the stub of a staged record, the two digests
// and the log's options. Pure functions; every integer is big-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/journal/frame.h"
#include "src/meta/store/journal/log_types.h"

namespace qel::meta::store::kv_log {

using journal::Hash32;
using journal::LogTip;
using journal::StoreIdentity;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kLayoutBytes = 54;
inline constexpr std::size_t kTipBytes = 40;
inline constexpr std::size_t kPointerBytes = 100;
inline constexpr std::size_t kStubBytes = 68;

// Key names below the prefix.
std::string key(std::string_view prefix, std::string_view name);
std::string frame_name(std::uint64_t sequence);
std::string part_owner_name(std::uint64_t owner_term, std::uint64_t sequence);
std::string part_name(std::uint64_t owner_term, std::uint64_t sequence, std::uint32_t index);
std::string chunk_name(std::string_view id, std::uint32_t index);

Bytes encode_layout(const StoreIdentity& identity);
qel_error::Result<StoreIdentity> decode_layout(std::string_view backend,
                                               std::span<const std::uint8_t> bytes);

Bytes encode_tip(const LogTip& tip);
qel_error::Result<LogTip> decode_tip(const std::optional<Bytes>& bytes);

struct Pointer {
  Hash32 digest{};
  LogTip anchor;
  std::uint64_t revision = 0;
  std::uint64_t length = 0;
  std::uint64_t term = 0;
  std::uint32_t chunks = 0;

  bool operator==(const Pointer&) const = default;
  Bytes encode() const;
  static qel_error::Result<Pointer> decode(std::span<const std::uint8_t> bytes);
  // "{term}-{anchor sequence}"
  std::string id() const;
};

struct Stub {
  std::uint64_t owner_term = 0;
  std::uint64_t sequence = 0;
  std::uint32_t parts = 0;
  std::uint64_t length = 0;
  Hash32 hash{};

  bool operator==(const Stub&) const = default;
  Bytes encode() const;
  // A stub only for exactly 68 bytes that begin with the magic.
  static std::optional<Stub> decode(std::span<const std::uint8_t> bytes);
};

Hash32 image_digest(std::span<const std::uint8_t> image);
Hash32 staged_hash(std::span<const std::uint8_t> frame);

// Unsigned decimal: digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
std::optional<std::uint64_t> chunk_term(std::string_view id);
std::optional<std::string> chunk_id_of(std::string_view prefix, std::string_view key);
std::optional<std::pair<std::uint64_t, std::uint64_t>> part_owner_of(std::string_view prefix,
                                                                     std::string_view key);

struct KvLogOptions {
  std::uint64_t record_max = 0;
  std::uint64_t batch_max = 0;
  std::uint64_t wal_max = 0;
  std::uint64_t checkpoint_max = 0;

  bool operator==(const KvLogOptions&) const = default;
  qel_error::Result<KvLogOptions> validate() const;
};

std::optional<std::string> etcd_quota_warning(std::uint64_t quota, const KvLogOptions& options);

}  // namespace qel::meta::store::kv_log
