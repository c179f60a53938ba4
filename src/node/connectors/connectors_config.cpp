#include "src/node/connectors/connectors_config.h"

// The records are plain values; the connector validates them when it is built.
