#pragma once
// The FUSE callbacks, shared by the request metrics and the errno mapping.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::node::fuse {

// The FUSE callbacks, in the label order of qel_fuse_callbacks_total; Ioctl
// last, as its series is created only by the first ioctl.
enum class Op : std::uint8_t {
  Init,
  Destroy,
  Lookup,
  Forget,
  Getattr,
  Statfs,
  Setattr,
  Readlink,
  Mkdir,
  Unlink,
  Rmdir,
  Symlink,
  Rename,
  Link,
  Open,
  Read,
  Write,
  CopyFileRange,
  Flush,
  Release,
  Fsync,
  Opendir,
  Readdir,
  Releasedir,
  Fsyncdir,
  Create,
  Getlk,
  Setlk,
  Mknod,
  Access,
  Getxattr,
  Listxattr,
  Setxattr,
  Removexattr,
  Ioctl,
};
inline constexpr std::size_t kOpCount = 35;
inline constexpr std::size_t kPrecreatedOps = 34;
// The operation label of a callback ("copy_file_range", "getxattr", ...).
std::string_view op_label(Op op);

}  // namespace qel::node::fuse
