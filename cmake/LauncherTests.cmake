find_package(GTest REQUIRED)
include(GoogleTest)

# Registers a GoogleTest binary's tests with CTest under `label`. Suites named Slow* wait on real
# durations (the values the product uses, not the tests' short ones); they also carry the label
# "slow", so the test command can run them beside the others: they mostly sleep. They are listed
# when ctest runs, not after every link: the test command runs the binaries itself, and listing
# starts each (sanitized) binary twice.
function(launcher_discover_tests target label)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "-Slow*" PROPERTIES LABELS "${label}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "Slow*" PROPERTIES LABELS slow)
endfunction()

# Test files compile in batches, and the headers nearly every test includes are parsed once per
# test binary: most of a test file's compile time is the headers' templates, not its own code.
# Batches of 32 take about two thirds of the compile time of batches of eight.
function(launcher_test_pch target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 32)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            <nlohmann/json.hpp> [["codec/codec.hpp"]] [["error.hpp"]]
                            <filesystem> <thread> <chrono> <functional> <string> <vector>)
  # clang records the headers' modification times in the precompiled header and refuses it when a
  # checkout's differ: without them a compiler cache can serve it to another clone.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# Gives a test binary the build tree's paths it uses (support/build_paths.hpp), as pairs of a
# name and a path: one generated source file holds them, so the test files' compile lines are alike
# in every checkout.
function(launcher_test_build_paths target)
  set(definitions "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    string(APPEND definitions "const char* const ${name} = \"${path}\";\n")
  endwhile()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "#include \"support/build_paths.hpp\"

namespace launcher::testing::build_paths {
${definitions}}
")
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
                              SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/launcher-core/tests)
endfunction()

# The stand-in game client of the launch tests: a Java 17 program whose main class is the one the
# game contracts start, built once into the build tree. Test binaries that start it depend on
# `test_client_jar` and find it at TEST_CLIENT_JAR.
find_program(JAVAC_TOOL javac REQUIRED)
find_program(JAR_TOOL jar REQUIRED)
set(TEST_CLIENT_SOURCE
    ${PROJECT_SOURCE_DIR}/launcher-core/tests/support/client/net/runelite/client/RuneLite.java)
set(TEST_CLIENT_JAR ${PROJECT_BINARY_DIR}/test-client/test-client.jar)
add_custom_command(
  OUTPUT ${TEST_CLIENT_JAR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/test-client/classes
  COMMAND ${JAVAC_TOOL} --release 17 -d ${PROJECT_BINARY_DIR}/test-client/classes
          ${TEST_CLIENT_SOURCE}
  COMMAND ${JAR_TOOL} --create --file ${TEST_CLIENT_JAR}
          -C ${PROJECT_BINARY_DIR}/test-client/classes .
  DEPENDS ${TEST_CLIENT_SOURCE}
  COMMENT "Building the test game client"
  VERBATIM)
add_custom_target(test_client_jar DEPENDS ${TEST_CLIENT_JAR})
