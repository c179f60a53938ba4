/*
 * Supplies default behaviour for the transport and source-provider ports, so that an
 * implementation offering only blocking operations still has asynchronous ones. Most asynchronous
 * defaults wrap the matching virtual synchronous call in a lambda and give it to one helper, which
 * applies the deadline and offloads the work. Overriding the synchronous method therefore changes
 * the asynchronous one too. The other defaults refuse, decline or admit at once, without
 * contacting a peer.
 */
#include "src/node/read/engine/ports.h"

#include "src/node/bridge/bridge.h"
#include "src/node/call_deadline/call_deadline.h"

namespace qel::node::read::engine {

namespace {

// Runs a blocking step of a port under the deadline without stalling the
// runtime; a step that ended by an exception becomes CLIENT_WORKER_FAILED.
template <typename F>
auto blocking_port_step(std::optional<Instant> deadline, F step)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  // The deadline is entered inside the closure, so it takes effect where the step runs and not in
  // the coroutine that waits. The closure is mutable because the step is called as a non-const
  // lvalue, matching the declared result type.
  auto bounded = [deadline, step = std::move(step)]() mutable {
    if (!deadline) return step();
    return call_deadline::within(*deadline, step);
  };
  auto offloaded = bridge::offload(std::move(bounded));
  auto out = co_await std::move(offloaded);
  // Two results are nested here: the outer one says whether the offloaded run itself ended
  // normally, the inner one is the step's own answer and passes through unchanged. The step must
  // return a type that can hold an error, or this line does not compile.
  if (!out) co_return std::unexpected(out.error().to_error());
  co_return std::move(*out);
}

}  // namespace

Status ChunkTransfer::read_verified_object(const PeerReadBatch& request,
                                           const qel::dfs::ChunkObject& object,
                                           std::span<std::uint8_t> target,
                                           const qel::clock::Clock& clock) {
  // Validation comes first, so a malformed request reports its own error and only a well-formed
  // one gets the refusal below.
  if (auto v = validate_verified_peer_object_request(request, object, target.size(), clock); !v) {
    return v;
  }
  return qel_error::fail(qel_error::code::NODE_TRANSFER_UNSUPPORTED, "DFS RDMA is not compiled");
}

Status ChunkTransfer::block_on_read(asio::awaitable<Status> read) {
  auto rt = bridge::SyncRuntime::current_or_new("qel-read");
  // On refusal the awaitable is dropped without having been started.
  if (!rt) return std::unexpected(std::move(rt).error());
  return rt->block_on<void>(std::move(read));
}

asio::awaitable<Status> ChunkTransfer::read_ranges_async(const PeerReadBatch& request,
                                                         std::span<std::uint8_t> target,
                                                         std::optional<Instant> deadline) {
  // The lambda refers to the caller's request and to the span in this coroutine's frame, so both
  // must live until the await returns.
  auto step = [&] { return read_ranges(request, target); };
  auto run = blocking_port_step(deadline, std::move(step));
  co_return co_await std::move(run);
}

asio::awaitable<Status> ChunkTransfer::read_crc32c_range_async(const PeerReadBatch& request,
                                                               const qel::dfs::ChunkObject& object,
                                                               std::span<std::uint8_t> target,
                                                               std::optional<Instant> deadline) {
  auto step = [&] { return read_crc32c_range(request, object, target); };
  auto run = blocking_port_step(deadline, std::move(step));
  co_return co_await std::move(run);
}

asio::awaitable<Result<NativeReadAdmission>> ChunkTransfer::admit_native_read_async(
    std::optional<Instant>) {
  // Success with a null handle: callers must test the Result, not the pointer.
  co_return NativeReadAdmission{};
}

asio::awaitable<Status> ChunkTransfer::read_verified_object_async(
    const PeerReadBatch& request, const qel::dfs::ChunkObject& object,
    std::span<std::uint8_t> target, std::optional<Instant> deadline,
    const qel::clock::Clock& clock) {
  auto step = [&] { return read_verified_object(request, object, target, clock); };
  auto run = blocking_port_step(deadline, std::move(step));
  co_return co_await std::move(run);
}

Result<ObjectStreamOutcome> ChunkTransfer::read_verified_object_to_sink(
    const PeerReadBatch& request, const qel::dfs::ChunkObject& object, ObjectStreamSink& sink,
    const ObjectFetchControl& control) {
  // A transport that overrides only the try_ form serves the asynchronous entry point as well,
  // since that one calls this method.
  return try_read_verified_object_to_sink(request, object, sink, control, 0);
}

Result<ObjectStreamOutcome> ChunkTransfer::try_read_verified_object_to_sink(
    const PeerReadBatch&, const qel::dfs::ChunkObject&, ObjectStreamSink&,
    const ObjectFetchControl&, std::uint64_t) {
  // The missing proof makes completed() false, which is a decline and not an error; the sink is
  // untouched.
  return ObjectStreamOutcome{};
}

asio::awaitable<Result<ObjectStreamOutcome>> ChunkTransfer::read_verified_object_to_sink_async(
    const PeerReadBatch& request, const qel::dfs::ChunkObject& object, ObjectStreamSink& sink,
    const ObjectFetchControl& control, std::optional<Instant> deadline) {
  auto step = [&] { return read_verified_object_to_sink(request, object, sink, control); };
  auto run = blocking_port_step(deadline, std::move(step));
  co_return co_await std::move(run);
}

asio::awaitable<Result<SuspectReview>> ChunkTransfer::review_suspect_chunk_async(
    const SuspectCopy&) {
  co_return qel_error::fail(qel_error::code::NODE_TRANSFER_UNSUPPORTED,
                            "DFS suspect review needs a peer transport");
}

asio::awaitable<Result<std::vector<ChunkSources>>> ReadSourceProvider::sources_for_async(
    const DfsChunkSourcesRequest& request, Instant deadline) {
  // The deadline is not optional here, so the helper always takes its bounded branch.
  auto step = [&] { return sources_for(request); };
  auto run = blocking_port_step(deadline, std::move(step));
  co_return co_await std::move(run);
}

}  // namespace qel::node::read::engine
