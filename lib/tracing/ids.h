#pragma once
// Trace and span identities (W3C Trace Context sizes) and their hex forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel_tracing {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kSampledFlag = 0x01;

bool is_zero(const TraceId& id);
bool is_zero(const SpanId& id);

// Lower-case hexadecimal with leading zeros (32 and 16 digits).
std::string to_hex(const TraceId& id);
std::string to_hex(const SpanId& id);
// Exactly 32 / 16 lower-case hexadecimal digits.
std::optional<TraceId> trace_id_from_hex(std::string_view text);
std::optional<SpanId> span_id_from_hex(std::string_view text);

// Random non-zero identities from a per-thread generator.
TraceId random_trace_id();
SpanId random_span_id();

}  // namespace qel_tracing
