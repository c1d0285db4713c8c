// The file steps of a durable document save, each behind a virtual call so that a test can make
// any one of them fail. The trust store saves through it, and so does every writer of the install
// store's plain-path documents (the install store's own seam extends it).
//
// Failures are the system's error texts. Any thread; an implementation keeps no state.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace launcher::trust {

class StoreFs {
 public:
  virtual ~StoreFs() = default;
  virtual std::expected<void, std::string> write_tmp(const std::filesystem::path& path,
                                                     std::string_view bytes) = 0;
  virtual std::expected<void, std::string> sync_tmp(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> commit_tmp(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) = 0;
  virtual std::expected<void, std::string> sync_parent(const std::filesystem::path& path) = 0;
};

class RealStoreFs : public StoreFs {
 public:
  std::expected<void, std::string> write_tmp(const std::filesystem::path& path,
                                             std::string_view bytes) override;
  std::expected<void, std::string> sync_tmp(const std::filesystem::path& path) override;
  std::expected<void, std::string> commit_tmp(const std::filesystem::path& from,
                                              const std::filesystem::path& to) override;
  std::expected<void, std::string> sync_parent(const std::filesystem::path& path) override;
};

}  // namespace launcher::trust
