#pragma once
// Failures of logging itself: one line on standard error beginning
// "qel-logging fallback: ". Never fails and never blocks on a lock.

#include <string_view>

namespace qel_logging::fallback {

// Writes "qel-logging fallback: " + text + "\n" to standard error in one
// write; an unwritable standard error is ignored.
void report(std::string_view text);

}  // namespace qel_logging::fallback
