// What the metadata server knows about one chunk of a fixed file version
// (for restoring filled chunks of lazy files), and whether this node holds
// durable copies the server does not list yet. Never cached.
#pragma once

#include <string_view>

#include "src/node/read/engine/engine.h"

namespace qel::node::read::engine::recovery {

// The chunk's sources, accepted only for a bounded chunk (1 byte to 4 MiB)
// whose whole length a grant allows. Blocks until `deadline`.
[[nodiscard]] Result<ChunkSources> recovery_sources(const DfsReadEngine& engine,
                                                    const std::string& file_version_id,
                                                    const std::string& layout_root_id,
                                                    const std::string& chunk_id, Instant deadline);

// True when the sources list a copy of the chunk on node `node_id`.
bool lists_copy_on(const ChunkSources& sources, std::string_view node_id);

// True when some chunk of the batch has a durable local copy that the
// server does not list on this node. Blocks.
[[nodiscard]] Result<bool> has_unpublished_local_copy(const DfsReadEngine& engine,
                                                      const ReadBatch& batch, Instant deadline);

}  // namespace qel::node::read::engine::recovery
