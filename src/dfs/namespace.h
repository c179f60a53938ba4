// Namespace records: inodes with their kind and POSIX attributes, directory
// entries and their keys, file versions and the layouts that map a version's
// bytes onto chunks. Field order in every walker is the order of all forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/dfs/bytes_key_map.h"
#include "src/dfs/codec.h"
#include "src/dfs/types.h"

namespace qel::dfs {

// Alternatives of SpecialNode, declared outside it so that they are complete
// (with their member initialisers) where the variant needs them.
namespace special_node {
// An alternative without fields is written in JSON as its bare name, as in "Fifo".
struct Fifo {
  static constexpr std::string_view kName = "Fifo";
  friend bool operator==(const Fifo&, const Fifo&) = default;
};
struct Socket {
  static constexpr std::string_view kName = "Socket";
  friend bool operator==(const Socket&, const Socket&) = default;
};
// With a field, the JSON form becomes an object under the name, as in {"BlockDevice":{"rdev":7}}.
struct BlockDevice {
  static constexpr std::string_view kName = "BlockDevice";
  std::uint64_t rdev = 0;
  // Self is deduced as const or non-const, so one walker serves both writing a record and filling
  // one in.
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("rdev", s.rdev);
  }
  friend bool operator==(const BlockDevice&, const BlockDevice&) = default;
};
struct CharDevice {
  static constexpr std::string_view kName = "CharDevice";
  std::uint64_t rdev = 0;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("rdev", s.rdev);
  }
  friend bool operator==(const CharDevice&, const CharDevice&) = default;
};
}  // namespace special_node

// Device and special-file kinds of a Special inode.
struct SpecialNode {
  using Fifo = special_node::Fifo;
  using Socket = special_node::Socket;
  using BlockDevice = special_node::BlockDevice;
  using CharDevice = special_node::CharDevice;
  using EnumVariant = std::variant<Fifo, Socket, BlockDevice, CharDevice>;
  // The position of an alternative is its index in the store form: Fifo 0, Socket 1, BlockDevice
  // 2, CharDevice 3. Reordering them would make stored values read back as another kind.
  EnumVariant value;

  // The variant starts at its first alternative, so a default SpecialNode is a Fifo.
  SpecialNode() = default;
  // Takes an alternative by value and moves it in, so SpecialNode::Fifo{} can be given where a
  // SpecialNode is expected.
  template <class A>
  requires std::is_constructible_v<EnumVariant, A> SpecialNode(A alt)
      : value(std::move(alt)) {}  // NOLINT: implicit by design

  friend bool operator==(const SpecialNode&, const SpecialNode&) = default;
};

// What an inode is. The alternative's index is stored as with SpecialNode: File 0, Directory 1,
// Symlink 2, Special 3, and File is the default. A Special is followed by the index of its node,
// so character device 2049 is written as 03 03 81 10, the last two bytes being 2049 in seven-bit
// groups, low group first.
struct InodeKind {
  struct File {
    static constexpr std::string_view kName = "File";
    friend bool operator==(const File&, const File&) = default;
  };
  struct Directory {
    static constexpr std::string_view kName = "Directory";
    friend bool operator==(const Directory&, const Directory&) = default;
  };
  struct Symlink {
    static constexpr std::string_view kName = "Symlink";
    friend bool operator==(const Symlink&, const Symlink&) = default;
  };
  struct Special {
    static constexpr std::string_view kName = "Special";
    static constexpr bool kCarried = true;
    SpecialNode node;
    template <class Self, class V>
    static void fields(Self& s, V&& v) {
      v("node", s.node);
    }
    friend bool operator==(const Special&, const Special&) = default;
  };
  using EnumVariant = std::variant<File, Directory, Symlink, Special>;
  EnumVariant value;

  InodeKind() = default;
  template <class A>
  requires std::is_constructible_v<EnumVariant, A> InodeKind(A alt)
      : value(std::move(alt)) {}  // NOLINT: implicit by design

  bool is_file() const { return std::holds_alternative<File>(value); }
  bool is_directory() const { return std::holds_alternative<Directory>(value); }
  bool is_symlink() const { return std::holds_alternative<Symlink>(value); }
  // Null unless the inode is Special. The pointer reaches into this object, so it must not be used
  // after the kind is reassigned or destroyed.
  const SpecialNode* special() const {
    const auto* s = std::get_if<Special>(&value);
    return s ? &s->node : nullptr;
  }

  friend bool operator==(const InodeKind&, const InodeKind&) = default;
};

struct InodeAttributes {
  // The type of the inode is held by InodeKind; nothing in these records compares it with mode.
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t nlink = 0;
  std::uint64_t atime_unix_ms = 0;
  std::uint64_t mtime_unix_ms = 0;
  std::uint64_t ctime_unix_ms = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("mode", s.mode);
    v("uid", s.uid);
    v("gid", s.gid);
    v("nlink", s.nlink);
    v("atime_unix_ms", s.atime_unix_ms);
    v("mtime_unix_ms", s.mtime_unix_ms);
    v("ctime_unix_ms", s.ctime_unix_ms);
  }
  friend bool operator==(const InodeAttributes&, const InodeAttributes&) = default;
};

// Extended attributes: name bytes to value bytes, ordered bytewise by name.
// Written through the bytes-keyed map rules (names as lower-case hex texts).
using XattrMap = bytes_key_map::Map;

struct InodeRecord {
  NamespaceId namespace_id;
  InodeId inode_id;
  InodeKind kind;
  InodeAttributes attributes;
  // An empty optional is stored as the byte 00, a present one as 01 and then the value.
  std::optional<FileVersionId> head_version_id;
  std::optional<Bytes> symlink_target;
  XattrMap xattrs;
  std::uint64_t revision = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("namespace_id", s.namespace_id);
    v("inode_id", s.inode_id);
    v("kind", s.kind);
    v("attributes", s.attributes);
    v("head_version_id", s.head_version_id);
    v("symlink_target", s.symlink_target);
    v("xattrs", s.xattrs);
    v("revision", s.revision);
  }
  friend bool operator==(const InodeRecord&, const InodeRecord&) = default;
};

// Key of one directory entry. Ordered field by field, bytewise.
struct DentryKey {
  NamespaceId namespace_id;
  InodeId parent_inode_id;
  // Raw bytes, compared as unsigned values: 0x7f sorts before 0x80.
  Bytes name;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("namespace_id", s.namespace_id);
    v("parent_inode_id", s.parent_inode_id);
    v("name", s.name);
  }
  friend bool operator==(const DentryKey&, const DentryKey&) = default;
  // Members are compared in declaration order, so the entries of one directory sort next to each
  // other, by name within it. Moving a member would break that grouping.
  friend auto operator<=>(const DentryKey&, const DentryKey&) = default;
};

struct Dentry {
  DentryKey key;
  InodeId inode_id;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("key", s.key);
    v("inode_id", s.inode_id);
  }
  friend bool operator==(const Dentry&, const Dentry&) = default;
};

struct RenameOutcome {
  InodeRecord inode;
  // Empty when no inode was replaced.
  std::optional<InodeRecord> replaced_inode;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("inode", s.inode);
    v("replaced_inode", s.replaced_inode);
  }
  friend bool operator==(const RenameOutcome&, const RenameOutcome&) = default;
};

// One link in the path from inode to data: head_version_id names a FileVersion, whose layout_root
// names a LayoutRoot, whose extents name chunks. The links are ids, not pointers, so following one
// needs a lookup.
struct FileVersion {
  FileVersionId id;
  InodeId inode_id;
  // Null in JSON and the byte 00 in the store form when the version has no parent.
  std::optional<FileVersionId> parent_version;
  std::uint64_t length = 0;
  LayoutRootId layout_root;
  std::uint64_t created_at_unix_ms = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("id", s.id);
    v("inode_id", s.inode_id);
    v("parent_version", s.parent_version);
    v("length", s.length);
    v("layout_root", s.layout_root);
    v("created_at_unix_ms", s.created_at_unix_ms);
  }
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// File bytes [file_offset, file_offset + length) are chunk bytes
// [chunk_offset, chunk_offset + length) of chunk_id.
struct Extent {
  // For file_offset 4096, length 100 and chunk_offset 10, file byte 4100 is chunk byte 10 + (4100
  // - 4096) = 14, and file byte 4196 is already outside.
  std::uint64_t file_offset = 0;
  std::uint64_t length = 0;
  ChunkId chunk_id;
  std::uint64_t chunk_offset = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("file_offset", s.file_offset);
    v("length", s.length);
    v("chunk_id", s.chunk_id);
    v("chunk_offset", s.chunk_offset);
  }
  friend bool operator==(const Extent&, const Extent&) = default;
};

struct LayoutRoot {
  LayoutRootId id;
  std::uint64_t file_length = 0;
  // The vector is not sorted here, so whoever builds it must add extents in order.
  std::vector<Extent> inline_extents;  // ascending by file offset

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("id", s.id);
    v("file_length", s.file_length);
    v("inline_extents", s.inline_extents);
  }
  friend bool operator==(const LayoutRoot&, const LayoutRoot&) = default;
};

// One entry of a directory listing; held in memory only.
struct DirEntryRecord {
  Bytes name;
  InodeId inode_id;
  InodeKind kind;
  friend bool operator==(const DirEntryRecord&, const DirEntryRecord&) = default;
};

// InodeAttributes and SpecialNode have no store form of their own in this list; they are stored as
// part of an InodeRecord, which in turn has no JSON form here.
QEL_DFS_STORE_FORMS(InodeRecord)
QEL_DFS_STORE_FORMS(DentryKey)
QEL_DFS_STORE_FORMS(Dentry)
QEL_DFS_STORE_FORMS(RenameOutcome)
QEL_DFS_STORE_FORMS(FileVersion)
QEL_DFS_STORE_FORMS(LayoutRoot)
QEL_DFS_STORE_FORMS(Extent)

QEL_DFS_JSON_FORM(FileVersion)
QEL_DFS_JSON_FORM(LayoutRoot)
QEL_DFS_JSON_FORM(Extent)
QEL_DFS_JSON_FORM(InodeAttributes)
QEL_DFS_JSON_FORM(SpecialNode)

}  // namespace qel::dfs
