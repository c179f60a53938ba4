/*
 * Builds the one-line identity text from the version and the build constants.
 */
#include <string>

#include "src/config/build_identity.h"
#include "src/config/cli.h"

namespace qel::config {

std::string Cli::build_identity() {
  return std::string("qel 0.1.0 (") + kBuildRevision + ", " + kBuildOs + "/" + kBuildArch + ")";
}

}  // namespace qel::config
