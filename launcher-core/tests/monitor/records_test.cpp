#include "monitor/records.hpp"

#include <gtest/gtest.h>

#include "monitor/instance_monitor.hpp"
#include "supervise/short_id.hpp"

namespace launcher::monitor {
namespace {

const char* const full_spec =
    R"({"instance_id":"inst-1","log_dir":"/l","tail_path":"/t","exit_path":"/e",)"
    R"("monitor_path":"/m","out_fd":5,"err_fd":6})";

TEST(MonitorRecordsTest, SpecRoundTripsAndRefusesMissingOrRepeatedKeys) {
  auto spec = read_monitor_spec(full_spec);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->err_fd, 6);
  EXPECT_EQ(encode_monitor_spec(*spec), full_spec);

  std::string extra = full_spec;
  extra.insert(1, R"("later":[1,{"x":2}],)");
  EXPECT_TRUE(read_monitor_spec(extra + " \n"));

  std::string missing = full_spec;
  missing.replace(missing.find(R"(,"err_fd":6)"), 11, "");
  auto refused = read_monitor_spec(missing);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("err_fd"), std::string::npos) << refused.error();

  std::string twice = full_spec;
  twice.insert(1, R"("out_fd":5,)");
  EXPECT_FALSE(read_monitor_spec(twice));
  EXPECT_FALSE(read_monitor_spec(std::string(full_spec) + "x"));
  EXPECT_FALSE(read_monitor_spec(""));
}

TEST(MonitorRecordsTest, RecordAndExitFilesAreCompact) {
  const MonitorRecord record{42, platform::StartNanos{1234567890123}, "boot"};
  const auto text = encode_monitor_record(record);
  EXPECT_EQ(text,
            R"({"monitor_pid":42,"monitor_start_nanos":1234567890123,"monitor_boot_id":"boot"})");
  EXPECT_EQ(read_monitor_record(text), record);
  EXPECT_FALSE(read_monitor_record(R"({"monitor_pid":42,"monitor_boot_id":"b"})"));
  EXPECT_EQ(encode_monitor_exit({"inst-1", true}), R"({"instance_id":"inst-1","done":true})");
}

TEST(MonitorRecordsTest, FileNamesMapBackToTheirInstance) {
  const std::filesystem::path root = "/data";
  EXPECT_EQ(monitor_file(root, "abc"), "/data/monitors/abc.json");
  EXPECT_EQ(monitor_exit_file(root, "abc"), "/data/monitors/abc.exit.json");
  EXPECT_EQ(monitor_tail_file(root, "abc"), "/data/monitors/abc.logtail");
  for (const auto& path : {monitor_file(root, "abc"), monitor_exit_file(root, "abc"),
                           monitor_tail_file(root, "abc")}) {
    EXPECT_EQ(monitor_file_instance_id(path), "abc") << path;
  }
  EXPECT_EQ(monitor_file_instance_id("/m/.json"), "");
  EXPECT_EQ(monitor_file_instance_id("/m/abc.txt"), std::nullopt);
  EXPECT_EQ(monitor_file_instance_id("/m/abc.tmp-12-0f0e"), std::nullopt);
  EXPECT_EQ(monitor_file_instance_id("/m/\xff.json"), std::nullopt);
  EXPECT_EQ(monitor_file_instance_id("/"), std::nullopt);
}

TEST(MonitorRecordsTest, ShortFormsCountCharacters) {
  EXPECT_EQ(supervise::short_id("inst-0123abcd-ffff"), "inst-012");
  EXPECT_EQ(supervise::short_id("abc"), "abc");
  EXPECT_EQ(supervise::short_id("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(supervise::short_digest(std::string(64, 'f')), std::string(12, 'f'));
  EXPECT_EQ(supervise::short_digest("abc"), "abc");
}

TEST(MonitorRecordsTest, MonitorSwitchIsFoundAfterTheProgramName) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(instance_monitor_spec(Args{"--ostrel-instance-monitor", "x"}), std::nullopt);
  EXPECT_EQ(instance_monitor_spec(Args{"exe", "--ostrel-instance-monitor"}), "");
  EXPECT_EQ(instance_monitor_spec(Args{"exe", "a", "--ostrel-instance-monitor", "s",
                                       "--ostrel-instance-monitor", "t"}),
            "s");
  EXPECT_EQ(instance_monitor_exit_code(Args{"exe", "--root", "x"}), std::nullopt);
}

}  // namespace
}  // namespace launcher::monitor
