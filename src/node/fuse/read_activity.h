#pragma once
// The read activity a mount reports when the node attaches its data-path
// counters: the worker pool's accepted tasks, the time finished
// asynchronous reads wait for room in the completion channel, and the
// read-timing record of each read.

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
  // Begins the read-timing record of one read at its callback; the result
  // finishes it with the read's success (empty: no record was taken).
  std::function<std::function<void(bool)>()> read_record;
};

}  // namespace qel::node::fuse
