#pragma once
// The IDENTITY file that binds a log directory to one store, and the
// format-version check that every header reader of the log shares.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/format/format.h"
#include "src/meta/store/journal/frame.h"
#include "src/meta/store/local_log/file_ops.h"

namespace qel::meta::store::local_log {

using journal::Hash32;
using journal::StoreIdentity;

inline constexpr std::size_t kIdentitySize = 90;

// Succeeds for a header shorter than 6 bytes or with another magic (the
// caller's own checks refuse those); otherwise the version must be the
// registered one.
qel_error::Status check_tagged_header(qel::format::FormatId format, std::string_view magic,
                                      std::string_view path, std::span<const std::uint8_t> header);

std::array<std::uint8_t, kIdentitySize> identity_bytes(const StoreIdentity& identity);
qel_error::Result<StoreIdentity> read_identity_file(const std::string& path);
qel_error::Result<StoreIdentity> read_identity(const LogDir& dir);

void put_identity(std::uint8_t* p, const StoreIdentity& identity);
StoreIdentity get_identity(const std::uint8_t* p);
Hash32 blake3_of(std::span<const std::uint8_t> a, std::string_view context = {});

}  // namespace qel::meta::store::local_log
