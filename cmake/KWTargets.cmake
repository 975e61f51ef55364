# Build conventions shared by every target.

# In a unity batch every file is an include of the batch, so GCC would warn about each
# test fixture kept in an anonymous namespace: that warning is off.
set(KW_WARNINGS -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
# Source paths in asserts and logs are relative to the repository. ccache hands the
# compiler paths relative to the build folder (see CCACHE_BASEDIR), so both forms are
# mapped; ccache leaves the maps out of its key, so clones still share cache entries.
file(RELATIVE_PATH KW_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/)
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
                    "-fmacro-prefix-map=${KW_SOURCE_FROM_BUILD}=")

if(KW_SANITIZE)
  set(KW_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${KW_SANITIZER_FLAGS})
  add_link_options(${KW_SANITIZER_FLAGS})
  add_compile_definitions(KW_SANITIZE=1)
  # Indexes past a std::vector, std::array or std::string end stop at once.
  add_compile_definitions(_GLIBCXX_ASSERTIONS=1)
endif()
if(KW_TSAN)
  set(KW_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${KW_SANITIZER_FLAGS})
  add_link_options(${KW_SANITIZER_FLAGS})
  add_compile_definitions(KW_TSAN=1)
endif()
if(KW_SANITIZED_BUILD)
  add_compile_definitions(KW_SYSTEM_ALLOCATOR=1)
endif()
if(KW_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# mold links the large test programs several times faster than ld.bfd.
find_program(KW_MOLD mold)
if(KW_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
endif()

# Test programs' own sources (tests and fuzz replays) are most of the compile time: they
# take a lighter optimisation level, while the library they test keeps the preset's
# (-O2 in release, -O1 under the sanitizers, which check -O0 code just as well).
if(KW_SANITIZED_BUILD)
  set(KW_TEST_CODE_OPTIONS -O0)
else()
  set(KW_TEST_CODE_OPTIONS -O1)
endif()

# Library and test targets build in unity batches (no two files of a target share an
# internal name); files with source properties of their own are left out by CMake.
set(KW_UNITY_BATCH_SIZE 8)

# A test shard's limit: only a hang should reach it. Sanitized death tests symbolize
# every report, which on a loaded machine takes tens of seconds each.
if(KW_SANITIZED_BUILD)
  set(KW_TEST_TIMEOUT 2400)
else()
  set(KW_TEST_TIMEOUT 1200)
endif()

# GoogleTest programs run as a few CTest entries each, not one process per test: on a
# small machine most of a process-per-test run went into starting programs (dynamic
# linking, the allocator's and the library's start-up). Shard i of n runs every n-th
# test (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) in one process; a failure names the shard,
# and its output names the test. `<program> --gtest_filter=...` runs single tests.
set(KW_TEST_SHARDS 4)

# The ThreadSanitizer build runs the suites of the libraries that start threads (their
# threads, rings, name table, logging thread, IPC, networking, scheduler and signals,
# HTTP clients, metrics, the launcher's watch loop and IPC handler, the crash upload and
# report writers, the observer's hive) or whose tests call them from several threads at
# once (the data scheme's tables and palettes, the processor topology), and builds only
# what they need: `kw_tsan_tests`, the tsan build preset's target. Death tests stay with
# the other presets: they check one thread's fault path, and ThreadSanitizer's own signal
# handling changes how such a child dies.
set(KW_TSAN_SUITES KWPlatform_tests KWCore_tests KWDebug_tests KWSignal_tests KWStats_tests
                   KWLive_tests KWNet_tests web_tests hearthgate_lib_tests KWMath_tests
                   KWFile_tests KWCrash_tests kwobserver_tests KWData_tests CPUTopology_tests)
if(KW_TSAN)
  add_custom_target(kw_tsan_tests)
endif()
# Tests left out of the tsan run by name while the races they show are being fixed
# (KW_TSAN_OPEN_RACES_<program>: a GoogleTest filter of the tests to leave out).
# None at present.
# Fault-path tests that are not named as death tests but are ones: each starts the
# crash path's no-heap child, which faults on one thread and ends at any allocation
# after its fault; ThreadSanitizer's runtime takes the child's signals and allocates in
# it, so the child cannot die as the test checks. They stay with the other presets
# (KW_TSAN_FAULT_PATH_<program>: a GoogleTest filter of the tests to leave out).
# The suspended-thread errno test is one too in another way: it needs a signal to cut
# the suspend handler's sleep short, and ThreadSanitizer's runtime holds a signal back
# until the thread it interrupts reaches one of its own points, which a thread asleep in
# a handler never does.
set(KW_TSAN_FAULT_PATH_KWCrash_tests
    "DumpWriter.AFaultWithADeletedModuleNameHeldElsewhereStillDumps:ExceptionReport.CrashPathWritesTheWholeReportWithoutTheHeap:ExceptionReport.AFaultWithTheReportNameHeldElsewhereStillEndsAndDumps:MiniDumper.ASuspendedThreadKeepsItsErrno")

# kw_add_gtest(<program> [SHARDS <n>]): registers a GoogleTest program with CTest as
# <program>.0 .. <program>.<n-1>.
function(kw_add_gtest program)
  cmake_parse_arguments(A "" "SHARDS" "" ${ARGN})
  set(filter "")
  if(KW_TSAN)
    if(NOT program IN_LIST KW_TSAN_SUITES)
      return()
    endif()
    add_dependencies(kw_tsan_tests ${program})
    set(filter ";GTEST_FILTER=-*DeathTest*")
    if(DEFINED KW_TSAN_OPEN_RACES_${program})
      string(APPEND filter ":${KW_TSAN_OPEN_RACES_${program}}")
    endif()
    if(DEFINED KW_TSAN_FAULT_PATH_${program})
      string(APPEND filter ":${KW_TSAN_FAULT_PATH_${program}}")
    endif()
  endif()
  set(shards ${KW_TEST_SHARDS})
  if(A_SHARDS)
    set(shards ${A_SHARDS})
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${program}.${index} COMMAND ${program}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${program}.${index} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}${filter}"
      TIMEOUT ${KW_TEST_TIMEOUT})
  endforeach()
endfunction()

# Include directory of every library target: the source folder while building, the
# installed include/kwlib in an installed package (cmake/KWInstall.cmake).
set(KW_INCLUDE_INTERFACE "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/kwlib>"
                         "$<INSTALL_INTERFACE:include/kwlib>")

# Every library folder registers itself here; bench/ and fuzz/ link all of them.
set_property(GLOBAL PROPERTY KW_LIBRARIES "")

# The library allocator replaces the global operator new; make sure its archive
# member is what resolves it, whatever the link order of the other archives.
set(KW_CORE_LINK_OPTIONS "LINKER:--undefined=_Znwm" "LINKER:--undefined=_ZdlPv")
# The library start-up runs from a static initialiser of its own module; pull that
# module into every program, whether or not the program calls it.
list(APPEND KW_CORE_LINK_OPTIONS "LINKER:--undefined=_Z26Ensure_Library_Initializedv")

# kw_add_library(<name> [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_SHARDS <n>])
# Builds every .cpp under the current folder into a static library <name>; every
# *_test.cpp into one GoogleTest executable <name>_tests registered with CTest.
# Files under a folder named "program" (an entry point) are not compiled; test support
# lives under kwlib/testing/.
function(kw_add_library name)
  cmake_parse_arguments(A "" "TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER all_sources EXCLUDE REGEX "/program/")
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  if(NOT sources)
    return()  # a folder whose first files have not landed yet
  endif()
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                                           UNITY_BUILD_BATCH_SIZE ${KW_UNITY_BATCH_SIZE})
  target_include_directories(${name} PUBLIC ${KW_INCLUDE_INTERFACE})
  target_compile_options(${name} PRIVATE ${KW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KW_LIBRARIES ${name})

  if(tests)
    add_executable(${name}_tests ${tests})
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON
                                                   UNITY_BUILD_BATCH_SIZE ${KW_UNITY_BATCH_SIZE})
    # No precompiled GoogleTest: in unity batches a test target is a few files, and a
    # header precompiled per target took about 110 MB of disk each for no time saved.
    target_compile_options(${name}_tests PRIVATE ${KW_WARNINGS} ${KW_TEST_CODE_OPTIONS})
    target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS} kw_testmain GTest::gmock)
    kw_add_gtest(${name}_tests SHARDS ${A_TEST_SHARDS})
  endif()
endfunction()

# kw_add_helper(<name> <sources...> DEPS <targets...>): a small program that tests
# start as a second process (built beside the tests, not registered with CTest).
function(kw_add_helper name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KW_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
