#pragma once
// Keeping write leases alive where the write path uses them: a lease is due
// for renewal 5 seconds before its expiry, and ensure_fresh renews a due
// lease in place; the LeaseKeeper service runs the write path's renewal
// pass every second.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/policy.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::runtime {
class Services;
}

namespace qel::node::fault::lease_keeper {

inline constexpr std::uint64_t kRenewalMarginMs = 5000;

// Whether now + 5000 ms (saturating; 0 before the epoch) reaches the expiry.
bool should_renew(const qel::dfs::WriteLease& lease, const qel::clock::Clock& clock);

// Renews a due lease through `meta` (any port with the DFS metadata's
// renew_write_lease, so that the fault module does not reach into the file
// system's folder) and replaces it on success; a lease not due is left
// alone without a call. Blocking (one metadata call).
template <class Meta>
[[nodiscard]] qel_error::Status ensure_fresh(qel::dfs::WriteLease& lease, Meta& meta,
                                             const qel::clock::Clock& clock) {
  if (!should_renew(lease, clock)) return {};
  lease = QEL_TRY(meta.renew_write_lease(lease));
  return {};
}

// The renewal loop: a tick every second, the first at once (ticks missed
// while a pass runs follow back to back); each tick runs the pass on the
// blocking pool and waits for it. A failed pass logs "dfs.writer_renewal_retry",
// a pass that ended abnormally "dfs.writer_renewal_worker_failed"; neither
// ends the loop, which stops on the shutdown flag.
class LeaseKeeper {
 public:
  // Renews the leases of write states with pending work. Blocking.
  using Pass = std::function<qel_error::Status()>;
  static void start(Pass pass, qel::runtime::Services& services,
                    std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  static asio::awaitable<qel_error::Status> run(Pass pass, qel::runtime::ShutdownReceiver shutdown,
                                                std::shared_ptr<const qel::clock::Clock> clock);
};

}  // namespace qel::node::fault::lease_keeper
