// The node's local chunk store as the read engine's LocalChunkSource: copies
// opened through the store's catalog, read through the verified reader (Bao
// outboard, CRC32C segments, or a full scan that builds the outboard).
#pragma once

#include <memory>

#include "src/node/read/engine/cache_reconcile.h"
#include "src/node/read/engine/ports.h"

namespace qel::node::chunk {
class LocalChunkStore;
namespace outboard {
class OutboardBudget;
}
namespace reader {
class SidecarRepairLocks;
}
}  // namespace qel::node::chunk

namespace qel::node::read::engine {

class StoreChunkSource final : public LocalChunkSource {
 public:
  StoreChunkSource(std::shared_ptr<qel::node::chunk::LocalChunkStore> store,
                   std::shared_ptr<qel::node::chunk::outboard::OutboardBudget> budget,
                   qel::config::DfsReadCrcMode crc_mode = qel::config::DfsReadCrcMode::Both);
  ~StoreChunkSource() override;

  Result<std::shared_ptr<LocalChunkReader>> open_for_range_reads(
      const std::string& chunk_id) override;
  void quarantine(const std::string& chunk_id) override;
  Result<bool> has_durable_record(const std::string& chunk_id) override;
  qel::config::DfsReadCrcMode read_crc_mode() const override { return crc_mode_; }

 private:
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store_;
  qel::config::DfsReadCrcMode crc_mode_;
  std::shared_ptr<qel::node::chunk::outboard::OutboardBudget> budget_;
  std::shared_ptr<qel::node::chunk::reader::SidecarRepairLocks> locks_;
};

// The store's read-cache copies and their intents.
class StoreReadCache final : public ReadCacheStore {
 public:
  explicit StoreReadCache(std::shared_ptr<qel::node::chunk::LocalChunkStore> store);
  ~StoreReadCache() override;
  Status install(const CacheJob& job, const std::string& namespace_id,
                 std::uint64_t cache_bytes) override;
  Result<std::vector<CacheIntent>> intents() override;
  Result<std::optional<CacheIntent>> refresh(const CacheIntent& intent, std::uint64_t epoch,
                                             bool unchanged) override;
  Status acknowledge_retirement(const CacheIntent& intent) override;

 private:
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store_;
  qel::config::DfsReadCrcMode crc_mode_;
};

}  // namespace qel::node::read::engine
