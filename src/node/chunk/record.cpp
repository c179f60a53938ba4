/*
 * Turns chunk records and read cache intents into JSON text and back, and parses a CRC segment
 * table on its own. The writers append to a caller's string piece by piece. In the other direction
 * the text becomes a JSON tree that the decoders walk through Fields, which finds a member by key
 * or by position. Decoders report bad input by throwing DecodeError, and parse_with turns that
 * into an error Result. Writers and decoders share no key table, so a changed key or state name
 * must be changed on both sides.
 */
#include "src/node/chunk/record.h"

#include <vector>

#include "src/dfs/codec.h"
#include "src/dfs/json_strict.h"
#include "src/node/chunk/record_json.h"

namespace qel::node::chunk {

using qel::dfs::codec::json_number;
using qel::dfs::codec::json_string;

// A failure part way through leaves the text appended so far in the string, so a caller must not
// use it after an error.
qel_error::Status json_append(const LocalChunkRecord& r, std::string& out) {
  try {
    out += "{\"chunk\":";
    QEL_CHECK(qel::dfs::json_append(r.chunk, out));
    out += ",\"stored_length\":";
    json_number(out, r.stored_length);
    out += ",\"stored_checksum\":";
    QEL_CHECK(qel::dfs::json_append(r.stored_checksum, out));
    out += ",\"device_id\":";
    json_string(out, r.device_id);
    out += ",\"device_epoch\":";
    json_number(out, r.device_epoch);
    // The path is nested under the single key PerChunkFile because decode_record accepts a
    // location only as an object with exactly one member of that name.
    out += ",\"location\":{\"PerChunkFile\":{\"relative_path\":";
    json_string(out, r.location.relative_path);
    out += "}},\"encoding\":\"Raw\",\"state\":";
    // Any state other than Durable is written as Quarantined, so a new state would need its own
    // name here and in kStates.
    out += r.state == LocalChunkState::Durable ? "\"Durable\"" : "\"Quarantined\"";
    out += ",\"catalog_revision\":";
    json_number(out, r.catalog_revision);
    // Zero is expressed by leaving the key out; decode_record then keeps the field's initial
    // value.
    if (r.read_cache_epoch != 0) {
      out += ",\"read_cache_epoch\":";
      json_number(out, r.read_cache_epoch);
    }
    if (r.segment_crc) {
      out += ",\"segment_crc\":";
      qel::node::chunk_crc32c::json_append(*r.segment_crc, out);
    }
    out.push_back('}');
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "chunk record cannot be encoded");
  }
  return {};
}

// The nested copy is written by the dfs codec but read back by decode_copy below, so the two have
// to agree on its layout.
qel_error::Status json_append(const ReadCacheIntent& i, std::string& out) {
  try {
    out += "{\"namespace_id\":";
    json_string(out, i.namespace_id);
    out += ",\"file_version_id\":";
    json_string(out, i.file_version_id);
    out += ",\"layout_root_id\":";
    json_string(out, i.layout_root_id);
    out += ",\"copy\":";
    QEL_CHECK(qel::dfs::json_append(i.copy, out));
    out.push_back('}');
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY,
                           "read cache intent cannot be encoded");
  }
  return {};
}

// Accepts only ASCII letters, digits, '-', '.' and '_', so a separator, a colon or a NUL byte is
// refused. The two directory names need their own test because their characters are all allowed:
// "a..b" passes, ".." does not.
bool safe_chunk_file_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Joins the throwing decoders to the Result interface and puts the kind of text before the
// message. A record without device_id makes req throw, and the caller gets "local chunk record:
// missing field `device_id`".
template <class T, class F>
static qel_error::Result<T> parse_with(std::string_view text, std::string_view what, F decode) {
  try {
    bool early = false;
    auto j = json_in::parse_strict(text, &early);
    return decode(j);
  } catch (const json_in::DecodeError& e) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID,
                           std::string(what) + ": " + e.message);
  }
}

qel_error::Result<LocalChunkRecord> parse_record(std::string_view text) {
  return parse_with<LocalChunkRecord>(
      text, "local chunk record", [](const json_in::Json& j) { return json_in::decode_record(j); });
}

qel_error::Result<CrcTable> parse_crc_table(std::string_view text) {
  return parse_with<CrcTable>(text, "CRC32C segment table",
                              [](const json_in::Json& j) { return json_in::decode_crc(j); });
}

qel_error::Result<ReadCacheIntent> parse_intent(std::string_view text) {
  return parse_with<ReadCacheIntent>(
      text, "read cache intent", [](const json_in::Json& j) { return json_in::decode_intent(j); });
}

}  // namespace qel::node::chunk

namespace qel::node::chunk::json_in {
namespace {

// Must not return: the decoders use a value right after its check, with no error path of their
// own.
[[noreturn]] void fail(std::string message) { throw DecodeError{std::move(message)}; }

[[noreturn]] void wrong_type(const Json& j, std::string_view expected) {
  qel::dfs::json_strict::wrong_type(j, expected, /*with_value=*/false, fail);
}

// An enumeration without data: "Name", or {"Name":null}.
template <std::size_t N>
std::size_t unit_variant(const Json& j, const std::array<std::string_view, N>& names,
                         std::string_view enum_name) {
  const auto variant = qel::dfs::json_strict::unit_variant_name(j);
  if (!variant) wrong_type(j, "enum " + std::string(enum_name));
  const std::string& name = *variant;
  // The index found is cast straight to an enumerator by most callers, so the names must stand in
  // the order of the enumerator values. With kStates, "Quarantined" gives 1.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  fail("unknown variant `" + name + "`");
}

}  // namespace

// parse_error derives from Json::exception, so its handler has to come first. The early_end flag
// is written only there, which means the caller must initialise it.
Json parse_strict(std::string_view text, bool* early_end) {
  try {
    return qel::dfs::json_strict::parse_unique_keys(text, fail, /*allow_exceptions=*/true);
  } catch (const Json::parse_error& e) {
    // The parser stopped at the end of the input: the text was cut short.
    if (early_end) *early_end = e.byte >= text.size();
    fail(e.what());
  } catch (const Json::exception& e) {
    fail(e.what());
  }
}

// The position of a key in the list is the index that get and req take, so inserting a key shifts
// every later index in that decoder.
Fields::Fields(const Json& j, std::string_view type, std::initializer_list<std::string_view> keys)
    : j_(j), keys_(keys) {
  if (!j.is_object() && !j.is_array()) wrong_type(j, type);
}

// With keys {"algorithm", "bytes"}, get(1) reads member "bytes" of an object or element 1 of an
// array. A null return means absent; a JSON null that is present comes back as a value.
const Json* Fields::get(std::size_t i) const {
  if (j_.is_array()) return i < j_.size() ? &j_[i] : nullptr;
  auto it = j_.find(std::string(keys_[i]));
  return it == j_.end() ? nullptr : &*it;
}

const Json& Fields::req(std::size_t i) const {
  const Json* v = get(i);
  if (!v) fail("missing field `" + std::string(keys_[i]) + "`");
  return *v;
}

// The parser marks only non-negative integers that fit 64 bits as unsigned, so -1, 1.0 and
// 18446744073709551616 are all refused.
std::uint64_t as_u64(const Json& j) {
  if (!j.is_number_unsigned()) wrong_type(j, "u64");
  return j.get<std::uint64_t>();
}

std::uint32_t as_u32(const Json& j) {
  const std::uint64_t v = as_u64(j);
  // Checked before the cast, which would otherwise wrap: 4294967295 passes, while 4294967296 would
  // become 0.
  if (v > 0xffffffffu) fail("invalid value: integer `" + std::to_string(v) + "`, expected u32");
  return static_cast<std::uint32_t>(v);
}

std::string as_string(const Json& j) {
  if (!j.is_string()) wrong_type(j, "a string");
  return j.get<std::string>();
}

qel::dfs::ContentDigest decode_digest(const Json& j) {
  Fields f(j, "struct ContentDigest", {"algorithm", "bytes"});
  qel::dfs::ContentDigest d;
  d.algorithm = static_cast<qel::dfs::DigestAlgorithm>(
      unit_variant(f.req(0), variant_names(qel::dfs::DigestAlgorithm{}), "DigestAlgorithm"));
  qel::dfs::json_strict::read_digest_bytes(f.req(1), d.bytes, as_u64, wrong_type, fail);
  return d;
}

qel::dfs::ChunkObject decode_chunk_object(const Json& j) {
  Fields f(j, "struct ChunkObject", {"id", "length", "content_digest", "encoding"});
  qel::dfs::ChunkObject o;
  o.id = qel::dfs::ChunkId(as_string(f.req(0)));
  o.length = as_u64(f.req(1));
  o.content_digest = decode_digest(f.req(2));
  // Called only for its check: an unknown name throws, and the returned index is dropped.
  unit_variant(f.req(3), variant_names(qel::dfs::ChunkEncoding{}), "ChunkEncoding");
  o.encoding = qel::dfs::ChunkEncoding::Raw;
  return o;
}

qel::dfs::CopyRecord decode_copy(const Json& j) {
  Fields f(j, "struct CopyRecord",
           {"id", "chunk_id", "role", "location", "state", "persisted_bytes", "verified_digest"});
  qel::dfs::CopyRecord c;
  c.id = qel::dfs::CopyId(as_string(f.req(0)));
  c.chunk_id = qel::dfs::ChunkId(as_string(f.req(1)));
  // The role may be missing, in which case the default of CopyRecord stays. In the array form it
  // cannot be left out, since the later elements would move down.
  if (const Json* role = f.get(2)) {
    c.role = static_cast<qel::dfs::CopyRole>(
        unit_variant(*role, variant_names(qel::dfs::CopyRole{}), "CopyRole"));
  }
  const Json& loc = f.req(3);
  // Exactly one member is required, because its key selects the variant and begin() below needs a
  // non-empty object.
  if (!loc.is_object() || loc.size() != 1) wrong_type(loc, "enum CopyLocation");
  const std::string variant = loc.begin().key();
  const Json& body = loc.begin().value();
  if (variant == "Node") {
    Fields n(body, "struct variant CopyLocation::Node",
             {"node_id", "node_epoch", "device_id", "device_epoch", "catalog_revision"});
    // The values fill the struct by position, so the index order must follow its member order.
    // Braces evaluate left to right, so the first bad field is the one reported.
    c.location =
        qel::dfs::CopyLocation::Node{as_string(n.req(0)), as_u64(n.req(1)), as_string(n.req(2)),
                                     as_u64(n.req(3)), as_u64(n.req(4))};
  } else if (variant == "External") {
    Fields e(body, "struct variant CopyLocation::External",
             {"store_id", "object_key", "object_revision"});
    c.location = qel::dfs::CopyLocation::External{as_string(e.req(0)), as_string(e.req(1)),
                                                  as_string(e.req(2))};
  } else {
    fail("unknown variant `" + variant + "`");
  }
  c.state = static_cast<qel::dfs::CopyState>(
      unit_variant(f.req(4), variant_names(qel::dfs::CopyState{}), "CopyState"));
  c.persisted_bytes = as_u64(f.req(5));
  c.verified_digest = decode_digest(f.req(6));
  return c;
}

CrcTable decode_crc(const Json& j) {
  // Fields ignores surplus array elements, so the exact count is enforced here; the object form
  // goes on to the key lookups.
  if (j.is_array() && j.size() != 4) {
    fail("invalid length " + std::to_string(j.size()) + ", expected struct CrcTable");
  }
  Fields f(j, "struct CrcTable", {"format", "length", "segment_bytes", "checksums"});
  CrcTable t;
  t.format = as_u32(f.req(0));
  t.length = as_u64(f.req(1));
  t.segment_bytes = as_u32(f.req(2));
  const Json& c = f.req(3);
  if (!c.is_array()) wrong_type(c, "a sequence");
  t.checksums.reserve(c.size());
  for (const Json& v : c) t.checksums.push_back(as_u32(v));
  return t;
}

LocalChunkRecord decode_record(const Json& j) {
  // Fields alone would also accept a positional array; a record must be an object.
  if (!j.is_object()) wrong_type(j, "struct LocalChunkRecord");
  Fields f(j, "struct LocalChunkRecord",
           {"chunk", "stored_length", "stored_checksum", "device_id", "device_epoch", "location",
            "encoding", "state", "catalog_revision", "read_cache_epoch", "segment_crc"});
  LocalChunkRecord r;
  r.chunk = decode_chunk_object(f.req(0));
  r.stored_length = as_u64(f.req(1));
  r.stored_checksum = decode_digest(f.req(2));
  r.device_id = as_string(f.req(3));
  r.device_epoch = as_u64(f.req(4));
  const Json& loc = f.req(5);
  if (!loc.is_object() || loc.size() != 1) wrong_type(loc, "enum PhysicalLocation");
  if (loc.begin().key() != "PerChunkFile") fail("unknown variant `" + loc.begin().key() + "`");
  Fields pl(loc.begin().value(), "struct variant PhysicalLocation::PerChunkFile",
            {"relative_path"});
  // Refuses the array form, which the Fields constructor has just let through.
  if (!loc.begin().value().is_object()) {
    wrong_type(loc.begin().value(), "struct variant PhysicalLocation::PerChunkFile");
  }
  r.location.relative_path = as_string(pl.req(0));
  static constexpr std::array<std::string_view, 1> kEncodings{"Raw"};
  const Json& enc = f.req(6);
  // Narrower than unit_variant, which also takes {"Name":null}: here and for the state only a
  // plain string passes.
  if (!enc.is_string()) wrong_type(enc, "enum PhysicalEncoding");
  unit_variant(enc, kEncodings, "PhysicalEncoding");
  static constexpr std::array<std::string_view, 2> kStates{"Durable", "Quarantined"};
  const Json& st = f.req(7);
  if (!st.is_string()) wrong_type(st, "enum LocalChunkState");
  r.state = static_cast<LocalChunkState>(unit_variant(st, kStates, "LocalChunkState"));
  r.catalog_revision = as_u64(f.req(8));
  if (const Json* e = f.get(9)) r.read_cache_epoch = as_u64(*e);
  // An explicit null counts as no table, whereas a null read_cache_epoch is refused by as_u64.
  if (const Json* c = f.get(10); c && !c->is_null()) r.segment_crc = decode_crc(*c);
  return r;
}

// Only the outer value has to be an object; the copy inside may still be a positional array.
ReadCacheIntent decode_intent(const Json& j) {
  if (!j.is_object()) wrong_type(j, "struct ReadCacheIntent");
  Fields f(j, "struct ReadCacheIntent",
           {"namespace_id", "file_version_id", "layout_root_id", "copy"});
  ReadCacheIntent i;
  i.namespace_id = as_string(f.req(0));
  i.file_version_id = as_string(f.req(1));
  i.layout_root_id = as_string(f.req(2));
  i.copy = decode_copy(f.req(3));
  return i;
}

}  // namespace qel::node::chunk::json_in
