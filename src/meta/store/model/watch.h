#pragma once
// Change events as a watch sees them, and the answer of a watch.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/model/meta_entity.h"
#include "src/meta/store/model/meta_key.h"
#include "src/meta/store/model/request_key.h"

namespace qel::meta::store::model {

struct WatchEvent {
  MetaKey key;
  std::optional<MetaEntity> entity;  // absent for a delete
  StoreRevision revision = 0;
  // Position within the revision (transactions) or the event ordinal
  // (node registrations).
  std::uint32_t index = 0;

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

struct WatchEvents {
  std::vector<WatchEvent> events;
  StoreRevision after = 0;
  StoreRevision next_revision = 0;
  friend bool operator==(const WatchEvents&, const WatchEvents&) = default;
};

struct WatchCompacted {
  StoreRevision requested_after = 0;
  StoreRevision watch_floor = 0;
  StoreRevision current_revision = 0;
  bool flag = false;
  friend bool operator==(const WatchCompacted&, const WatchCompacted&) = default;
};

struct WatchBatch {
  std::variant<WatchEvents, WatchCompacted> value;

  // Checks an Events batch before it is handed out.
  qel_error::Status validate_order() const;
  friend bool operator==(const WatchBatch&, const WatchBatch&) = default;
};

}  // namespace qel::meta::store::model
