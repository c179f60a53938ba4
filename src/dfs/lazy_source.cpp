/*
 * Validates lazy file specs and turns them into JSON text and back. Each refusal goes through one
 * helper, so callers see the same code and message whichever rule was broken. parse() checks the
 * JSON shape first, copies the values into a spec, then hands it to validate() for the length and
 * kind rules. serialize() does not call validate().
 */
#include "src/dfs/lazy_source.h"

#include <nlohmann/json.hpp>

#include "src/dfs/codec_walk.h"

namespace qel::dfs::lazy_source {

QEL_DFS_DEFINE_JSON_FORM(LazyFillBinding)
QEL_DFS_DEFINE_JSON_FORM(LazyFileSpec)
QEL_DFS_DEFINE_JSON_FORM(BindLazySourceRequest)

namespace {

qel_error::Status invalid_binding() {
  return qel_error::fail(qel_error::code::NODE_VFS_INVALID,
                         "invalid or oversized lazy file binding");
}

bool kind_byte_allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

qel_error::Status LazyFileSpec::validate() const {
  // The top bit must be clear: 2^63 - 1 shifts to 0 and passes, 2^63 shifts to 1 and is refused.
  if ((length >> 63) != 0) return invalid_binding();
  const std::string& kind = binding.kind;
  if (kind.empty() || kind.size() > kMaxKindLength) return invalid_binding();
  for (char c : kind) {
    if (!kind_byte_allowed(static_cast<unsigned char>(c))) return invalid_binding();
  }
  if (binding.payload.size() > kMaxPayloadLength) return invalid_binding();
  return {};
}

std::string LazyFileSpec::serialize() const {
  std::string out;
  codec::json(out, *this);
  return out;
}

qel_error::Result<LazyFileSpec> LazyFileSpec::parse(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const std::exception&) {
    return std::unexpected(invalid_binding().error());
  }
  LazyFileSpec spec;
  const auto fail = [] { return std::unexpected(invalid_binding().error()); };
  // A size of 2 with both names present leaves no room for an unknown key.
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("length") || !doc.contains("binding")) {
    return fail();
  }
  const auto& length = doc["length"];
  const auto& binding = doc["binding"];
  if (!length.is_number_unsigned() || !binding.is_object() || binding.size() != 2 ||
      !binding.contains("kind") || !binding.contains("payload")) {
    return fail();
  }
  const auto& kind = binding["kind"];
  const auto& payload = binding["payload"];
  // The size is checked before reserve(), so an oversized array is refused without allocating for
  // the copy.
  if (!kind.is_string() || !payload.is_array() || payload.size() > kMaxPayloadLength) return fail();
  spec.length = length.get<std::uint64_t>();
  spec.binding.kind = kind.get<std::string>();
  spec.binding.payload.reserve(payload.size());
  for (const auto& b : payload) {
    // Checked before the narrowing cast, which would turn 256 into 0.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return fail();
    spec.binding.payload.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  QEL_CHECK(spec.validate());
  return spec;
}

}  // namespace qel::dfs::lazy_source
