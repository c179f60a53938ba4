#pragma once
// Shared byte slices: bulk bytes (a received gRPC buffer, a verified chunk
// read, an encoded frame prefix) handed from one layer to the next without a
// copy. A slice keeps the storage it points into alive.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qel_protocol {

struct Slice {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;

  // A slice over its own copy of `bytes`.
  static Slice copy_of(std::span<const std::uint8_t> bytes);
  // A slice that owns `bytes` (moved, not copied).
  static Slice of(std::string bytes);

  std::size_t size() const { return bytes.size(); }
  // The bytes [offset, offset + length) sharing this slice's owner; the
  // range must lie inside the slice.
  Slice sub(std::size_t offset, std::size_t length) const;
};

// One gRPC message: its bytes in order, possibly in several slices.
struct WireMessage {
  std::vector<Slice> slices;

  std::size_t size() const;
  // The message as one contiguous slice: the only slice itself when there
  // is one, else a copy of all of them.
  Slice contiguous() const;
  // The bytes as an owned string (a copy).
  std::string to_string() const;
};

}  // namespace qel_protocol
