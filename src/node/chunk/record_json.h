// JSON readers of the store's records. Private to this folder: included only
// by its .cpp files, so the JSON library stays out of every public header.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "src/node/chunk/record.h"

namespace qel::node::chunk::json_in {

using Json = nlohmann::json;

// Thrown inside the readers only; caught where a Result is returned.
struct DecodeError {
  std::string message;
};

// Parses one JSON text, refusing a key that appears twice in one object.
// `early_end` is set when the text ended before the value was complete.
Json parse_strict(std::string_view text, bool* early_end);

// A record given as an object (keys in any order, unknown keys skipped) or
// as an array of its values in key order.
class Fields {
 public:
  Fields(const Json& j, std::string_view type_name, std::initializer_list<std::string_view> keys);
  const Json* get(std::size_t i) const;
  const Json& req(std::size_t i) const;

 private:
  const Json& j_;
  // A copy: the initializer list's array ends with the constructor's call.
  std::vector<std::string_view> keys_;
};

std::uint64_t as_u64(const Json& j);
std::uint32_t as_u32(const Json& j);
std::string as_string(const Json& j);

qel::dfs::ChunkObject decode_chunk_object(const Json& j);
qel::dfs::ContentDigest decode_digest(const Json& j);
qel::dfs::CopyRecord decode_copy(const Json& j);
CrcTable decode_crc(const Json& j);
LocalChunkRecord decode_record(const Json& j);
ReadCacheIntent decode_intent(const Json& j);

}  // namespace qel::node::chunk::json_in
