/*
 * Computes the byte charge of the garbage-collection records and normalises reference ids. Both
 * heap overloads add to the caller's running total through heap_add and heap_slots, so an overflow
 * ends the charge early with their error.
 */
#include "src/dfs/gc_records.h"

#include "src/dfs/codec_walk.h"
#include "src/dfs/heap.h"

namespace qel::dfs::gc {

QEL_DFS_DEFINE_STORE_FORMS(GcState)
QEL_DFS_DEFINE_STORE_FORMS(GcReference)
QEL_DFS_DEFINE_STORE_FORMS(OpenReadIdentity)

std::string stored_reference_id(std::string_view reference) {
  constexpr std::string_view kWrite = "write:";
  // The size test comes first, so a text shorter than the prefix is returned unchanged.
  if (reference.size() >= kWrite.size() && reference.substr(0, kWrite.size()) == kWrite) {
    return std::string(kWrite) + ChunkObject::generation_id(reference.substr(kWrite.size()));
  }
  return std::string(reference);
}

qel_error::Status heap(const GcReference& value, std::uint64_t& total) {
  // The identity's flag adds nothing, since just its two texts own bytes. Absent optionals add
  // nothing either.
  if (value.open_read) {
    QEL_CHECK(heap_add(total, value.open_read->first.size()));
    QEL_CHECK(heap_add(total, value.open_read->second.size()));
  }
  if (value.version_id) QEL_CHECK(heap_add(total, value.version_id->str().size()));
  QEL_CHECK(heap_add(total, value.node_id.size()));
  QEL_CHECK(heap_add(total, value.session_id.size()));
  QEL_CHECK(heap_add(total, value.reference_id.size()));
  if (value.inode_id) QEL_CHECK(heap_add(total, value.inode_id->str().size()));
  // The legacy chunk list: 72-byte slots, each element its one text.
  QEL_CHECK(heap_slots(total, value.chunks.size(), 72));
  for (const ChunkObject& c : value.chunks) QEL_CHECK(heap_add(total, c.id.str().size()));
  return {};
}

qel_error::Status heap(const GcState& value, std::uint64_t& total) {
  // Two ids of 3 and 5 bytes charge 2 * 24 + 3 + 5 = 56.
  QEL_CHECK(heap_slots(total, value.chunk_ids.size(), 24));
  for (const ChunkId& id : value.chunk_ids) QEL_CHECK(heap_add(total, id.str().size()));
  QEL_CHECK(heap_slots(total, value.waiting_nodes.size(), 24));
  for (const std::string& n : value.waiting_nodes) QEL_CHECK(heap_add(total, n.size()));
  return {};
}

}  // namespace qel::dfs::gc
