#pragma once
// Value types that cross the log-backend interface.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/records/record.h"

namespace qel::meta::store::journal {

using Hash32 = std::array<std::uint8_t, 32>;

enum class Persistence : std::uint8_t { Unknown = 0, Volatile = 1, Persistent = 2 };
std::string_view label(Persistence p);

// A chain position: the sequence of a frame and its record hash;
// (0, all-zero hash) is the chain start.
struct LogTip {
  std::uint64_t sequence = 0;
  Hash32 hash{};
  bool operator==(const LogTip&) const = default;
};

// The tip a writer appends after and the term it stamps.
struct WriterTip {
  LogTip tip;
  std::uint64_t term = 0;
  bool operator==(const WriterTip&) const = default;
};

struct AppendLimits {
  std::uint64_t record_max = 0;
  std::uint64_t batch_max = 0;
  std::uint64_t batch_records = 0;

  bool operator==(const AppendLimits&) const = default;
  qel_error::Result<AppendLimits> validate() const;
};

struct CheckpointLimits {
  std::uint64_t image_max = 0;

  bool operator==(const CheckpointLimits&) const = default;
  qel_error::Result<CheckpointLimits> validate() const;
};

struct LogStatus {
  LogTip tip;
  LogTip checkpoint;
  std::uint64_t bytes = 0;
  bool operator==(const LogStatus&) const = default;
};

struct RecoveryPoint {
  std::vector<std::uint8_t> image;
  LogTip anchor;
  bool operator==(const RecoveryPoint&) const = default;
};

struct RecoveredLog {
  std::vector<records::Record> records;
  std::optional<RecoveryPoint> checkpoint;
  LogTip tip;
  std::uint64_t term = 0;
};

}  // namespace qel::meta::store::journal
