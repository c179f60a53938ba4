/*
 * Turns client requests into entries in the HubState tables and takes them apart again. A path
 * opened through the backend yields a handle, register_file turns the handle into an id, and a
 * ring worker is started over a shared iov that must already exist. Teardown runs the other way: a
 * ring goes before its iov, and a registration before its handle. Entries are copied or moved out
 * under the state mutex, and the blocking part follows once the mutex is free. Owners keeps a
 * parallel record per process id, from which reclaim works.
 */
#include "src/node/api/usrbio/hub.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "lib/clock/clock.h"
#include "lib/logging/logging.h"
#include "lib/thread/thread.h"
#include "src/node/api/usrbio/fd.h"
#include "src/node/api/usrbio/worker.h"

namespace qel::node::api::usrbio {

namespace code = qel_error::code;
using qel_error::Error;
using qel_error::fail;

Identity process_identity() {
  Identity id;
  id.uid = ::geteuid();
  id.gid = ::getegid();
  id.pid = static_cast<std::uint32_t>(::getpid());
  // A size of 0 makes getgroups return just the count, which sizes the buffer. If either call
  // returns -1 the group list stays empty: n > 0 fails, or the loop below runs zero times.
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i) id.groups.push_back(groups[static_cast<std::size_t>(i)]);
  }
  return id;
}

// Creates the record on first use, then files the resource under its kind. The sets make a
// repeated adoption harmless. UsrbioHub::adopt relies on the result to set up the exit watch once
// per record.
bool Owners::adopt(std::uint32_t pid, const OwnedResource& r) {
  auto [it, fresh] = by_pid.try_emplace(pid);
  auto& set = it->second;
  switch (r.kind) {
    case OwnedResource::Kind::Handle:
      set.handles.insert(r.handle);
      break;
    case OwnedResource::Kind::Registration:
      set.registrations.insert(static_cast<std::uint32_t>(r.id));
      break;
    case OwnedResource::Kind::Iov:
      set.iovs.insert(r.id);
      break;
    case OwnedResource::Kind::Ring:
      set.rings.insert(r.id);
      break;
  }
  return fresh;
}

// A resource does not say who owns it, so this looks through the sets of all processes. A record
// whose sets become empty is kept on purpose: with the record gone, the next adopt would report
// the process as new and watch it again.
void Owners::forget(const OwnedResource& r) {
  for (auto& [pid, set] : by_pid) {
    switch (r.kind) {
      case OwnedResource::Kind::Handle:
        set.handles.erase(r.handle);
        break;
      case OwnedResource::Kind::Registration:
        set.registrations.erase(static_cast<std::uint32_t>(r.id));
        break;
      case OwnedResource::Kind::Iov:
        set.iovs.erase(r.id);
        break;
      case OwnedResource::Kind::Ring:
        set.rings.erase(r.id);
        break;
    }
  }
}

// The caller must hold the state mutex. Ids count up from 1 and are not reused: after 4294967295
// is handed out, next_registration becomes 0, and from then on each call fails. A failed call
// leaves the counter unchanged.
Result<std::uint32_t> HubState::allocate_registration() {
  const std::uint32_t id = next_registration;
  if (id == 0 || registrations.contains(id)) {
    return fail(code::NODE_VFS_INVALID, "registration identity space exhausted");
  }
  next_registration = id + 1;  // wraps to 0 after the last id
  return id;
}

// ---- backend thread ----

std::shared_ptr<BackendThread> BackendThread::start() {
  auto t = std::make_shared<BackendThread>();
  // The thread gets a raw pointer. A shared_ptr here would let the thread keep its own object
  // alive, so the destructor that closes the queue would not run.
  auto* self = t.get();
  auto started = qel_thread::start("qel-usrbio-backend", [self] {
    for (;;) {
      Job job;
      {
        std::unique_lock l(self->mu_);
        self->cv_.wait(l, [self] { return self->closed_ || !self->jobs_.empty(); });
        // The test is for an empty queue, not for closed_. With three jobs queued when close() is
        // called, the wait keeps returning at once until all three have run, and then the thread
        // ends.
        if (self->jobs_.empty()) return;
        job = std::move(self->jobs_.front());
        self->jobs_.pop_front();
      }
      // Runs with the mutex released, so other threads can queue work during a slow backend call
      // and a job may itself call send.
      job();
    }
  });
  if (!started) {
    // A failed start still yields an object, with running() false and the reason in failure(), so
    // callers get a non-null pointer and see the error when they enqueue.
    t->failure_ = started.error().message();
    return t;
  }
  t->running_ = true;
  t->thread_ = std::move(*started);
  return t;
}

BackendThread::~BackendThread() {
  // Closing has to come before the join; otherwise the thread would wait on the condition variable
  // forever and the join would not return.
  close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool BackendThread::send(Job job) {
  std::lock_guard l(mu_);
  // The closed flag is tested under the same mutex that the loop uses to decide to end, so a job
  // accepted here is queued before the thread can see a closed, empty queue.
  if (closed_ || !running_) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

Status BackendThread::enqueue(Job job) {
  if (!running_) return fail(code::NODE_VFS_INVALID, "backend thread unavailable");
  if (!send(std::move(job))) return fail(code::NODE_VFS_INVALID, "backend thread is gone");
  return {};
}

void BackendThread::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- hub ----

std::shared_ptr<UsrbioHub> UsrbioHub::create(std::shared_ptr<vfs::Backend> backend,
                                             std::optional<std::string> served_namespace,
                                             std::size_t read_threads) {
  std::shared_ptr<UsrbioHub> hub(new UsrbioHub());
  hub->identity_ = process_identity();
  hub->namespace_ = std::move(served_namespace);
  hub->backend_ = std::move(backend);
  hub->reads_ = std::make_shared<ReadExecutor>(read_threads);
  hub->state_ = std::make_shared<HubState>();
  const auto wall = qel::clock::system_clock()->wall_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  // The start time in nanoseconds becomes the first half of each handle value, so a handle kept
  // from an earlier run does not match one from this run even when the counter part is equal. A
  // clock before the epoch gives 0.
  hub->state_->instance = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  hub->backend_thread_ = BackendThread::start();
  hub->bridge_ = std::make_shared<fd::FdBridge>(hub->backend_, hub->state_, hub->backend_thread_,
                                                hub->identity_.uid);
  return hub;
}

UsrbioHub::~UsrbioHub() {
  // The rings are swapped into a local table so that the joins happen without the mutex. A worker
  // shares the state, and one that needed the mutex to finish would deadlock against a join made
  // under it.
  std::unordered_map<std::uint64_t, RingEntry> rings;
  {
    std::lock_guard l(state_->mu);
    rings.swap(state_->rings);
  }
  for (auto& [id, entry] : rings) stop_ring(id, std::move(entry));
  backend_thread_->close();
}

// Assigns through the shared pointer instead of replacing it, so ring workers and the owner watch,
// which hold copies of that pointer, see the family too.
void UsrbioHub::with_metrics(qel_metrics::CounterFamily ring_io) { *ring_io_ = std::move(ring_io); }

namespace {

// Packs both numbers, most significant byte first, into 16 raw bytes. Number 258 ends in the bytes
// 1 and 2. The result may hold zero bytes, so it must be handled by length and not as a C string.
std::string handle_value(std::uint64_t instance, std::uint64_t number) {
  std::string v(16, '\0');
  for (int i = 0; i < 8; ++i) {
    v[static_cast<std::size_t>(i)] = static_cast<char>(instance >> (56 - 8 * i));
    v[static_cast<std::size_t>(8 + i)] = static_cast<char>(number >> (56 - 8 * i));
  }
  return v;
}

}  // namespace

Result<UsrbioHub::Opened> UsrbioHub::open(const std::string& ns, const std::string& path,
                                          bool write) {
  if (namespace_ && *namespace_ != ns) {
    return fail(code::NODE_VFS_INVALID, "namespace " + ns + " is not served by this node");
  }
  if (path.empty() || path[0] != '/') return fail(code::NODE_VFS_INVALID, "path must be absolute");
  vfs::BackendInode inode = backend_->root_inode();
  bool named = false;
  std::size_t pos = 0;
  // The bound is inclusive so that a trailing slash ends in one more, empty part. For "/a//b" the
  // parts are empty, "a", empty and "b": two lookups, after which pos is 6, past the size of 5.
  while (pos <= path.size()) {
    const auto next = path.find('/', pos);
    const auto end = next == std::string::npos ? path.size() : next;
    const std::string_view part(path.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(code::NODE_VFS_INVALID, "path must not contain parent traversal");
    auto entry = backend_->lookup(identity_, inode, part);
    if (!entry) return std::unexpected(entry.error());
    inode = entry->inode;
    named = true;
  }
  // A path such as "/" or "/./" passes the loop without a lookup, which would leave the root
  // directory as the thing to open.
  if (!named) return fail(code::NODE_VFS_INVALID, "path must name a file");
  auto fh = backend_->open_with_options(identity_, inode, write ? O_RDWR : O_RDONLY, false);
  if (!fh) return std::unexpected(fh.error());
  auto attr = backend_->getattr(identity_, inode, *fh);
  if (!attr) {
    // No handle has been recorded yet, so nobody else could release this open file later. A failed
    // release is just logged, and the caller gets the getattr error that caused it.
    if (auto released = backend_->release(identity_, *fh); !released) {
      qel_logging::correlated_logger().log(qel_logging::Level::Warn, "usrbio.open_release_failed",
                                           {{"error", released.error().display()}});
    }
    return std::unexpected(attr.error());
  }
  std::lock_guard l(state_->mu);
  // The identity is stored with the file handle so that later sync, close and reclaim calls reach
  // the backend as the same caller that opened it.
  auto value = handle_value(state_->instance, state_->next_handle++);
  state_->handles[value] = OpenedFile{identity_, *fh};
  return Opened{std::move(value), attr->size};
}

Result<vfs::SyncReceipt> UsrbioHub::sync(const std::string& handle, bool full) {
  OpenedFile file;
  {
    std::lock_guard l(state_->mu);
    auto it = state_->handles.find(handle);
    if (it == state_->handles.end()) return fail(code::NODE_VFS_INVALID, "unknown DFS file handle");
    // Copied out so that the backend sync, which may take long, runs without the mutex.
    file = it->second;
  }
  return backend_->fsync_receipt(file.identity, file.fh, full);
}

Status UsrbioHub::close(const std::string& handle) {
  OpenedFile file;
  {
    std::lock_guard l(state_->mu);
    // Registrations carry their own copy of the backend file handle. Releasing it while one
    // remains would leave ring submissions naming a closed file.
    for (const auto& [id, reg] : state_->registrations) {
      if (reg.handle_value == handle) {
        return fail(code::NODE_VFS_INVALID,
                    "handle is still registered for a ring; unregister it first");
      }
    }
    auto it = state_->handles.find(handle);
    if (it == state_->handles.end()) return fail(code::NODE_VFS_INVALID, "unknown DFS file handle");
    file = it->second;
    // The entry leaves the table before the backend calls, so a second close of the same handle
    // reports it as unknown and does not release twice.
    state_->handles.erase(it);
    state_->owners.forget({OwnedResource::Kind::Handle, handle, 0});
  }
  auto flushed = backend_->flush(file.identity, file.fh);
  // Release runs even when the flush failed, since the handle is already gone from the table and
  // cannot be retried. The flush error takes precedence in the result.
  auto released = backend_->release(file.identity, file.fh);
  if (!flushed) return flushed;
  return released;
}

// One handle may be registered several times. Each call gives a new id with its own read
// statistics, and close refuses until all of them are unregistered.
Result<std::uint32_t> UsrbioHub::register_file(const std::string& handle) {
  std::lock_guard l(state_->mu);
  auto it = state_->handles.find(handle);
  if (it == state_->handles.end()) return fail(code::NODE_VFS_INVALID, "unknown DFS file handle");
  auto id = state_->allocate_registration();
  if (!id) return id;
  RegisteredFile reg;
  reg.identity = it->second.identity;
  reg.fh = it->second.fh;
  reg.handle_value = handle;
  state_->registrations.emplace(*id, std::move(reg));
  return *id;
}

Status UsrbioHub::unregister_file(std::uint32_t reg_id) {
  std::lock_guard l(state_->mu);
  auto it = state_->registrations.find(reg_id);
  // Checked before the ownership record is touched, so a refused call changes nothing.
  if (it != state_->registrations.end() && it->second.imported) {
    return fail(code::NODE_VFS_INVALID, "POSIX registrations require the fd handoff control");
  }
  state_->owners.forget({OwnedResource::Kind::Registration, {}, reg_id});
  if (it == state_->registrations.end())
    return fail(code::NODE_VFS_INVALID, "unknown registration id");
  state_->registrations.erase(it);
  return {};
}

Result<std::uint64_t> UsrbioHub::create_iov(shm::OwnedFd fd, IovLayout layout) {
  if (layout.length > kRegionLimit) {
    return fail(code::NODE_VFS_INVALID, "iov is larger than the supported maximum");
  }
  if (auto ok = shm::validate_region_fd(fd.get(), layout.length, kRegionLimit); !ok) {
    return fail(code::NODE_VFS_INVALID, "iov region rejected: " + ok.error().text());
  }
  auto mapped = shm::MappedRegion::map(std::move(fd), layout.length);
  if (!mapped) return fail(code::NODE_VFS_INVALID, "iov mapping failed: " + mapped.error().text());
  // The mapping moves into the entry first, and the base address is then read from there. The view
  // points into that region and is valid no longer than the entry that holds both.
  auto entry = std::make_shared<IovEntry>(IovEntry{{}, std::move(*mapped)});
  auto* base = entry->region.base();
  if (base == nullptr || reinterpret_cast<std::uintptr_t>(base) % 8 != 0) {
    return fail(
        code::NODE_VFS_INVALID,
        "iov layout rejected: " + shm::IovError::of(shm::IovError::Variant::Unaligned).text());
  }
  entry->view = shm::SharedIov{base, layout.block_size, layout.length,
                               static_cast<std::uint32_t>(layout.blocks)};
  // The view holds the block count cut to 32 bits, while validate is given the full 64-bit value
  // from the layout.
  if (auto ok = entry->view.validate(layout.block_size, layout.blocks); !ok) {
    return fail(code::NODE_VFS_INVALID, "iov header rejected: " + ok.error().text());
  }
  // Validation and mapping above work on local objects only, so the mutex is needed just for the
  // id and the insertion. A rejected region uses up no id.
  std::lock_guard l(state_->mu);
  const auto id = state_->next_iov++;
  state_->iovs.emplace(id, std::move(entry));
  return id;
}

Status UsrbioHub::destroy_iov(std::uint64_t iov_id) {
  std::lock_guard l(state_->mu);
  // Scans the ring table, since an iov keeps no count of its users. Rings must be destroyed first;
  // a refusal here leaves the ownership record in place.
  for (const auto& [id, ring] : state_->rings) {
    if (ring.iov_id == iov_id) return fail(code::NODE_VFS_INVALID, "iov is still bound to a ring");
  }
  state_->owners.forget({OwnedResource::Kind::Iov, {}, iov_id});
  if (state_->iovs.erase(iov_id) == 0) return fail(code::NODE_VFS_INVALID, "unknown iov id");
  return {};
}

Result<std::uint64_t> UsrbioHub::create_ring_owned(shm::OwnedFd ring_fd, shm::OwnedFd doorbell_fd,
                                                   shm::OwnedFd completion_fd, RingLayout layout,
                                                   std::uint64_t iov_id, std::int32_t io_depth,
                                                   std::uint32_t timeout_ms,
                                                   std::shared_ptr<fd::Session> session) {
  if (io_depth > 256 || io_depth < -256) {
    return fail(code::NODE_VFS_INVALID,
                "ring io_depth rejected: " +
                    shm::RingError::invalid("io_depth",
                                            "batching target must not exceed 256 in absolute value")
                        .text());
  }
  // The sign test has to come first, because the cast would turn -1 into 4294967295. With 64
  // entries, 65 is rejected here while -65 passes.
  if (io_depth > 0 && static_cast<std::uint32_t>(io_depth) > layout.entries) {
    return fail(code::NODE_VFS_INVALID,
                "ring io_depth rejected: " +
                    shm::RingError::invalid("io_depth",
                                            "must-fill batching cannot exceed the ring entry count")
                        .text());
  }
  if (auto ok = shm::validate_region_fd(ring_fd.get(), layout.length, kRegionLimit); !ok) {
    return fail(code::NODE_VFS_INVALID, "ring region rejected: " + ok.error().text());
  }
  auto mapped = shm::MappedRegion::map(std::move(ring_fd), layout.length);
  if (!mapped) return fail(code::NODE_VFS_INVALID, "ring mapping failed: " + mapped.error().text());

  // Held from the iov lookup until the ring is in the table. Without that, destroy_iov could run
  // in between, find no ring bound to the iov and remove it.
  std::lock_guard l(state_->mu);
  auto iov = state_->iovs.find(iov_id);
  if (iov == state_->iovs.end()) return fail(code::NODE_VFS_INVALID, "unknown iov id for ring");
  // Taken before the header checks, so a rejected ring leaves a gap in the ids, which is harmless
  // because they need only be unique.
  const auto ring_id = state_->next_ring++;
  auto* base = mapped->base();
  if (base == nullptr || reinterpret_cast<std::uintptr_t>(base) % 64 != 0) {
    return fail(
        code::NODE_VFS_INVALID,
        "ring layout rejected: " + shm::RingError::of(shm::RingError::Variant::Unaligned).text());
  }
  shm::SharedRing view{base, layout.submission_offset, layout.completion_offset, layout.length,
                       layout.entries};
  if (auto ok = view.validate(layout.entries); !ok) {
    return fail(code::NODE_VFS_INVALID, "ring header rejected: " + ok.error().text());
  }
  RingEntry entry;
  // The stop flag, counters and both eventfds are shared between the table entry and the worker,
  // which is how stop_ring and ring_stats reach a running worker.
  entry.stop = std::make_shared<std::atomic<bool>>(false);
  entry.counters = std::make_shared<RingCounters>();
  entry.doorbell = std::make_shared<shm::EventFd>(std::move(doorbell_fd));
  entry.completion = std::make_shared<shm::EventFd>(std::move(completion_fd));
  entry.iov_id = iov_id;
  // The mapping is handed to the worker while the view still holds the address read earlier, so
  // this relies on a move of MappedRegion leaving the memory where it is.
  auto worker = std::make_unique<RingWorker>(
      RingWorker::Parts{std::chrono::milliseconds(timeout_ms), io_depth, backend_, reads_,
                        iov->second, state_, entry.stop, entry.doorbell, entry.completion,
                        entry.counters, view, std::move(*mapped), ring_io_, std::move(session)});
  auto started =
      qel_thread::start(fmt::format("qel-usrbio-ring-{}", ring_id),
                        [w = std::move(worker)]() mutable { RingWorker::run(std::move(w)); });
  if (!started) {
    return fail(code::NODE_VFS_UNAVAILABLE,
                "failed to start ring worker: " + started.error().message());
  }
  // From here the entry holds a joinable thread, and destroying one ends the process. Any code
  // that takes a ring out of the table must therefore pass it to stop_ring.
  entry.worker = std::move(*started);
  state_->rings.emplace(ring_id, std::move(entry));
  return ring_id;
}

// Expects a filled entry, as the pointers are used unchecked. The flag is set before the eventfds
// are rung so that a worker woken by either finds it set. Call it without the state mutex.
void stop_ring(std::uint64_t ring_id, RingEntry entry) {
  entry.stop->store(true, std::memory_order_release);
  entry.doorbell->ring();
  entry.completion->ring();
  if (entry.worker.joinable()) entry.worker.join();
  (void)ring_id;
}

Status UsrbioHub::destroy_ring(std::uint64_t ring_id) {
  RingEntry entry;
  {
    std::lock_guard l(state_->mu);
    state_->owners.forget({OwnedResource::Kind::Ring, {}, ring_id});
    auto it = state_->rings.find(ring_id);
    if (it == state_->rings.end()) return fail(code::NODE_VFS_INVALID, "unknown ring id");
    // Once moved out, the ring is invisible to other calls, so two concurrent destroys cannot both
    // join the worker: the second finds an unknown id.
    entry = std::move(it->second);
    state_->rings.erase(it);
  }
  stop_ring(ring_id, std::move(entry));
  return {};
}

std::optional<RingStats> UsrbioHub::ring_stats(std::uint64_t ring_id) {
  std::lock_guard l(state_->mu);
  auto it = state_->rings.find(ring_id);
  if (it == state_->rings.end()) return std::nullopt;
  const auto& c = *it->second.counters;
  // The counters are read one by one while the worker may be adding to them, so the five numbers
  // need not belong to the same instant.
  return RingStats{
      c.submitted.load(std::memory_order_relaxed), c.completed.load(std::memory_order_relaxed),
      c.failed.load(std::memory_order_relaxed), c.bytes.load(std::memory_order_relaxed),
      c.wakeups.load(std::memory_order_relaxed)};
}

// Works in dependency order: rings first, so their workers have ended, then registrations and
// handles, and iovs last. Resources already destroyed by other calls are skipped and not counted.
Reclaimed reclaim(HubState& state, vfs::Backend& backend, std::uint32_t pid) {
  Reclaimed out;
  OwnedSet owned;
  std::vector<std::pair<std::uint64_t, RingEntry>> rings;
  std::vector<OpenedFile> handles;
  {
    std::lock_guard l(state.mu);
    if (auto it = state.owners.by_pid.find(pid); it != state.owners.by_pid.end()) {
      // Taking the whole record makes a second call for the same pid find nothing, and lets a
      // later adopt count the process as new.
      owned = std::move(it->second);
      state.owners.by_pid.erase(it);
    }
    for (auto id : owned.rings) {
      if (auto it = state.rings.find(id); it != state.rings.end()) {
        rings.emplace_back(id, std::move(it->second));
        state.rings.erase(it);
      }
    }
  }
  for (auto& [id, entry] : rings) stop_ring(id, std::move(entry));
  // The entries have been moved from, but the vector keeps its length, so this is still the number
  // of rings stopped.
  out.rings = rings.size();
  {
    std::lock_guard l(state.mu);
    for (auto id : owned.registrations) {
      auto it = state.registrations.find(id);
      // Imported descriptors stay registered even if listed as owned, matching unregister_file,
      // which refuses them as well.
      if (it == state.registrations.end() || it->second.imported) continue;
      state.registrations.erase(it);
      ++out.registrations;
    }
    for (const auto& h : owned.handles) {
      if (auto it = state.handles.find(h); it != state.handles.end()) {
        handles.push_back(it->second);
        state.handles.erase(it);
      }
    }
  }
  auto log = qel_logging::correlated_logger();
  for (const auto& f : handles) {
    if (auto r = backend.flush(f.identity, f.fh); !r) {
      log.log(qel_logging::Level::Warn, "usrbio.reclaim_flush_failed",
              {{"pid", static_cast<std::uint64_t>(pid)}, {"error", r.error().display()}});
    }
    // Attempted whatever the flush returned, because the table entry is already gone. Errors are
    // logged and the remaining files are still processed.
    if (auto r = backend.release(f.identity, f.fh); !r) {
      log.log(qel_logging::Level::Warn, "usrbio.reclaim_release_failed",
              {{"pid", static_cast<std::uint64_t>(pid)}, {"error", r.error().display()}});
    }
  }
  out.handles = handles.size();
  {
    std::lock_guard l(state.mu);
    for (auto id : owned.iovs) out.iovs += state.iovs.erase(id);
  }
  if (out.rings + out.registrations + out.handles + out.iovs != 0) {
    log.log(qel_logging::Level::Info, "usrbio.client_reclaimed",
            {{"pid", static_cast<std::uint64_t>(pid)},
             {"rings", out.rings},
             {"registrations", out.registrations},
             {"handles", out.handles},
             {"iovs", out.iovs}});
  }
  return out;
}

}  // namespace qel::node::api::usrbio
