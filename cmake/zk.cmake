# Build helpers shared by every folder.

include(GoogleTest)

# zk_add_folders(dir...): add each folder that has a CMakeLists.txt.
# ZK_ONLY (a list of folders relative to the repository root, e.g.
# "driver;tests/driver") restricts a developer's tree to those folders;
# folders above a listed one are entered so that it can be reached.
set(ZK_ONLY "" CACHE STRING "Build only these folders (developer trees)")
function(zk_add_folders)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(prefix "")
  if(here)
    set(prefix "${here}/")
  endif()
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      continue()
    endif()
    if(ZK_ONLY)
      set(path ${prefix}${dir})
      set(wanted OFF)
      foreach(only IN LISTS ZK_ONLY)
        if(only STREQUAL path)
          set(wanted ON)
        else()
          string(FIND "${only}/" "${path}/" at)
          if(at EQUAL 0)
            # An ancestor of a wanted folder is entered, unless this list
            # reaches the wanted folder by a longer entry of its own.
            set(direct OFF)
            foreach(other IN LISTS ARGN)
              set(other_path ${prefix}${other})
              string(LENGTH "${other_path}" other_len)
              string(LENGTH "${path}" len)
              string(FIND "${only}/" "${other_path}/" other_at)
              if(other_at EQUAL 0 AND other_len GREATER len)
                set(direct ON)
              endif()
            endforeach()
            if(NOT direct)
              set(wanted ON)
            endif()
          endif()
        endif()
      endforeach()
      if(NOT wanted)
        continue()
      endif()
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# zk_library(name SOURCES ... [LIBS ...]): a static library of our own code,
# headers included from the repository root ("receiver/log.h").
function(zk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# zk_add_test(target PREFIX subsystem SOURCES ... [LIBS ...] [LONG] [WINDOW])
#
# A GoogleTest program whose tests ctest knows as "<subsystem>.<Suite>.<Test>"
# (subsystem: receiver, analog, scan, hdz, sampler, driver, jaguar2, jaguar3,
# app, sim).  LONG marks programs whose tests play more than a few seconds of
# signal: they run in the plain pass only, never under the sanitizers.
# WINDOW marks programs that need a display: they run under Xvfb.
# A test program that provides its own main() passes OWN_MAIN.
function(zk_add_test target)
  cmake_parse_arguments(ARG "LONG;WINDOW;OWN_MAIN" "PREFIX" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_PREFIX)
    message(FATAL_ERROR "zk_add_test(${target}): PREFIX is required")
  endif()
  set(allowed receiver analog scan hdz sampler driver jaguar2 jaguar3 app sim)
  if(NOT ARG_PREFIX IN_LIST allowed)
    message(FATAL_ERROR "zk_add_test(${target}): unknown prefix ${ARG_PREFIX}")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_OWN_MAIN)
    set(gtest_main GTest::gtest)
  else()
    set(gtest_main GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock ${gtest_main} Threads::Threads)
  # One label per program: gtest_discover_tests cannot pass a list through
  # its properties (the second entry would be read as a property name).
  # Names carry the subsystem already, so the label only says how to run it.
  if(ARG_LONG AND ARG_WINDOW)
    message(FATAL_ERROR "zk_add_test(${target}): LONG and WINDOW do not go together")
  elseif(ARG_LONG)
    set(labels long)
  elseif(ARG_WINDOW)
    set(labels window)
  else()
    set(labels unit)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${ARG_PREFIX}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${labels})
endfunction()

# zk_add_bench(target SOURCES ... [LIBS ...]): a Google Benchmark program.
# Built in the default tree so that it does not rot; CI never runs it.
function(zk_add_bench target)
  if(NOT ZK_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark_main Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY ZK_BENCH_TARGETS ${target})
endfunction()

# zk_add_fuzz(target SOURCES ... [LIBS ...]): a libFuzzer target, built only
# with -DZK_FUZZ=ON in a clang tree (scripts/fuzz.sh).
function(zk_add_fuzz target)
  if(NOT ZK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${target})
  set_property(GLOBAL APPEND PROPERTY ZK_FUZZ_TARGETS ${target})
endfunction()

# zk_avx2_sources(file...): compile these files of the calling folder for
# processors with AVX2 and FMA.  Only kernels reached through a run-time
# processor check may live in them; the rest of the tree stays on the x86-64
# baseline.  No contraction into fused multiply-adds, so that both copies of
# a kernel round alike.
function(zk_avx2_sources)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    set_source_files_properties(${ARGN} PROPERTIES
      COMPILE_OPTIONS "-mavx2;-mfma;-ffp-contract=off")
  endif()
endfunction()
