// Instantiates the persistent containers once for byte-string keys, so that
// every member compiles in this library's own build.

#include <string>

#include "lib/pmap/map.h"
#include "lib/pmap/set.h"

namespace qel::pmap {

template class Map<std::string, std::string>;
template class Set<std::string>;

}  // namespace qel::pmap
