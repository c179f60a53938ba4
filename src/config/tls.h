#pragma once
// Transport security settings and the reader of trusted node certificates.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/error/error.h"

namespace qel::config {

struct Config;

namespace tls {

qel_error::Status validate(const Config& config);

// The DER bytes of the one certificate in `path` (PEM or raw DER). Reads
// the file on every call.
qel_error::Result<std::vector<std::uint8_t>> read_certificate_der(const std::string& path);

}  // namespace tls
}  // namespace qel::config
