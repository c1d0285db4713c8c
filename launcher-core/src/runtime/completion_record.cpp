/*
 * Binds RuntimeCompletion to the shared codec: the traits name each key and the member it fills,
 * in written order. write_completion and read_completion pass straight through codec::to_text and
 * from_text, and a read failure comes back as the reader's error text.
 */
#include "runtime/completion_record.hpp"

#include "codec/codec.hpp"

namespace launcher::codec {

template <>
struct RecordTraits<runtime::RuntimeCompletion> {
  using R = runtime::RuntimeCompletion;
  static constexpr std::string_view name = "RuntimeCompletion";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("archive_digest", &R::archive_digest),
      field("archive_size", &R::archive_size),
      field("version", &R::version),
      field("files", &R::files),
      field("smoke_passed", &R::smoke_passed).defaults([] { return false; }),
  };
};

}  // namespace launcher::codec

namespace launcher::runtime {

std::string write_completion(const RuntimeCompletion& record) {
  return codec::to_text(record);
}

std::expected<RuntimeCompletion, std::string> read_completion(std::string_view bytes) {
  auto record = codec::from_text<RuntimeCompletion>(bytes);
  if (!record) return std::unexpected(record.error().text());
  return std::move(*record);
}

// For example, digest "ab12" gives "ab12.completion.json".
std::string completion_file_name(std::string_view digest) {
  std::string name(digest);
  name += ".completion.json";
  return name;
}

}  // namespace launcher::runtime
