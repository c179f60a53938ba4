#pragma once
// The FUSE device shim: custom I/O hooks of the FUSE protocol library's
// session over a dup of the session descriptor. It
// - lets every receive thread read from its own (possibly cloned)
//   descriptor, and sends each reply on the descriptor that read its request
//   (notifications go to the session descriptor);
// - notes the kernel's INIT offer and sets, in the INIT reply, the
//   capabilities the library cannot request itself (parallel directory
//   operations, shared mmap of direct-I/O files, set-id clearing by the
//   file system), each only when offered;
// - notes, per receive thread, whether the request just read asks the file
//   system to clear set-id bits, which the library does not pass on.

#include <atomic>
#include <cstdint>
#include <memory>

#include "lib/error/error.h"

struct fuse_session;

namespace qel::node::fuse::device_shim {

class DeviceShim {
 public:
  // Installs the hooks on `se` (after its kernel mount). `userdata` must be
  // the session's userdata: the library hands it to the hooks.
  static qel_error::Result<std::unique_ptr<DeviceShim>> install(::fuse_session* se);
  ~DeviceShim();

  // Opens /dev/fuse and clones the session's connection onto it.
  qel_error::Result<int> clone_descriptor();
  // The calling receive thread reads from `fd` from now on (-1: the session
  // descriptor).
  void bind_thread(int fd);
  // After the library has processed a request read by this thread: a request
  // not answered yet is routed for the thread that will answer it. A reply
  // sent before (on this thread or another) needed no route.
  void settle();

  int session_fd() const { return session_fd_; }
  // Replies sent on a cloned descriptor (for tests).
  std::uint64_t replies_on_clones() const { return on_clones_.load(); }
  // The capabilities the INIT reply was given by the shim.
  bool patched_parallel_dirops() const { return parallel_dirops_.load(); }
  bool patched_direct_io_allow_mmap() const { return allow_mmap_.load(); }
  bool patched_handle_killpriv_v2() const { return killpriv_v2_.load(); }
  // Asks the kernel, in the INIT reply, to leave the clearing of set-id
  // bits to the file system (HANDLE_KILLPRIV_V2), when it offers that.
  // Called from the init callback, before the reply is sent.
  void request_handle_killpriv_v2();

  struct Impl;

 private:
  explicit DeviceShim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int session_fd_ = -1;
  std::atomic<std::uint64_t> on_clones_{0};
  std::atomic<bool> parallel_dirops_{false};
  std::atomic<bool> allow_mmap_{false};
  std::atomic<bool> killpriv_v2_{false};
  friend struct Impl;
};

// On a receive thread, inside the callback of the request it read last:
// whether the kernel asked that request (a write, truncation, chown, open
// or create) to clear the file's set-user-id and set-group-id bits. False
// on any other thread.
bool request_kills_suidgid();

// The shim of a session, found through the session's userdata, which must
// begin with a DeviceShim* (the mount context does).
DeviceShim* shim_of(void* userdata);

}  // namespace qel::node::fuse::device_shim
