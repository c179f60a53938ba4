# Third-party packages, all from Debian (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(GRPC REQUIRED IMPORTED_TARGET grpc)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# cpp-httplib as Debian builds it: a shared library whose header must be
# compiled with the same feature defines.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_program(QEL_PROTOC protoc REQUIRED)
find_program(QEL_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Header-only libraries.
# Asio picks aligned_alloc or operator new for its frame allocator depending on
# whether a libstdc++ header came before its own in a translation unit, so two
# units could allocate and free one block in different ways. One choice for
# the whole tree.
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)
add_library(qel_asio INTERFACE)
target_compile_definitions(qel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(qel_asio INTERFACE Threads::Threads)
# GCC 12 pairs Asio's awaitable frame operator delete with the global
# operator new after inlining a coroutine's ramp and warns falsely, wherever
# coroutines are optimised.
target_compile_options(qel_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

add_library(qel_tomlpp INTERFACE)
target_compile_definitions(qel_tomlpp INTERFACE TOML_HEADER_ONLY=1 TOML_ENABLE_UNRELEASED_FEATURES=1)
