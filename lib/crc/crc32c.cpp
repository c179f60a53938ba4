#include "lib/crc/crc32c.h"

#include <isa-l/crc.h>

#include <climits>

namespace qel::crc {

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t len) {
  // ISA-L works on the uninverted register and takes an int length.
  std::uint32_t reg = ~crc;
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    std::size_t piece = len > static_cast<std::size_t>(INT_MAX) ? (1u << 30) : len;
    reg = crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(piece), reg);
    p += piece;
    len -= piece;
  }
  return ~reg;
}

std::uint32_t crc32c(const void* data, std::size_t len) { return crc32c_extend(0, data, len); }

}  // namespace qel::crc
