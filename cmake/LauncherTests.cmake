find_package(GTest REQUIRED)
include(GoogleTest)

# Registers a GoogleTest binary's tests with CTest under `label`. Suites named Slow* wait on real
# durations (the values the product uses, not the tests' short ones); they also carry the label
# "slow", so the test command can run them beside the others: they mostly sleep.
function(launcher_discover_tests target label)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-Slow*"
                       PROPERTIES LABELS "${label}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "Slow*"
                       PROPERTIES LABELS slow)
endfunction()

# Test files compile in batches, and the headers nearly every test includes are parsed once per
# test binary: most of a test file's compile time is the headers' templates, not its own code.
function(launcher_test_pch target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            <nlohmann/json.hpp> [["codec/codec.hpp"]] [["error.hpp"]]
                            <filesystem> <thread> <chrono> <functional> <string> <vector>)
endfunction()
