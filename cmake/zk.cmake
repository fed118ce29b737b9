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
  set_property(GLOBAL APPEND PROPERTY ZK_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# zk_add_test(target PREFIX subsystem SOURCES ... [LIBS ...] [LONG] [WINDOW] [RUN_SERIAL])
#
# A GoogleTest program whose tests ctest knows as "<subsystem>.<Suite>.<Test>"
# (subsystem: receiver, analog, scan, hdz, sampler, driver, jaguar2, jaguar3,
# app, sim).  LONG marks programs whose tests play more than a few seconds of
# signal: they run in the plain pass only, never under the sanitizers.
# WINDOW marks programs that need a display: they run under Xvfb.
# RUN_SERIAL keeps ctest from running anything beside the program's tests.
# TIMEOUT n fails each of the program's tests that runs longer than n
# seconds instead of letting a hang hold the whole pass.
# A test program that provides its own main() passes OWN_MAIN.
function(zk_add_test target)
  cmake_parse_arguments(ARG "LONG;WINDOW;OWN_MAIN;RUN_SERIAL" "PREFIX;TIMEOUT" "SOURCES;LIBS" ${ARGN})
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
  set(serial "")
  if(ARG_RUN_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  if(ARG_TIMEOUT)
    list(APPEND serial TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${ARG_PREFIX}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${labels} ${serial})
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
  # Undefined behaviour is a finding like any other: it stops the run.
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${target})
  set_property(GLOBAL APPEND PROPERTY ZK_FUZZ_TARGETS ${target})
endfunction()

# The library graph runs one way: calls go down, and only callbacks and text
# come up. Each library stands in one layer, lowest first; it may link the
# libraries of the layers before its own and, within its own layer, those
# listed before it. In the driver layer the core and the chip families link
# each other (the core creates the family radios, which use the core's
# helpers): the one cycle allowed. A library of ours that no layer names
# fails the configuration, so that a new one has to take its place here.
set(ZK_LAYERS core driver sampler decoders scan controller application)
set(ZK_LAYER_core zk_core)
set(ZK_LAYER_driver quarnell jaguar2 jaguar3)
set(ZK_LAYER_sampler wsdr_api wsdr_usb3 wsdr)
set(ZK_LAYER_decoders zk_analog hdz)
set(ZK_LAYER_scan zk_scan)
set(ZK_LAYER_controller zk_receiver)
set(ZK_LAYER_application tovarin_app tovarin_app_state tovarin_ui tovarin_window)
set(ZK_LAYER_WITH_CYCLE driver)
# The stand-ins (sim_*) are the world outside the program: they may use any
# layer, no layer links them, and only the programs under tests/, bench/ and
# sim/, and the simulated builds of the program, link them.
set(ZK_SIM_PROGRAMS tovarin_sim tovarin_emu)

# Names of ours that a target's link items mention (generator expressions
# such as $<TARGET_NAME_IF_EXISTS:x> included).
function(zk_linked_names target known out)
  set(names "")
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(items ${target} ${property})
    if(NOT items)
      continue()
    endif()
    foreach(item IN LISTS items)
      string(REGEX MATCHALL "[A-Za-z0-9_]+" tokens "${item}")
      foreach(token IN LISTS tokens)
        if(token IN_LIST known OR token MATCHES "^sim_")
          list(APPEND names ${token})
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names ${target})
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(zk_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zk_collect_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Run once at the end of the top CMakeLists.txt, when every target exists.
function(zk_check_layers)
  set(known "")
  foreach(layer IN LISTS ZK_LAYERS)
    foreach(lib IN LISTS ZK_LAYER_${layer})
      list(APPEND known ${lib})
      set(layer_of_${lib} ${layer})
    endforeach()
  endforeach()
  get_property(ours GLOBAL PROPERTY ZK_LIBRARIES)
  if(TARGET wsdr_api)
    list(APPEND ours wsdr_api)
  endif()
  foreach(lib IN LISTS ours)
    if(NOT lib IN_LIST known AND NOT lib MATCHES "^sim_")
      message(FATAL_ERROR "library ${lib} stands in no layer: add it to ZK_LAYERS in cmake/zk.cmake")
    endif()
  endforeach()

  foreach(lib IN LISTS ours)
    if(lib MATCHES "^sim_")
      continue()  # stand-ins may use any layer
    endif()
    set(layer ${layer_of_${lib}})
    list(FIND ZK_LAYERS ${layer} rank)
    list(FIND ZK_LAYER_${layer} ${lib} place)
    zk_linked_names(${lib} "${known}" linked)
    foreach(dep IN LISTS linked)
      if(dep MATCHES "^sim_")
        message(FATAL_ERROR "library ${lib} links the stand-in ${dep}: stand-ins are for tests, "
                            "benchmarks and simulated programs only")
      endif()
      set(dep_layer ${layer_of_${dep}})
      list(FIND ZK_LAYERS ${dep_layer} dep_rank)
      list(FIND ZK_LAYER_${dep_layer} ${dep} dep_place)
      set(where "")
      if(dep_rank GREATER rank)
        set(where "layer ${dep_layer}, above it")
      elseif(dep_rank EQUAL rank AND dep_place GREATER place AND NOT layer IN_LIST ZK_LAYER_WITH_CYCLE)
        set(where "listed after it in its own layer")
      endif()
      if(where)
        message(FATAL_ERROR "library ${lib} (layer ${layer}) links ${dep} (${where}): calls go down, "
                            "a layer above is reached by a callback (layers in cmake/zk.cmake)")
      endif()
    endforeach()
  endforeach()

  zk_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR target IN_LIST ZK_SIM_PROGRAMS)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    if(rel MATCHES "^(tests|bench|sim)(/|$)")
      continue()
    endif()
    zk_linked_names(${target} "${known}" linked)
    foreach(dep IN LISTS linked)
      if(dep MATCHES "^sim_")
        message(FATAL_ERROR "program ${target} links the stand-in ${dep}: only tests, benchmarks and "
                            "simulated programs may")
      endif()
    endforeach()
  endforeach()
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
