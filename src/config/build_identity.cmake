# Writes the build identity header: the source revision at build time (a
# fixed revision when there is no git checkout) and the target's OS and
# processor architecture. The file is rewritten only when its text changes.
set(revision "000000000")
find_program(GIT git)
# Only the checkout of this tree counts, never an enclosing repository.
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=9 HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${out}" 0 9 revision)
  endif()
endif()
set(text "#pragma once\n// Generated at build time.\nnamespace qel::config {\ninline constexpr const char* kBuildRevision = \"${revision}\";\ninline constexpr const char* kBuildOs = \"${TARGET_OS}\";\ninline constexpr const char* kBuildArch = \"${TARGET_ARCH}\";\n}  // namespace qel::config\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
