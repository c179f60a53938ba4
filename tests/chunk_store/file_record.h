// Records, in the order they took effect, the calls of this process that
// change files under one directory: creations, writes, truncations, syncs,
// renames, links, unlinks and new directories. The calls are caught by
// definitions of the C library's functions in this test program, so the
// code under test runs unchanged; outside a recording they pass through.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::chunk_testing {

struct FileOp {
  enum class Kind : std::uint8_t {
    Create,
    Write,
    Truncate,
    Sync,
    Rename,
    Link,
    Unlink,
    Mkdir,
    Mark
  };
  Kind kind = Kind::Mark;
  ino_t ino = 0;  // the file or directory written, synced, made or linked
  // The directory entry concerned (Create, Mkdir, Unlink, Link target,
  // Rename source) and the Rename target.
  ino_t dir = 0;
  std::string name;
  ino_t to_dir = 0;
  std::string to_name;
  std::uint64_t offset = 0;  // Write: where; Truncate: the new size
  std::string data;          // Write: the bytes; Mark: the text
  bool is_dir = false;       // Sync of a directory
  std::string path;          // where it happened (for filters and messages)
};

// Starts recording the changes under `root` (an existing directory).
void start_recording(const std::string& root);
// Ends the recording and returns the operations, marks included.
std::vector<FileOp> stop_recording();
// Inserts a mark (such as "an acknowledgement came back here").
void mark(const std::string& text);

}  // namespace qel::chunk_testing
