/*
 * Turns a FUSE callback's enum value into its metric label through a fixed table.
 */
#include "src/node/fuse/op.h"

namespace qel::node::fuse {

namespace {

// Indexed by the enum value, so its order must follow Op; a name moved here would mislabel a
// callback.
constexpr std::string_view kOpLabels[kOpCount] = {
    "init",     "destroy", "lookup",     "forget",          "getattr",  "statfs",      "setattr",
    "readlink", "mkdir",   "unlink",     "rmdir",           "symlink",  "rename",      "link",
    "open",     "read",    "write",      "copy_file_range", "flush",    "release",     "fsync",
    "opendir",  "readdir", "releasedir", "fsyncdir",        "create",   "getlk",       "setlk",
    "mknod",    "access",  "getxattr",   "listxattr",       "setxattr", "removexattr", "ioctl"};

}  // namespace

std::string_view op_label(Op op) { return kOpLabels[static_cast<std::size_t>(op)]; }

}  // namespace qel::node::fuse
