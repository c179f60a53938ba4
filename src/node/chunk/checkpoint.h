// "catalog.snapshot": a complete image of the catalog at one revision,
// written only by GC collection and replaced atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/node/chunk/catalog.h"

namespace qel::node::chunk::checkpoint {

struct Checkpoint {
  std::uint32_t schema = 1;  // 2 when it holds any read-cache content
  std::uint64_t revision = 0;
  std::uint64_t gc_generation = 0;
  std::vector<LocalChunkRecord> records;  // by chunk id, ascending bytes
  std::string checksum;
  std::vector<ReadCacheIntent> cache_intents;  // by chunk id
};

Checkpoint from_catalog(const catalog::LocalCatalog& catalog);
qel_error::Result<std::string> checksum(const Checkpoint& cp);
qel_error::Result<std::string> encode(const Checkpoint& cp);
// Writes "catalog.snapshot.tmp", syncs it, renames it to "catalog.snapshot"
// and syncs the directory.
qel_error::Status save_checkpoint(const std::string& data_dir,
                                  const catalog::LocalCatalog& catalog);

}  // namespace qel::node::chunk::checkpoint
