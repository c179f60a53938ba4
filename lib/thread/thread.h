#pragma once
// Starting and naming the process's own threads. Names follow
// "qel-<role>[-<index>]" and are cut to the kernel's 15 bytes. A thread that
// cannot be started is an Error value, not an exception.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/error/error.h"

namespace qel_thread {

// Names the calling thread; `name` is cut to 15 bytes.
void set_name(std::string_view name);

// Starts `body` on a new thread named `name` (the name is set before this
// returns). When the system cannot start a thread, the result is the
// catalogue's error of the operating-system error (usually EAGAIN) and
// `body` is destroyed unrun.
[[nodiscard]] qel_error::Result<std::thread> start(std::string name,
                                                   std::move_only_function<void()> body);

// As `start`, for a body that watches a stop token: the thread is a
// std::jthread, which asks the body to stop and joins it when destroyed.
[[nodiscard]] qel_error::Result<std::jthread> start_stoppable(
    std::string name, std::move_only_function<void(std::stop_token)> body);

// The way a component starts its threads; `start` unless a test hands in
// another (for example one that fails once).
using Starter =
    std::function<qel_error::Result<std::thread>(std::string, std::move_only_function<void()>)>;

// `start` as a Starter.
Starter default_starter();

}  // namespace qel_thread
