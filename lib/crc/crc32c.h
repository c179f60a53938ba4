#pragma once
// CRC32C (Castagnoli, reflected, initial and final value 0xffffffff).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::crc {

// Standard CRC32C of `len` bytes.
std::uint32_t crc32c(const void* data, std::size_t len);
inline std::uint32_t crc32c(std::span<const std::uint8_t> d) { return crc32c(d.data(), d.size()); }
inline std::uint32_t crc32c(std::string_view d) { return crc32c(d.data(), d.size()); }

// Continues a CRC32C: extend(crc32c(a), b) == crc32c(a + b).
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t len);

// Incremental form.
class Crc32c {
 public:
  Crc32c& update(const void* data, std::size_t len) {
    value_ = crc32c_extend(value_, data, len);
    return *this;
  }
  std::uint32_t value() const { return value_; }

 private:
  std::uint32_t value_ = 0;
};

}  // namespace qel::crc
