#pragma once
// The node identifier rule applied when a node registers: 1 to 128 bytes,
// each an ASCII letter, digit, "_" or "-".

#include <string_view>

namespace qel::config {

// True when `id` is 1..128 bytes of [A-Za-z0-9_-]. Looks at bytes, so any
// byte of a multi-byte UTF-8 character fails. Pure; never allocates.
[[nodiscard]] bool is_safe_node_id(std::string_view id) noexcept;

}  // namespace qel::config
