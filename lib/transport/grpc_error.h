#pragma once
// The error of channel and listener set-up; callers turn it into an Error of
// their own domain.

#include <optional>
#include <string>

#include "lib/transport/io_error.h"

namespace qel_transport::error {

class GrpcError {
 public:
  enum class Variant { InvalidEndpoint, InvalidTlsConfiguration, ReadTlsFile, Transport };

  static GrpcError invalid_endpoint(std::string text);
  static GrpcError invalid_tls_configuration(std::string text);
  static GrpcError read_tls_file(std::string path, io::IoError source);
  // `text` is the transport error's own text; `source` its first I/O error.
  static GrpcError transport(std::string text, std::optional<io::IoError> source = std::nullopt);

  Variant variant() const { return variant_; }
  const std::string& text() const { return text_; }
  const std::string& path() const { return path_; }
  // The next error of the chain: the I/O error of ReadTlsFile and Transport.
  const io::IoError* source() const { return source_ ? &*source_ : nullptr; }

  std::string display() const;
  std::string debug() const;

 private:
  Variant variant_ = Variant::Transport;
  std::string text_;
  std::string path_;
  std::optional<io::IoError> source_;
};

}  // namespace qel_transport::error
