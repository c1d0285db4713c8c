/*
 * Lets at most one guard exist per directory identity, through one process-wide set behind a
 * mutex. try_admit returns a guard only when its insert added the identity; the guard erases the
 * identity when it is destroyed or overwritten by a move, and a moved-from guard holds nothing.
 */
#include "migration/admission.hpp"

#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_set>
#include <utility>

namespace launcher::migration {
namespace {

// Hashing keyed at random when the set is made, so no order of members means anything.
class SeededHash {
 public:
  SeededHash() {
    std::random_device source;
    seed_ = (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }
  std::size_t operator()(const files::DirIdentity& id) const noexcept {
    return static_cast<std::size_t>(mix(mix(seed_ ^ id.device) ^ id.inode));
  }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }
  std::uint64_t seed_;
};

struct AdmissionSet {
  std::mutex mutex;
  std::unordered_set<files::DirIdentity, SeededHash> members;
};

AdmissionSet& admission_set() {
  static AdmissionSet set;
  return set;
}

}  // namespace

std::optional<MigrationAdmission> MigrationAdmission::try_admit(files::DirIdentity id) {
  auto& set = admission_set();
  bool inserted = false;
  {
    const std::lock_guard lock(set.mutex);
    // The insert's second member is false when an equal identity is already present, so a
    // duplicate is refused and the set is left unchanged.
    inserted = set.members.insert(id).second;
  }
  if (!inserted) return std::nullopt;
  return MigrationAdmission(id);
}

MigrationAdmission::MigrationAdmission(MigrationAdmission&& other) noexcept
    : id_(std::exchange(other.id_, std::nullopt)) {}

MigrationAdmission& MigrationAdmission::operator=(MigrationAdmission&& other) noexcept {
  if (this != &other) {
    // Ends this guard's own admission first, or its identity would stay in the set with no guard
    // left to erase it.
    end();
    id_ = std::exchange(other.id_, std::nullopt);
  }
  return *this;
}

MigrationAdmission::~MigrationAdmission() {
  end();
}

void MigrationAdmission::end() {
  if (!id_) return;
  auto& set = admission_set();
  const std::lock_guard lock(set.mutex);
  set.members.erase(*id_);
  id_.reset();
}

}  // namespace launcher::migration
