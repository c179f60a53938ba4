#pragma once
// Lazy files of the DFS backend: files bound to an origin whose missing
// parts this node fills from the origin before it serves them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "src/node/vfs/dfs/context/context.h"
#include "src/node/vfs/dfs/lazy/lazy_fill.h"
#include "src/runtime/gate.h"

namespace qel::node::vfs::dfs::lazy {

using types::BackendEntry;
using types::CallerContext;

class LazyFiles : public context::Component {
 public:
  // `backend` (the mount's backend, for the namespace calls of a prepare)
  // outlives the component. `registry` absent: no kind has a handler.
  LazyFiles(context::DfsContext& context, Backend& backend,
            std::shared_ptr<const lazy_fill::LazyFillRegistry> registry);

  // None: the handle's file is not lazy. Otherwise the bytes of the range,
  // its missing parts filled from the origin first (this node must hold the
  // file's write lease).
  [[nodiscard]] Result<std::optional<std::size_t>> lazy_read(
      const handles::DfsFileHandleSnapshot& snap, std::uint64_t offset, std::span<std::uint8_t> buf,
      std::chrono::steady_clock::time_point deadline);
  // Fills the holes of [offset, offset + length) in 1 MiB steps, each
  // committed before the next, after restoring this node's copy of every
  // committed chunk of the range; one fill per inode at a time, 16 at once.
  [[nodiscard]] Status fill_lazy_owned(const qel::dfs::InodeId& inode,
                                       const lazy_fill::LazyFileSpec& spec, std::uint64_t offset,
                                       std::uint64_t length,
                                       std::chrono::steady_clock::time_point deadline);
  // Makes `name` a lazy file of the descriptor's length bound to its origin:
  // prepared under a temporary name and published by a rename that replaces
  // nothing. An equal existing lazy file is returned as it is.
  Result<BackendEntry> prepare_lazy_file(const CallerContext& ctx, BackendInode parent,
                                         std::string_view name,
                                         const qel::dfs::lazy_source::LazyFileSpec& spec);
  // Shutdown: no new fill starts; then blocks until the last running fill
  // has ended (woken by its end).
  void close_lazy_fill_admission();
  void drain_lazy_fills();

 private:
  // A lazy file's committed read of `buf.size()` bytes at `offset` of
  // `record`'s head: the byte count, or none when the read goes to the
  // owner instead (the range is not covered, its data was not readable in
  // time or from any copy, or one of its chunks has a local copy the server
  // does not list).
  [[nodiscard]] Result<std::optional<std::size_t>> read_lazy_committed(
      const qel::dfs::InodeRecord& record, std::uint64_t offset, std::span<std::uint8_t> buf,
      std::chrono::steady_clock::time_point deadline);
  // The fill's recovery pass over [offset, end) of `version`: every chunk of
  // the range that this node holds no listed copy of is stored here and
  // registered, from a readable copy or else rebuilt from the origin.
  [[nodiscard]] Status recover_lazy_chunks(lazy_fill::LazyFillHandler& handler,
                                           const lazy_fill::LazyFileSpec& spec,
                                           const qel::dfs::InodeId& inode,
                                           const version_cache::ReadOnlyVersion& version,
                                           std::uint64_t lease_epoch, std::uint64_t offset,
                                           std::uint64_t end,
                                           std::chrono::steady_clock::time_point deadline);
  // The existing entry when it is the same lazy file, else IO_ALREADY_EXISTS
  // "different lazy file already exists".
  Result<BackendEntry> match_lazy_file(BackendEntry existing,
                                       const qel::dfs::lazy_source::LazyFileSpec& spec);

  Backend& backend_;
  // Lazy fills: the registry, one gate per inode, and the admission state
  // (running fills, each holding a pass of `lazy_running_`, of which at most
  // kLazyFills hold a permit).
  static constexpr int kLazyFills = 16;
  std::shared_ptr<const lazy_fill::LazyFillRegistry> lazy_registry_;
  qel::runtime::Gate lazy_running_;
  std::mutex lazy_mu_;
  std::condition_variable lazy_changed_;
  std::set<qel::dfs::InodeId> lazy_busy_;  // inodes with a fill body running; under lazy_mu_
  int lazy_permits_used_ = 0;              // under lazy_mu_
  bool lazy_closed_ = false;               // under lazy_mu_
};

}  // namespace qel::node::vfs::dfs::lazy
