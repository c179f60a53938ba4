#pragma once
// Checkpoint image: the whole metadata state at one revision as one
// self-contained, canonical byte string ("QELC", version 4). The image of a
// live state (capture, restore, encode and decode of state::State) is in
// src/meta/store/state/replay/state_image.h, above both folders.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/records/record.h"

namespace qel::meta::store::records {

inline constexpr std::uint16_t kImageVersion = 4;
inline constexpr std::uint64_t kImageListBound = std::uint64_t{1} << 28;

struct VersionedEntity {
  MetaEntity entity;
  StoreRevision revision = 0;
  bool operator==(const VersionedEntity&) const = default;
};

// The content of a state that an image captures.
struct CapturedState {
  StoreRevision revision = 0;
  StoreRevision compacted_revision = 0;
  std::uint64_t event_base = 0;
  std::map<MetaKey, VersionedEntity> entities;
  std::map<RequestKey, RequestOutcome> outcomes;
  std::map<RequestKey, RequestCompletion> completions;
  std::vector<WatchEvent> events;
  std::map<StoreRevision, std::uint64_t> event_completions;
  std::map<std::string, std::uint64_t> node_epochs;

  bool operator==(const CapturedState&) const = default;
};

struct ImageEntity {
  MetaKey key;
  StoreRevision revision = 0;
  ValueId value = 0;
  bool operator==(const ImageEntity&) const = default;
};

struct ImageRequest {
  SavedOutcome outcome;
  RequestCompletion completion;
  bool operator==(const ImageRequest&) const = default;
};

struct EventCompletion {
  StoreRevision revision = 0;
  std::uint64_t decided_at_ms = 0;
  bool operator==(const EventCompletion&) const = default;
};

struct StateImage {
  std::array<std::uint8_t, 4> magic{'Q', 'E', 'L', 'C'};
  std::uint16_t version = kImageVersion;
  StoreRevision revision = 0;
  StoreRevision compacted_revision = 0;
  std::uint64_t event_base = 0;
  std::vector<EventCompletion> event_completions;
  std::vector<PooledValue> pool;
  std::vector<ImageEntity> entities;
  std::vector<ImageRequest> requests;
  std::vector<ImageEvent> events;
  std::vector<NodeEpoch> node_epochs;

  bool operator==(const StateImage&) const = default;
  void encode(codec::Sink& s) const;

  // Logical cost of capturing a state; `command_index_charge` is the state's
  // charge for its root-command index.
  static qel_error::Result<std::uint64_t> capture_charge(const CapturedState& state,
                                                         std::uint64_t command_index_charge);
  static qel_error::Result<std::vector<std::uint8_t>> encode(const CapturedState& state,
                                                             std::uint64_t limit);
  static qel_error::Result<StateImage> parse(std::span<const std::uint8_t> bytes,
                                             std::uint64_t limit);
  qel_error::Status validate() const;
  static qel_error::Result<StoreRevision> validate_encoded(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t limit);
  static qel_error::Result<CapturedState> decode_captured(std::span<const std::uint8_t> bytes,
                                                          std::uint64_t limit);
  static bool matches_key(std::span<const PooledValue> values, const MetaKey& key, ValueId id);
};

}  // namespace qel::meta::store::records
