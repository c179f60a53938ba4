#include <gtest/gtest.h>
#include "src/meta/dfs/gc/gc_service.h"
TEST(Gc, Builds) {}
