/*
 * Turns catalog transactions into checksummed log lines and rebuilds the in-memory catalog from
 * them. On the way out, a transaction is encoded, appended to the log and synced. On the way back,
 * recovery loads the snapshot if there is one, then replays the log lines with a higher revision,
 * passing each through the same insert, remove and cache-sync methods, which keep the read-cache
 * charge and order in step with the records. Encoder, decoder and checksum must agree on the
 * treatment of empty lists, or lines already written stop verifying.
 */
#include "src/node/chunk/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/blake3/blake3.h"
#include "lib/text/utf8.h"
#include "src/dfs/codec.h"
#include "src/format/format.h"
#include "src/node/chunk/checkpoint.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/record_json.h"

namespace qel::node::chunk::catalog {
namespace {

using qel::dfs::codec::json_number;
using qel::dfs::codec::json_string;
using qel_error::code::NODE_STORAGE_INVALID;

// Gives "a" for "a/b", "/" for "/a" and an empty string for a bare name. Callers handle the empty
// case themselves: recover reads it as the current directory.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The text between the first '[' and its records part, shared by the
// checksum and the line.
qel_error::Status append_ids(const std::vector<std::string>& ids, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    json_string(out, ids[i]);
  }
  out.push_back(']');
  return {};
}

bool only_whitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Invalid UTF-8 other than a sequence cut off by the end of the line.
enum class Utf8 { Valid, Truncated, Invalid };
// Stops at the first sequence that is not valid. Truncated is kept apart from Invalid because
// recover refuses Invalid at once but passes Truncated on to the parser, where a torn last line is
// recognised.
Utf8 check_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto seq = qel::text::utf8_sequence(s, i);
    if (seq.valid) {
      i += seq.valid;
      continue;
    }
    return seq.truncated ? Utf8::Truncated : Utf8::Invalid;
  }
  return Utf8::Valid;
}

qel_error::Result<checkpoint::Checkpoint> decode_checkpoint(const std::string& path,
                                                            const std::string& bytes) {
  using json_in::Json;
  Json j;
  try {
    j = json_in::parse_strict(bytes, nullptr);
  } catch (const json_in::DecodeError& e) {
    return qel_error::fail(NODE_STORAGE_INVALID, "chunk checkpoint decode: " + e.message);
  }
  // The schema number is looked at before the strict field decode, so a snapshot with schema 3 is
  // reported as a format mismatch rather than as some unexpected or absent field. A number beyond
  // 32 bits skips this and is left to as_u32 below.
  if (j.is_object()) {
    auto it = j.find("schema");
    if (it != j.end() && it->is_number_unsigned()) {
      const std::uint64_t schema = it->get<std::uint64_t>();
      if (schema != 1 && schema != 2 && schema <= 0xffffffffu) {
        return std::unexpected(
            qel::format::mismatch(qel::format::FormatId::NodeChunkCatalogSnapshot, path, schema));
      }
    }
  }
  try {
    if (!j.is_object()) throw json_in::DecodeError{"invalid type, expected struct Checkpoint"};
    json_in::Fields f(
        j, "struct Checkpoint",
        {"schema", "revision", "gc_generation", "records", "checksum", "cache_intents"});
    checkpoint::Checkpoint cp;
    cp.schema = json_in::as_u32(f.req(0));
    cp.revision = json_in::as_u64(f.req(1));
    cp.gc_generation = json_in::as_u64(f.req(2));
    const Json& recs = f.req(3);
    if (!recs.is_array()) throw json_in::DecodeError{"invalid type, expected a sequence"};
    for (const Json& r : recs) cp.records.push_back(json_in::decode_record(r));
    cp.checksum = json_in::as_string(f.req(4));
    // The numbers passed to req and get index the name list given to Fields, so the list and the
    // numbers must change together. This field is optional; without it the intent list stays
    // empty.
    if (const Json* ci = f.get(5)) {
      if (!ci->is_array()) throw json_in::DecodeError{"invalid type, expected a sequence"};
      for (const Json& i : *ci) cp.cache_intents.push_back(json_in::decode_intent(i));
    }
    return cp;
  } catch (const json_in::DecodeError& e) {
    return qel_error::fail(NODE_STORAGE_INVALID, "chunk checkpoint decode: " + e.message);
  }
}

// Throws DecodeError on a bad shape instead of returning it, so it must be called inside a try
// block. recover handles it in the same catch as a parse error.
qel_error::Result<CatalogTxn> decode_txn(const json_in::Json& j) {
  using json_in::Json;
  if (!j.is_object()) throw json_in::DecodeError{"invalid type, expected struct CatalogTxn"};
  json_in::Fields f(j, "struct CatalogTxn",
                    {"revision", "records", "removed", "cache_updates", "cache_acks", "checksum"});
  CatalogTxn t;
  t.revision = json_in::as_u64(f.req(0));
  const Json& recs = f.req(1);
  if (!recs.is_array()) throw json_in::DecodeError{"invalid type, expected a sequence"};
  for (const Json& r : recs) t.records.push_back(json_in::decode_record(r));
  if (const Json* rm = f.get(2)) {
    if (!rm->is_array()) throw json_in::DecodeError{"invalid type, expected a sequence"};
    for (const Json& id : *rm) t.removed.push_back(json_in::as_string(id));
  }
  // Fields 3 and 4 have the same shape and differ only in their target: 3 fills cache_updates, 4
  // fills cache_acks. An absent list decodes as empty, which is what encode_line means by leaving
  // it out.
  for (std::size_t k : {std::size_t{3}, std::size_t{4}}) {
    if (const Json* l = f.get(k)) {
      if (!l->is_array()) throw json_in::DecodeError{"invalid type, expected a sequence"};
      auto& dst = k == 3 ? t.cache_updates : t.cache_acks;
      for (const Json& i : *l) dst.push_back(json_in::decode_intent(i));
    }
  }
  t.checksum = json_in::as_string(f.req(5));
  return t;
}

}  // namespace

qel_error::Status append_records(const std::vector<LocalChunkRecord>& records, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    QEL_CHECK(json_append(records[i], out));
  }
  out.push_back(']');
  return {};
}

qel_error::Status append_intents(const std::vector<ReadCacheIntent>& intents, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < intents.size(); ++i) {
    if (i) out.push_back(',');
    QEL_CHECK(json_append(intents[i], out));
  }
  out.push_back(']');
  return {};
}

qel_error::Result<std::string> CatalogTxn::expected_checksum() const {
  std::string text = "[";
  json_number(text, revision);
  text.push_back(',');
  auto r = append_records(records, text);
  if (!r) {
    return qel_error::fail(NODE_STORAGE_INVALID,
                           "cannot checksum local chunk catalog: " + r.error().message());
  }
  // One non-empty list brings in all three, so each keeps its position. Revision 7 with no records
  // and one removed id "a" hashes [7,[],["a"],[],[]], while revision 7 with nothing at all hashes
  // [7,[]].
  if (!removed.empty() || !cache_updates.empty() || !cache_acks.empty()) {
    text.push_back(',');
    QEL_CHECK(append_ids(removed, text));
    text.push_back(',');
    QEL_CHECK(append_intents(cache_updates, text));
    text.push_back(',');
    QEL_CHECK(append_intents(cache_acks, text));
  }
  text.push_back(']');
  return qel::blake3::to_hex(qel::blake3::hash(text));
}

// Writes the checksum member as it stands, so the caller must have set it from expected_checksum
// after the last change to the other fields; otherwise recover refuses the line.
qel_error::Result<std::string> CatalogTxn::encode_line() const {
  std::string out;
  // The lambda gives the QEL_CHECK exits inside it one common place where the error gets its
  // prefix.
  auto body = [&]() -> qel_error::Status {
    out += "{\"revision\":";
    json_number(out, revision);
    out += ",\"records\":";
    QEL_CHECK(append_records(records, out));
    if (!removed.empty()) {
      out += ",\"removed\":";
      QEL_CHECK(append_ids(removed, out));
    }
    if (!cache_updates.empty()) {
      out += ",\"cache_updates\":";
      QEL_CHECK(append_intents(cache_updates, out));
    }
    if (!cache_acks.empty()) {
      out += ",\"cache_acks\":";
      QEL_CHECK(append_intents(cache_acks, out));
    }
    out += ",\"checksum\":";
    json_string(out, checksum);
    out += "}\n";
    return {};
  };
  auto r = body();
  if (!r) {
    return qel_error::fail(NODE_STORAGE_INVALID,
                           "cannot encode local chunk catalog: " + r.error().message());
  }
  return out;
}

void LocalCatalog::insert_record(LocalChunkRecord record) {
  // Dropping an older record with this id first takes back its charge and its order key. Without
  // this, replacing a read-cache copy would count it twice and leave a stale key in
  // read_cache_order.
  remove_record(record.id());
  // A non-zero epoch marks a read-cache copy. One with a stored length of 1000 is charged 1000 +
  // 4096 = 5096.
  if (record.read_cache_epoch != 0) {
    read_cache_charge =
        sat_add(read_cache_charge, sat_add(record.stored_length, kReadCacheOverhead));
    read_cache_order.emplace(record.catalog_revision, record.id());
  }
  std::string id = record.id();
  records.insert_or_assign(std::move(id), std::move(record));
}

void LocalCatalog::remove_record(const std::string& chunk_id) {
  auto it = records.find(chunk_id);
  if (it == records.end()) return;
  // Charge and order key are worked out again from the stored record. Its epoch, stored length and
  // catalog revision must therefore not be edited in place, or the wrong amount is subtracted and
  // the key is not found. The record is erased last because these steps still read it.
  if (it->second.read_cache_epoch != 0) {
    read_cache_charge =
        sat_sub(read_cache_charge, sat_add(it->second.stored_length, kReadCacheOverhead));
    read_cache_order.erase({it->second.catalog_revision, chunk_id});
  }
  records.erase(it);
}

void LocalCatalog::apply_cache_sync(std::vector<ReadCacheIntent> updates,
                                    std::vector<ReadCacheIntent> acks) {
  // An ack clears an intent only if it equals the stored one, so a late ack for an older intent
  // leaves a newer one standing. Acks run before updates, so an intent that appears in both lists
  // ends up stored.
  for (auto& ack : acks) {
    auto it = cache_intents.find(ack.chunk_id());
    if (it != cache_intents.end() && it->second == ack) cache_intents.erase(it);
  }
  for (auto& u : updates) {
    std::string id = u.chunk_id();
    cache_intents.insert_or_assign(std::move(id), std::move(u));
  }
}

qel_error::Status sync_store_directory(const std::string& dir) { return fs::sync_dir(dir); }

qel_error::Status append_catalog_txn_observed(const std::string& wal_path, const CatalogTxn& txn,
                                              const ControlCheck* control) {
  std::string line = QEL_TRY(txn.encode_line());
  // Runs before the log is opened, so a refusal here leaves the file untouched. The figure covers
  // the encoded line plus an estimate of the transaction's records, with 4 bytes for each segment
  // checksum.
  if (control) {
    std::uint64_t held = 0;
    for (const auto& r : txn.records) {
      held += sizeof(LocalChunkRecord) + r.id().capacity() + r.device_id.capacity() +
              r.location.relative_path.capacity() +
              (r.segment_crc ? 4 * r.segment_crc->checksums.size() : 0);
    }
    QEL_CHECK((*control)(line.capacity() + held));
  }
  const std::string parent = parent_of(wal_path);
  // Read access is needed for the look at the last byte below; O_APPEND puts the write at the end
  // of the file.
  auto fd = QEL_TRY(fs::open_file(wal_path, O_RDWR | O_APPEND | O_CREAT));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fs::last_error());
  if (st.st_size > 0) {
    std::uint8_t last = 0;
    auto n = QEL_TRY(fs::pread_full(fd.get(), std::span<std::uint8_t>(&last, 1),
                                    static_cast<std::uint64_t>(st.st_size) - 1));
    if (n != 1) {
      return qel_error::fail(NODE_STORAGE_INVALID,
                             "local catalog changed while preparing an append");
    }
    // Keeps a line left without its terminator on a line of its own.
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  // From here on an error does not prove that the transaction is missing from the log: the line
  // may have been written in part or in full before the failing step.
  QEL_CHECK(fs::write_all(fd.get(), line));
  QEL_CHECK(fs::fsync_fd(fd.get()));
  if (parent.empty()) {
    return qel_error::fail(NODE_STORAGE_INVALID, "local chunk catalog has no parent directory");
  }
  // Syncing the file alone need not make its directory entry durable, and the open above may just
  // have created it.
  QEL_CHECK(fs::sync_dir(parent));
  return {};
}

qel_error::Result<LocalCatalog> LocalCatalog::recover(const std::string& wal_path) {
  const std::string dir = parent_of(wal_path);
  const std::string snap_path = fs::join(dir.empty() ? "." : dir, "catalog.snapshot");
  LocalCatalog cat;
  auto bytes = fs::read_whole(snap_path);
  if (bytes) {
    auto cp = QEL_TRY(decode_checkpoint(snap_path, *bytes));
    // Schema 1 has no cache content, so intents or a non-zero epoch under that number make the
    // snapshot invalid. These cases share the error message of a wrong checksum.
    bool bad = cp.schema != 1 && cp.schema != 2;
    if (cp.schema == 1) {
      bad = bad || !cp.cache_intents.empty();
      for (const auto& r : cp.records) bad = bad || r.read_cache_epoch != 0;
    }
    if (!bad) bad = QEL_TRY(checkpoint::checksum(cp)) != cp.checksum;
    if (bad) return qel_error::fail(NODE_STORAGE_INVALID, "chunk checkpoint checksum mismatch");
    cat.revision = cp.revision;
    cat.gc_generation = cp.gc_generation;
    for (auto& r : cp.records) {
      // insert_record would silently let a second record with the same id win, so duplicates are
      // refused here, as are records newer than the snapshot that holds them.
      if (r.catalog_revision > cp.revision || cat.records.contains(r.id())) {
        return qel_error::fail(NODE_STORAGE_INVALID, "invalid chunk checkpoint record");
      }
      cat.insert_record(std::move(r));
    }
    cat.apply_cache_sync(std::move(cp.cache_intents), {});
  } else if (bytes.error().code() != qel_error::code::IO_NOT_FOUND) {
    return std::unexpected(bytes.error());
  }
  const std::uint64_t snapshot_revision = cat.revision;

  auto opened = fs::open_file(wal_path, O_RDONLY);
  if (!opened) {
    if (opened.error().code() == qel_error::code::IO_NOT_FOUND) return cat;
    return std::unexpected(opened.error());
  }
  fs::Fd fd = std::move(*opened);
  std::string buffer;  // unread bytes, at most one line plus one block
  std::size_t consumed = 0;
  bool eof = false;
  std::uint64_t offset = 0;
  char block[8192];
  for (;;) {
    // Next line: up to and including a line feed, or the rest of the file.
    std::size_t nl;
    // Bytes already used are erased only when more must be read, which keeps the buffer small. At
    // end of file the search runs once more and leaves a last line without a feed to be handled as
    // it is.
    while ((nl = buffer.find('\n', consumed)) == std::string::npos && !eof) {
      buffer.erase(0, consumed);
      consumed = 0;
      ssize_t n = ::read(fd.get(), block, sizeof block);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fs::last_error());
      }
      if (n == 0) eof = true;
      buffer.append(block, static_cast<std::size_t>(n));
    }
    const std::size_t end = nl == std::string::npos ? buffer.size() : nl + 1;
    const std::string_view line(buffer.data() + consumed, end - consumed);
    if (line.empty()) return cat;
    // File position of the line's first byte, counted separately because the buffer drops its
    // front. It is the length the log is cut to if this line is torn.
    const std::uint64_t line_start = offset;
    if (__builtin_add_overflow(offset, line.size(), &offset)) {
      return qel_error::fail(NODE_STORAGE_INVALID, "local catalog offset overflow");
    }
    consumed = end;
    const Utf8 utf = check_utf8(line);
    if (utf == Utf8::Invalid) {
      return qel_error::fail(NODE_STORAGE_INVALID, "local chunk catalog contains invalid UTF-8");
    }
    if (utf == Utf8::Valid && only_whitespace(line)) continue;
    CatalogTxn txn;
    bool early = false;
    try {
      auto j = json_in::parse_strict(line, &early);
      txn = QEL_TRY(decode_txn(j));
    } catch (const json_in::DecodeError& e) {
      // Both conditions are needed. The feed is the last byte of an encoded line, so a line that
      // has one was not cut short, and a parse error in it is corruption. A complete last line
      // that merely lacks its feed parses and is applied; the next append supplies the feed.
      if (early && line.back() != '\n') {
        // A torn tail left by a crash during an append: cut it off.
        auto w = QEL_TRY(fs::open_file(wal_path, O_WRONLY));
        if (::ftruncate(w.get(), static_cast<off_t>(line_start)) != 0) {
          return std::unexpected(fs::last_error());
        }
        QEL_CHECK(fs::fsync_fd(w.get()));
        return cat;
      }
      return qel_error::fail(NODE_STORAGE_INVALID, "local chunk catalog is corrupt: " + e.message);
    }
    // Checked before the revision test, so damage is also reported in lines the snapshot already
    // covers.
    if (QEL_TRY(txn.expected_checksum()) != txn.checksum) {
      return qel_error::fail(NODE_STORAGE_INVALID,
                             "local chunk catalog transaction checksum mismatch");
    }
    if (txn.revision <= snapshot_revision) continue;
    // The first test keeps the addition from wrapping to 0. A gap or a repeated revision after the
    // snapshot ends recovery with an error.
    if (cat.revision == UINT64_MAX || txn.revision != cat.revision + 1) {
      return qel_error::fail(NODE_STORAGE_INVALID,
                             "local chunk catalog revision is not contiguous");
    }
    // Removals come before inserts, so an id in both lists ends up present with its new record.
    for (const auto& id : txn.removed) cat.remove_record(id);
    for (auto& r : txn.records) {
      if (r.catalog_revision != txn.revision) {
        return qel_error::fail(NODE_STORAGE_INVALID,
                               "local chunk record has the wrong catalog revision");
      }
      cat.insert_record(std::move(r));
    }
    cat.apply_cache_sync(std::move(txn.cache_updates), std::move(txn.cache_acks));
    cat.revision = txn.revision;
  }
}

}  // namespace qel::node::chunk::catalog
