#pragma once
// Error constructors shared by every log backend and the frame functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/meta/store/policy/maintenance_policy.h"  // invalid_log

namespace qel::meta::store::journal {
// IO_UNAVAILABLE with the text.
qel_error::Error unavailable(std::string_view text);
// IO_CAPACITY with the text.
qel_error::Error full(std::string_view text);
// META_LOG_FENCED naming the found and the current writer term.
qel_error::Error fenced(std::uint64_t found, std::uint64_t current);
// Puts a context before an error; a format refusal stays a format refusal.
qel_error::Error log_context(qel_error::Error error, std::string_view context);

}  // namespace qel::meta::store::journal
