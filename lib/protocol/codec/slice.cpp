/*
 * Builds shared slices over strings or over parts of other slices, and measures or joins the
 * slices of a message, keeping each slice tied to the storage it points into.
 */
#include "lib/protocol/codec/slice.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace qel_protocol {

Slice Slice::copy_of(std::span<const std::uint8_t> bytes) {
  return of(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Slice Slice::of(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  Slice s;
  // Taken after the move into shared storage: a short string may hold its characters inside the
  // object itself, so a pointer taken earlier would dangle.
  s.bytes = {reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size()};
  s.owner = std::move(owned);
  return s;
}

Slice Slice::sub(std::size_t offset, std::size_t length) const {
  // Subtracting instead of adding keeps a huge length from wrapping past the check.
  assert(offset <= bytes.size() && length <= bytes.size() - offset);
  return Slice{owner, bytes.subspan(offset, length)};
}

std::size_t WireMessage::size() const {
  std::size_t n = 0;
  for (const Slice& s : slices) n += s.size();
  return n;
}

Slice WireMessage::contiguous() const {
  if (slices.size() == 1) return slices.front();
  return Slice::of(to_string());
}

std::string WireMessage::to_string() const {
  std::string out;
  out.reserve(size());
  for (const Slice& s : slices) out.append(reinterpret_cast<const char*>(s.bytes.data()), s.size());
  return out;
}

}  // namespace qel_protocol
