// Entry point of qel-meta. Parses the command line and resolves the
// configuration before anything starts a thread.

#include <cstdio>
#include <string>

#include "src/clock/clock.h"
#include "src/config/cli.h"
#include "src/config/config.h"

int main(int argc, char** argv) {
  qel::config::Cli cli = qel::config::parse_or_exit(argc, argv);
  if (cli.build_info) {
    std::printf("%s\n", qel::config::Cli::build_identity().c_str());
    return 0;
  }
  auto config = qel::config::Config::resolve(qel::config::Role::Meta, std::move(cli),
                                             *qel::clock::system_clock());
  if (!config) {
    std::fprintf(stderr, "qel-meta: configuration failed: %s\n", config.error().display().c_str());
    return 1;
  }
  if (config->print_config) {
    auto text = config->serialize();
    if (!text) {
      std::fprintf(stderr, "qel-meta: %s\n", text.error().display().c_str());
      return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Start-up of the services follows once the runtime is assembled.
  return 0;
}
