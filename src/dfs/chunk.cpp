/*
 * Builds, parses and checks chunk ids and the external object keys made from them. One strict
 * parser, content_addressed_parts, reads both BLAKE3 forms, and the record methods and the key
 * builder rest on it. CRC32C ids state no length, so write_generation splits them itself. No state
 * is kept: a malformed id gives nullopt, or an error where a key was asked for.
 */
#include "src/dfs/chunk.h"

#include <fmt/format.h>

#include <charconv>

#include "src/dfs/codec_walk.h"

namespace qel::dfs {

QEL_DFS_DEFINE_STORE_FORMS(ChunkObject)
QEL_DFS_DEFINE_JSON_FORM(ChunkObject)
QEL_DFS_DEFINE_JSON_FORM(ContentDigest)

namespace {

// Upper case is refused so that one digest or generation has one spelling, and so that later digit
// arithmetic needs just two ranges.
bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A canonical unsigned 64-bit decimal: digits only, no leading zero except
// "0" itself, no overflow.
std::optional<std::uint64_t> canonical_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec, and a stray tail such as "1-2" leaves end short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars accepts leading zeros, so the value is printed again and compared: "05" reads as 5,
  // prints as "5" and is refused.
  if (fmt::format("{}", value) != text) return std::nullopt;
  return value;
}

// The text becomes one segment of an object key, so "/" is not in the accepted set and the two
// relative names are barred. Longer runs of dots such as "..." pass.
bool valid_store_identity_text(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kBlake3Prefix = "blake3-";
constexpr std::string_view kGenerationMark = "v2-";
constexpr std::string_view kCrc32cPrefix = "crc32c-v2-";

}  // namespace

std::optional<ContentAddressedParts> content_addressed_parts(std::string_view id) {
  if (!id.starts_with(kBlake3Prefix)) return std::nullopt;
  std::string_view rest = id.substr(kBlake3Prefix.size());
  std::optional<std::string> generation;
  // "v" is not a hex digit, so a plain id with a valid digest can't be mistaken for the
  // generational form.
  if (rest.starts_with(kGenerationMark)) {
    rest.remove_prefix(kGenerationMark.size());
    const auto hyphen = rest.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const std::string_view gen = rest.substr(0, hyphen);
    if (!is_lower_hex(gen, 32)) return std::nullopt;
    generation = std::string(gen);
    rest.remove_prefix(hyphen + 1);
  }
  const auto hyphen = rest.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  const std::string_view digest = rest.substr(0, hyphen);
  // Everything after the digest's hyphen must be the number, so a further hyphen makes the id
  // invalid.
  const auto length = canonical_u64(rest.substr(hyphen + 1));
  if (!length) return std::nullopt;
  if (!is_lower_hex(digest, 64)) return std::nullopt;
  return ContentAddressedParts{std::string(digest), std::move(generation), *length};
}

std::string ChunkObject::generation_id(std::string_view write_generation) {
  // Half of the 64 digits are kept, which is the width the parsers demand of a generation.
  return qel::blake3::to_hex(qel::blake3::hash(write_generation)).substr(0, 32);
}

ChunkId ChunkObject::generational_blake3_id(std::string_view write_generation,
                                            const DigestBytes& digest, std::uint64_t length) {
  return ChunkId(fmt::format("blake3-v2-{}-{}-{}", generation_id(write_generation),
                             codec::hex_lower(digest), length));
}

std::optional<ChunkObject> ChunkObject::from_content_addressed_id(const ChunkId& id) {
  auto parts = content_addressed_parts(id.view());
  if (!parts) return std::nullopt;
  ChunkObject out;
  out.id = id;
  out.length = parts->length;
  out.content_digest.algorithm = DigestAlgorithm::Blake3;
  for (std::size_t i = 0; i < out.content_digest.bytes.size(); ++i) {
    // Correct only for 0-9 and a-f, which the parser has already ensured along with the count of
    // 64 digits. For "ab" the nibbles are 10 and 11, giving 10 << 4 | 11 = 171.
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.content_digest.bytes[i] = static_cast<std::uint8_t>(nibble(parts->digest[2 * i]) << 4 |
                                                            nibble(parts->digest[2 * i + 1]));
  }
  out.encoding = ChunkEncoding::Raw;
  return out;
}

std::optional<std::string> ChunkObject::write_generation() const {
  const std::string_view text = id.view();
  if (text.starts_with(kCrc32cPrefix)) {
    const std::string_view rest = text.substr(kCrc32cPrefix.size());
    const auto hyphen = rest.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const std::string_view gen = rest.substr(0, hyphen);
    const std::string_view rand = rest.substr(hyphen + 1);
    // A second hyphen would fall into rand and fail here, as it is no hex digit.
    if (!is_lower_hex(gen, 32) || !is_lower_hex(rand, 32)) return std::nullopt;
    return std::string(gen);
  }
  auto parts = content_addressed_parts(text);
  if (!parts) return std::nullopt;
  // A plain BLAKE3 id parses but has no generation, so the result is empty just as for an id that
  // doesn't parse.
  return std::move(parts->generation);
}

bool ChunkObject::valid_immutable_identity() const {
  // For this algorithm the record needs a length from 1 to 4194304 and an id that carries a
  // generation, which a generational BLAKE3 id does too. The digest bytes are not compared.
  if (content_digest.algorithm == DigestAlgorithm::Crc32cSegmentsV1) {
    return length >= 1 && length <= kMaxCrc32cChunkLength && write_generation().has_value();
  }
  const auto stated = from_content_addressed_id(id);
  // A BLAKE3 id states both length and digest, so both must match the record. Zero length is valid
  // in this branch.
  return stated && stated->length == length && stated->content_digest.bytes == content_digest.bytes;
}

qel_error::Status validate_external_store_identity(std::string_view store_id,
                                                   std::string_view generation) {
  if (!valid_store_identity_text(store_id) || !valid_store_identity_text(generation)) {
    return qel_error::fail(qel_error::code::CLIENT_ARGUMENT_INVALID,
                           "invalid external store identity");
  }
  return {};
}

qel_error::Result<std::string> external_object_key(std::string_view store_id,
                                                   std::string_view generation,
                                                   const ChunkObject& chunk) {
  QEL_CHECK(validate_external_store_identity(store_id, generation));
  const auto parts = content_addressed_parts(chunk.id.view());
  if (!parts) {
    return qel_error::fail(qel_error::code::CLIENT_ARGUMENT_INVALID,
                           "invalid external chunk identity");
  }
  // The directory comes from the digest, not the generation: a digest starting with "ab" goes
  // under chunks/ab/ in both BLAKE3 forms.
  return fmt::format("qel/v{}/{}/{}/chunks/{}/{}", kExternalKeyFormatVersion, store_id, generation,
                     std::string_view(parts->digest).substr(0, 2), chunk.id.view());
}

}  // namespace qel::dfs
