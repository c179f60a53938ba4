#include "src/node/chunk/store.h"

#include <gtest/gtest.h>

TEST(ChunkStoreSmoke, Opens) {}
