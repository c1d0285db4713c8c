// The Java already installed on a developer's machine, found on PATH or under JAVA_HOME. Used only
// in development and only when the developer opts in with OSTREL_DEV_SYSTEM_JAVA=1 exactly; the
// verified cache is the only road otherwise.
//
// Reads the process environment at every call. Blocks the calling thread while each candidate's
// `java -version` runs (one after another); any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace launcher::runtime {

inline constexpr std::string_view system_java_opt_in_var = "OSTREL_DEV_SYSTEM_JAVA";

// Refuses with InvalidArgument {"dev.resolve_runtime", "system-java is dev-opt-in only
// (OSTREL_DEV_SYSTEM_JAVA=1); production resolves the verified cache"} unless the variable is
// exactly "1"; then as `resolve_system_java_opted_in`.
std::expected<std::filesystem::path, CoreError> resolve_system_java(std::string_view game,
                                                                    std::uint32_t minimum);

// The first candidate (PATH's "java" files in order, then JAVA_HOME/bin/java; each once) whose
// banner names feature version `minimum` or more and the game's matrix version; else NotFound
// {"system-java", "java on PATH"} when there is none, or the first candidate's failure.
std::expected<std::filesystem::path, CoreError> resolve_system_java_opted_in(std::string_view game,
                                                                             std::uint32_t minimum);

}  // namespace launcher::runtime
