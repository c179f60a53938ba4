#pragma once
// The compact JSON writer behind log lines and fixed-layout bodies: strings
// are escaped minimally ("\b \t \n \f \r", other control bytes as \u00xx,
// "/" and non-ASCII raw) and invalid UTF-8 is replaced, never emitted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/text/utf8.h"

namespace qel_logging::json {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using qel::text::valid_utf8;

// Appends `text` as a JSON string with quotes. Each byte that does not start
// a valid UTF-8 sequence is written as U+FFFD.
void append_string(std::string& out, std::string_view text);

void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
// Shortest round-trip form; NaN and infinities have no JSON form and are
// written as null.
void append_double(std::string& out, double v);

// RFC 3339 in UTC ("2024-05-01T10:20:30.1234Z"): up to nine fraction digits,
// trailing zeros removed, no fraction when it is zero. Empty when the time
// lies outside years 0000..9999 or `nanos` is not below 10^9.
std::optional<std::string> format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos);

}  // namespace qel_logging::json
