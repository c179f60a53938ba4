#pragma once
// Mount policy (how a mount adapts the common FUSE layer) and the options of
// one mount.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/node/vfs/types.h"

namespace qel::node::fuse::policy {

// Decides validity and privacy of replies per inode. Shared, called from
// receive and worker threads at once: a stateful policy locks itself.
class FuseMountPolicy {
 public:
  virtual ~FuseMountPolicy() = default;
  virtual std::string label() const = 0;
  virtual void remember_inode(std::uint64_t /*kernel_ino*/) {}
  virtual bool inline_local(vfs::types::BackendInode) { return false; }
  // Calls `build` once with a validity and a private flag.
  virtual void with_cache_policy(vfs::types::BackendInode,
                                 const std::function<void(std::chrono::nanoseconds, bool)>& build) {
    build(std::chrono::nanoseconds(0), false);
  }
};

class DefaultFusePolicy final : public FuseMountPolicy {
 public:
  std::string label() const override { return "test"; }
};

class DfsFusePolicy final : public FuseMountPolicy {
 public:
  std::string label() const override { return "dfs"; }
};

struct FuseMountOptions {
  std::optional<std::uint64_t> max_tasks;
  std::uint32_t max_readahead_bytes = 131072;
  std::uint16_t threads = 4;
  std::uint16_t workers = 32;
  bool clone_fd = true;
};

}  // namespace qel::node::fuse::policy
