// Basic value types shared by every DFS record: raw byte strings, the string
// newtypes that identify records, and the name tables of plain enumerations.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::dfs {

// A byte string (directory entry names, link targets, attribute values). Held
// as unsigned bytes so that ordering is bytewise and unsigned.
using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A string newtype: holds one UTF-8 string, compares and orders as its bytes.
// Construction checks nothing; the services that mint and accept ids do.
template <class Tag>
class StringId {
 public:
  StringId() = default;
  explicit StringId(std::string value) : value_(std::move(value)) {}
  explicit StringId(std::string_view value) : value_(value) {}
  explicit StringId(const char* value) : value_(value) {}

  const std::string& str() const { return value_; }
  std::string& mutable_str() { return value_; }
  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const StringId&, const StringId&) = default;
  friend std::strong_ordering operator<=>(const StringId& a, const StringId& b) {
    return a.value_.compare(b.value_) <=> 0;
  }

 private:
  std::string value_;
};

using NamespaceId = StringId<struct NamespaceIdTag>;
using InodeId = StringId<struct InodeIdTag>;
using FileVersionId = StringId<struct FileVersionIdTag>;
using LayoutRootId = StringId<struct LayoutRootIdTag>;
using OperationId = StringId<struct OperationIdTag>;
using ChunkId = StringId<struct ChunkIdTag>;
using CopyId = StringId<struct CopyIdTag>;
using ReplicationTaskId = StringId<struct ReplicationTaskIdTag>;

template <class T>
struct IsStringId : std::false_type {};
template <class Tag>
struct IsStringId<StringId<Tag>> : std::true_type {};

// Marks an optional field that the JSON form leaves out when absent instead of
// writing null. The store encoding is unaffected.
struct OmitIfAbsent {};
inline constexpr OmitIfAbsent omit_if_absent{};

}  // namespace qel::dfs

template <class Tag>
struct std::hash<qel::dfs::StringId<Tag>> {
  std::size_t operator()(const qel::dfs::StringId<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};
