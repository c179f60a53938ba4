// Asynchronous reads of the DFS mount. A read runs as a task of the node
// runtime: the committed version the handle sees is read natively by the
// engine, or, while this node holds unpublished writes of the file, the
// committed base with the writes laid over it. Nothing here blocks a runtime
// thread: the only blocking steps (lazy reads, overlays of uploaded
// extents) run on the blocking pool or in place on a worker marked as
// blocking.
//
// A read-only handle carries a native read view: leave, for at most 5 s and
// never beyond the read authority it was taken under, to read its committed
// view without asking the metadata server. While it holds, the front end may
// keep the kernel page cache of the file and run the handle's reads in
// parallel. Every read checks before it delivers that the authority epoch is
// unchanged, the handle still open and its read permission not withdrawn.
#include <fcntl.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "src/node/bridge/bridge.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/gc/references.h"
#include "src/node/read/engine/engine.h"
#include "src/node/read/prefetch/direct_prefetch.h"
#include "src/node/runtime/runtime.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/read/async_read.h"
#include "src/node/vfs/dfs/read/async_reads.h"
#include "src/node/vfs/dfs/read/read.h"
#include "src/node/vfs/dfs/read_ahead/prefetch_schedule.h"
#include "src/node/vfs/dfs/read_ahead/prefetch_stream.h"
#include "src/node/vfs/dfs/read_ahead/read_ahead.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::node::vfs::dfs::read_path {

std::chrono::steady_clock::time_point async_reads::view_expiry(
    std::chrono::steady_clock::time_point now,
    const qel::node::read::engine::authority::ReadAuthoritySnapshot& authority) {
  auto e = now + std::chrono::seconds(5);
  if (authority.expires_at && *authority.expires_at < e) e = *authority.expires_at;
  return e;
}

namespace {

namespace code = qel_error::code;
using namespace asio::experimental::awaitable_operators;
using qel::node::read::engine::authority::ReadAuthoritySnapshot;
using qel_error::Error;
using Instant = std::chrono::steady_clock::time_point;
using Bytes = Result<SharedBytes>;
namespace admission = qel::node::read::admission;
namespace engine = qel::node::read::engine;

constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();
using async_reads::kLazyXattr;
using async_reads::view_expiry;

bool lost_authority(const Error& e) {
  return e.kind() == qel_error::ErrorKind::PermissionDenied ||
         e.kind() == qel_error::ErrorKind::Unauthenticated;
}

SharedBytes empty_bytes() { return std::make_shared<const std::vector<std::uint8_t>>(); }

// Whether the ops, in order, cover [0, n) of the reply without a gap.
bool tiles(const engine::ReadBatch& batch, std::uint64_t n) {
  std::uint64_t at = 0;
  for (const auto& op : batch.ops) {
    if (op.output_offset != at || op.length > n - at) return false;
    at += op.length;
  }
  return at == n;
}

// Completes the target exactly once: with the read's outcome, or, when the
// read is dropped unfinished (its runtime went down), with an error.
class Delivery {
 public:
  explicit Delivery(std::shared_ptr<ReadCompletionTarget> target) : target_(std::move(target)) {}
  Delivery(Delivery&& other) noexcept : target_(std::move(other.target_)) {}
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (target_) target_->complete(std::unexpected(util::unavailable("DFS read was abandoned")));
  }
  void complete(Bytes outcome) {
    auto target = std::move(target_);
    if (target) target->complete(std::move(outcome));
  }

 private:
  std::shared_ptr<ReadCompletionTarget> target_;
};

using qel::node::call_deadline::time_left;

}  // namespace

struct AsyncReads {
  // --- native read views ---

  static Status check_view(const ReadPath& fs, const handles::NativeReadView& view) {
    QEL_CHECK(fs.engine_->read_authority().check_snapshot(view.authority));
    if (!view.expiry || fs.clock_->steady_now() >= *view.expiry) {
      return std::unexpected(util::unavailable("DFS native read view expired before delivery"));
    }
    return {};
  }

  // A view that merely ran out of time still delivers while the authority
  // epoch it was taken under is the current one.
  static Status check_for_delivery(const ReadPath& fs, const handles::NativeReadView& view) {
    if (check_view(fs, view)) return {};
    auto now = QEL_TRY(fs.engine_->read_authority().snapshot());
    if (now.epoch == view.authority.epoch) return {};
    return qel_error::fail(code::IO_PERMISSION_DENIED,
                           "DFS read authority changed before publication");
  }

  // The handle, when it may read its committed view on its native view.
  static std::shared_ptr<handles::DfsHandle> native_capability(ReadPath& fs, FileHandle fh) {
    if (!fs.engine_ || fs.engine_->has_external_backend()) return nullptr;
    auto h = fs.handles_.get(fh);
    if (!h) return nullptr;
    if ((h->flags & O_ACCMODE) != O_RDONLY || (h->flags & O_PATH) != 0 || h->closed.load() ||
        h->dynamic.load()) {
      return nullptr;
    }
    handles::NativeReadView view;
    {
      std::lock_guard g(h->lock);
      const auto& st = h->state;
      if (st.write || !st.view || !st.view->record.kind.is_file()) return nullptr;
      if (!st.native_view.expiry) return nullptr;
      view = st.native_view;
    }
    if (!check_view(fs, view)) return nullptr;
    return h;
  }

  // Withdraws the handle's native permission after a read lost its authority.
  static void invalidate_on_error(ReadPath& fs, FileHandle fh, const Error& e) {
    if (!lost_authority(e)) return;
    auto h = fs.handles_.get(fh);
    if (!h) return;
    std::lock_guard g(h->lock);
    auto& st = h->state;
    st.page_identity.reset();
    st.native_view.expiry.reset();
    if (st.native_generation < kCounterMax) st.native_generation += 1;
    if (st.native_invalidations < kCounterMax) st.native_invalidations += 1;
  }

  // --- blocking steps ---

  // Runs `step` on the runtime's blocking pool; its result, or none when
  // `deadline` passed first (the step runs on and its result is dropped).
  // Without a deadline the wait ends with the step.
  template <typename R, typename F>
  static asio::awaitable<std::optional<std::expected<R, qel::node::bridge::JoinError>>>
  on_blocking_pool(const ReadPath& fs, F step, std::optional<Instant> deadline) {
    using Out = std::expected<R, qel::node::bridge::JoinError>;
    auto rt = qel::node::runtime::current();
    if (!rt) co_return Out(std::unexpected(qel::node::bridge::JoinError{"no runtime is current"}));
    auto shot = std::make_shared<qel::node::bridge::detail::OneShot<Out>>();
    auto job = [shot, step = std::move(step)]() mutable {
      try {
        shot->set(Out(step()));
      } catch (const std::exception& e) {
        shot->set(std::unexpected(qel::node::bridge::JoinError{e.what()}));
      } catch (...) {
        shot->set(std::unexpected(qel::node::bridge::JoinError{"unknown exception"}));
      }
    };
    if (auto started = rt->spawn_blocking(std::move(job)); !started) {
      co_return Out(std::unexpected(qel::node::bridge::JoinError{started.error().message()}));
    }
    if (!deadline) co_return co_await shot->wait();
    asio::steady_timer timer(co_await asio::this_coro::executor, time_left(*fs.clock_, *deadline));
    auto done = shot->wait();
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto race = std::move(done) || std::move(expiry);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
  }

  // Runs `step` as one job of the blocking pool and resumes the awaiting
  // coroutine on that pool thread once the step is done, instead of handing
  // it back to a runtime worker: what follows a local read (the delivery
  // checks, the reply) is short and may run on any thread, so a local read
  // costs one hand-off. Without a runtime, or when the pool takes no job,
  // the step's failure is the result.
  template <typename F>
  static asio::awaitable<std::expected<std::invoke_result_t<F&>, qel::node::bridge::JoinError>>
  on_pool_resuming_there(F step) {
    using Out = std::expected<std::invoke_result_t<F&>, qel::node::bridge::JoinError>;
    auto start = [step = std::move(step)](auto handler) mutable {
      using Handler = decltype(handler);
      auto cell = std::make_shared<std::optional<Handler>>(std::move(handler));
      auto refuse = [cell](std::string what) {
        // The waiter is resumed on its own executor, never inside this
        // initiation.
        auto ex = asio::get_associated_executor(**cell);
        asio::post(ex, [cell, what = std::move(what)]() mutable {
          Handler h = std::move(**cell);
          cell->reset();
          std::move(h)(Out(std::unexpected(qel::node::bridge::JoinError{std::move(what)})));
        });
      };
      auto rt = qel::node::runtime::current();
      if (!rt) return refuse("no runtime is current");
      auto job = [cell, step = std::move(step)]() mutable {
        Out out = std::unexpected(qel::node::bridge::JoinError{"unknown exception"});
        try {
          out = Out(step());
        } catch (const std::exception& e) {
          out = std::unexpected(qel::node::bridge::JoinError{e.what()});
        } catch (...) {
        }
        Handler h = std::move(**cell);
        cell->reset();
        std::move(h)(std::move(out));
      };
      if (auto started = rt->spawn_blocking(std::move(job)); !started) {
        refuse(started.error().message());
      }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
        std::move(start), asio::use_awaitable);
  }

  // --- the reads ---

  static asio::awaitable<Bytes> lazy_future(std::shared_ptr<ReadPath> fs,
                                            handles::DfsFileHandleSnapshot snap,
                                            std::uint64_t offset, std::uint32_t size,
                                            Instant deadline) {
    auto step = [fs, snap, offset, size, deadline]() -> Bytes {
      std::vector<std::uint8_t> buf(size);
      auto n = fs->lazy_read(snap, offset, buf, deadline);
      if (!n) return std::unexpected(std::move(n).error());
      std::size_t got = 0;
      if (*n) {
        got = **n;
      } else {
        got = QEL_TRY(fs->read_visible_from_handle(snap, offset, buf));
      }
      buf.resize(std::min(got, buf.size()));
      return std::make_shared<const std::vector<std::uint8_t>>(std::move(buf));
    };
    auto run = on_blocking_pool<Bytes>(*fs, std::move(step), deadline);
    auto r = co_await std::move(run);
    if (!r) co_return std::unexpected(util::unavailable("lazy read waiter expired"));
    if (!*r)
      co_return std::unexpected(util::unavailable("lazy read worker failed: " + r->error().what));
    co_return std::move(**r);
  }

  static std::uint64_t lookahead(const ReadPath& fs) {
    return fs.engine_->has_external_backend() ? 0 : fs.lookahead_count();
  }

  // Notes a delivered committed read in the handle's prefetch stream and
  // schedules background fetches of as many look-ahead objects into the
  // peer cache as the stream's depth allows; each stays valid while the
  // handle is open, its view unchanged and the read's deadline not passed.
  // Fails only when the handle's read permission was withdrawn since the
  // read started.
  static Status record_prefetch(const ReadPath& fs,
                                const std::shared_ptr<handles::DfsHandle>& handle,
                                std::uint64_t serial, const engine::ReadBatch& batch,
                                std::uint64_t offset, std::uint64_t length, Instant deadline) {
    const std::uint64_t max_depth =
        fs.engine_->config().readahead_max_bytes / prefetch_stream::kDepthUnit;
    if (fs.engine_->has_external_backend() || max_depth == 0 || !batch.file_version_id) return {};
    const auto key = prefetch_stream::stream_key(*batch.file_version_id, batch.layout_root_id);
    prefetch_schedule::ViewScope scope;
    std::uint64_t depth = 0;
    {
      std::lock_guard g(handle->lock);
      if (handle->state.native_invalidations != serial) {
        return std::unexpected(util::unavailable("DFS read authorization changed"));
      }
      depth = prefetch_stream::record(handle->state.prefetch, key, offset, length, max_depth);
      scope.handle = handle;
      scope.denial_serial = serial;
      scope.native_generation = handle->state.native_generation;
      scope.stream_generation = handle->state.prefetch.generation;
      scope.deadline = deadline;
    }
    const std::uint64_t count = std::min({depth, max_depth, prefetch_stream::kMaxDepth});
    prefetch_schedule::schedule(*fs.engine_, batch, count, [scope, clock = fs.clock_] {
      return prefetch_schedule::check_view(scope, *clock);
    });
    return {};
  }

  // The engine's native read of `batch` into a new zeroed buffer of `n`
  // bytes (holes read as zeros), with `overlay`'s writes laid over it from
  // `offset` on; nothing is delivered unless the read authority taken at the
  // start still holds. Local copies are file reads: the whole step runs as
  // one job of the blocking pool, which costs one hand-off instead of one
  // per allocation and per local read.
  static asio::awaitable<Bytes> engine_step(
      std::shared_ptr<ReadPath> fs, engine::ReadBatch batch, std::uint64_t n, Instant deadline,
      std::shared_ptr<const void> owner, std::shared_ptr<const read_view::ResolvedReadView> overlay,
      std::uint64_t offset = 0) {
    auto step = [fs, batch = std::move(batch), n, deadline, owner = std::move(owner),
                 overlay = std::move(overlay), offset]() -> Bytes {
      // The reply is charged to the node's reply budget and comes from the
      // engine's reply pool, whose reused storage holds old bytes: what no
      // op covers must read as zeros.
      auto reply = QEL_TRY(fs->engine_->reply_allocation(n).allocate(deadline, *fs->clock_));
      auto out = reply.buffer.write_view();
      if (!tiles(batch, n)) std::fill(out.begin(), out.end(), std::uint8_t{0});
      auto authority = QEL_TRY(fs->engine_->read_authority().snapshot());
      if (!batch.ops.empty()) {
        auto read = [&] {
          return fs->engine_->read_batch_native_into_private_before(batch, out, deadline);
        };
        QEL_CHECK(admission::in_read_scope(admission::ReadScope{owner, deadline}, read));
      }
      if (overlay) {
        // Extents already uploaded read back through the sink.
        auto* sink = fs->writes_ ? fs->writes_->sink() : nullptr;
        if (overlay->in_flight) QEL_CHECK(overlay->in_flight->overlay_native(offset, out, sink));
        QEL_CHECK(overlay->dirty.overlay_native(offset, out, sink));
      }
      QEL_CHECK(fs->engine_->read_authority().check_snapshot(authority));
      auto held = std::make_shared<const admission::NativeReadReply>(std::move(reply));
      return SharedBytes(held, held->buffer.read_view());
    };
    // The engine bounds the step by the deadline itself. On the blocking
    // pool, where the read then goes on to its delivery: running it in place
    // would wake a spare thread to take over the worker's other tasks, which
    // costs more than the hand-off.
    auto run = on_pool_resuming_there(std::move(step));
    auto r = co_await std::move(run);
    if (!r)
      co_return std::unexpected(util::unavailable("DFS read worker failed: " + r.error().what));
    co_return std::move(*r);
  }

  // Opened read-only with O_DIRECT and not following a writer: the kernel
  // keeps no pages for it, so the node reads ahead.
  static bool direct_read_only(const handles::DfsHandle& h) {
    return !h.dynamic.load() && (h.flags & (O_ACCMODE | O_DIRECT)) == O_DIRECT;
  }

  // The handle's read-ahead for windows of `layout`; one made for another
  // layout (the handle moved to a newer version) is retired and replaced.
  static std::shared_ptr<read_ahead::direct_prefetch::Controller> readahead_of(
      handles::DfsHandle& h, const engine::NativePrefetchPolicy& policy,
      const std::string& layout) {
    std::shared_ptr<read_ahead::direct_prefetch::Controller> stale;
    std::shared_ptr<read_ahead::direct_prefetch::Controller> current;
    {
      std::lock_guard g(h.lock);
      auto& st = h.state;
      if (!st.readahead || st.readahead_layout != layout) {
        stale = std::move(st.readahead);
        st.readahead =
            read_ahead::direct_prefetch::Controller::create(policy.budget, policy.window_bytes);
        st.readahead_layout = layout;
      }
      current = st.readahead;
    }
    if (stale) stale->retire();
    return current;
  }

  // The committed version `record` names, [offset, offset + size) of it;
  // with `recorder`, the read is noted in that handle's prefetch stream.
  static asio::awaitable<Bytes> read_committed(
      std::shared_ptr<ReadPath> fs, qel::dfs::InodeRecord record, std::shared_ptr<const void> owner,
      std::uint64_t offset, std::uint64_t size, Instant deadline,
      std::shared_ptr<handles::DfsHandle> recorder = nullptr, std::uint64_t serial = 0) {
    // A version this node committed is taken from its write state.
    if (record.head_version_id) (void)fs->cached_or_seeded_version(record);
    auto loading = AsyncVersions::readonly_version(fs->context_, std::move(record), deadline);
    auto version = co_await std::move(loading);
    if (!version) co_return std::unexpected(std::move(version).error());
    const std::uint64_t length = (*version)->file_length();
    if (size == 0 || offset >= length) co_return empty_bytes();
    const std::uint64_t n = std::min(size, length - offset);
    if (recorder && direct_read_only(*recorder)) {
      if (auto policy = fs->engine_->native_prefetch_policy()) {
        auto controller = readahead_of(*recorder, *policy, (*version)->layout_root_id());
        auto rt = qel::node::runtime::current();
        if (!rt) co_return std::unexpected(util::unavailable("no runtime is current"));
        auto make = [&] {
          return read_ahead::window_reader(fs->engine_, *version, lookahead(*fs), rt->executor());
        };
        auto reader = controller->fetch(make);
        auto reading = read_ahead::read(std::move(controller), std::move(reader), policy->budget,
                                        *fs->engine_, length, offset, n, deadline,
                                        std::const_pointer_cast<void>(owner), fs->clock_);
        co_return co_await std::move(reading);
      }
    }
    auto batch = (*version)->read_batch_with_source_window(offset, n, lookahead(*fs), true);
    if (!batch) co_return std::unexpected(std::move(batch).error());
    if (batch->ops.empty()) {  // a hole
      co_return std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(n));
    }
    std::optional<engine::ReadBatch> recording;
    if (recorder && !fs->engine_->has_external_backend() &&
        fs->engine_->config().readahead_max_bytes >= prefetch_stream::kDepthUnit) {
      recording = *batch;
    }
    auto reading = engine_step(fs, std::move(*batch), n, deadline, owner, nullptr);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    if (recording) {
      if (auto r =
              record_prefetch(*fs, recorder, serial, *recording, offset, bytes->size(), deadline);
          !r) {
        co_return std::unexpected(std::move(r).error());
      }
    }
    co_return std::move(*bytes);
  }

  // This node's unpublished writes over their committed base.
  static asio::awaitable<Bytes> read_overlay(std::shared_ptr<ReadPath> fs,
                                             read_view::ResolvedReadView view,
                                             std::shared_ptr<const void> owner,
                                             std::uint64_t offset, std::uint64_t size,
                                             Instant deadline) {
    if (size == 0 || offset >= view.visible_length) co_return empty_bytes();
    const std::uint64_t n = std::min(size, view.visible_length - offset);
    engine::ReadBatch batch;
    batch.layout_root_id = view.base_layout.id.str();
    auto ops = version_cache::layout_read_ops(view.base_layout, offset, n);
    if (!ops) co_return std::unexpected(std::move(ops).error());
    batch.ops = std::move(*ops);
    if (view.base_version_id) {
      batch.file_version_id = *view.base_version_id;
      batch.lookahead = version_cache::source_lookahead_ids(view.base_layout.inline_extents,
                                                            offset + n, batch.ops, lookahead(*fs));
    }
    if (!batch.ops.empty()) {
      if (auto v = fs->engine_->validate_native_read_plan(batch, n); !v) {
        co_return std::unexpected(std::move(v).error());
      }
    }
    auto overlay = std::make_shared<read_view::ResolvedReadView>(std::move(view));
    co_return co_await engine_step(fs, std::move(batch), n, deadline, owner, std::move(overlay),
                                   offset);
  }

  // The committed read under the handle's native view: reused while it
  // holds, renewed (generation + 1) once it has expired.
  static asio::awaitable<Bytes> read_under_view(std::shared_ptr<ReadPath> fs,
                                                handles::DfsFileHandleSnapshot snap,
                                                std::optional<qel::dfs::InodeRecord> newer,
                                                std::shared_ptr<const void> owner,
                                                std::uint64_t offset, std::uint64_t size,
                                                Instant deadline) {
    if (snap.native_generation == kCounterMax) {
      co_return std::unexpected(util::unavailable("DFS native read generation exhausted"));
    }
    auto& h = *snap.handle;
    if (h.closed.load())
      co_return std::unexpected(util::stale("DFS file handle is no longer open"));
    const Instant now = fs->clock_->steady_now();
    auto authority = fs->engine_->read_authority().snapshot();
    if (!authority) co_return std::unexpected(std::move(authority).error());
    handles::NativeReadView view;
    std::shared_ptr<const handles::OpenedView> opened;
    bool reused = false;
    {
      std::lock_guard g(h.lock);
      auto& st = h.state;
      if (st.native_invalidations != snap.native_invalidations) {
        co_return std::unexpected(
            util::unavailable("DFS native read authorization changed since the read started"));
      }
      if (st.native_view.expiry && now < *st.native_view.expiry) {
        view = st.native_view;
        reused = true;
      } else {
        if (st.native_generation == kCounterMax) {
          co_return std::unexpected(util::unavailable("DFS native read generation exhausted"));
        }
        st.native_generation += 1;
        st.native_view = handles::NativeReadView{*authority, view_expiry(now, *authority)};
        view = st.native_view;
      }
      opened = st.view;
    }
    if (reused) {
      if (auto c = check_view(*fs, view); !c) co_return std::unexpected(std::move(c).error());
    }
    qel::dfs::InodeRecord record = newer ? std::move(*newer) : opened->record;
    auto reading = read_committed(fs, std::move(record), owner, offset, size, deadline, snap.handle,
                                  snap.native_invalidations);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return bytes;
    if (auto c = check_for_delivery(*fs, view); !c) co_return std::unexpected(std::move(c).error());
    co_return bytes;
  }

  // Overlay read while this node writes the file, else the committed read.
  static asio::awaitable<Bytes> plan(std::shared_ptr<ReadPath> fs,
                                     handles::DfsFileHandleSnapshot snap,
                                     std::shared_ptr<const void> owner, std::uint64_t offset,
                                     std::uint64_t size, Instant deadline) {
    if (snap.native_invalidations == kCounterMax) {
      co_return std::unexpected(util::unavailable("DFS native read denial serial exhausted"));
    }
    std::optional<read_view::ResolvedReadView> resolved;
    std::shared_ptr<write_state::InodeWriteStateCell> resolved_cell;
    bool need_pin = false;
    std::optional<qel::dfs::InodeRecord> newer;
    if (fs->writes_) {
      if (auto cell = fs->writes_->table().get(snap.inode)) {
        std::lock_guard g(cell->mu);
        const auto& s = cell->state;
        if (s.active() || s.has_unpublished()) {
          read_view::ResolvedReadView view;
          view.visible_length = s.logical_length;
          const std::uint64_t n =
              offset < view.visible_length ? std::min(size, view.visible_length - offset) : 0;
          view.base_layout = s.base_layout;
          if (s.base_version) view.base_version_id = s.base_version->id.str();
          // The base version is read under a pin, as the synchronous read
          // does: the state's base reference, else one taken below.
          if (fs->gc_ && view.base_version_id) {
            view.gc_pin = context::Component::cached_base_reference(s);
            need_pin = view.gc_pin == nullptr;
          }
          resolved_cell = cell;
          if (n > 0) {
            if (s.in_flight) {
              auto frozen = s.in_flight->frozen.dirty.snapshot_range(offset, n);
              if (!frozen) co_return std::unexpected(std::move(frozen).error());
              view.in_flight = std::move(*frozen);
            }
            auto dirty = s.dirty.snapshot_range(offset, n);
            if (!dirty) co_return std::unexpected(std::move(dirty).error());
            view.dirty = std::move(*dirty);
          }
          resolved = std::move(view);
        } else if (s.inode.revision > snap.view->record.revision) {
          // Idle: what this node committed last is the newest committed view.
          newer = s.inode;
        }
      }
    }
    if (resolved) {
      std::optional<Result<std::shared_ptr<gc::GcPin>>> outcome;
      if (need_pin) {
        // GcReferences::pin blocks: it runs on the blocking pool.
        auto step = [gc = fs->gc_, inode = snap.inode.str(), version = resolved->base_version_id] {
          return gc->pin(inode, version);
        };
        auto pinning = on_blocking_pool<Result<std::shared_ptr<gc::GcPin>>>(*fs, std::move(step),
                                                                            std::nullopt);
        auto pinned = co_await std::move(pinning);
        if (pinned && *pinned) {
          outcome = std::move(**pinned);
        } else {
          outcome = Result<std::shared_ptr<gc::GcPin>>(std::unexpected(
              util::unavailable("DFS base read reference admission was cancelled")));
        }
      }
      auto settled = fs->settle_base_reference(resolved_cell, *resolved, std::move(outcome));
      if (!settled) co_return std::unexpected(std::move(settled).error());
      if (*settled) {
        co_return co_await read_overlay(fs, std::move(*resolved), owner, offset, size, deadline);
      }
      // No pin of the base and nothing unpublished in the range: the
      // handle's own (pinned) committed view is read instead.
    }
    if (newer) {
      if (auto a = fs->advance_handles(*newer); !a) co_return std::unexpected(std::move(a).error());
    }
    co_return co_await read_under_view(fs, std::move(snap), std::move(newer), owner, offset, size,
                                       deadline);
  }

  static asio::awaitable<Bytes> read_replicated(std::shared_ptr<ReadPath> fs, FileHandle fh,
                                                handles::DfsFileHandleSnapshot snap,
                                                std::uint64_t offset, std::uint64_t size,
                                                Instant deadline) {
    if (auto v = fs->engine_->validate_native_read_size(size); !v) {
      co_return std::unexpected(std::move(v).error());
    }
    if ((snap.flags & O_ACCMODE) == O_WRONLY) {
      co_return std::unexpected(util::bad_file_descriptor("DFS handle was not opened for reading"));
    }
    const Instant now = fs->clock_->steady_now();
    auto authority = fs->engine_->read_authority().snapshot();
    if (!authority) co_return std::unexpected(std::move(authority).error());
    const handles::NativeReadView scope_view{*authority, view_expiry(now, *authority)};
    // The handle stays alive while the read runs.
    std::shared_ptr<const void> owner = snap.handle;
    auto handle = snap.handle;
    const std::uint64_t serial = snap.native_invalidations;
    auto planned = plan(fs, std::move(snap), owner, offset, size, deadline);
    auto bytes = co_await std::move(planned);
    if (!bytes) {
      invalidate_on_error(*fs, fh, bytes.error());
      co_return bytes;
    }
    if (auto c = check_for_delivery(*fs, scope_view); !c) {
      co_return std::unexpected(std::move(c).error());
    }
    if (handle->closed.load()) {
      co_return std::unexpected(util::stale("DFS file handle is no longer open"));
    }
    {
      std::lock_guard g(handle->lock);
      if (handle->state.native_invalidations != serial) {
        co_return std::unexpected(
            util::unavailable("DFS native read authorization changed before delivery"));
      }
    }
    co_return bytes;
  }

  // The handle's pending view is retried on the blocking pool (without a
  // time limit, as the synchronous read does), then the handle is read as
  // it stands afterwards.
  static asio::awaitable<Bytes> pending_view_future(std::shared_ptr<ReadPath> fs, FileHandle fh,
                                                    std::uint64_t offset, std::uint32_t size,
                                                    Instant deadline) {
    auto step = [fs, fh]() -> Status { return fs->retry_pending_view(fh); };
    auto run = on_blocking_pool<Status>(*fs, std::move(step), std::nullopt);
    auto retried = co_await std::move(run);
    if (!retried || !*retried) {
      co_return std::unexpected(util::unavailable("DFS pending read view retry was cancelled"));
    }
    if (!**retried) co_return std::unexpected(std::move(**retried).error());
    auto snap = fs->handle_snapshot(fh);
    if (!snap) co_return std::unexpected(std::move(snap).error());
    co_return co_await read_replicated(fs, fh, std::move(*snap), offset, size, deadline);
  }

  // The committed read of a clean read-only handle served on the calling
  // thread: its view leave held (or renewed, as the asynchronous read
  // renews it), its version in memory, no write of the inode here, every
  // byte in a local copy. The same checks as the asynchronous read; none
  // when any of them would wait or fail (the caller's usual read then
  // serves the read, and reports the failure). Blocks on local file reads
  // only.
  static std::optional<std::size_t> read_here(ReadPath& fs, FileHandle fh, std::uint64_t offset,
                                              std::span<std::uint8_t> buf) {
    if (!fs.engine_ || fs.engine_->has_external_backend()) return std::nullopt;
    const std::uint64_t size = buf.size();
    if (!fs.engine_->validate_native_read_size(size)) return std::nullopt;
    // What a snapshot of the handle would give, without copying its ids.
    const std::shared_ptr<handles::DfsHandle> handle = fs.handles_.get(fh);
    if (!handle) return std::nullopt;
    auto& h = *handle;
    // Direct-I/O handles read ahead on the runtime.
    if ((h.flags & (O_ACCMODE | O_PATH | O_DIRECT)) != O_RDONLY) return std::nullopt;
    std::shared_ptr<const handles::OpenedView> opened;
    std::uint64_t invalidations = 0;
    {
      std::lock_guard g(h.lock);
      if (h.closed.load() || h.state.write) return std::nullopt;
      opened = h.state.view;
      invalidations = h.state.native_invalidations;
    }
    if (h.closed.load() || h.dynamic.load() || invalidations == kCounterMax) return std::nullopt;
    const auto& record = opened->record;
    // Built once: a read makes no key to look it up.
    static const qel::dfs::Bytes lazy_key(kLazyXattr.begin(), kLazyXattr.end());
    if (record.xattrs.contains(lazy_key)) return std::nullopt;
    if (fs.writes_) {
      if (auto cell = fs.writes_->table().get(h.inode)) {
        std::lock_guard g(cell->mu);
        const auto& st = cell->state;
        if (st.active() || st.has_unpublished() || st.inode.revision > record.revision) {
          return std::nullopt;
        }
      }
    }
    const Instant now = fs.clock_->steady_now();
    auto authority = fs.engine_->read_authority().snapshot();
    if (!authority) return std::nullopt;
    const handles::NativeReadView scope_view{*authority, view_expiry(now, *authority)};
    handles::NativeReadView view;
    bool reused = false;
    {
      std::lock_guard g(h.lock);
      auto& st = h.state;
      if (st.native_invalidations != invalidations) return std::nullopt;
      if (st.pending_view && st.pending_view->retry_at <= now) return std::nullopt;
      // The leave is reused while it holds, else renewed under the current
      // authority, as the asynchronous read does.
      if (st.native_view.expiry && now < *st.native_view.expiry) {
        view = st.native_view;
        reused = true;
      } else {
        if (st.native_generation == kCounterMax) return std::nullopt;
        st.native_generation += 1;
        st.native_view = handles::NativeReadView{*authority, view_expiry(now, *authority)};
        view = st.native_view;
      }
    }
    if (reused && !check_view(fs, view)) return std::nullopt;
    version_cache::SharedVersion version = fs.versions_.empty_version();
    if (record.head_version_id) {
      auto cached = fs.cached_or_seeded_version(record);
      if (!cached || !*cached) return std::nullopt;
      if ((*cached)->file_version() && (*cached)->file_version()->inode_id != record.inode_id) {
        return std::nullopt;
      }
      version = std::move(*cached);
    }
    const std::uint64_t length = version->file_length();
    const std::uint64_t n = size == 0 || offset >= length ? 0 : std::min(size, length - offset);
    // The thread's batch, reused: a read of extents seen before allocates
    // none of its ids or lists. Nothing here reads on this thread again
    // before the batch's last use below.
    thread_local engine::ReadBatch batch;
    bool recording = false;
    if (n > 0) {
      // Look-ahead ids serve source lookups, which a local read makes none
      // of, and prefetch into the peer cache, which needs both of these.
      const bool prefetches = fs.engine_->object_fetcher() && fs.engine_->peer_cache() != nullptr;
      if (!version->read_batch_into(batch, offset, n, prefetches ? lookahead(fs) : 0, true)) {
        return std::nullopt;
      }
      auto out = buf.first(static_cast<std::size_t>(n));
      if (!tiles(batch, n)) std::fill(out.begin(), out.end(), std::uint8_t{0});
      if (!batch.ops.empty()) {
        const Instant deadline =
            now + std::chrono::milliseconds(fs.engine_->pipeline_limits().task_timeout_ms);
        auto read = [&] { return fs.engine_->read_batch_native_local_only(batch, out); };
        auto done = admission::in_read_scope(admission::ReadScope{handle, deadline}, read);
        if (!done || !*done) return std::nullopt;
        recording = fs.engine_->config().readahead_max_bytes >= prefetch_stream::kDepthUnit;
      }
    }
    if (!check_for_delivery(fs, view) || !check_for_delivery(fs, scope_view)) return std::nullopt;
    if (h.closed.load()) return std::nullopt;
    if (recording) {
      const Instant deadline =
          now + std::chrono::milliseconds(fs.engine_->pipeline_limits().task_timeout_ms);
      if (!record_prefetch(fs, handle, invalidations, batch, offset, n, deadline)) {
        return std::nullopt;
      }
    }
    return static_cast<std::size_t>(n);
  }

  using Future = async_reads::Future;

  static asio::awaitable<void> run(std::shared_ptr<ReadPath> fs, FileHandle fh,
                                   handles::DfsFileHandleSnapshot snap, std::uint64_t offset,
                                   std::uint32_t size, Instant deadline, Future future,
                                   Delivery delivery) {
    Bytes out = std::unexpected(util::unavailable("DFS read produced no result"));
    try {
      // The caller (a front-end task) gets its thread back first.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      switch (future) {
        case Future::Lazy:
          out = co_await lazy_future(fs, std::move(snap), offset, size, deadline);
          break;
        case Future::PendingView:
          out = co_await pending_view_future(fs, fh, offset, size, deadline);
          break;
        case Future::Direct:
          out = co_await read_replicated(fs, fh, std::move(snap), offset, size, deadline);
          break;
      }
    } catch (const std::exception& e) {
      out = std::unexpected(util::unavailable(std::string("DFS read task failed: ") + e.what()));
    }
    delivery.complete(std::move(out));
  }
};

void async_reads::start(const qel::node::runtime::Handle& runtime, std::shared_ptr<ReadPath> fs,
                        FileHandle fh, handles::DfsFileHandleSnapshot snap, std::uint64_t offset,
                        std::uint32_t size, std::chrono::steady_clock::time_point deadline,
                        Future future, std::shared_ptr<ReadCompletionTarget> target) {
  // The read may end on a thread of the blocking pool: its (empty)
  // completion runs there too, rather than being posted to a worker.
  asio::co_spawn(qel::runtime::unwrap(runtime.executor()),
                 AsyncReads::run(std::move(fs), fh, std::move(snap), offset, size, deadline, future,
                                 Delivery(std::move(target))),
                 asio::bind_executor(asio::system_executor(), asio::detached));
}

std::optional<std::size_t> async_reads::read_here(ReadPath& fs, FileHandle fh, std::uint64_t offset,
                                                  std::span<std::uint8_t> buf) {
  return AsyncReads::read_here(fs, fh, offset, buf);
}

std::shared_ptr<handles::DfsHandle> async_reads::native_capability(ReadPath& fs, FileHandle fh) {
  return AsyncReads::native_capability(fs, fh);
}

Status async_reads::check_for_delivery(const ReadPath& fs, const handles::NativeReadView& view) {
  return AsyncReads::check_for_delivery(fs, view);
}

}  // namespace qel::node::vfs::dfs::read_path
