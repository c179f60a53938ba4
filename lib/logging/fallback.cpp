/*
 * Writes one prefixed line to standard error, continuing after short writes.
 */
#include "lib/logging/fallback.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qel_logging::fallback {

void report(std::string_view text) {
  std::string line = "qel-logging fallback: ";
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace qel_logging::fallback
