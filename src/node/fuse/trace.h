#pragma once
// The FUSE request trace: "fuse.trace", "fuse.time" and "fuse.ttl" records at
// level warn, switched on by QEL_FUSE_TRACE ("1" or "true", ASCII case
// ignored), read once per process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::node::fuse::trace {

// The rule for the variable's value; absent is off.
bool parse_switch(std::optional<std::string_view> value);
// The process's switch (the environment, read on first use).
bool enabled();
// Switch on and warn-level logging enabled.
bool active();

// "fuse.trace": one callback's entry. `fh` is 0 when there is none.
void request(std::string_view op, std::uint64_t ino, std::uint64_t fh, std::string_view name);
// "fuse.time" with the microseconds since `start`.
void elapsed(std::string_view op, std::uint64_t ino, std::chrono::steady_clock::time_point start,
             std::chrono::steady_clock::time_point now);
// "fuse.time" with a queue wait as well.
void queued(std::string_view op, std::uint64_t ino, std::uint64_t queue_us, std::uint64_t us);
// "fuse.ttl" before an attribute reply.
void ttl(std::string_view op, std::uint64_t ino, std::chrono::nanoseconds validity, bool priv);

// Whole microseconds from `from` to `to`, 0 when `to` is earlier.
std::uint64_t micros(std::chrono::steady_clock::time_point from,
                     std::chrono::steady_clock::time_point to);

}  // namespace qel::node::fuse::trace
