#pragma once
// The read activity a mount reports when the node attaches its data-path
// counters: the worker pool's accepted tasks and the time finished
// asynchronous reads wait for room in the completion channel.

#include <cstdint>
#include <functional>
#include <memory>

namespace qel::node::fuse {

struct ReadActivity {
  // Every change of the pool's accepted-task count (before, after); called
  // under the pool's lock, so it must not block or call the pool.
  std::function<void(std::uint64_t before, std::uint64_t after)> tasks;
  // Opens the wait of one finished asynchronous read; the wait ends when
  // the returned value is dropped.
  std::function<std::shared_ptr<void>()> completion_wait;
};

}  // namespace qel::node::fuse
