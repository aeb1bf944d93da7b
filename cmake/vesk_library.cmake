# vesk_library(NAME [DEPS libs...] [TEST_DEPS libs...] [EXCLUDE_REGEX re])
#
# EXCLUDE_REGEX leaves files of the folder out of every target (an executable's main.cc).
# One static library per folder under src/: every *.cc below the folder belongs to it, every
# *_test.cc to its GoogleTest binary, and every file under a testing/ sub-folder to NAME_testing,
# the test doubles that other libraries' tests may link too.
function(vesk_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE_REGEX" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  # Hidden files are editors' and scratch copies, never part of the build.
  list(FILTER all_sources EXCLUDE REGEX "/\\.[^/]*$")
  if(ARG_EXCLUDE_REGEX)
    list(FILTER all_sources EXCLUDE REGEX "${ARG_EXCLUDE_REGEX}")
  endif()
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cc$")
  list(FILTER lib_sources EXCLUDE REGEX "/testing/")
  set(testing_sources ${all_sources})
  list(FILTER testing_sources INCLUDE REGEX "/testing/")
  list(FILTER testing_sources EXCLUDE REGEX "_test\\.cc$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cc$")

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if((VESK_TESTS OR VESK_BENCH OR VESK_FUZZ) AND testing_sources)
    add_library(${name}_testing STATIC ${testing_sources})
    target_link_libraries(${name}_testing PUBLIC ${name} GTest::gtest)
    target_compile_definitions(${name}_testing PUBLIC VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()

  if(VESK_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(testing_sources)
      target_link_libraries(${name}_tests PRIVATE ${name}_testing)
    endif()
    target_compile_definitions(${name}_tests PRIVATE VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES TIMEOUT ${VESK_TEST_TIMEOUT} LABELS ${name})
  endif()
endfunction()
