#pragma once
// Strict reading of JSON records: how a refusal names the value it found,
// unit enumeration variants, and parsing that refuses a key given twice.
// Each reader raises refusals as its own error, through a Refuse function.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::dfs::json_strict {

// Raises a refusal with its message; must not return (it throws).
using Refuse = void (*)(std::string message);

// The value as a refusal names it: "null", "boolean", "string", "integer",
// "floating point", "sequence" or "map". With `with_value` a scalar also
// carries its text: boolean `true`, string "x", integer `7`.
std::string found(const nlohmann::json& j, bool with_value);

// Raises "invalid type: <found>, expected <expected>".
[[noreturn]] void wrong_type(const nlohmann::json& j, std::string_view expected, bool with_value,
                             Refuse refuse);

// The variant of a unit enumeration written "Name" or {"Name":null}; none
// for any other value.
std::optional<std::string> unit_variant_name(const nlohmann::json& j);

// The 32 bytes of a digest, written as an array of 32 integers below 256.
// Each integer is read by `read_u64`; a value that is no array is named by
// `wrong_type`.
void read_digest_bytes(const nlohmann::json& j, std::span<std::uint8_t, 32> out,
                       std::uint64_t (*read_u64)(const nlohmann::json&),
                       void (*wrong_type)(const nlohmann::json&, std::string_view), Refuse refuse);

// Parses one JSON text, raising "duplicate field `<key>`" for a key given
// twice in one object. A syntax error throws nlohmann's parse_error when
// `allow_exceptions`, else yields a discarded value.
nlohmann::json parse_unique_keys(std::string_view text, Refuse refuse, bool allow_exceptions);

}  // namespace qel::dfs::json_strict
