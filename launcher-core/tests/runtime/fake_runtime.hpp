// A small fake Java runtime for the store's tests: a tar.gz of "jdk/bin/java" (a shell script
// whose banner the test chooses), "jdk/release" and "jdk/lib/modules", with its descriptor, and a
// store over a temporary root whose smoke test runs the real version run with a deadline the test
// chooses.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalog/runtime_descriptor.hpp"
#include "crypto/sha256.hpp"
#include "runtime/store.hpp"
#include "runtime/version_run.hpp"
#include "support/tar_writer.hpp"

namespace launcher::testing {

inline constexpr std::string_view fake_runtime_url =
    "https://objects.eu-west.storage.example/client.bava.example/runtimes/fake.tar.gz";

inline std::string java_banner_script(std::string_view version) {
  return "#!/bin/sh\necho 'openjdk version \"" + std::string(version) +
         "\" 2023-10-17' >&2\necho 'OpenJDK Runtime Environment' >&2\n";
}

struct FakeRuntime {
  std::string archive;
  catalog::RuntimeDescriptor descriptor;
};

// `files` are (name below the top directory, contents); bin/java is executable.
inline FakeRuntime fake_runtime_of(const std::vector<std::pair<std::string, std::string>>& files,
                                   std::string version = "17.0.9") {
  TarWriter tar;
  FakeRuntime runtime;
  for (const auto& [name, contents] : files) {
    tar.file("jdk/" + name, contents, name == "bin/java" ? 0755 : 0644);
    runtime.descriptor.files.push_back({name, crypto::sha256_hex(contents), contents.size()});
  }
  runtime.archive = tar.end().gzipped();
  runtime.descriptor.version = std::move(version);
  runtime.descriptor.url = std::string(fake_runtime_url);
  runtime.descriptor.sha256 = crypto::sha256_hex(runtime.archive);
  runtime.descriptor.size = runtime.archive.size();
  return runtime;
}

inline FakeRuntime fake_runtime(std::string java_script = java_banner_script("17.0.9"),
                                std::string version = "17.0.9") {
  return fake_runtime_of({{"bin/java", std::move(java_script)},
                          {"release", "JAVA_VERSION=\"17.0.9\"\n"},
                          {"lib/modules", std::string(3000, 'm')}},
                         std::move(version));
}

inline runtime::RuntimeRequest request_for(const catalog::RuntimeDescriptor& descriptor) {
  return runtime::RuntimeRequest{"ostrel", descriptor, catalog::ArchName::x86_64,
                                 catalog::OsName::linux};
}

// The events a store delivered, in order.
class EventLog {
 public:
  runtime::EventSink sink() {
    return [this](const runtime::RuntimeEvent& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  std::vector<runtime::RuntimeEvent> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<runtime::RuntimeEvent> events_;
};

// A deadline that only bounds a failure: a loaded machine may take seconds to start a shell.
inline runtime::VersionRunTimings roomy_smoke_timings() {
  return {std::chrono::seconds(120), std::chrono::milliseconds(10)};
}

// For a smoke whose java hangs far longer than any test waits: its run ends at this deadline.
inline runtime::VersionRunTimings short_smoke_timings() {
  return {std::chrono::seconds(1), std::chrono::milliseconds(10)};
}

inline runtime::RuntimeStore test_runtime_store(
    const std::filesystem::path& root,
    runtime::VersionRunTimings smoke_timings = roomy_smoke_timings()) {
  return runtime::RuntimeStore(root)
      .with_smoke([smoke_timings](const std::filesystem::path& java) {
        return runtime::java_smoke_with(java, smoke_timings);
      })
      .with_timings({std::chrono::milliseconds(20)});
}

}  // namespace launcher::testing
