/*
 * Checks that write_instance_record stores one record as pretty JSON at
 * instances/<instance_id>.json under the data root, with owner-only modes on both the file and the
 * directory. It also checks that a second write for the same id replaces the first, and that the
 * stored text reads back through codec::from_text as an equal record.
 */
#include "launch/instance_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;
using launcher::testing::TempTree;

// Every field is set so the round-trip comparison covers them all; the version digest is 64 hex
// characters, the length of a SHA-256 hex digest.
owner::InstanceRecord starting_record() {
  owner::InstanceRecord record;
  record.instance_id = "inst-0b8e6f1c-1111-4222-8333-444455556666";
  record.pid = 4242;
  record.game = "ostrel";
  record.channel = "live";
  record.profile = "main";
  record.version_digest = std::string(64, 'a');
  record.version_generation = 3;
  record.runtime_digest = "system-java";
  record.started_at = 1'700'000'000;
  record.process_start_time_nanos = platform::StartNanos{1'700'000'000'123'456'789};
  record.boot_identity = "boot-1";
  record.status = "starting";
  return record;
}

TEST(InstanceRecordTest, WritesOnePrivatePrettyRecordThatALaterWriteReplaces) {
  TempTree tmp;
  auto record = starting_record();
  ASSERT_TRUE(write_instance_record(tmp.path(), record));
  const fs::path file = tmp / ("instances/" + record.instance_id + ".json");
  const std::string first = testing::read_bytes(file);
  // The pretty form indents by two spaces and ends without a trailing newline, and
  // process_start_time is written as null even though process_start_time_nanos is set.
  EXPECT_NE(first.find("\n  \"process_start_time\": null,\n"), std::string::npos) << first;
  EXPECT_FALSE(first.ends_with("\n"));

  record.status = "running";
  ASSERT_TRUE(write_instance_record(tmp.path(), record));
  auto read = codec::from_text<owner::InstanceRecord>(testing::read_bytes(file));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);

  // After two writes only the record file remains, so no temporary or backup file is left beside
  // it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp / "instances")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{record.instance_id + ".json"});
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // Masking with 07777 keeps the permission and special bits, so set-id or sticky bits would also
  // fail these checks.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((tmp / "instances").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace launcher::launch
