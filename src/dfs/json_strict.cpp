/*
 * Supplies the checks and refusal messages for strict JSON reading. Refusals go through the
 * caller's Refuse function, and the code after such a call counts on it not returning. Duplicate
 * keys are caught during parsing, because the finished object would hold a key just once.
 */
#include "src/dfs/json_strict.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace qel::dfs::json_strict {

using Json = nlohmann::json;

std::string found(const Json& j, bool with_value) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      if (!with_value) return "boolean";
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      // dump() supplies the quotes and escapes, so the text x appears as "x".
      return with_value ? "string " + j.dump() : "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return with_value ? "integer `" + j.dump() + "`" : "integer";
    case Json::value_t::number_float:
      return with_value ? "floating point `" + j.dump() + "`" : "floating point";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void wrong_type(const Json& j, std::string_view expected, bool with_value, Refuse refuse) {
  refuse("invalid type: " + found(j, with_value) + ", expected " + std::string(expected));
  // Keeps the [[noreturn]] promise should refuse come back after all.
  std::abort();  // a Refuse throws
}

std::optional<std::string> unit_variant_name(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  // The size test guards begin(), which must not be dereferenced on an empty object.
  if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) return j.begin().key();
  return std::nullopt;
}

void read_digest_bytes(const Json& j, std::span<std::uint8_t, 32> out,
                       std::uint64_t (*read_u64)(const Json&),
                       void (*wrong_type)(const Json&, std::string_view), Refuse refuse) {
  // This is the parameter, which hides the function of the same name above; it too must not
  // return, or a non-array would be indexed below.
  if (!j.is_array()) wrong_type(j, "an array of length 32");
  if (j.size() != 32) {
    refuse("invalid length " + std::to_string(j.size()) + ", expected an array of length 32");
  }
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint64_t v = read_u64(j[i]);
    // Bytes before a refused element have already been written to out.
    if (v > 255) refuse("invalid value: integer `" + std::to_string(v) + "`, expected u8");
    out[i] = static_cast<std::uint8_t>(v);
  }
}

Json parse_unique_keys(std::string_view text, Refuse refuse, bool allow_exceptions) {
  // One key set per open object, innermost last. In {"a":{"a":1},"a":2} the inner "a" is accepted
  // and the second outer one refused.
  std::vector<std::set<std::string>> seen;
  Json::parser_callback_t cb = [&seen, refuse](int, Json::parse_event_t event, Json& value) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = value.get<std::string>();
        if (!seen.back().insert(key).second) refuse("duplicate field `" + key + "`");
        break;
      }
      default:
        break;
    }
    return true;
  };
  // The last argument keeps comments a syntax error. A throwing refuse leaves the parser even when
  // allow_exceptions is false.
  return Json::parse(text.begin(), text.end(), cb, allow_exceptions, false);
}

}  // namespace qel::dfs::json_strict
