/*
 * Logs one warning per entry that non_product_options returns, with the option and its category as
 * fields.
 */
#include "lib/logging/logging.h"
#include "src/config/config.h"

namespace qel::config {

void Config::warn_non_product_options() const {
  for (const auto& [option, category] : non_product_options()) {
    QEL_LOG(qel_logging::Level::Warn, "config.test_only_option_enabled", {"option", option},
            {"category", category});
  }
}

}  // namespace qel::config
