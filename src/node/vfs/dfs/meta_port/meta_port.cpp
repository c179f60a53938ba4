// The port is an interface only; this unit checks that its header stands
// alone.
#include "src/node/vfs/dfs/meta_port/meta_port.h"
