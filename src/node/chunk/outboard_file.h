// Sidecar files: the encoded outboard of one local chunk beside the store, so
// that ranges verify after a restart without a full scan. Derived data: a
// missing, stale or damaged sidecar costs a scan and is rebuilt, never trusted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/node/chunk/outboard.h"

namespace qel::node::chunk::outboard_file {

// The chunk id with everything but ASCII letters, digits and "-" made "_",
// then ".bao".
std::string sidecar_name(std::string_view chunk_id);

qel_error::Result<std::shared_ptr<outboard::ChunkOutboard>> load_outboard_file(
    const std::string& path, const qel::dfs::ChunkObject& object,
    const std::shared_ptr<outboard::OutboardBudget>& budget);
// Writes through a temporary file, fsync and rename.
qel_error::Result<std::string> install_outboard_file(const std::string& path,
                                                     const outboard::ChunkOutboard& outboard);
// Install, then sync the directory.
qel_error::Status persist_outboard_file(const std::string& path,
                                        const outboard::ChunkOutboard& outboard);
// Whether the file holds exactly the outboard's encoded bytes.
qel_error::Result<bool> outboard_file_matches(const std::string& path,
                                              const outboard::ChunkOutboard& outboard);
// IO_CAPACITY "outboard range working capacity exhausted".
qel_error::Error outboard_capacity();

}  // namespace qel::node::chunk::outboard_file
