/*
 * Turns sealed chunk bytes into staged chunks whose length and content digest are computed from
 * the body. BLAKE3 ids follow from the digest and length, with the write generation added in the
 * generational form, while CRC32C ids carry a random part and are checked for validity once the
 * object is filled in. Replicas go through the same constructors and are accepted only if the
 * outcome equals the given descriptor. The two sink operations at the end are defaults that fail
 * as unimplemented unless a backend overrides them.
 */
#include "src/node/chunk/staged.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "lib/blake3/blake3.h"
#include "src/node/chunk/lifecycle.h"

namespace qel::node::chunk::staged {
namespace {

using qel::dfs::ChunkId;
using qel::dfs::ChunkObject;
using qel::dfs::DigestAlgorithm;

// 32 lower-case hex digits of a random (version 4) UUID.
std::string uuid_v4_hex() {
  std::uint8_t b[16];
  std::random_device rd;
  for (int i = 0; i < 16; i += 4) {
    // Each draw supplies 32 bits, stored low byte first, so four draws fill the 16 bytes.
    const std::uint32_t v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // Sets the version and variant bits that mark a version 4 UUID and keeps the other bits random:
  // 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

}  // namespace

StagedChunk StagedChunk::from_shared(std::string write_generation, SharedChunkBytes body) {
  // A view of the body, not a copy; the body is moved into the result after the last use of this
  // view.
  const auto bytes = body.bytes();
  StagedChunk s;
  qel::blake3::Digest digest;
  const auto pool = body.pool();
  // With a budget, the outboard build also yields the root hash, which serves as the digest, so
  // the body needs no second hashing pass.
  if (pool && pool->outboard_budget()) {
    auto built = outboard::build_borrowed(bytes, pool->outboard_budget());
    digest = built.root.bytes;
    s.outboard = std::move(built.outboard);
    // A refused outboard does not fail the write. The root is still used as the digest, and the
    // chunk goes on without a proof.
    if (!s.outboard) pool->outboard_budget()->events().write_without_proof++;
  } else {
    digest = qel::blake3::hash(bytes);
  }
  s.write_generation = std::move(write_generation);
  // The length is part of the id: a body of 1000 bytes gets "blake3-", the digest in hex, then
  // "-1000".
  s.object.id =
      ChunkId("blake3-" + qel::blake3::to_hex(digest) + "-" + std::to_string(bytes.size()));
  s.object.length = bytes.size();
  s.object.content_digest.algorithm = DigestAlgorithm::Blake3;
  s.object.content_digest.bytes = digest;
  s.stored = s.object;
  s.body = std::move(body);
  return s;
}

StagedChunk StagedChunk::from_shared_generational(std::string write_generation,
                                                  SharedChunkBytes body) {
  StagedChunk s = from_shared(std::move(write_generation), std::move(body));
  // The parameter was moved from in the call above, so the generation is read back from the staged
  // chunk.
  s.object.id = ChunkObject::generational_blake3_id(s.write_generation,
                                                    s.object.content_digest.bytes, s.object.length);
  // from_shared had copied the content-addressed id into stored, so it is copied again to keep
  // both equal.
  s.stored = s.object;
  return s;
}

qel_error::Result<StagedChunk> StagedChunk::from_shared_crc32c(std::string write_generation,
                                                               SharedChunkBytes body) {
  // Built in its own statement because the next one moves write_generation away. The random part
  // gives two writes of the same bytes different ids.
  ChunkId id("crc32c-v2-" + ChunkObject::generation_id(write_generation) + "-" + uuid_v4_hex());
  return from_shared_crc32c_id(std::move(write_generation), std::move(body), std::move(id));
}

qel_error::Result<StagedChunk> StagedChunk::from_shared_crc32c_id(std::string write_generation,
                                                                  SharedChunkBytes body,
                                                                  ChunkId id) {
  const auto bytes = body.bytes();
  // Checked before the table is built; a body of exactly the maximum length passes.
  if (bytes.empty() || bytes.size() > qel::dfs::kMaxCrc32cChunkLength) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID,
                           "CRC32C chunk size is outside native 4MiB bounds");
  }
  auto table = std::make_shared<const chunk_crc32c::CrcTable>(chunk_crc32c::CrcTable::build(bytes));
  StagedChunk s;
  s.write_generation = std::move(write_generation);
  s.object.id = std::move(id);
  s.object.length = bytes.size();
  s.object.content_digest = table->descriptor_digest();
  // The id comes from the caller and may be a received one, so the identity is validated once id,
  // length and digest are all in place.
  if (!s.object.valid_immutable_identity()) {
    return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID, "invalid CRC32C object identity");
  }
  s.stored = s.object;
  s.body = std::move(body);
  s.crc_table = std::move(table);
  return s;
}

qel_error::Result<StagedChunk> StagedChunk::from_replica(std::string write_generation,
                                                         const ChunkObject& descriptor,
                                                         std::vector<std::uint8_t> bytes) {
  SharedChunkBytes body = SharedChunkBytes::adopt(std::move(bytes));
  StagedChunk s;
  if (descriptor.content_digest.algorithm == DigestAlgorithm::Crc32cSegmentsV1) {
    // A CRC32C id has a random part and cannot be recomputed from the bytes, so the descriptor's
    // id is adopted; the digest comparison below ties it to the body.
    s = QEL_TRY(from_shared_crc32c_id(std::move(write_generation), std::move(body), descriptor.id));
  } else {
    s = from_shared(std::move(write_generation), std::move(body));
    // A generational BLAKE3 id states the same digest and length as the
    // content-addressed one; it names the body when those agree.
    if (descriptor.id != s.object.id && descriptor.valid_immutable_identity() &&
        descriptor.content_digest == s.object.content_digest &&
        descriptor.length == s.object.length) {
      s.object.id = descriptor.id;
      s.stored = s.object;
    }
  }
  // The final check for both branches. Length and digest here come from the received bytes, so a
  // body of 999 bytes fails against a descriptor that states 1000.
  if (s.object.length != descriptor.length || s.object.id != descriptor.id ||
      s.object.content_digest != descriptor.content_digest) {
    return std::unexpected(
        lifecycle::corrupt(descriptor.id.str(), "replica body differs from immutable descriptor"));
  }
  return s;
}

// A default rather than a pure virtual, so a backend without local reads need not define it. The
// caller gets an error, which cannot be mistaken for a read of zero bytes.
qel_error::Result<std::size_t> ChunkSink::read_uploaded_at(const qel::dfs::ChunkReceipt&,
                                                           std::uint64_t, std::span<std::uint8_t>) {
  return qel_error::fail(qel_error::code::NODE_VFS_UNIMPLEMENTED,
                         "native uploaded local read is unsupported for this backend");
}

qel_error::Result<StorageCapacity> ChunkSink::capacity() {
  return qel_error::fail(qel_error::code::NODE_VFS_UNIMPLEMENTED,
                         "ChunkStore capacity is unsupported for this backend");
}

}  // namespace qel::node::chunk::staged
