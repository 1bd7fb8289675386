/*
 * Checks the text side of QMP without a socket: the builders that turn a command into one line of
 * JSON, and the parsers that read replies, run states, disks, jobs and migration blockers.
 * Commands are mostly compared byte for byte, so a change in key order or spacing fails here even
 * if the JSON means the same. The parsers are also fed cut, mistyped or foreign JSON, and must
 * answer with an invalid kind, false or an empty result. Most tests are tables whose failure
 * messages print the input of the case.
 */
#include "qemu/qmp_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/process_utils.h"

namespace {

// The keys are expected in alphabetical order at both levels, and a command without arguments has
// no "arguments" key at all.
TEST(QmpMessage, CommandsAreOneJsonLineWithTheirArguments) {
  EXPECT_EQ(qmp_command("query-status"), "{\"execute\":\"query-status\"}\n");
  EXPECT_EQ(qmp_set_link("net0", false),
            "{\"arguments\":{\"name\":\"net0\",\"up\":false},\"execute\":\"set_link\"}\n");
  // The id is added to a line that is already complete: it goes inside the object, and the line
  // feed stays last.
  EXPECT_EQ(qmp_with_id(qmp_set_link("net0", true), 12),
            "{\"arguments\":{\"name\":\"net0\",\"up\":true},\"execute\":\"set_link\",\"id\":12}\n");
}

TEST(QmpMessage, RepliesAreTold) {
  struct {
    const char* line;
    QMP_KIND kind;
    // -1 stands for no id, and also for an id that is not a number, such as "three".
    int64_t id;
    // JSON text, not a decoded value: a returned empty string is two quotes, while an empty value
    // here means there was nothing to keep. For an event it is the data, with {} when the event
    // carries none.
    const char* value;
    const char* error_class;
    // Holds the error's "desc", but for an event it holds the event's name.
    const char* error_text;
  } cases[] = {
      {"{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 0}}, \"capabilities\": []}}",
       QMP_KIND::GREETING, -1, "", "", ""},
      {"{\"return\": {}}", QMP_KIND::RETURN, -1, "{}", "", ""},
      {"{\"return\": \"\", \"id\": 3}", QMP_KIND::RETURN, 3, "\"\"", "", ""},
      {"{\"return\": {}, \"id\": \"three\"}", QMP_KIND::RETURN, -1, "{}", "", ""},
      {"{\"id\": 7, \"error\": {\"class\": \"GenericError\", \"desc\": \"Invalid parameter 'net9'\"}}",
       QMP_KIND::ERROR, 7, "", "GenericError", "Invalid parameter 'net9'"},
      {"{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"STOP\"}",
       QMP_KIND::EVENT, -1, "{}", "", "STOP"},
      {"{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true}}", QMP_KIND::EVENT, -1,
       "{\"guest\":true}", "", "SHUTDOWN"},
      // Not QMP: cut lines, other JSON values, an error that is not an object.
      {"{\"return\": {", QMP_KIND::INVALID, -1, "", "", ""},
      {"[1, 2]", QMP_KIND::INVALID, -1, "", "", ""},
      {"{\"error\": \"boom\"}", QMP_KIND::INVALID, -1, "", "", ""},
      {"", QMP_KIND::INVALID, -1, "", "", ""},
  };
  for (const auto& c : cases) {
    QMP_REPLY reply = parse_qmp_line(c.line);
    EXPECT_EQ(reply.kind, c.kind) << c.line;
    EXPECT_EQ(reply.id, c.id) << c.line;
    EXPECT_EQ(reply.value, c.value) << c.line;
    EXPECT_EQ(reply.error_class, c.error_class) << c.line;
    EXPECT_EQ(reply.error_text, c.error_text) << c.line;
  }
}

// A paused guest is still online, so suspended comes together with online, while crashed excludes
// it. A state that is not known gives no flag, just like "shutdown"; names are matched by case, so
// "Running" is such a state.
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
  // The status must be a string inside an object: a number is refused here, a bare string below.
  EXPECT_FALSE(parse_run_state("{\"status\": 3}", state));
  EXPECT_FALSE(parse_run_state("\"running\"", state));
}

TEST(QmpMessage, SnapshotsOfTheDiskOldestFirstWithItsNode) {
  std::string sample;
  // The path is joined to VMTENDER_TEST_DATA by the preprocessor's pasting of adjacent literals,
  // so that macro must be a string literal.
  ASSERT_EQ(read_file_string(VMTENDER_TEST_DATA "/qemu/query_block.json", sample), 0);
  // The sample is of a VM whose node QEMU named (the landed command line
  // named none), and lists the newer snapshot second; a reordered list must
  // come out the same.
  QEMU_DISK_SNAPSHOTS disk;
  ASSERT_TRUE(parse_disk_snapshots(sample, "disk0", disk));
  EXPECT_EQ(disk.node, "#block115");
  // An assert, not an expect, because the lines below index into the list.
  ASSERT_EQ(disk.snapshots.size(), 2u);
  EXPECT_EQ(disk.snapshots[0].name, "zorva_600");
  EXPECT_EQ(disk.snapshots[1].name, "zorva_1200");
  EXPECT_EQ(disk.snapshots[1].id, "2");

  // After the host's clock stepped back an hour, the newest snapshot (id 10)
  // has the oldest date: the order is the ids', not the dates'.
  std::string stepped_back =
      "[{\"device\": \"disk0\", \"inserted\": {\"node-name\": \"disk0-qcow2\", \"image\": "
      "{\"snapshots\": ["
      "{\"id\": \"10\", \"name\": \"zorva_1800\", \"date-sec\": 1797937595},"
      "{\"id\": \"9\", \"name\": \"zorva_1200\", \"date-sec\": 1797941195},"
      "{\"id\": \"x\", \"name\": \"odd\", \"date-sec\": 1797999999},"
      "{\"id\": \"3\"}, 7]}}}]";
  ASSERT_TRUE(parse_disk_snapshots(stepped_back, "disk0", disk));
  EXPECT_EQ(disk.node, "disk0-qcow2");
  // Five entries go in and three come out: the one without a name and the bare 7 are dropped. Ids
  // compare as numbers, so 9 comes before 10, though as text "10" would be first; the id "x",
  // which is no number, sorts before both.
  ASSERT_EQ(disk.snapshots.size(), 3u);
  EXPECT_EQ(disk.snapshots[0].name, "odd");
  EXPECT_EQ(disk.snapshots[1].name, "zorva_1200");
  EXPECT_EQ(disk.snapshots[2].name, "zorva_1800");

  // A disk without snapshots has its node all the same.
  ASSERT_TRUE(parse_disk_snapshots(
      "[{\"device\": \"disk0\", \"inserted\": {\"node-name\": \"n\", \"image\": {}}}]", "disk0",
      disk));
  // The same object held three snapshots from the parse before, so a parse must replace the list
  // and not add to it.
  EXPECT_TRUE(disk.snapshots.empty());

  // No disk that can hold snapshots.
  const char* no_disk[] = {
      "[{\"device\": \"floppy0\", \"inserted\": {\"node-name\": \"n\", \"image\": {}}}]",
      "[{\"device\": \"disk0\"}]",  // no medium
      "[{\"device\": \"disk0\", \"inserted\": {\"image\": {}}}]",  // no node
      "{\"device\": \"disk0\"}",
      "not json",
  };
  for (const char* value : no_disk) {
    // A value that is not an array, a disk without a medium and one without a node name are all
    // refused, not read as a disk with no snapshots.
    EXPECT_FALSE(parse_disk_snapshots(value, "disk0", disk)) << value;
    EXPECT_TRUE(disk.snapshots.empty()) << value;
  }
}

TEST(QmpMessage, JobsWorkOnTheDisksNodeAlone) {
  EXPECT_EQ(qmp_snapshot_job(SNAPSHOT_JOB::SAVE, "j1", "zorva_600", "disk0-qcow2"),
            "{\"arguments\":{\"devices\":[\"disk0-qcow2\"],\"job-id\":\"j1\",\"tag\":\"zorva_600\","
            "\"vmstate\":\"disk0-qcow2\"},\"execute\":\"snapshot-save\"}\n");
  EXPECT_EQ(qmp_snapshot_job(SNAPSHOT_JOB::LOAD, "j2", "zorva_600", "#block115"),
            "{\"arguments\":{\"devices\":[\"#block115\"],\"job-id\":\"j2\",\"tag\":\"zorva_600\","
            "\"vmstate\":\"#block115\"},\"execute\":\"snapshot-load\"}\n");
  // Deleting names no "vmstate" node, unlike saving and loading, which give the same node there
  // and in "devices".
  EXPECT_EQ(qmp_snapshot_job(SNAPSHOT_JOB::DELETE, "j3", "zorva_600", "n"),
            "{\"arguments\":{\"devices\":[\"n\"],\"job-id\":\"j3\",\"tag\":\"zorva_600\"},"
            "\"execute\":\"snapshot-delete\"}\n");
  // The job is called "id" here, but "job-id" in the snapshot commands.
  EXPECT_EQ(qmp_job_command("job-dismiss", "j1"),
            "{\"arguments\":{\"id\":\"j1\"},\"execute\":\"job-dismiss\"}\n");
  // A quote or a line feed in a name must not end the object or the line.
  std::string line = qmp_snapshot_job(SNAPSHOT_JOB::SAVE, "j", "a\"b\nc", "n");
  EXPECT_NE(line.find("\"tag\":\"a\\\"b\\nc\""), std::string::npos) << line;
  // The first line feed found is the last character, so the one in the tag was escaped and the
  // command is still a single line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(QmpMessage, AJobsEndAndErrorAndWhatBlocksASave) {
  // Two jobs in one list, so a case can ask for either. The table below keeps pointers into this
  // string, which therefore has to outlive it.
  const std::string save_failed =
      "[{\"current-progress\": 1, \"status\": \"concluded\", \"total-progress\": 1, \"type\": "
      "\"snapshot-save\", \"id\": \"s2\", \"error\": \"Snapshot 'zorva_5' already exists in one "
      "or more devices\"}, {\"status\": \"running\", \"id\": \"other\"}]";
  struct {
    const char* value;
    const char* job;
    // False when no entry has this very id: "s" does not match "s2", and the number 7 does not
    // match the text "7". Status and error are then empty.
    bool listed;
    const char* status;
    const char* error;
  } jobs[] = {
      {save_failed.c_str(), "s2", true, "concluded",
       "Snapshot 'zorva_5' already exists in one or more devices"},
      {save_failed.c_str(), "other", true, "running", ""},
      {"[{\"current-progress\": 1, \"status\": \"concluded\", \"total-progress\": 1, \"type\": "
       "\"snapshot-load\", \"id\": \"l2\"}]",
       "l2", true, "concluded", ""},
      {"[]", "s1", false, "", ""},  // dismissed
      {save_failed.c_str(), "s", false, "", ""},
      {"[{\"id\": 7, \"status\": \"concluded\"}, 3]", "7", false, "", ""},
      {"{}", "s1", false, "", ""},
  };
  for (const auto& c : jobs) {
    QEMU_JOB_STATE state = parse_job_state(c.value, c.job);
    EXPECT_EQ(state.listed, c.listed) << c.job << " in " << c.value;
    EXPECT_EQ(state.status, c.status) << c.job << " in " << c.value;
    EXPECT_EQ(state.error, c.error) << c.job << " in " << c.value;
    // Concluded means ended, not succeeded: the failed save "s2" and the good load "l2" both are,
    // and only the error text tells them apart.
    EXPECT_EQ(state.concluded(), std::string(c.status) == "concluded");
  }

  // QEMU 7.2's query-migrate while the guest has the share mounted, and
  // while nothing blocks a save.
  const std::string mounted =
      "{\"blocked-reasons\": [\"Migration is disabled when VirtFS export path '/slot/shared' is "
      "mounted in the guest using mount_tag 'shared'\"]}";
  EXPECT_EQ(parse_migration_blockers(mounted),
            std::vector<std::string>{"Migration is disabled when VirtFS export path '/slot/shared' "
                                     "is mounted in the guest using mount_tag 'shared'"});
  EXPECT_TRUE(parse_migration_blockers("{}").empty());
  EXPECT_TRUE(parse_migration_blockers("{\"status\": \"completed\"}").empty());
  // Entries that are not strings, or are empty, are left out. An empty result therefore covers no
  // blockers, a value without the key and one that is not an object.
  EXPECT_TRUE(parse_migration_blockers("{\"blocked-reasons\": [3, \"\"]}").empty());
  EXPECT_TRUE(parse_migration_blockers("[\"x\"]").empty());
}

}  // namespace
