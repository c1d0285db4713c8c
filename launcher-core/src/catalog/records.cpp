// The readers and writers of the signed documents' records, compiled once.

#include "catalog/catalog_document.hpp"
#include "catalog/game_manifest.hpp"
#include "catalog/launcher_release.hpp"
#include "catalog/signed_extras.hpp"

// Each record whose header declares LAUNCHER_CODEC_EXTERN, such as RuntimeFile, RuntimeDescriptor
// and DetachedSignature, has its codec instantiated on this list, one line per record.
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::ArtifactDiff);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::Artifact);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::RuntimeFile);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::RuntimeDescriptor);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::NewsSigningKey);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::ManifestNews);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::PlatformBundle);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::GameManifest);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::CatalogTarget);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::Catalog);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::LauncherPlatform);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::LauncherRelease);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::DetachedSignature);
LAUNCHER_CODEC_INSTANTIATE(launcher::catalog::NewsPublishItem);

namespace launcher::catalog {

std::string default_diff_format() {
  return "file-by-file-v1";
}

// Reads a GameManifest straight from text with the codec's reader, with no size bound, signature
// or staff screen; verify_signed_manifest_for_flavor is the signed road.
codec::ReadResult<GameManifest> manifest_from_json_bytes(std::string_view bytes) {
  return codec::from_text<GameManifest>(bytes);
}

}  // namespace launcher::catalog
