#pragma once

// Where this build tree put what the tests start and read. CMake writes the definitions into one
// source file of each test binary (only those the binary uses), so that no other file's compile
// line names the build directory and a compiler cache serves the tests to every checkout.
namespace launcher::testing::build_paths {

extern const char* const helper_dir;  // the core's test helpers, and fixtures made once per tree
extern const char* const test_client_jar;
extern const char* const launcher_exe;
extern const char* const page_site_dir;
extern const char* const window_role_host_exe;
extern const char* const launcher_host_exe;
extern const char* const window_harness_exe;
extern const char* const window_artifact_dir;

}  // namespace launcher::testing::build_paths
