/*
 * Reads chunk objects, content digests and copy records from JSON text, and checks a replica
 * failure config taken from the wire. The JSON entry points pass a reader function to read(),
 * which parses the text, runs the reader and turns a thrown refusal into a NODE_STORAGE_INVALID
 * error. The readers nest, so a bad digest inside a copy record stops the whole read. The wire
 * config uses plain returns and CLIENT_PROTOCOL_VIOLATION instead.
 */
#include "src/dfs/node_json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "src/dfs/json_strict.h"

namespace qel::dfs::node_json {

namespace {

using Json = nlohmann::json;
using qel_error::Error;

// A refused value, carried out of the nested readers by exception and
// turned into an Error at the entry points.
struct Refused {
  std::string message;
};

[[noreturn]] void refuse(std::string message) { throw Refused{std::move(message)}; }

[[noreturn]] void wrong_type(const Json& j, std::string_view expected) {
  json_strict::wrong_type(j, expected, /*with_value=*/true, refuse);
}

std::string read_text(const Json& j) {
  if (!j.is_string()) wrong_type(j, "a string");
  return j.get<std::string>();
}

std::uint64_t read_u64(const Json& j) {
  // Accepts a non-negative number held as signed as well; -1 and 1.0 are refused.
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    wrong_type(j, "u64");
  }
  return j.get<std::uint64_t>();
}

// The index of the matching name is cast to the enum, so variant_names() must list names in
// enumerator order, starting from value 0.
template <class E>
E read_unit_enum(const Json& j, std::string_view type) {
  const auto names = variant_names(E{});
  const auto variant = json_strict::unit_variant_name(j);
  if (!variant) wrong_type(j, "enum " + std::string(type));
  const std::string& name = *variant;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected += (i == 0 ? "`" : ", `") + std::string(names[i]) + "`";
  }
  refuse("unknown variant `" + name + "`, expected one of " + expected);
}

// The fields of a record: from an object by name (or an array by position).
class Fields {
 public:
  // Lines values_ up with the keys: values_[i] belongs to keys_[i], and a null pointer marks a
  // missing field. Callers then read by index, so the indexes they use must follow the key list
  // they pass. The pointers reach into j, which must outlive this object.
  Fields(const Json& j, std::string_view type, std::vector<std::string_view> keys)
      : type_(type), keys_(std::move(keys)) {
    if (j.is_array()) {
      for (std::size_t i = 0; i < j.size() && i < keys_.size(); ++i) values_.push_back(&j[i]);
      // A longer array is an error, but a shorter one is padded with nulls: three elements for
      // four keys leave the last field missing.
      if (j.size() > keys_.size()) {
        refuse("invalid length " + std::to_string(j.size()) + ", expected " + std::string(type_) +
               " with " + std::to_string(keys_.size()) + " elements");
      }
      values_.resize(keys_.size(), nullptr);
    } else if (j.is_object()) {
      values_.resize(keys_.size(), nullptr);
      for (auto it = j.begin(); it != j.end(); ++it) {
        // A key that matches no name is ignored.
        for (std::size_t i = 0; i < keys_.size(); ++i) {
          if (it.key() == keys_[i]) values_[i] = &it.value();
        }
      }
    } else {
      wrong_type(j, type_);
    }
  }
  // Null means the field is absent. A field given as JSON null still yields a pointer to that
  // value.
  const Json* optional(std::size_t i) const { return values_[i]; }
  const Json& required(std::size_t i) const {
    if (values_[i] == nullptr) refuse("missing field `" + std::string(keys_[i]) + "`");
    return *values_[i];
  }

 private:
  std::string_view type_;
  std::vector<std::string_view> keys_;
  std::vector<const Json*> values_;
};

ContentDigest digest_of(const Json& j) {
  Fields f(j, "struct ContentDigest", {"algorithm", "bytes"});
  ContentDigest d;
  d.algorithm = read_unit_enum<DigestAlgorithm>(f.required(0), "DigestAlgorithm");
  json_strict::read_digest_bytes(f.required(1), d.bytes, read_u64, wrong_type, refuse);
  return d;
}

ChunkObject chunk_of(const Json& j) {
  Fields f(j, "struct ChunkObject", {"id", "length", "content_digest", "encoding"});
  ChunkObject c;
  c.id = ChunkId(read_text(f.required(0)));
  c.length = read_u64(f.required(1));
  c.content_digest = digest_of(f.required(2));
  c.encoding = read_unit_enum<ChunkEncoding>(f.required(3), "ChunkEncoding");
  return c;
}

// Takes an object with a single key, the variant name, and the variant's fields as its value:
// {"Node":{...}}. A text or an object with another name ends in a refusal.
CopyLocation location_of(const Json& j) {
  std::string name;
  const Json* body = nullptr;
  if (j.is_object() && j.size() == 1) {
    name = j.begin().key();
    body = &j.begin().value();
  } else if (j.is_string()) {
    const std::string s = j.get<std::string>();
    // These variants need fields, so the bare name is refused here. That also means body is set
    // whenever the code below dereferences it; other texts fall through to the unknown-variant
    // refusal.
    if (s == "Node" || s == "External") {
      refuse("invalid type: unit variant, expected struct variant CopyLocation::" + s);
    }
    name = s;
  } else {
    wrong_type(j, "enum CopyLocation");
  }
  if (name == "Node") {
    Fields f(*body, "struct variant CopyLocation::Node",
             {"node_id", "node_epoch", "device_id", "device_epoch", "catalog_revision"});
    CopyLocation::Node n;
    n.node_id = read_text(f.required(0));
    n.node_epoch = read_u64(f.required(1));
    n.device_id = read_text(f.required(2));
    n.device_epoch = read_u64(f.required(3));
    n.catalog_revision = read_u64(f.required(4));
    return n;
  }
  if (name == "External") {
    Fields f(*body, "struct variant CopyLocation::External",
             {"store_id", "object_key", "object_revision"});
    CopyLocation::External e;
    e.store_id = read_text(f.required(0));
    e.object_key = read_text(f.required(1));
    e.object_revision = read_text(f.required(2));
    return e;
  }
  refuse("unknown variant `" + name + "`, expected `Node` or `External`");
}

CopyRecord copy_of(const Json& j) {
  Fields f(j, "struct CopyRecord",
           {"id", "chunk_id", "role", "location", "state", "persisted_bytes", "verified_digest"});
  CopyRecord c;
  c.id = CopyId(read_text(f.required(0)));
  c.chunk_id = ChunkId(read_text(f.required(1)));
  // A record without a role keeps the default of CopyRecord.
  if (const Json* role = f.optional(2)) c.role = read_unit_enum<CopyRole>(*role, "CopyRole");
  c.location = location_of(f.required(3));
  c.state = read_unit_enum<CopyState>(f.required(4), "CopyState");
  c.persisted_bytes = read_u64(f.required(5));
  c.verified_digest = digest_of(f.required(6));
  return c;
}

// Parses `text`, refusing a key given twice in one object.
Json parse_strict(std::string_view text) {
  // Syntax errors come back as a discarded value, not an exception, and are refused under a fixed
  // message.
  Json j = json_strict::parse_unique_keys(text, refuse, /*allow_exceptions=*/false);
  if (j.is_discarded()) refuse("invalid JSON");
  return j;
}

// The parsed document is a temporary that dies with the return expression, so readers must return
// owned values. Exceptions other than the two caught here pass through.
template <class T, class F>
qel_error::Result<T> read(std::string_view text, F&& of) {
  try {
    return of(parse_strict(text));
  } catch (const Refused& r) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID, r.message);
  } catch (const nlohmann::json::exception& e) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID, e.what());
  }
}

}  // namespace

qel_error::Result<ChunkObject> read_chunk_object(std::string_view text) {
  return read<ChunkObject>(text, chunk_of);
}

qel_error::Result<ContentDigest> read_content_digest(std::string_view text) {
  return read<ContentDigest>(text, digest_of);
}

qel_error::Result<CopyRecord> read_copy_record(std::string_view text) {
  return read<CopyRecord>(text, copy_of);
}

qel_error::Result<ReplicaFailureConfig> replica_failure_from_wire(
    const std::optional<WireReplicaFailureConfig>& wire) {
  using qel_error::code::CLIENT_PROTOCOL_VIOLATION;
  if (!wire)
    return qel_error::fail(CLIENT_PROTOCOL_VIOLATION, "DFS replica failure config is required");
  ReplicaFailureConfig c;
  // The numbers are mapped one by one, so 0 or 3 is refused and no cast depends on the enum's own
  // values.
  if (wire->policy == 1) {
    c.policy = ReplicaFailurePolicy::Degrade;
  } else if (wire->policy == 2) {
    c.policy = ReplicaFailurePolicy::Strict;
  } else {
    return qel_error::fail(CLIENT_PROTOCOL_VIOLATION, "DFS replica failure policy is invalid");
  }
  // Checked before narrowing to 16 bits, where 65536 would become 0. The range applies to both
  // policies.
  if (wire->min_degraded_copies < 1 || wire->min_degraded_copies > 65535) {
    return qel_error::fail(CLIENT_PROTOCOL_VIOLATION, "DFS min_degraded_copies is invalid");
  }
  c.min_degraded_copies = static_cast<std::uint16_t>(wire->min_degraded_copies);
  return c;
}

}  // namespace qel::dfs::node_json
