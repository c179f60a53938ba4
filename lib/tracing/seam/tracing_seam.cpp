/*
 * Defines the seam's virtual destructors out of line, anchoring both vtables here.
 */
#include "lib/tracing/seam/tracing_seam.h"

namespace qel_tracing::seam {

TracingGuard::~TracingGuard() = default;
TracingStarter::~TracingStarter() = default;

}  // namespace qel_tracing::seam
