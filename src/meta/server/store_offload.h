#pragma once
// The metadata store as the RPC handlers reach it: writes are handed to a
// pool of admission threads, since the engine's admission may wait on the
// calling thread for input permits and commit-queue room (up to its
// admission wait). Runtime threads only await the result; reads, which never
// wait, go straight to the store.

#include <memory>

#include "src/meta/store/engine/meta_store.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::server {

// `admission` runs the writes; it must have threads of its own, apart from
// the runtime and from the pool the log does its file work on.
std::shared_ptr<store::MetaStore> offload_writes(std::shared_ptr<store::MetaStore> inner,
                                                 qel::runtime::Executor admission);

}  // namespace qel::meta::server
