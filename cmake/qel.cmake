# qel_package(<target> DEPS <libs...> TEST_DEPS <libs...>)
# Builds every *.cc of the calling folder (except *_test.cc) into the library <target>,
# and every *_test.cc into the GoogleTest executable <target>_test.
function(qel_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit ENVIRONMENT "QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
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
