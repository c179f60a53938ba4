# Helpers shared by every folder.
include(GoogleTest)

# qel_library(<name> [SOURCES ...] [DEPS ...] [PUBLIC_DEPS ...])
# Declares one static library. Without SOURCES, every .cpp/.c of the calling
# folder except *_test.cpp and *_bench.cpp is taken. Headers are included as
# "lib/<folder>/x.h" or "src/<folder>/x.h" from the repository root.
function(qel_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT Q_SOURCES)
    file(GLOB Q_SOURCES CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(FILTER Q_SOURCES EXCLUDE REGEX "_(test|bench)\\.cpp$")
  endif()
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${Q_PUBLIC_DEPS} PRIVATE ${Q_DEPS})
endfunction()

# qel_test(<name> SOURCES ... [LIBS ...] LABELS ... [TIMEOUT s])
# One GoogleTest executable; each test case is registered with ctest under the
# given labels (ctest -L <label>).
function(qel_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT Q_SOURCES)
    file(GLOB Q_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  add_executable(${name} ${Q_SOURCES})
  if(QEL_SANITIZE STREQUAL "thread")
    # gRPC, abseil, protobuf and OpenSSL from the distribution are not built
    # with the sanitizer; every test program carries the same suppressions.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/lib/testing/tsan_suppressions.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${Q_LABELS}" TIMEOUT ${Q_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qel_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program under bench/.
function(qel_bench name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} benchmark::benchmark)
endfunction()
