// The records of DFS garbage collection that the metadata store keeps: the
// collector's one generation record and the references nodes hold on inodes
// and file versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/codec.h"
#include "src/dfs/types.h"

namespace qel::dfs::gc {

struct GcState {
  std::uint64_t generation = 0;
  // Chunks behind the current deletion barrier.
  std::vector<ChunkId> chunk_ids;
  // Nodes that have not yet reported this generation as completed.
  std::vector<std::string> waiting_nodes;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("generation", s.generation);
    v("chunk_ids", s.chunk_ids);
    v("waiting_nodes", s.waiting_nodes);
  }
  friend bool operator==(const GcState&, const GcState&) = default;
};

struct OpenReadIdentity {
  std::string first;
  std::string second;
  bool flag = false;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("first", s.first);
    v("second", s.second);
    v("flag", s.flag);
  }
  friend bool operator==(const OpenReadIdentity& a, const OpenReadIdentity& b) {
    return a.flag == b.flag && a.first == b.first && a.second == b.second;
  }
};

struct GcReference {
  std::string node_id;
  std::string session_id;
  std::string reference_id;  // the stored reference identity
  std::optional<InodeId> inode_id;
  bool publication = false;
  std::vector<ChunkObject> chunks;  // legacy; always written empty
  std::optional<std::uint64_t> retired_at_unix_ms;
  std::optional<OpenReadIdentity> open_read;
  std::optional<FileVersionId> version_id;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("node_id", s.node_id);
    v("session_id", s.session_id);
    v("reference_id", s.reference_id);
    v("inode_id", s.inode_id);
    v("publication", s.publication);
    v("chunks", s.chunks);
    v("retired_at_unix_ms", s.retired_at_unix_ms);
    v("open_read", s.open_read);
    v("version_id", s.version_id);
  }
  friend bool operator==(const GcReference&, const GcReference&) = default;
};

// "write:" + rest becomes "write:" + the generation id of rest; any other
// text is kept.
std::string stored_reference_id(std::string_view reference);

// Owned-byte charge of a reference.
qel_error::Status heap(const GcReference& value, std::uint64_t& total);
// The two text lists of the generation record.
qel_error::Status heap(const GcState& value, std::uint64_t& total);

QEL_DFS_STORE_FORMS(GcState)
QEL_DFS_STORE_FORMS(GcReference)
QEL_DFS_STORE_FORMS(OpenReadIdentity)

}  // namespace qel::dfs::gc
