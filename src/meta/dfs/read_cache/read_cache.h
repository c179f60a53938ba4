#pragma once
// Read-cache copies of a file version's chunks: their publication by a node
// that holds complete verified bytes, and their retirement.

#include <variant>

#include "src/dfs/request.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/dfs/context/context.h"

namespace qel::meta::dfs::read_cache {

class ReadCache {
 public:
  // `ctx` outlives this object.
  explicit ReadCache(context::DfsContext& ctx) : ctx_(ctx) {}

  Task<qel::dfs::CopyRecord> publish_read_cache(qel::dfs::PublishReadCache request);
  Task<std::monostate> retire_read_cache(qel::dfs::RetireReadCache request);

 private:
  context::DfsContext& ctx_;
};

}  // namespace qel::meta::dfs::read_cache
