// Termination authorities for tests that must control what a stop can do: one that refuses every
// bind with a given text, one that binds and proves everything but never sends a signal (a client
// nothing can end). Both thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "supervise/termination.hpp"

namespace launcher::testing {

class RefusingAuthority final : public supervise::TerminationAuthority {
 public:
  explicit RefusingAuthority(std::string refusal) : refusal_(std::move(refusal)) {}
  supervise::BindResult bind(std::uint32_t) override { return refusal_; }
  bool verify_leader(const supervise::BoundTarget&, const platform::ProcessIdentity&) override {
    return false;
  }
  bool verify_member(const supervise::BoundTarget&, std::uint32_t) override { return false; }
  bool signal(const supervise::BoundTarget&, bool) override { return false; }
  std::vector<std::uint32_t> group_members(std::uint32_t) override { return {}; }
  bool member_strategy() override { return true; }

 private:
  std::string refusal_;
};

class SilentAuthority final : public supervise::TerminationAuthority {
 public:
  supervise::BindResult bind(std::uint32_t pid) override {
    return supervise::BoundTarget{pid, false, nullptr};
  }
  bool verify_leader(const supervise::BoundTarget&, const platform::ProcessIdentity&) override {
    return true;
  }
  bool verify_member(const supervise::BoundTarget&, std::uint32_t) override { return false; }
  bool signal(const supervise::BoundTarget&, bool) override { return false; }
  std::vector<std::uint32_t> group_members(std::uint32_t) override { return {}; }
  bool member_strategy() override { return true; }
};

}  // namespace launcher::testing
