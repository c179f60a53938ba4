#pragma once
// The byte charges that bound the retained history and the write queue, and
// the period of the history cleanup tick.

#include <chrono>
#include <cstdint>
#include <span>

#include "lib/error/error.h"
#include "src/meta/store/model/records.h"
#include "src/meta/store/model/watch.h"
#include "src/meta/store/policy/history_limits.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store::history {

// 1640 + 5 x (caller + request) + the result's owned bytes.
qel_error::Result<std::uint64_t> request_charge(const txn::RequestOutcome& outcome);
// 320 + key + entity (when present) + 64: one event's share of a group.
qel_error::Result<std::uint64_t> event_charge(const model::WatchEvent& event);
// 512 + the events' charges: the events one revision commits.
qel_error::Result<std::uint64_t> group_charge(std::span<const model::WatchEvent> events);
// The charge of a transaction waiting for admission.
qel_error::Result<std::uint64_t> transaction_charge(const txn::MetaTxn& txn);
// The charge of a node registration waiting for admission.
qel_error::Result<std::uint64_t> registration_charge(const model::RequestKey& key,
                                                     const model::NodeSessionLease& lease);

// Half the shorter retention, clamped to 1 ms .. 1 s.
std::chrono::nanoseconds poll(const Limits& limits);

// Whole milliseconds of a retention.
inline std::uint64_t retention_ms(journal::Millis d) { return d.count(); }

}  // namespace qel::meta::store::history
