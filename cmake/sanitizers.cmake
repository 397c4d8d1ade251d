# Sanitizer and fuzzing trees (clang 14 only; the g++ and mingw builds never include the flags).
#
#   ZARVO_SANITIZE=address  ASan + UBSan for the library, the unit tests and the fuzz harnesses;
#                           the library also carries libFuzzer's coverage (fuzzer-no-link), so the
#                           harnesses link against the very objects the unit tests ran.
#   ZARVO_SANITIZE=thread   TSan for the library and the concurrency test binary.
#
# Both use -O1 with line tables only: enough for symbolised reports, small enough to build fast.
set(ZARVO_SANITIZE "" CACHE STRING "Sanitizer tree: empty, address or thread")
option(ZARVO_FUZZ "Build the libFuzzer harnesses (needs ZARVO_SANITIZE=address)" OFF)
option(ZARVO_CONCURRENCY_TESTS "Build the smaller concurrency test binary" OFF)

if(ZARVO_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZARVO_SANITIZE needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  if(ZARVO_SANITIZE STREQUAL "address")
    set(ZARVO_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fsanitize=fuzzer-no-link)
    set(ZARVO_SANITIZE_LINK -fsanitize=address,undefined)
  elseif(ZARVO_SANITIZE STREQUAL "thread")
    set(ZARVO_SANITIZE_FLAGS -fsanitize=thread)
    set(ZARVO_SANITIZE_LINK -fsanitize=thread)
  else()
    message(FATAL_ERROR "ZARVO_SANITIZE must be address or thread, not ${ZARVO_SANITIZE}")
  endif()
  add_compile_options(-O1 -gline-tables-only -fno-omit-frame-pointer ${ZARVO_SANITIZE_FLAGS})
  if(ZARVO_SANITIZE STREQUAL "address")
    # The one file that includes rapidjson; cmake/sanitizer-ignorelist.txt says why.
    set_source_files_properties(${CMAKE_SOURCE_DIR}/src/pipeline/record_writer.cpp PROPERTIES
      COMPILE_OPTIONS -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/cmake/sanitizer-ignorelist.txt)
  endif()
  add_link_options(${ZARVO_SANITIZE_LINK})
  # clang 14 cannot declare libstdc++ 12's std::expected; fuzz/compat supplies it (see the header).
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    include_directories(BEFORE SYSTEM ${CMAKE_SOURCE_DIR}/fuzz/compat)
  endif()
  # The warning set is the g++ build's contract; clang's extra warnings do not fail these trees.
  list(REMOVE_ITEM ZARVO_WARNINGS -Werror)
endif()
