#pragma once
// An I/O failure of the transport: its category (what callers branch on) and
// its text. Connection set-up reports these inside the channel's transport
// error so that callers can find the first I/O error of the chain.

#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace qel_transport::io {

struct IoError {
  qel_error::IoCategory category = qel_error::IoCategory::Other;
  std::string text;
  int os_error = 0;  // errno when the failure came from the system

  // The system's text for `err` plus " (os error N)", with its category.
  static IoError from_errno(int err);
  static IoError of(qel_error::IoCategory category, std::string_view text) {
    return IoError{category, std::string(text), 0};
  }
  // The category's own description when no text was given.
  std::string display() const;
  qel_error::Error to_error() const;
};

// An invalid-input I/O error carrying a copy of `text`.
inline IoError invalid(std::string_view text) {
  return IoError::of(qel_error::IoCategory::InvalidInput, text);
}

}  // namespace qel_transport::io
