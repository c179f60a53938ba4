/*
 * Turns the in-memory catalog into snapshot text and replaces the snapshot on disk in one step.
 * save_checkpoint first takes an ordered copy, then computes the checksum and only then encodes,
 * because the encoded text includes the checksum. The checksum is taken over a compact array of
 * the values, not over the bytes of the file. The text is synced under a temporary name before the
 * rename, so the final name refers to either the old or the new snapshot, complete.
 */
#include "src/node/chunk/checkpoint.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>

#include "lib/blake3/blake3.h"
#include "src/dfs/codec.h"
#include "src/node/chunk/fs_util.h"

namespace qel::node::chunk::checkpoint {

using qel::dfs::codec::json_number;

Checkpoint from_catalog(const catalog::LocalCatalog& catalog) {
  Checkpoint cp;
  cp.revision = catalog.revision;
  cp.gc_generation = catalog.gc_generation;
  cp.records.reserve(catalog.records.size());
  bool cache = !catalog.cache_intents.empty();
  for (const auto& [id, r] : catalog.records) {
    cp.records.push_back(r);
    cache = cache || r.read_cache_epoch != 0;
  }
  // A fixed order makes equal sets of records give the same text and checksum, whatever order the
  // loop met them in.
  std::sort(cp.records.begin(), cp.records.end(),
            [](const LocalChunkRecord& a, const LocalChunkRecord& b) { return a.id() < b.id(); });
  for (const auto& [id, i] : catalog.cache_intents) cp.cache_intents.push_back(i);
  cp.schema = cache ? 2 : 1;
  return cp;
}

qel_error::Result<std::string> checksum(const Checkpoint& cp) {
  std::string text = "[";
  json_number(text, cp.schema == 1 ? 1 : cp.schema);
  text.push_back(',');
  json_number(text, cp.revision);
  text.push_back(',');
  json_number(text, cp.gc_generation);
  text.push_back(',');
  QEL_CHECK(catalog::append_records(cp.records, text));
  // Schema 2 hashes a fifth element even when there are no intents, while encode leaves that key
  // out when the list is empty. A reader must go by the schema, not by the key, to rebuild the
  // hashed text.
  if (cp.schema != 1) {
    text.push_back(',');
    QEL_CHECK(catalog::append_intents(cp.cache_intents, text));
  }
  text.push_back(']');
  return qel::blake3::to_hex(qel::blake3::hash(text));
}

qel_error::Result<std::string> encode(const Checkpoint& cp) {
  std::string out = "{\"schema\":";
  json_number(out, cp.schema);
  out += ",\"revision\":";
  json_number(out, cp.revision);
  out += ",\"gc_generation\":";
  json_number(out, cp.gc_generation);
  out += ",\"records\":";
  QEL_CHECK(catalog::append_records(cp.records, out));
  out += ",\"checksum\":";
  qel::dfs::codec::json_string(out, cp.checksum);
  if (!cp.cache_intents.empty()) {
    out += ",\"cache_intents\":";
    QEL_CHECK(catalog::append_intents(cp.cache_intents, out));
  }
  out.push_back('}');
  return out;
}

qel_error::Status save_checkpoint(const std::string& data_dir,
                                  const catalog::LocalCatalog& catalog) {
  Checkpoint cp = from_catalog(catalog);
  cp.checksum = QEL_TRY(checksum(cp));
  const std::string bytes = QEL_TRY(encode(cp));
  const std::string tmp = fs::join(data_dir, "catalog.snapshot.tmp");
  const std::string final_path = fs::join(data_dir, "catalog.snapshot");
  {
    // Truncating also clears what a failed earlier save may have left here. The inner block closes
    // the file before the rename.
    auto fd = QEL_TRY(fs::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC));
    QEL_CHECK(fs::write_all(fd.get(), bytes));
    QEL_CHECK(fs::fsync_fd(fd.get()));
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return std::unexpected(fs::last_error());
  // The rename itself survives a crash only once the directory is synced.
  return fs::sync_dir(data_dir);
}

}  // namespace qel::node::chunk::checkpoint
