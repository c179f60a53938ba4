#pragma once
// The checkpoint image of the live metadata state: what an image captures of
// a state, the state rebuilt from an image's content, and the image bytes of
// a state. Decoding rebuilds the history index and the derived indexes.

#include <cstdint>
#include <span>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/records/image.h"
#include "src/meta/store/state/state.h"

namespace qel::meta::store::state::replay {

// The content of a state that an image holds, and the state rebuilt from it.
records::CapturedState capture(const State& state);
[[nodiscard]] qel_error::Result<State> restore_state(const records::CapturedState& captured);

// The charge of capturing the state, with its root-command index charge.
[[nodiscard]] qel_error::Result<std::uint64_t> image_capture_charge(const State& state);
[[nodiscard]] qel_error::Result<std::vector<std::uint8_t>> encode_image(const State& state,
                                                                        std::uint64_t limit);
[[nodiscard]] qel_error::Result<State> decode_image(std::span<const std::uint8_t> bytes,
                                                    std::uint64_t limit);

}  // namespace qel::meta::store::state::replay
