# qel_package(<target> DEPS <libs...> [TESTING <files...>] TEST_DEPS <libs...>)
# Builds every *.cc of the calling folder (except *_test.cc and the TESTING files) into the
# library <target>, and every *_test.cc into the GoogleTest executable <target>_test: one CTest
# test (see qel_gtest). The TESTING files (fakes, recorders, state resets: code for tests only)
# make the library <target>_testing, which only test programs and benchmarks link; the service
# never carries them (tests/shipped checks it). Without BUILD_TESTING neither is built.
function(qel_package name)
  cmake_parse_arguments(P "" "" "DEPS;TESTING;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(TRANSFORM P_TESTING PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(P_TESTING)
    list(REMOVE_ITEM srcs ${P_TESTING})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    set_property(GLOBAL APPEND PROPERTY QEL_PRODUCT_LIBRARIES ${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(P_TESTING)
    add_library(${name}_testing STATIC ${P_TESTING})
    target_link_libraries(${name}_testing PUBLIC ${name})
    set_property(GLOBAL APPEND PROPERTY QEL_TESTING_LIBRARIES ${name}_testing)
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock)
    if(P_TESTING)
      target_link_libraries(${name}_test PRIVATE ${name}_testing)
    endif()
    qel_gtest(${name}_test LABELS unit ENVIRONMENT "QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# qel_gtest(<target> [LABELS <labels...>] [ENVIRONMENT <VAR=value...>])
# Runs the GoogleTest program <target> as the CTest test <target>: all its cases in one process,
# with the main of tests/fixtures/gtest_main.cc (a program whose every case was skipped shows as
# skipped). One process per case would cost a process start and, in the sanitizer tree, a leak
# check of the whole process for every case. A failing case is named in the program's output;
# run it alone with --gtest_filter.
function(qel_gtest target)
  cmake_parse_arguments(T "" "" "LABELS;ENVIRONMENT" ${ARGN})
  target_link_libraries(${target} PRIVATE qel_gtest_main GTest::gtest)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES SKIP_RETURN_CODE 77 LABELS "${T_LABELS}")
  if(T_ENVIRONMENT)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# qel_pytest(<name> <file> [LABELS <labels...>] [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value...>])
# Runs one pytest file as the CTest test <name>: temporary files under the build tree (never in
# /tmp), the reasons of skipped tests in the output, and a file whose every test was skipped
# shown as skipped (exit status 77, see tests/fixtures/ctest_skips.py).
function(qel_pytest name file)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  get_filename_component(stem ${file} NAME_WE)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  add_test(NAME ${name}
    COMMAND /usr/bin/pytest -q -rsfE -p no:cacheprovider -p ctest_skips
      --basetemp=${CMAKE_CURRENT_BINARY_DIR}/tmp/${stem} ${file})
  set_tests_properties(${name} PROPERTIES
    SKIP_RETURN_CODE 77
    LABELS "${T_LABELS}"
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/fixtures;${T_ENVIRONMENT}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# The test framework's headers parsed once per tree instead of once per test file:
# qel_test_pch() makes the precompiled header, and qel_reuse_test_pch(<dir>) has every
# GoogleTest program defined under <dir> use it. The header is made with the tree's own flags and
# the framework's definitions, which every test program shares, and with QEL_TEST_PROGRAM_FLAGS
# (set by cmake/quick_build.cmake), which every test program gets too; the compiler refuses
# (-Winvalid-pch, an error here) a header that does not fit. Only the test framework: a header of
# the most used standard headers for every file costs about as much to read as it saves, and
# with it this compiler gives false array-bounds warnings from inside the standard headers.
function(qel_test_pch)
  add_library(qel_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(qel_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(qel_test_pch PRIVATE ${QEL_TEST_PROGRAM_FLAGS})
  target_precompile_headers(qel_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

function(qel_reuse_test_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM qel_test_pch)
      target_compile_options(${t} PRIVATE ${QEL_TEST_PROGRAM_FLAGS})
      if(QEL_TEST_PROGRAM_UNITY)
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    qel_reuse_test_pch(${d})
  endforeach()
endfunction()
