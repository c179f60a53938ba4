/*
 * Computes the byte charges of retained requests, event groups and queued writes, plus the cleanup
 * period. Each charge starts from a fixed size and adds the variable bytes in steps whose failure
 * is returned at once, so no partial total reaches the caller.
 */
#include "src/meta/store/history/charges.h"

#include <algorithm>

#include "src/dfs/heap.h"
#include "src/meta/store/history/charge.h"

namespace qel::meta::store::history {

qel_error::Result<std::uint64_t> request_charge(const txn::RequestOutcome& outcome) {
  const std::uint64_t caller = outcome.key.caller_id.size();
  const std::uint64_t request = outcome.key.request_id.size();
  Charge c;
  // The fixed parts sum to 424 + 1024 + 4 x 48 = 1640. The caller and request ids count once here
  // and four times in the loop, hence the factor of five.
  QEL_CHECK(c.add(424));
  QEL_CHECK(c.add(caller));
  QEL_CHECK(c.add(request));
  std::uint64_t result = 0;
  QEL_CHECK(txn::heap(outcome.result, result));
  QEL_CHECK(c.add(result));
  QEL_CHECK(c.add(1024));
  for (int i = 0; i < 4; ++i) {
    QEL_CHECK(c.add(48));
    QEL_CHECK(c.add(caller));
    QEL_CHECK(c.add(request));
  }
  return c.total();
}

qel_error::Result<std::uint64_t> event_charge(const model::WatchEvent& event) {
  std::uint64_t total = 320;
  QEL_CHECK(model::heap(event.key, total));
  // A delete carries no entity and pays only for its key: 4 key bytes give 320 + 4 + 64 = 388.
  if (event.entity) QEL_CHECK(model::heap(*event.entity, total));
  QEL_CHECK(qel::dfs::heap_add(total, 64));
  return total;
}

qel_error::Result<std::uint64_t> group_charge(std::span<const model::WatchEvent> events) {
  std::uint64_t total = 512;
  for (const model::WatchEvent& e : events) {
    const std::uint64_t one = QEL_TRY(event_charge(e));
    if (__builtin_add_overflow(total, one, &total)) {
      return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                             "history group event bytes overflow");
    }
  }
  return total;
}

qel_error::Result<std::uint64_t> transaction_charge(const txn::MetaTxn& t) {
  // Fixed parts are 104 + 2048 = 2152; each condition and mutation pays its slot plus what it
  // owns.
  std::uint64_t total = 104;
  QEL_CHECK(qel::dfs::heap_add(total, t.request_key.caller_id.size()));
  QEL_CHECK(qel::dfs::heap_add(total, t.request_key.request_id.size()));
  QEL_CHECK(qel::dfs::heap_slots(total, t.conditions.size(), kTxnConditionSlot));
  for (const auto& c : t.conditions) QEL_CHECK(txn::heap(c, total));
  QEL_CHECK(qel::dfs::heap_slots(total, t.mutations.size(), kTxnMutationSlot));
  for (const auto& m : t.mutations) QEL_CHECK(txn::heap(m, total));
  QEL_CHECK(qel::dfs::heap_add(total, 2048));
  return total;
}

qel_error::Result<std::uint64_t> registration_charge(const model::RequestKey& key,
                                                     const model::NodeSessionLease& lease) {
  // Fixed parts are 192 + 48 + 2048 = 2288.
  std::uint64_t total = 192;
  QEL_CHECK(model::heap(lease, total));
  QEL_CHECK(qel::dfs::heap_add(total, 48));
  QEL_CHECK(qel::dfs::heap_add(total, key.caller_id.size()));
  QEL_CHECK(qel::dfs::heap_add(total, key.request_id.size()));
  QEL_CHECK(qel::dfs::heap_add(total, 2048));
  return total;
}

std::chrono::nanoseconds poll(const Limits& limits) {
  using std::chrono::nanoseconds;
  const auto shorter = std::min(limits.request_retention, limits.watch_retention);
  // Whole milliseconds: halving is exact in nanoseconds.
  const std::uint64_t ms = shorter.count();
  const std::uint64_t cap_ms = 1000;
  // Returning before the multiplication keeps a very long retention from overflowing the 64-bit
  // product below.
  if (ms >= 2 * cap_ms) return std::chrono::milliseconds(1000);
  // Half a millisecond is 500000 ns, so 3 ms gives 1.5 ms without rounding. With ms below 2000
  // only the lower bound can take effect: 1999 gives 999.5 ms, while 1 is raised from 0.5 ms to 1
  // ms.
  const nanoseconds half(static_cast<std::int64_t>(ms) * 500000);
  return std::clamp(half, nanoseconds(std::chrono::milliseconds(1)),
                    nanoseconds(std::chrono::milliseconds(1000)));
}

}  // namespace qel::meta::store::history
