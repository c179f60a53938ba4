#pragma once
// The durability the metadata server reports for its store, as the
// registration reads it from a reply and the readiness record keeps it.

#include <string>

namespace qel::node::readiness {

struct MetaPersistenceCapability {
  enum class Kind { Unknown, Volatile, Persistent };
  Kind kind = Kind::Unknown;
  bool healthy = false;
  bool persistent_ready = false;
  std::string detail;
};

}  // namespace qel::node::readiness
