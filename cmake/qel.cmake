# Helpers shared by every folder.
include(GoogleTest)

# qel_unity(<target>): merges the target's sources into unity batches when
# QEL_UNITY is on. A source whose file-local names clash with another's, or
# that must stay alone, carries SKIP_UNITY_BUILD_INCLUSION.
function(qel_unity target)
  if(QEL_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${QEL_UNITY_BATCH})
    # In a unity batch no source is the main file, so GCC takes a class of a
    # .cpp (a pimpl, a coroutine frame) that holds a file-local type for a
    # header's and warns; the warning means nothing there.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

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
  qel_unity(${name})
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
  qel_unity(${name})
  # Discovered tests take their properties through a generated script that
  # splits a list value apart, so a second label would be read as a property
  # name: the discovery sets the first label, and a script run after it sets
  # the whole list on every test of the program.
  list(LENGTH Q_LABELS label_count)
  set(first_label "")
  if(label_count GREATER 0)
    list(GET Q_LABELS 0 first_label)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${first_label}" TIMEOUT ${Q_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  if(label_count GREATER 1)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
      "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${Q_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()

# qel_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program under
# bench/, built only with QEL_BENCH=ON (target qel_benchmarks builds them all).
function(qel_bench name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} benchmark::benchmark)
  add_dependencies(qel_benchmarks ${name})
endfunction()

# qel_forbid_link(<target> <folder>): fails the configure step when <target>
# links, directly or through any library, a target declared under <folder>
# (relative to the repository root). Called deferred, once every folder has
# declared its targets.
function(qel_forbid_link target folder)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} "${dir}")
    if(rel STREQUAL folder OR rel MATCHES "^${folder}/")
      message(FATAL_ERROR "${target} links ${t} from ${rel}; nothing under ${folder} may be linked")
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${t} ${prop})
      if(libs)
        foreach(l IN LISTS libs)
          # $<LINK_ONLY:x> is how a static library records its private deps.
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
          list(APPEND queue ${l})
        endforeach()
      endif()
    endforeach()
  endwhile()
endfunction()
