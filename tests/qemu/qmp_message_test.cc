#include "qemu/qmp_message.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/process_utils.h"

namespace {

TEST(QmpMessage, CommandsAreOneJsonLineWithTheirArguments) {
  EXPECT_EQ(qmp_command("query-status"), "{\"execute\":\"query-status\"}\n");
  EXPECT_EQ(qmp_set_link("net0", false),
            "{\"arguments\":{\"name\":\"net0\",\"up\":false},\"execute\":\"set_link\"}\n");
  // A quote or a line feed in a monitor command must not end the object or the line.
  std::string line = qmp_human_command("savevm a\"b\nc");
  EXPECT_EQ(line,
            "{\"arguments\":{\"command-line\":\"savevm a\\\"b\\nc\"},"
            "\"execute\":\"human-monitor-command\"}\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(QmpMessage, RepliesAreTold) {
  struct {
    const char* line;
    QMP_KIND kind;
    const char* value;
    const char* error_class;
    const char* error_text;
  } cases[] = {
      {"{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 0}}, \"capabilities\": []}}",
       QMP_KIND::GREETING, "", "", ""},
      {"{\"return\": {}}", QMP_KIND::RETURN, "{}", "", ""},
      {"{\"return\": \"\", \"id\": 3}", QMP_KIND::RETURN, "\"\"", "", ""},
      {"{\"error\": {\"class\": \"GenericError\", \"desc\": \"Invalid parameter 'net9'\"}}",
       QMP_KIND::ERROR, "", "GenericError", "Invalid parameter 'net9'"},
      {"{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"STOP\"}",
       QMP_KIND::EVENT, "", "", "STOP"},
      // Not QMP: cut lines, other JSON values, an error that is not an object.
      {"{\"return\": {", QMP_KIND::INVALID, "", "", ""},
      {"[1, 2]", QMP_KIND::INVALID, "", "", ""},
      {"{\"error\": \"boom\"}", QMP_KIND::INVALID, "", "", ""},
      {"", QMP_KIND::INVALID, "", "", ""},
  };
  for (const auto& c : cases) {
    QMP_REPLY reply = parse_qmp_line(c.line);
    EXPECT_EQ(reply.kind, c.kind) << c.line;
    EXPECT_EQ(reply.value, c.value) << c.line;
    EXPECT_EQ(reply.error_class, c.error_class) << c.line;
    EXPECT_EQ(reply.error_text, c.error_text) << c.line;
  }
}

TEST(QmpMessage, RunStatesGiveTheFiveFlags) {
  struct {
    const char* state;
    bool online, suspended, saving, restoring, crashed;
  } cases[] = {
      {"running", true, false, false, false, false},
      {"paused", true, true, false, false, false},
      {"prelaunch", true, true, false, false, false},
      {"save-vm", true, false, true, false, false},
      {"restore-vm", true, false, false, true, false},
      {"io-error", true, true, false, false, false},  // a full host disk stopped it
      {"guest-panicked", false, false, false, false, true},
      {"internal-error", false, false, false, false, true},
      {"shutdown", false, false, false, false, false},
      {"Running", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    QEMU_STATE_FLAGS f = qemu_state_flags(c.state);
    EXPECT_EQ(f.online, c.online) << c.state;
    EXPECT_EQ(f.suspended, c.suspended) << c.state;
    EXPECT_EQ(f.saving, c.saving) << c.state;
    EXPECT_EQ(f.restoring, c.restoring) << c.state;
    EXPECT_EQ(f.crashed, c.crashed) << c.state;
  }
  std::string state;
  EXPECT_TRUE(parse_run_state("{\"status\": \"paused\", \"running\": false}", state));
  EXPECT_EQ(state, "paused");
  EXPECT_FALSE(parse_run_state("{\"status\": 3}", state));
  EXPECT_FALSE(parse_run_state("\"running\"", state));
}

TEST(QmpMessage, SnapshotsOfTheDiskOldestFirst) {
  std::string sample;
  ASSERT_EQ(read_file_string(VMTENDER_TEST_DATA "/qemu/query_block.json", sample), 0);
  // The sample lists the newer snapshot second; a reordered list must come out the same.
  std::vector<QEMU_SNAPSHOT> snapshots = parse_snapshots(sample, "disk0");
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].name, "zorva_600");
  EXPECT_EQ(snapshots[1].name, "zorva_1200");
  EXPECT_EQ(snapshots[1].id, "2");

  // After the host's clock stepped back an hour, the newest snapshot (id 10)
  // has the oldest date: the order is the ids', not the dates'.
  std::string stepped_back =
      "[{\"device\": \"disk0\", \"inserted\": {\"image\": {\"snapshots\": ["
      "{\"id\": \"10\", \"name\": \"zorva_1800\", \"date-sec\": 1797937595},"
      "{\"id\": \"9\", \"name\": \"zorva_1200\", \"date-sec\": 1797941195},"
      "{\"id\": \"x\", \"name\": \"odd\", \"date-sec\": 1797999999},"
      "{\"id\": \"3\"}, 7]}}}]";
  snapshots = parse_snapshots(stepped_back, "disk0");
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(snapshots[0].name, "odd");
  EXPECT_EQ(snapshots[1].name, "zorva_1200");
  EXPECT_EQ(snapshots[2].name, "zorva_1800");

  EXPECT_TRUE(parse_snapshots(sample, "floppy0").empty());
  EXPECT_TRUE(parse_snapshots(sample, "disk9").empty());
  EXPECT_TRUE(parse_snapshots("{\"device\": \"disk0\"}", "disk0").empty());
}

}  // namespace
