/*
 * Compares bytes with fixed ranges, so the result does not depend on the locale, and stops at the
 * first mismatch.
 */
#include "src/config/node_id.h"

namespace qel::config {

bool is_safe_node_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (const unsigned char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qel::config
