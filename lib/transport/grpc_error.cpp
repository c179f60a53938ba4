/*
 * Builds transport errors through one named factory per kind and renders them as text. Each
 * factory records a variant tag plus the strings it needs, and display() and debug() switch on
 * that tag, so a new kind needs a factory and a case in both.
 */
#include "lib/transport/grpc_error.h"

#include <fmt/format.h>

namespace qel_transport::error {

GrpcError GrpcError::invalid_endpoint(std::string text) {
  GrpcError e;
  e.variant_ = Variant::InvalidEndpoint;
  e.text_ = std::move(text);
  return e;
}

GrpcError GrpcError::invalid_tls_configuration(std::string text) {
  GrpcError e;
  e.variant_ = Variant::InvalidTlsConfiguration;
  e.text_ = std::move(text);
  return e;
}

GrpcError GrpcError::read_tls_file(std::string path, io::IoError source) {
  GrpcError e;
  e.variant_ = Variant::ReadTlsFile;
  e.path_ = std::move(path);
  // Taken before the move below, which may leave `source` without its message.
  e.text_ = source.display();
  e.source_ = std::move(source);
  return e;
}

// Neither rendering prints `source`, so `text` has to describe the cause by itself.
GrpcError GrpcError::transport(std::string text, std::optional<io::IoError> source) {
  GrpcError e;
  e.variant_ = Variant::Transport;
  e.text_ = std::move(text);
  e.source_ = std::move(source);
  return e;
}

std::string GrpcError::display() const {
  switch (variant_) {
    case Variant::InvalidEndpoint:
      return fmt::format("invalid gRPC endpoint `{}`", text_);
    case Variant::InvalidTlsConfiguration:
      return fmt::format("invalid TLS configuration: {}", text_);
    case Variant::ReadTlsFile:
      return fmt::format("failed to read TLS file `{}`: {}", path_, text_);
    case Variant::Transport:
      return fmt::format("gRPC transport failed: {}", text_);
  }
  // Reached only when variant_ matches no case above.
  return text_;
}

// {:?} quotes and escapes the strings, so a line break in text_ prints as \n and the result stays
// on one line.
std::string GrpcError::debug() const {
  switch (variant_) {
    case Variant::InvalidEndpoint:
      return fmt::format("InvalidEndpoint({:?})", text_);
    case Variant::InvalidTlsConfiguration:
      return fmt::format("InvalidTlsConfiguration({:?})", text_);
    case Variant::ReadTlsFile:
      return fmt::format("ReadTlsFile {{ path: {:?}, source: {:?} }}", path_, text_);
    case Variant::Transport:
      return fmt::format("Transport({:?})", text_);
  }
  return text_;
}

}  // namespace qel_transport::error
