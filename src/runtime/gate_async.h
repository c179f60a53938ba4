#pragma once
// The coroutine form of a gate's closing wait (gate.h).

#include <asio/awaitable.hpp>

#include "lib/clock/clock.h"
#include "src/runtime/gate.h"

namespace qel::runtime {

// Closes `gate`, then parks the calling coroutine, without holding its
// thread, until no pass is left (true) or `clock` reaches `deadline`
// (false). The gate may go during the wait; the clock must outlive it.
// Throws asio::system_error (operation_aborted) when the waiting task is
// cancelled.
[[nodiscard]] asio::awaitable<bool> close_and_wait_async(Gate& gate, const qel::clock::Clock& clock,
                                                         Gate::Instant deadline);

}  // namespace qel::runtime
