# The foundation: error catalogue and hashing back end in use.
build/lib/blake3/blake3_test --gtest_brief=1 --gtest_filter='Blake3.SimdBackEndsCompiledIn'
