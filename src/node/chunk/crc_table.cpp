/*
 * Computes a CRC32C for each segment of a chunk body and hashes the resulting table, header fields
 * included, into one digest that can serve as the chunk's identity. build makes the table from the
 * bytes; table_matches later ties a table to an object by recomputing that digest, without needing
 * the body.
 */
#include "src/node/chunk/crc_table.h"

#include <algorithm>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "src/dfs/codec.h"

namespace qel::node::chunk_crc32c {
namespace {

// Writes the low bytes first whatever the host's byte order, so digests agree between machines:
// 32768 in 4 bytes is 00 80 00 00. The buffer limits bytes to 8.
void put_le(qel::blake3::Hasher& h, std::uint64_t v, int bytes) {
  std::uint8_t buf[8];
  for (int i = 0; i < bytes; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(buf, static_cast<std::size_t>(bytes));
}

}  // namespace

CrcTable CrcTable::build(std::span<const std::uint8_t> body) {
  CrcTable t;
  t.length = body.size();
  // Rounds up: 40000 bytes give 2 segments, of 32768 and 7232 bytes. An empty body gives no
  // checksums.
  t.checksums.reserve((body.size() + kSegmentBytes - 1) / kSegmentBytes);
  for (std::size_t at = 0; at < body.size(); at += kSegmentBytes) {
    const std::size_t n = std::min<std::size_t>(kSegmentBytes, body.size() - at);
    t.checksums.push_back(qel::crc::crc32c(body.data() + at, n));
  }
  return t;
}

qel::dfs::ContentDigest CrcTable::descriptor_digest() const {
  qel::blake3::Hasher h;
  // The leading label keeps this digest apart from a plain BLAKE3 hash of the same bytes.
  h.update(std::string_view("QEL-CRC32C-SEGMENTS-v1"));
  put_le(h, format, 4);
  put_le(h, length, 8);
  put_le(h, segment_bytes, 4);
  for (std::uint32_t c : checksums) put_le(h, c, 4);
  qel::dfs::ContentDigest d;
  d.algorithm = qel::dfs::DigestAlgorithm::Crc32cSegmentsV1;
  d.bytes = h.finalize();
  return d;
}

bool table_matches(const qel::dfs::ChunkObject& object, const CrcTable& table) {
  if (object.content_digest.algorithm != qel::dfs::DigestAlgorithm::Crc32cSegmentsV1) return false;
  if (!object.valid_immutable_identity()) return false;
  if (object.length < 1 || object.length > qel::dfs::kMaxCrc32cChunkLength) return false;
  if (table.format != kFormat || table.length != object.length ||
      table.segment_bytes != kSegmentBytes ||
      table.checksums.size() != (object.length + kSegmentBytes - 1) / kSegmentBytes) {
    return false;
  }
  // True means the table belongs to the object. It says nothing about a body, whose segments must
  // still be compared with the checksums.
  return table.descriptor_digest().bytes == object.content_digest.bytes;
}

void json_append(const CrcTable& table, std::string& out) {
  using qel::dfs::codec::json_number;
  out += "{\"format\":";
  json_number(out, table.format);
  out += ",\"length\":";
  json_number(out, table.length);
  out += ",\"segment_bytes\":";
  json_number(out, table.segment_bytes);
  out += ",\"checksums\":[";
  for (std::size_t i = 0; i < table.checksums.size(); ++i) {
    if (i) out.push_back(',');
    json_number(out, table.checksums[i]);
  }
  out += "]}";
}

}  // namespace qel::node::chunk_crc32c
