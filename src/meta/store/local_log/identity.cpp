/*
 * Encodes and checks the 90-byte record that ties a log directory to one store, and holds the
 * version check and hash helper for tagged headers. Encoding puts a magic, a version and three
 * 16-byte identifiers first, then a hash over them and a checksum over everything before it.
 * Reading decodes the identifiers, encodes them again and compares all 90 bytes, so encoder and
 * reader can't drift apart.
 */
#include "src/meta/store/local_log/identity.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "src/meta/store/journal/errors.h"

namespace qel::meta::store::local_log {

using journal::invalid_log;
using qel_error::Result;
using qel_error::Status;

Status check_tagged_header(qel::format::FormatId format, std::string_view magic,
                           std::string_view path, std::span<const std::uint8_t> header) {
  // The version is the big-endian pair at bytes 4 and 5, hence the minimum of six; magic must hold
  // at least four bytes.
  if (header.size() < 6 || std::memcmp(header.data(), magic.data(), 4) != 0) return {};
  return qel::format::check(format, path, get_be16(header.data() + 4));
}

void put_identity(std::uint8_t* p, const StoreIdentity& id) {
  std::copy(id.store_id.begin(), id.store_id.end(), p);
  std::copy(id.cluster_id.begin(), id.cluster_id.end(), p + 16);
  std::copy(id.incarnation.begin(), id.incarnation.end(), p + 32);
}

StoreIdentity get_identity(const std::uint8_t* p) {
  StoreIdentity id;
  std::copy(p, p + 16, id.store_id.begin());
  std::copy(p + 16, p + 32, id.cluster_id.begin());
  std::copy(p + 32, p + 48, id.incarnation.begin());
  return id;
}

// The context is hashed directly before the data, with no separator or length between them.
Hash32 blake3_of(std::span<const std::uint8_t> a, std::string_view context) {
  qel::blake3::Hasher h;
  if (!context.empty()) h.update(context);
  h.update(a);
  return h.finalize();
}

std::array<std::uint8_t, kIdentitySize> identity_bytes(const StoreIdentity& identity) {
  std::array<std::uint8_t, kIdentitySize> b{};
  std::memcpy(b.data(), "QELI", 4);
  put_be16(b.data() + 4, 1);
  put_identity(b.data() + 6, identity);
  // The hash covers bytes 0 to 53 (6 + 48) and fills 54 to 85; the checksum then covers 0 to 85,
  // hash included, so this order matters.
  const Hash32 h = blake3_of(std::span<const std::uint8_t>(b.data(), 54));
  std::copy(h.begin(), h.end(), b.begin() + 54);
  put_be32(b.data() + 86, qel::crc::crc32c(b.data(), 86));
  return b;
}

Result<StoreIdentity> read_identity_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(qel_error::Error::from_errno(errno));
  File f(fd, path);
  const auto st = QEL_TRY(stat_file(f));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 6) return std::unexpected(invalid_log("IDENTITY length"));
  std::uint8_t head[6];
  QEL_CHECK(read_exact(f, 0, head));
  // The version is checked before the exact length, so a file of another version and size is
  // reported by its version.
  QEL_CHECK(check_tagged_header(qel::format::FormatId::MetaIdentity, "QELI", path, head));
  if (size != kIdentitySize) return std::unexpected(invalid_log("IDENTITY length"));
  std::array<std::uint8_t, kIdentitySize> b{};
  QEL_CHECK(read_exact(f, 0, b));
  const StoreIdentity id = get_identity(b.data() + 6);
  if (b != identity_bytes(id)) return std::unexpected(invalid_log("IDENTITY format/hash/CRC"));
  return id;
}

Result<StoreIdentity> read_identity(const LogDir& dir) {
  return read_identity_file(dir.path("IDENTITY"));
}

}  // namespace qel::meta::store::local_log
