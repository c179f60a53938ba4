/*
 * Keeps the reference records that hold inodes and file versions against collection, and runs the
 * passes that delete dead metadata and tell nodes which chunks to remove. Each attempt reads a
 * view of the store, turns what it read into transaction conditions and commits them through one
 * helper; when the commit does not take effect, the work starts over from a new view, up to
 * kGcAttempts times. A pass either moves the generation in progress forward, taking nodes off its
 * waiting list, or plans the next one once no node is awaited. Callers must be their node's
 * current live session.
 */
#include "src/meta/dfs/gc/gc_service.h"

#include <unistd.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/gc/plan.h"
#include "src/meta/dfs/service.h"

namespace qel::meta::dfs::gc {

namespace key = store::model::key;
namespace cond = store::txn::cond;
namespace mutation = store::txn::mutation;
using qel::dfs::ChunkObject;
using qel::dfs::gc::GcReference;
using qel::dfs::gc::GcState;
using store::model::NodeSession;
using store::txn::TxnCondition;
using store::txn::TxnMutation;

// A single-permit lock that suspends the waiting coroutine instead of a
// thread; waiters are resumed in arrival order on their own executors.
class AsyncLock {
 public:
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          // std::function needs a copyable callable, while a completion handler may be move-only,
          // so the handler sits behind a shared pointer.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [h]() mutable {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, std::move(*h));
          };
          {
            std::lock_guard lock(mu_);
            if (locked_) {
              waiters_.push_back(std::move(resume));
              return;
            }
            locked_ = true;
          }
          // Runs after mu_ is released. Even an uncontended lock goes through post, so the handler
          // does not run inside the call that started the wait.
          resume();
        },
        token);
  }
  // When somebody waits, locked_ stays true and ownership goes straight to the front waiter. A
  // newcomer arriving before that waiter runs still finds the lock taken and queues behind the
  // others.
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // the lock passes to the next waiter
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

namespace {

constexpr std::uint64_t kCleanupFenceMs = 60000;

// Releases the lock on every way out of a coroutine, early co_return included. Construct it only
// after async_lock has completed; earlier, it would release a lock that another coroutine holds.
struct Unlocker {
  AsyncLock* lock;
  ~Unlocker() { lock->unlock(); }
};

// A fixed, unkeyed hash of the reference key: FNV-1a over its texts.
std::size_t lock_index(const key::DfsReference& k) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    // The byte 0xff does not occur in UTF-8 text, so the texts "ab", "c" and "a", "bc" feed
    // different sequences.
    h = (h ^ 0xff) * 0x100000001b3ull;  // separator
  };
  feed(k.node_id);
  feed(k.session_id);
  feed(k.reference_id);
  // Keys that land on the same index share a lock. That costs some waiting but does not affect the
  // result, which the store conditions decide.
  return static_cast<std::size_t>(h % 64);
}

// The node's session with the greatest registration epoch must be `session`
// and live at `now`.
qel_error::Status live_caller(const std::vector<const NodeSession*>& sessions,
                              std::string_view node_id, std::string_view session_id,
                              std::uint64_t now) {
  // The newest session is picked before its expiry is looked at, so an older session is refused
  // even while its own lease still runs. The expiry must lie strictly after now: a lease ending at
  // 5000 is already over at 5000.
  const NodeSession* newest = nullptr;
  for (const NodeSession* s : sessions) {
    if (s->node_id != node_id) continue;
    if (newest == nullptr || s->lease_epoch > newest->lease_epoch) newest = s;
  }
  if (newest == nullptr || newest->session_id != session_id ||
      !(newest->expires_at_unix_ms > now)) {
    return std::unexpected(permission_denied("GC requires the current live Node session"));
  }
  return {};
}

// The entity under `k` (or none), adding the condition that it stays as read.
qel_error::Result<std::optional<MetaEntity>> reference_entity(
    const store::MetaReadView& view, const MetaKey& k, std::vector<TxnCondition>& conditions) {
  // Absence is a condition too, so an entity created between the read and the commit defeats the
  // transaction just as a changed one does. This works for any key; the collector also uses it for
  // inodes, file versions and its own state. The caller must commit with the same conditions
  // vector, or the read is unprotected.
  auto snap = QEL_TRY(view.lookup(k));
  if (!snap.entity) {
    conditions.push_back(cond::Absent{k});
  } else {
    conditions.push_back(cond::EntityRevision{k, snap.revision});
  }
  return std::move(snap.entity);
}

std::vector<const NodeSession*> sessions_of(const std::vector<MetaEntity>& entities) {
  std::vector<const NodeSession*> out;
  for (const MetaEntity& e : entities) {
    if (auto* n = e.as<NodeSession>()) out.push_back(n);
  }
  return out;
}

// Retires the live references of sessions that are no longer their node's
// current live session; at most 1024.
std::uint64_t retire_departed_references(const std::vector<MetaEntity>& entities, std::uint64_t now,
                                         std::vector<TxnMutation>& mutations) {
  std::map<std::string, std::string, std::less<>> current;
  std::set<std::string, std::less<>> known_nodes;
  std::map<std::pair<std::string, std::string>, std::uint64_t> expiry;
  for (const auto& [node, s] : newest_sessions(entities)) {
    known_nodes.insert(node);
    if (s->expires_at_unix_ms > now) current.emplace(node, s->session_id);
  }
  for (const MetaEntity& e : entities) {
    if (auto* n = e.as<NodeSession>()) expiry[{n->node_id, n->session_id}] = n->expires_at_unix_ms;
  }
  std::uint64_t retired = 0;
  for (const MetaEntity& e : entities) {
    auto* r = e.as<GcReference>();
    if (r == nullptr || r->retired_at_unix_ms) continue;
    // Three cases: a node with a live newest session loses the references of its other sessions; a
    // node whose newest session has expired loses all of them; a node with no session record at
    // all keeps its references, since nothing here shows that it left.
    auto cur = current.find(r->node_id);
    const bool departed =
        cur != current.end() ? cur->second != r->session_id : known_nodes.contains(r->node_id);
    if (!departed) continue;
    GcReference next = *r;
    auto ex = expiry.find({r->node_id, r->session_id});
    // The stamp never precedes the end of the old session's recorded lease. At now = 5000, a lease
    // ending at 8000 gives 8000, while one that ended at 3000, or has no record, gives 5000.
    next.retired_at_unix_ms = ex == expiry.end() ? now : std::max(now, ex->second);
    mutations.push_back(mutation::Put{MetaEntity(std::move(next))});
    // References beyond the limit stay live in the store, so a later pass can pick them up.
    if (++retired == 1024) break;
  }
  return retired;
}

// Chunks a node holds that the metadata does not know become chunk entities.
qel_error::Status register_inventory(const std::vector<ChunkObject>& inventory,
                                     std::vector<MetaEntity>& entities,
                                     std::vector<TxnMutation>& mutations) {
  // The whole inventory is checked before anything is appended, so one bad identity leaves both
  // output vectors untouched.
  if (inventory.empty()) return {};
  for (const ChunkObject& c : inventory) {
    if (!c.valid_immutable_identity()) {
      return std::unexpected(invalid("GC inventory requires canonical content identities"));
    }
  }
  std::set<qel::dfs::ChunkId> known;
  for (const MetaEntity& e : entities) {
    if (auto* c = e.as<ChunkObject>()) known.insert(c->id);
  }
  for (const ChunkObject& c : inventory) {
    // Inserting while testing also drops a chunk listed twice in the same inventory.
    if (!known.insert(c.id).second) continue;
    mutations.push_back(mutation::Put{MetaEntity(c)});
    // The snapshot grows along with the mutations so that planning sees the new chunks. Growth may
    // reallocate the vector, so pointers taken into it before this call must not be used
    // afterwards.
    entities.push_back(MetaEntity(c));
  }
  return {};
}

CollectReply reply_of(const GcState& state, std::string_view node, bool list_external) {
  CollectReply r;
  r.generation = state.generation;
  r.chunk_ids = state.chunk_ids;
  r.pending_for_node = std::find(state.waiting_nodes.begin(), state.waiting_nodes.end(), node) !=
                       state.waiting_nodes.end();
  r.list_external_inventory = list_external;
  return r;
}

// Errors that a smaller transaction may get past. The planning loop answers them with a smaller
// budget instead of failing at once.
bool size_refusal(const Error& e) {
  return e.code() == code::IO_CAPACITY || e.code() == code::META_STORE_BUSY;
}

}  // namespace

// The result is a view into the argument and is valid only as long as that text. An id that is
// just the prefix yields an empty view, not nullopt.
std::optional<std::string_view> write_generation_of(std::string_view reference_id) {
  if (!reference_id.starts_with(kWritePrefix)) return std::nullopt;
  return reference_id.substr(kWritePrefix.size());
}

// Reads the decimal number between the prefix and the next dash: "qel1-1700-abc" gives 1700, and
// one leading plus sign is accepted. "qel1-1700" has no closing dash and gives nullopt, as do an
// empty number, a non-digit and a value that does not fit 64 bits.
std::optional<std::uint64_t> operation_timestamp(std::string_view id) {
  constexpr std::string_view kPrefix = "qel1-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = id.substr(0, dash);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t t = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(t, 10, &t) ||
        __builtin_add_overflow(t, static_cast<std::uint64_t>(c - '0'), &t)) {
      return std::nullopt;
    }
  }
  return t;
}

GcService::GcService(const std::shared_ptr<DfsService>& dfs) : GcService(dfs->context()) {}

// The later initialisers read dfs_, so the class must declare it before those members. An external
// store in the durability policy switches the deletion barrier from all participants to a single
// deleter.
GcService::GcService(std::shared_ptr<context::DfsContext> dfs)
    : dfs_(std::move(dfs)),
      single_deleter_(dfs_->durability_policy().external() != nullptr),
      metrics_(dfs_->clock()),
      deleter_(dfs_->clock()) {
  for (auto& l : locks_) l = std::make_unique<AsyncLock>();
}

GcService::~GcService() = default;

void GcService::count_ok(std::string_view operation) const {
  if (requests_total_) requests_total_->with_labels({"meta", operation, "ok"}).inc();
}

// Yields true when the transaction was committed and false for any other outcome, which callers
// take as the signal to read again and retry; store failures come back as errors. Every call
// builds a new request key, so a retry is not blocked by an outcome saved for an earlier attempt.
Task<bool> GcService::commit(std::vector<TxnCondition> conditions,
                             std::vector<TxnMutation> mutations,
                             store::txn::StoreOperation operation) {
  // Shared by all service objects of the process; together with the process id it keeps keys
  // apart. Relaxed ordering is enough because only the uniqueness of the number matters.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  store::txn::MetaTxn txn;
  txn.request_key = store::model::RequestKey(
      "qel-meta", clock::timed_request_id(*dfs_->clock(), "gc-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(n)));
  txn.operation = operation;
  txn.conditions = std::move(conditions);
  txn.conditions.push_back(cond::RequestOutcomeAbsent{txn.request_key});
  txn.mutations = std::move(mutations);
  txn.mutations.push_back(mutation::RecordOutcome{store::txn::RequestOutcome{
      txn.request_key, operation, store::txn::OperationResult(store::txn::result::Empty{})}});
  QEL_CO_TRY(auto outcome, co_await dfs_->store().compare_and_commit_background(std::move(txn)));
  co_return std::holds_alternative<store::txn::outcome::Committed>(outcome);
}

Task<std::monostate> GcService::update_reference(UpdateGcReference req) {
  QEL_CO_CHECK(require_id(req.session_id, "session_id"));
  QEL_CO_CHECK(require_id(req.reference_id, "reference_id"));
  const std::optional<std::string_view> generation = write_generation_of(req.reference_id);
  const key::DfsReference ref_key{req.node_id, req.session_id,
                                  qel::dfs::gc::stored_reference_id(req.reference_id)};
  const MetaKey k{ref_key};
  // Updates of one reference through this service queue here instead of defeating each other's
  // commits. The lock is held across all attempts. Releases do not take it, so the conditions
  // below still have to catch every other writer.
  AsyncLock* lock = locks_[lock_index(ref_key)].get();
  co_await lock->async_lock(asio::use_awaitable);
  Unlocker unlocker{lock};
  for (int attempt = 0; attempt < kGcAttempts; ++attempt) {
    QEL_CO_TRY(auto view, co_await dfs_->store().read_view());
    QEL_CO_TRY(auto session_snap, view.lookup(MetaKey::current_node_session(req.node_id)));
    std::vector<const NodeSession*> sessions;
    if (session_snap.entity) {
      if (auto* n = session_snap.entity->as<NodeSession>()) sessions.push_back(n);
    }
    QEL_CO_CHECK(live_caller(sessions, req.node_id, req.session_id, dfs_->now_unix_ms()));
    std::vector<TxnCondition> conditions;
    // The check above only speaks for the view just read. This condition carries the requirement
    // on to the commit, in case the node registers a new session in between.
    conditions.push_back(cond::NodeSessionCurrent{req.node_id, req.session_id});
    QEL_CO_TRY(auto existing, reference_entity(view, k, conditions));
    GcReference record;
    if (existing) {
      const GcReference* r = existing->as<GcReference>();
      if (r == nullptr) co_return std::unexpected(invalid("GC reference key holds another entity"));
      if (r->retired_at_unix_ms)
        co_return std::unexpected(conflict("retired reference cannot be reused"));
      // A repeated request must describe the same access. Leaving out the inode matches any stored
      // inode, but publication and version have to be equal. The deadline checks belong to new
      // records only, so a repeat arriving after its deadline still succeeds and puts the stored
      // record back unchanged.
      const bool agrees = (!req.inode_id || (r->inode_id && *r->inode_id == *req.inode_id)) &&
                          r->publication == req.publication && r->version_id == req.version_id;
      if (!agrees) {
        co_return std::unexpected(invalid("reference identity was reused for another access"));
      }
      record = *r;
    } else {
      const std::uint64_t now = dfs_->now_unix_ms();
      if (now >= req.admission_deadline_unix_ms) {
        co_return std::unexpected(Error::coded(code::META_DFS_REFERENCE_ADMISSION_EXPIRED,
                                               "reference admission deadline expired"));
      }
      if (generation) {
        const std::optional<std::uint64_t> t = operation_timestamp(*generation);
        if (!t) {
          co_return std::unexpected(
              invalid("write generation requires a timestamped operation identity"));
        }
        // For a write the deadline is bound to the time inside the operation id, so asking again
        // later gains nothing. With an id time of 100000 the latest deadline is 160000, even at
        // now = 150000, where the general rule below would allow 210000. An id time more than
        // 60000 ms ahead of now is refused as well.
        if (*t > saturating_add(now, kCleanupFenceMs) ||
            req.admission_deadline_unix_ms > saturating_add(*t, kCleanupFenceMs)) {
          co_return std::unexpected(Error::coded(code::META_DFS_REFERENCE_ADMISSION_EXPIRED,
                                                 "write generation admission deadline cannot "
                                                 "be refreshed"));
        }
      }
      if (req.admission_deadline_unix_ms > saturating_add(now, kCleanupFenceMs)) {
        co_return std::unexpected(invalid("reference admission exceeds the 60s cleanup fence"));
      }
      // Without an inode a request can only confirm an existing record; there is nothing a new one
      // could hold.
      if (!req.inode_id) {
        co_return std::unexpected(conflict("publication reference was already retired"));
      }
      // Reading through reference_entity ties the commit to the inode's revision. If a collector
      // deletes the inode first, the commit fails, and the next attempt ends in not_found instead
      // of leaving a reference to nothing.
      QEL_CO_TRY(auto inode, reference_entity(view, MetaKey::inode(*req.inode_id), conditions));
      if (!inode || inode->as<qel::dfs::InodeRecord>() == nullptr) {
        co_return std::unexpected(not_found("cannot retain a collected inode"));
      }
      if (req.version_id) {
        QEL_CO_TRY(auto version,
                   reference_entity(view, MetaKey::file_version(*req.version_id), conditions));
        const auto* v = version ? version->as<qel::dfs::FileVersion>() : nullptr;
        // A version that exists but belongs to another inode is treated like a collected one.
        if (v == nullptr || !(v->inode_id == *req.inode_id)) {
          co_return std::unexpected(
              not_found("open version was collected before reference admission"));
        }
      }
      record.node_id = req.node_id;
      record.session_id = req.session_id;
      record.reference_id = ref_key.reference_id;
      record.inode_id = req.inode_id;
      record.publication = req.publication;
      record.version_id = req.version_id;
    }
    std::vector<TxnMutation> mutations;
    mutations.push_back(mutation::Put{MetaEntity(std::move(record))});
    QEL_CO_TRY(const bool committed,
               co_await commit(std::move(conditions), std::move(mutations),
                               store::txn::StoreOperation::DfsUpdateReference));
    if (committed) co_return std::monostate{};
  }
  co_return std::unexpected(conflict("GC reference admission contention"));
}

Task<std::monostate> GcService::release_references(std::string node_id, std::string session_id,
                                                   std::vector<std::string> reference_ids) {
  QEL_CO_CHECK(require_id(session_id, "session_id"));
  if (reference_ids.size() > kReleaseBatchMax) {
    co_return std::unexpected(invalid("GC release batch too large"));
  }
  // The set merges repeated ids, and also different ids with the same stored form, so each key
  // gets at most one condition and one write. One invalid id fails the whole batch before the
  // store is read.
  std::set<MetaKey> keys;
  for (const std::string& id : reference_ids) {
    QEL_CO_CHECK(require_id(id, "reference_id"));
    keys.insert(
        MetaKey{key::DfsReference{node_id, session_id, qel::dfs::gc::stored_reference_id(id)}});
  }
  // An empty release succeeds without the session check.
  if (keys.empty()) co_return std::monostate{};
  for (int attempt = 0; attempt < kGcAttempts; ++attempt) {
    QEL_CO_TRY(auto view, co_await dfs_->store().read_view());
    QEL_CO_TRY(auto session_snap, view.lookup(MetaKey::current_node_session(node_id)));
    std::vector<const NodeSession*> sessions;
    if (session_snap.entity) {
      if (auto* n = session_snap.entity->as<NodeSession>()) sessions.push_back(n);
    }
    QEL_CO_CHECK(live_caller(sessions, node_id, session_id, dfs_->now_unix_ms()));
    std::vector<TxnCondition> conditions;
    conditions.push_back(cond::NodeSessionCurrent{node_id, session_id});
    const std::uint64_t now = dfs_->now_unix_ms();
    std::vector<TxnMutation> puts;
    for (const MetaKey& k : keys) {
      QEL_CO_TRY(auto existing, reference_entity(view, k, conditions));
      if (!existing) {
        // Releasing an unknown reference leaves a retired record under its key. Should the release
        // overtake its own admission, the late update_reference finds this record and is refused,
        // so it cannot create a reference that nobody would release again.
        GcReference tombstone;
        tombstone.node_id = node_id;
        tombstone.session_id = session_id;
        tombstone.reference_id = k.as<key::DfsReference>()->reference_id;
        tombstone.retired_at_unix_ms = now;
        puts.push_back(mutation::Put{MetaEntity(std::move(tombstone))});
        continue;
      }
      const GcReference* r = existing->as<GcReference>();
      if (r == nullptr) co_return std::unexpected(invalid("GC reference key holds another entity"));
      // The first retirement time stands. Repeating a release therefore changes nothing, and when
      // every key is already retired the call ends without a commit.
      if (r->retired_at_unix_ms) continue;
      GcReference next = *r;
      next.retired_at_unix_ms = now;
      puts.push_back(mutation::Put{MetaEntity(std::move(next))});
    }
    if (puts.empty()) co_return std::monostate{};
    QEL_CO_TRY(const bool committed,
               co_await commit(std::move(conditions), std::move(puts),
                               store::txn::StoreOperation::DfsUpdateReference));
    if (committed) co_return std::monostate{};
  }
  co_return std::unexpected(conflict("GC reference release contention"));
}

Task<CollectReply> GcService::collect_garbage(CollectGarbage req) {
  bool list_external = false;
  // This choice only decides which node is asked to list the external store. The deleter of a new
  // generation is chosen again in collect_attempts, from the snapshot used for planning.
  if (single_deleter_) {
    store::MetaRead query = store::state::read::kind::NodeSessions{};
    QEL_CO_TRY(auto sessions, co_await dfs_->store().read(std::move(query)));
    const auto participants = gc_participants(sessions.entities, dfs_->now_unix_ms());
    const auto chosen = deleter_.choose(participants);
    list_external = chosen && *chosen == req.node_id;
  }
  metrics_.passes_total.inc();
  const auto started = dfs_->clock()->steady_now();
  auto result = co_await collect_attempts(req, list_external);
  metrics_.pass_duration_seconds.observe(
      metrics::seconds_between(started, dfs_->clock()->steady_now()));
  // Updated for failed passes too, whereas the state is observed only when the pass succeeded.
  metrics_.observe_stall();
  if (!result) co_return std::unexpected(std::move(result).error());
  metrics_.observe(result->second);
  count_ok("dfs_gc_collect");
  co_return std::move(result->first);
}

Task<std::pair<CollectReply, GcState>> GcService::collect_attempts(const CollectGarbage& req,
                                                                   bool list_external) {
  if (req.inventory.size() > kInventoryBatchMax) {
    co_return std::unexpected(invalid("GC inventory batch too large"));
  }
  // The budget caps the deletes per transaction and survives from one attempt to the next, while
  // everything else is rebuilt from a new snapshot.
  std::uint64_t budget = kInitialBudget;
  for (int attempt = 0; attempt < kGcAttempts; ++attempt) {
    QEL_CO_TRY(auto view, co_await dfs_->store().read_view());
    QEL_CO_TRY(auto snap, view.snapshot());
    const store::model::StoreRevision revision = snap.first;
    std::vector<MetaEntity> entities = std::move(snap.second);
    std::vector<TxnCondition> conditions;
    QEL_CO_TRY(auto stored_state, reference_entity(view, MetaKey{key::DfsGc{}}, conditions));

    std::uint64_t live_refs = 0;
    std::uint64_t retired_refs = 0;
    for (const MetaEntity& e : entities) {
      if (auto* r = e.as<GcReference>()) ++(r->retired_at_unix_ms ? retired_refs : live_refs);
    }
    metrics_.attempts_total.inc();
    metrics::GcMetrics::set(metrics_.live_references, live_refs);
    metrics::GcMetrics::set(metrics_.retired_reference_records, retired_refs);
    metrics::GcMetrics::set(metrics_.planned_entities, entities.size());

    const std::uint64_t now = dfs_->now_unix_ms();
    QEL_CO_CHECK(live_caller(sessions_of(entities), req.node_id, req.session_id, now));
    // With no stored state the generation is 0 and nobody is awaited, so the first pass goes
    // straight to planning.
    GcState state;
    if (stored_state) {
      if (auto* s = stored_state->as<GcState>()) state = *s;
    }
    const std::set<std::string> participants = gc_participants(entities, now);
    std::vector<TxnMutation> mutations;
    const std::uint64_t retired = retire_departed_references(entities, now, mutations);
    // A node ahead of the stored number would take coming generations for finished ones. With 4
    // stored and 7 reported, the next plan would be numbered 5, which the node already counts as
    // done.
    if (state.generation < req.completed_generation) {
      co_return std::unexpected(conflict("Meta GC generation is older than durable Node progress"));
    }

    if (!state.waiting_nodes.empty()) {
      // A generation is in progress: advance its deletion barrier.
      if (single_deleter_) QEL_CO_CHECK(register_inventory(req.inventory, entities, mutations));
      const std::size_t before = state.waiting_nodes.size();
      // Nodes that no longer participate are dropped from the barrier, so a departed node cannot
      // hold up the generation.
      std::erase_if(state.waiting_nodes,
                    [&](const std::string& n) { return !participants.contains(n); });
      const std::uint64_t dropped = before - state.waiting_nodes.size();
      // Higher numbers were refused above, so anything but equality means that the node is still
      // behind and stays on the list.
      if (req.completed_generation == state.generation) {
        std::erase(state.waiting_nodes, req.node_id);
      }
      const bool changed = state.waiting_nodes.size() != before;
      deleter_.finished(req.node_id, req.completed_generation);
      // This has to follow the removals above, because hand_over acts only when exactly one
      // waiting node is left.
      const bool handed = single_deleter_ && deleter_.hand_over(state, req.node_id, participants);
      if (changed || handed) {
        // The last node is through: the chunk list is emptied but the number is kept, and a later
        // call plans generation + 1.
        if (state.waiting_nodes.empty()) state.chunk_ids.clear();
        mutations.push_back(mutation::Put{MetaEntity(state)});
      }
      // The barrier may stand still while retirements or new chunks still need a commit. Only when
      // there is nothing at all to write does the reply come from the state as read.
      if (mutations.empty())
        co_return std::pair(reply_of(state, req.node_id, list_external), state);
      // Nothing is deleted on this path, hence the empty plan and key list. The guard is built
      // from the mutations and so must come before they are moved into commit.
      auto guard = std::make_shared<const store::txn::GcPlanGuard>(
          plan_guard(revision, entities, now, GcPlan{}, {}, mutations));
      conditions.push_back(cond::GcPlanCurrent{std::move(guard)});
      QEL_CO_TRY(const bool committed,
                 co_await commit(std::move(conditions), std::move(mutations),
                                 store::txn::StoreOperation::DfsCollectGarbage));
      if (!committed) {
        metrics_.conflicts_total.inc();
        continue;
      }
      // Counted only after the commit, so attempts that lost a race leave no trace here. A
      // hand-over counts as one dropped node.
      metrics_.dropped_nodes_total.inc(dropped + (handed ? 1 : 0));
      metrics_.retired_references_total.inc(retired);
      co_return std::pair(reply_of(state, req.node_id, list_external), state);
    }

    // No generation in progress: plan the next one.
    QEL_CO_CHECK(register_inventory(req.inventory, entities, mutations));
    // Taken after the inventory grew the snapshot: pointers into it.
    std::vector<const GcReference*> references;
    for (const MetaEntity& e : entities) {
      if (auto* r = e.as<GcReference>()) references.push_back(r);
    }
    // A smaller budget also asks for a smaller plan: 800 gives a limit of 100, and from 8192
    // upwards the limit stays at 1024.
    const std::size_t limit =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / 8, 1, 1024));
    GcPlan plan = plan_bounded(entities, references, now, kRetirementGraceMs, limit);
    metrics::GcMetrics::set(metrics_.dead_keys, plan.dead_keys.size());
    // The first chunk_level keys always go into the transaction that stores the new state, even
    // beyond the budget. With a budget of 100, a chunk_level of 300 and 1000 dead keys, the first
    // transaction deletes 300.
    const std::size_t first = std::min<std::size_t>(std::max<std::size_t>(budget, plan.chunk_level),
                                                    plan.dead_keys.size());
    std::vector<MetaKey> first_keys(plan.dead_keys.begin(), plan.dead_keys.begin() + first);
    for (const MetaKey& k : first_keys) mutations.push_back(mutation::Delete{k});
    // With no dead key, retirement or new chunk, the generation number stays as it is.
    if (mutations.empty()) {
      metrics_.observe_collected();
      co_return std::pair(reply_of(state, req.node_id, list_external), state);
    }
    // Adding one would wrap to 0, which is behind any progress the nodes have reported.
    if (state.generation == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(conflict("GC generation exhausted"));
    }
    // The guard covers the retirements, new chunks and deletes gathered so far. The state record
    // is appended afterwards; the condition taken when it was read protects that one.
    auto guard = std::make_shared<const store::txn::GcPlanGuard>(
        plan_guard(revision, entities, now, plan, first_keys, mutations));
    GcState next;
    next.generation = state.generation + 1;
    next.chunk_ids = plan.chunk_ids;
    if (!next.chunk_ids.empty()) {
      if (single_deleter_) {
        if (auto chosen = deleter_.choose(participants)) next.waiting_nodes.push_back(*chosen);
      } else {
        next.waiting_nodes.assign(participants.begin(), participants.end());
      }
    }
    // A generation counts as in progress only while somebody is awaited, so chunk ids are not
    // stored without a waiting node.
    if (next.waiting_nodes.empty()) next.chunk_ids.clear();
    mutations.push_back(mutation::Put{MetaEntity(next)});
    conditions.push_back(cond::GcPlanCurrent{std::move(guard)});
    auto committed = co_await commit(std::move(conditions), std::move(mutations),
                                     store::txn::StoreOperation::DfsCollectGarbage);
    // The error is examined here instead of being passed on at once, because a refusal over size
    // leads to another attempt.
    if (!committed) {
      if (!size_refusal(committed.error())) co_return std::unexpected(std::move(committed).error());
      metrics_.rejected_batches_total.inc();
      if (budget < 65) co_return std::unexpected(std::move(committed).error());
      // Halves the budget but lands on 64 before giving up: 1000, 500, 250, 125, 64. A refusal at
      // 64 is returned to the caller. Each step uses up one of the attempts.
      budget = budget > 129 ? budget / 2 : 64;
      continue;
    }
    if (!*committed) {
      metrics_.conflicts_total.inc();
      continue;
    }
    metrics_.retired_references_total.inc(retired);
    metrics_.observe_collected();

    // The rest of the dead keys, in further guarded batches.
    GcPlan rest_plan;
    // The new generation is already stored, so later batches only delete metadata keys. Their
    // guards carry the dead versions of the plan and the keys of that batch, checked against the
    // same snapshot revision.
    rest_plan.dead_versions = plan.dead_versions;
    std::size_t done = first;
    bool stopped = false;
    for (int batch = 0; batch < kRemainingBatches && done < plan.dead_keys.size(); ++batch) {
      // Continuing the example of 300 keys done and a budget of 100, the batches cover keys 300 to
      // 399, 400 to 499 and so on, until the keys or the permitted batches run out.
      const std::size_t n = std::min<std::size_t>(budget, plan.dead_keys.size() - done);
      std::vector<MetaKey> batch_keys(plan.dead_keys.begin() + done,
                                      plan.dead_keys.begin() + done + n);
      std::vector<TxnMutation> deletes;
      for (const MetaKey& k : batch_keys) deletes.push_back(mutation::Delete{k});
      auto batch_guard = std::make_shared<const store::txn::GcPlanGuard>(
          plan_guard(revision, entities, now, rest_plan, batch_keys, deletes));
      std::vector<TxnCondition> batch_conditions;
      batch_conditions.push_back(cond::GcPlanCurrent{std::move(batch_guard)});
      auto r = co_await commit(std::move(batch_conditions), std::move(deletes),
                               store::txn::StoreOperation::DfsCollectGarbage);
      // A failure from here on is not returned: the generation is committed, and the caller must
      // learn of it. Keys left over stay in the store for a later pass to plan again.
      if (!r) {
        if (size_refusal(r.error())) metrics_.rejected_batches_total.inc();
        stopped = true;
        break;
      }
      if (!*r) {
        metrics_.conflicts_total.inc();
        stopped = true;
        break;
      }
      metrics_.observe_collected();
      done += n;
    }
    // After a stop the gauge keeps the full count set at planning time; otherwise it shows what
    // the batch limit left over.
    if (!stopped) metrics::GcMetrics::set(metrics_.dead_keys, plan.dead_keys.size() - done);
    co_return std::pair(reply_of(next, req.node_id, list_external), next);
  }
  // Reached only when every attempt ended in a lost race or a size refusal.
  metrics_.exhausted_passes_total.inc();
  co_return std::unexpected(conflict("garbage collection contention"));
}

}  // namespace qel::meta::dfs::gc
