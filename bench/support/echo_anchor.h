#pragma once
// The anchor of the RPC benchmarks: plain gRPC unary calls
// ("/qel.test.Echo/Unary" with one byte) against an echo service on
// loopback without TLS, measured in the same run as the figure it anchors.

#include <memory>

namespace qel::bench {

class EchoAnchor {
 public:
  // Which channels the calling threads use.
  enum class Channels { PerThread, Shared };

  // Starts the echo server on 127.0.0.1 on a free port.
  EchoAnchor();
  // Shuts the server down (waiting at most 1 s for calls in flight).
  ~EchoAnchor();
  EchoAnchor(const EchoAnchor&) = delete;
  EchoAnchor& operator=(const EchoAnchor&) = delete;

  // Unary calls per second of `threads` callers over `seconds`.
  double rate(int threads, double seconds, Channels channels) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::bench
