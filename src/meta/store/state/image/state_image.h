#pragma once
// Between a state and the content of a checkpoint image: what an image
// captures of a state, and the state a decoded image holds, anchored at the
// log position the image was taken at.

#include "lib/error/error.h"
#include "src/meta/store/log/image.h"
#include "src/meta/store/state/state.h"

namespace qel::meta::store::state::image {

log::CapturedState capture(const State& state);

// Fills the retained data, rebuilds the history index and then the derived
// indexes, and anchors the state at `tip`. Inconsistent content fails with
// the history rebuild's errors.
qel_error::Result<State> restore(log::CapturedState captured, const Tip& tip);

}  // namespace qel::meta::store::state::image
