# Shared build settings and helpers for every target of the tree.
include_guard(GLOBAL)

find_program(QM_CCACHE ccache)
if(QM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_CCACHE})
endif()

set(QM_DEPS_DIR "$ENV{HOME}/.cache/quillmere-deps" CACHE PATH
    "Where scripts/setup.sh unpacks the pinned npm packages")
set(QM_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty")

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Shared libraries shipped beside the binary are found through $ORIGIN.
set(CMAKE_BUILD_RPATH "\$ORIGIN;\$ORIGIN/../lib")
set(CMAKE_INSTALL_RPATH "\$ORIGIN;\$ORIGIN/../lib")
# A library picked from a folder of its own (the serial OpenBLAS shares its
# name with the system's default build) is found there once installed too.
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH TRUE)

# The tree builds without a warning under g++; new ones fail the build so it
# stays so. clang (the fuzzing tree only) warns about other things and is
# left to report them.
option(QM_WERROR "Treat compiler warnings as errors (g++)" ON)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(QM_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Werror)
endif()
if(QM_SANITIZE)
  set(qm_sanitize ${QM_SANITIZE})
  set(qm_no_recover undefined)
  if(QM_SANITIZE MATCHES "undefined")
    # Checks GCC leaves out of "undefined": a float converted to an integer it
    # does not fit (NaN, huge or negative values read from files) and a float
    # division by zero. They stop the test like every other report.
    string(APPEND qm_sanitize ",float-cast-overflow,float-divide-by-zero")
    string(APPEND qm_no_recover ",float-cast-overflow,float-divide-by-zero")
  endif()
  add_compile_options(-fsanitize=${qm_sanitize} -fno-omit-frame-pointer
                      -fno-sanitize-recover=${qm_no_recover})
  add_link_options(-fsanitize=${qm_sanitize})
  if(QM_SANITIZE MATCHES "address")
    # UBSan's check data gives a program of ours millions of pointers that a
    # position-independent executable relocates at every start: about a second
    # per process, paid by each of the hundreds of test processes and by each
    # launch of the real program in the end-to-end tests.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  endif()
endif()

# Test builds only (scripts/build.sh turns it on for the asan and tsan trees):
# the shell adds the page script named by QUILLMERE_TEST_PAGE_SCRIPT to every
# window, so end-to-end tests can drive the real pages. Never in a release.
option(QM_TEST_HOOKS "Compile in the hooks the end-to-end tests drive the real pages through" OFF)

# The fuzzing tree (scripts/build.sh fuzz, clang only): every library carries
# libFuzzer's coverage hooks; only the tests/fuzz targets link its driver.
option(QM_FUZZ "Build the libFuzzer targets of tests/fuzz (clang)" OFF)
if(QM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QM_FUZZ needs clang (scripts/build.sh fuzz sets it)")
  endif()
  # Pragmas naming GCC-only warning groups are harmless to clang.
  add_compile_options(-fsanitize=fuzzer-no-link -Wno-unknown-warning-option)
endif()
if(NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(tl-expected REQUIRED)
include(GoogleTest)

# The ThreadSanitizer build only builds what carries the tsan label.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# qm_include_root(<target> <name>): the folder's headers are included as
# "<name>/<header>.h" (its path under src/, or marlune/<x>, nmt/<x>): a link
# <name> in the build tree points at the folder, so no header of the tree is
# ever found by its bare name and two of the same name cannot be mistaken.
function(qm_include_root target name)
  set(root ${CMAKE_CURRENT_BINARY_DIR}/include)
  if(NOT EXISTS ${root}/${name})
    get_filename_component(parent ${root}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# qm_test(<name> SOURCES ... LIBS ... LABELS ... [ENV k=v ...] [TIMEOUT s])
# One GoogleTest executable; each test case becomes a CTest test with the labels.
function(qm_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  # Under ThreadSanitizer only the tsan-labelled tests are built and run; the
  # others still exist as targets so their folders can configure them.
  set(skip FALSE)
  if(QM_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
    set(skip TRUE)
  endif()
  if(skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QM_PROJECT_VERSION="${PROJECT_VERSION}")
  if(skip)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Listing the tests starts the sanitized binary: on a loaded two-core
  # machine that alone can outlast CMake's 5 s default.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Lists (several labels, several variables) cannot travel through PROPERTIES:
  # it is flattened into property/value pairs. So they are set once the tests
  # have been discovered.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\" ENVIRONMENT \"${T_ENV}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# qm_optimised_only(<target> <sources>...): an executable that measures the
# optimised build; sanitizer trees keep it unbuilt.
function(qm_optimised_only target)
  add_executable(${target} ${ARGN})
  if(QM_SANITIZE)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# qm_bench(<name> SOURCES ... LIBS ...) → build/bin/bench_<name>
function(qm_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  qm_optimised_only(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} Threads::Threads)
  target_compile_definitions(bench_${name} PRIVATE
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# qm_bare_webkit(<bench name> <target> <source>): the least WebKitGTK program a
# benchmark weighs ours against, built beside it (only in the optimised tree).
function(qm_bare_webkit bench target source)
  pkg_check_modules(QM_BARE_WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  if(NOT QM_BARE_WEBKIT_FOUND)
    return()
  endif()
  qm_optimised_only(${target} ${source})
  target_link_libraries(${target} PRIVATE PkgConfig::QM_BARE_WEBKIT)
  add_dependencies(bench_${bench} ${target})
endfunction()

# qm_fuzz(<name> SOURCES ... LIBS ... [RUNS n]) → bin/fuzz_<name>, only in the
# fuzzing tree. Its seeds are tests/fuzz/corpus/<name>/; the CTest test
# fuzz.<name> (label fuzz) runs the seeds and then `RUNS` mutated inputs from a
# fixed seed, so a smoke run is the same every time.
function(qm_fuzz name)
  cmake_parse_arguments(F "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT QM_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 2000)
  endif()
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_compile_definitions(fuzz_${name} PRIVATE
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(fuzz_targets fuzz_${name})
  add_test(NAME fuzz.${name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh --smoke ${F_RUNS} $<TARGET_FILE:fuzz_${name}>
            ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name} ${CMAKE_CURRENT_BINARY_DIR}/work/${name})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
