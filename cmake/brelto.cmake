# Helpers shared by every folder: project-wide flags, one static library per subsystem built
# from the .cc files of its folders, one gtest executable per library, registered with ctest.

# Flags for project code only (third-party targets keep their own).
add_library(brelto_flags INTERFACE)
target_compile_definitions(brelto_flags INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00
  NTDDI_VERSION=0x0A000000)
target_compile_options(brelto_flags INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers -fno-exceptions $<$<BOOL:${BRELTO_WERROR}>:-Werror>)
target_include_directories(brelto_flags INTERFACE ${PROJECT_SOURCE_DIR})
# __FILE__ reads "../../base/logging.cc", as in the product's own build tree layout: log lines
# and locations strip the leading "../../".
target_compile_options(brelto_flags INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=../../)

set(BRELTO_MANIFEST_RC ${PROJECT_SOURCE_DIR}/cmake/manifest.rc)

# Every executable's heap is the partition allocator: its shim's object file is linked into
# each one (DLLs keep the C runtime's heap: blocks never cross a module boundary).
function(brelto_link_allocator_shim name)
  if(BRELTO_ALLOCATOR_SHIM)
    target_link_libraries(${name} PRIVATE allocator_shim)
  endif()
endfunction()

# The .cc files of a folder (and its internal/ sub-folder) that are library code:
# everything but *_unittest.cc, *_benchmark.cc and *_main.cc.
function(brelto_collect_sources out kind)
  set(result "")
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${dir}/*.cc ${PROJECT_SOURCE_DIR}/${dir}/*.c
         ${PROJECT_SOURCE_DIR}/${dir}/internal/*.cc)
    foreach(f IN LISTS found)
      get_filename_component(n ${f} NAME)
      if(kind STREQUAL "lib" AND NOT n MATCHES "_(unittest|benchmark|main)\\.cc$")
        list(APPEND result ${f})
      elseif(kind STREQUAL "test" AND n MATCHES "_unittest\\.cc$")
        list(APPEND result ${f})
      elseif(kind STREQUAL "bench" AND n MATCHES "_benchmark\\.cc$")
        list(APPEND result ${f})
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# brelto_subsystem(NAME <lib> DIRS <folders...> [DEPS <libs...>] [TEST_DEPS <libs...>])
# Defines the static library <lib> from the code of its folders, the test executable
# <lib>_unittests (when it has tests) and the benchmark executable <lib>_benchmarks (when
# enabled and it has benchmarks). DEPS are the libraries below it (and third-party ones);
# TEST_DEPS the libraries above it that its tests also need (a test observing a service that
# an upper library installs). tools/check_layering.py reads these calls and fails on a library
# cycle or an include that runs against them.
function(brelto_subsystem)
  cmake_parse_arguments(S "" "NAME" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  foreach(dir IN LISTS S_DIRS)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir})
      message(FATAL_ERROR "${S_NAME}: folder ${dir} does not exist")
    endif()
  endforeach()
  brelto_collect_sources(lib_srcs lib ${S_DIRS})
  if(NOT lib_srcs)
    message(FATAL_ERROR "${S_NAME}: its folders hold no library code")
  endif()
  add_library(${S_NAME} STATIC ${lib_srcs})
  target_link_libraries(${S_NAME} PUBLIC brelto_flags ${S_DEPS})
  if(BRELTO_BUILD_TESTS)
    brelto_collect_sources(test_srcs test ${S_DIRS})
    if(test_srcs)
      brelto_add_test(${S_NAME}_unittests ${test_srcs})
      target_link_libraries(${S_NAME}_unittests PRIVATE ${S_NAME} ${S_TEST_DEPS})
    endif()
  endif()
  if(BRELTO_BUILD_BENCHMARKS)
    brelto_collect_sources(bench_srcs bench ${S_DIRS})
    if(bench_srcs)
      add_executable(${S_NAME}_benchmarks ${bench_srcs} ${BRELTO_MANIFEST_RC})
      target_link_libraries(${S_NAME}_benchmarks PRIVATE ${S_NAME} ${S_TEST_DEPS}
                            benchmark::benchmark benchmark::benchmark_main)
      brelto_link_allocator_shim(${S_NAME}_benchmarks)
      add_dependencies(${S_NAME}_benchmarks bcryptprimitives)
      add_dependencies(benchmarks ${S_NAME}_benchmarks)
    endif()
  endif()
endfunction()

# A gtest executable with the project's test main, registered with ctest, repeated and
# shuffled. The runner checks gtest's own XML results, so a crash or a silent exit is a
# failure even when Wine's exit code says 0.
function(brelto_add_test name)
  add_executable(${name} ${ARGN} ${BRELTO_MANIFEST_RC})
  target_link_libraries(${name} PRIVATE brelto_test_main GTest::gmock)
  # The tests' own code builds at -Og: about half the compile time of -O3, which is most of a
  # cold build's; the product libraries they exercise keep the release flags.
  # BRELTO_TEST_RELEASE_FLAGS_<name> keeps the release flags for tests that read the frames of
  # product code inlined into them.
  if(NOT BRELTO_TEST_RELEASE_FLAGS_${name})
    target_compile_options(${name} PRIVATE -Og)
  endif()
  brelto_link_allocator_shim(${name})
  add_dependencies(${name} bcryptprimitives)
  # Large test executables run as several ctest entries (gtest shards) so that ctest spreads
  # them over the machine's cores.
  set(shards 1)
  if(DEFINED BRELTO_TEST_SHARDS_${name})
    set(shards ${BRELTO_TEST_SHARDS_${name}})
  endif()
  # BRELTO_TEST_COST_<name> (seconds, roughly) lets ctest start long tests first on a machine
  # that has no timings of its own yet, so that they do not run alone at the end.
  set(cost 0)
  if(DEFINED BRELTO_TEST_COST_${name})
    set(cost ${BRELTO_TEST_COST_${name}})
  endif()
  # Every entry runs its tests twice over in a random order (tools/run_repeat_shuffle.sh,
  # seed printed): a test that leans on state an earlier test (or its own earlier run) left in
  # the process fails, and the first round is the plain run.
  set(run bash ${PROJECT_SOURCE_DIR}/tools/run_repeat_shuffle.sh $<TARGET_FILE:${name}>)
  math(EXPR cost "2 * ${cost}")
  if(shards EQUAL 1)
    add_test(NAME ${name} COMMAND ${run})
    set_tests_properties(${name} PROPERTIES TIMEOUT 2400 COST ${cost})
  else()
    math(EXPR last "${shards} - 1")
    math(EXPR shard_cost "${cost} / ${shards}")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_shard${i} COMMAND ${run})
      set_tests_properties(${name}_shard${i} PROPERTIES TIMEOUT 2400 COST ${shard_cost}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endif()
endfunction()

# A product or helper executable with the manifest embedded.
function(brelto_add_executable name)
  add_executable(${name} ${ARGN} ${BRELTO_MANIFEST_RC})
  target_link_libraries(${name} PRIVATE brelto_flags)
  brelto_link_allocator_shim(${name})
endfunction()
