// Runs one install over a local artifact directory and, when asked, stops for good just before a
// chosen document of the commit is written, so that a test can kill it there.
//
// Arguments: install root, manifest file, artifact directory (URL paths below it), operation id,
// pause step ("completion", "journal", "record" or "none"), ready file (written when paused).
// Exit status 0 after a successful install, 1 after a failed one, 2 for bad arguments.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "catalog/game_manifest.hpp"
#include "catalog/syntax.hpp"
#include "install/install_fs.hpp"
#include "install/overlay_fetcher.hpp"
#include "install/store.hpp"
#include "install/transaction.hpp"

namespace {

class PausingFs final : public launcher::install::RealInstallFs {
 public:
  PausingFs(std::string step, std::string ready)
      : step_(std::move(step)), ready_(std::move(ready)) {}

  launcher::files::IoResult<void> commit_doc(const launcher::files::CapDir& dir,
                                             std::string_view rel,
                                             std::string_view bytes) override {
    const bool here = (step_ == "completion" && rel.starts_with("completion-")) ||
                      (step_ == "journal" && rel == "activation.journal.json") ||
                      (step_ == "record" && rel == "activation.json");
    if (here) {
      std::ofstream(ready_) << "paused\n";
      for (;;) ::pause();
    }
    return RealInstallFs::commit_doc(dir, rel, bytes);
  }

 private:
  std::string step_;
  std::string ready_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  auto manifest = launcher::catalog::manifest_from_json_bytes(bytes);
  if (!manifest) return 2;
  launcher::trust::InstallInput input;
  input.manifest = *manifest;
  input.manifest_bytes = bytes;
  input.manifest_digest = launcher::catalog::sha256_hex(bytes);
  input.receipt = {1,
                   manifest->game,
                   manifest->channel,
                   manifest->release_sequence,
                   input.manifest_digest,
                   manifest->key_id,
                   1};
  const launcher::install::InstallStore store(argv[1],
                                              std::make_shared<PausingFs>(argv[5], argv[6]));
  const launcher::install::OverlayFetcher fetcher(argv[3]);
  auto opts = launcher::install::InstallOpts::make(argv[4], launcher::install::VersionSpec(),
                                                   1'700'000'000);
  const auto outcome = launcher::install::install(store, input, fetcher, std::move(opts));
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
    return 1;
  }
  return 0;
}
