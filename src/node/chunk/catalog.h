// The local chunk catalog: every record and read-cache intent of the store in
// memory, made durable by "catalog.wal" (one JSON transaction per line, each
// with a BLAKE3 checksum) and "catalog.snapshot" (see checkpoint.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/node/chunk/record.h"

namespace qel::node::chunk::catalog {

// Extra read-cache charge of one copy beyond its bytes.
inline constexpr std::uint64_t kReadCacheOverhead = 4096;

// Not synchronised: every user holds the store's catalog mutex.
class LocalCatalog {
 public:
  std::unordered_map<std::string, LocalChunkRecord> records;
  std::uint64_t revision = 0;
  std::uint64_t gc_generation = 0;
  std::map<std::string, ReadCacheIntent> cache_intents;
  std::uint64_t read_cache_charge = 0;
  // (catalog revision, chunk id) of every read-cache record, oldest first.
  std::set<std::pair<std::uint64_t, std::string>> read_cache_order;

  // Rebuilds the catalog from the snapshot beside `wal_path` and the log;
  // cuts a torn last line off the log, refuses any other damage.
  static qel_error::Result<LocalCatalog> recover(const std::string& wal_path);

  void insert_record(LocalChunkRecord record);
  void remove_record(const std::string& chunk_id);
  void apply_cache_sync(std::vector<ReadCacheIntent> updates, std::vector<ReadCacheIntent> acks);
};

struct CatalogTxn {
  std::uint64_t revision = 0;
  std::vector<LocalChunkRecord> records;
  std::vector<std::string> removed;
  std::vector<ReadCacheIntent> cache_updates;
  std::vector<ReadCacheIntent> cache_acks;
  std::string checksum;

  // BLAKE3 (hex) of [revision,records] or, with any removal or cache
  // content, [revision,records,removed,cache_updates,cache_acks].
  qel_error::Result<std::string> expected_checksum() const;
  // The log line, line feed included.
  qel_error::Result<std::string> encode_line() const;
};

// Checks the committer's control memory with the given extra bytes.
using ControlCheck = std::function<qel_error::Status(std::uint64_t extra)>;

// Appends one transaction: write, file sync, parent directory sync. The
// caller applies it in memory only after success.
qel_error::Status append_catalog_txn_observed(const std::string& wal_path, const CatalogTxn& txn,
                                              const ControlCheck* control = nullptr);

qel_error::Status sync_store_directory(const std::string& dir);

// JSON array text of records / intents / ids.
qel_error::Status append_records(const std::vector<LocalChunkRecord>& records, std::string& out);
qel_error::Status append_intents(const std::vector<ReadCacheIntent>& intents, std::string& out);

}  // namespace qel::node::chunk::catalog
