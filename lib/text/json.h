#pragma once
// JSON string escaping as every writer of the system emits it: '"' and '\'
// escaped, "\b \t \n \f \r", other bytes below 0x20 as lower-case \u00xx,
// everything else ("/" and non-ASCII included) raw.

#include <string>
#include <string_view>

namespace qel::text {

// Appends the escaped bytes of `text`, without quotes.
void append_json_escaped(std::string& out, std::string_view text);

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qel::text
