#include "driver/job_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "tests/support/temp_dir.h"
#include "vm/vm_control.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Parsed {
  int result = 0;
  std::string log;
};

class JobFileTest : public ::testing::Test {
 protected:
  // Parses the text as the slot's vbox_job.xml.
  Parsed parse(const std::string& text) { return parse_path(dir.write("vbox_job.xml", text)); }
  Parsed parse_path(const std::string& path) {
    Parsed p;
    testing::internal::CaptureStderr();
    p.result = parse_job_file(vm, path.c_str());
    p.log = testing::internal::GetCapturedStderr();
    return p;
  }
  std::vector<std::string> lines(const std::string& log) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      out.push_back(log.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  TempDir dir;
  VM_CONTROL vm;
};

TEST_F(JobFileTest, EmptyJobKeepsDefaults) {
  Parsed p = parse("<vbox_job></vbox_job>");
  EXPECT_EQ(0, p.result);
  EXPECT_EQ("", p.log);
  EXPECT_EQ("ide", vm.vm_disk_controller_type);
  EXPECT_EQ("PIIX4", vm.vm_disk_controller_model);
  EXPECT_EQ(600, vm.minimum_checkpoint_interval);
  EXPECT_EQ(0, vm.job_duration);
  EXPECT_FALSE(vm.enable_network || vm.enable_floppyio || vm.enable_shared_directory ||
               vm.enable_remotedesktop || vm.enable_cache_disk || vm.enable_isocontextualization ||
               vm.enable_plix_dataformat);
  EXPECT_TRUE(vm.port_forwards.empty());
}

TEST_F(JobFileTest, FullJobSetsEveryField) {
  Parsed p = parse_path(VMTENDER_TEST_DATA "/job_file/full_job.xml");
  ASSERT_EQ(0, p.result) << p.log;
  EXPECT_EQ("", p.log);
  EXPECT_EQ("Linux26_64", vm.os_name);
  EXPECT_EQ("2048", vm.memory_size_mb);
  EXPECT_EQ("sata", vm.vm_disk_controller_type);
  EXPECT_EQ("IntelAhci", vm.vm_disk_controller_model);
  EXPECT_EQ(86400, vm.job_duration);
  EXPECT_EQ(1200.5, vm.minimum_checkpoint_interval);
  EXPECT_EQ("progress.txt", vm.fraction_done_filename);
  EXPECT_TRUE(vm.enable_plix_dataformat);
  EXPECT_TRUE(vm.enable_network);
  EXPECT_TRUE(vm.enable_shared_directory);
  EXPECT_TRUE(vm.enable_floppyio);
  EXPECT_FALSE(vm.enable_cache_disk);
  EXPECT_TRUE(vm.enable_isocontextualization);
  EXPECT_TRUE(vm.enable_remotedesktop);
  EXPECT_EQ(80, vm.pf_guest_port);
  EXPECT_EQ(8080, vm.pf_host_port);
  EXPECT_EQ((std::vector<std::string>{"input.dat", "conf/run.cfg"}), vm.copy_to_shared);
  EXPECT_EQ((std::vector<std::string>{"trickle_a", "trickle_b"}), vm.trickle_trigger_files);
  EXPECT_EQ("job_done", vm.completion_trigger_file);

  struct Rule {
    int host, guest;
    bool remote;
  } expected[] = {{5000, 80, false}, {5001, 81, false}, {5002, 82, false}, {2222, 22, true}};
  ASSERT_EQ(4u, vm.port_forwards.size());
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(expected[i].host, vm.port_forwards[i].host_port) << i;
    EXPECT_EQ(expected[i].guest, vm.port_forwards[i].guest_port) << i;
    EXPECT_EQ(expected[i].remote, vm.port_forwards[i].is_remote) << i;
  }
}

TEST_F(JobFileTest, MalformedFilesAreParseErrors) {
  const char* cases[] = {
      "",                                                     // empty
      "<job></job>",                                          // wrong root
      "<vbox_job>",                                           // no end tag
      "<vbox_job><job_duration>3600</job_duration>",          // valid but unfinished
      "<vbox_job><os_name>Linux",                             // ends inside an element
      "<vbox_job><port_forward><host_port>5000</host_port>",  // ends inside a rule
      "\x01\xff\xfe binary \x80 garbage",                     // not XML
  };
  for (const char* text : cases) {
    VM_CONTROL fresh;
    testing::internal::CaptureStderr();
    int r = parse_job_file(fresh, dir.write("vbox_job.xml", text).c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ERR_XML_PARSE, r) << text;
  }
}

TEST_F(JobFileTest, MissingFileCannotBeOpened) {
  std::string path = dir.file("vbox_job.xml");
  Parsed p = parse_path(path);
  EXPECT_EQ(ERR_FOPEN, p.result);
  EXPECT_TRUE(contains(p.log, " can't open job file " + path + "\n")) << p.log;
}

TEST_F(JobFileTest, SoftLinkFileIsFollowed) {
  std::string target =
      dir.write("project_job.xml", "<vbox_job><os_name>Ubuntu</os_name></vbox_job>");
  Parsed p = parse("<soft_link>" + target + "</soft_link>\n");
  EXPECT_EQ(0, p.result) << p.log;
  EXPECT_EQ("Ubuntu", vm.os_name);
}

TEST_F(JobFileTest, UnknownElementsAndTextAreLoggedInTurn) {
  Parsed p = parse("<vbox_job>stray<foo>bar</foo><os_name>x</os_name></vbox_job>");
  EXPECT_EQ(0, p.result);
  EXPECT_EQ("x", vm.os_name);
  std::vector<std::string> got = lines(p.log);
  ASSERT_EQ(4u, got.size()) << p.log;
  EXPECT_TRUE(contains(got[0], " parse_job_file(): unexpected text stray")) << got[0];
  EXPECT_TRUE(contains(got[1], " parse_job_file(): unexpected tag foo")) << got[1];
  EXPECT_TRUE(contains(got[2], " parse_job_file(): unexpected text bar")) << got[2];
  EXPECT_TRUE(contains(got[3], " parse_job_file(): unexpected tag /foo")) << got[3];
}

TEST_F(JobFileTest, PortForwardRules) {
  struct Case {
    const char* inside;
    size_t rules;
    const char* log;  // expected log text, "" for none
  } cases[] = {
      {"<host_port>5000</host_port><guest_port>80</guest_port><nports>0</nports>", 0, ""},
      {"<host_port>5000</host_port><guest_port>80</guest_port><nports>-4</nports>", 0, ""},
      {"<guest_port>80</guest_port>", 0, "parse_port_forward: unspecified host port\n"},
      {"<host_port>5000</host_port>", 0, "parse_port_forward: unspecified guest port\n"},
      {"<host_port>5000</host_port><guest_port>80</guest_port><color>red</color>", 1,
       "parse_port_forward: unparsed color\nparse_port_forward: unparsed red\n"
       "parse_port_forward: unparsed /color\n"},
  };
  for (const Case& c : cases) {
    VM_CONTROL fresh;
    std::string text = std::string("<vbox_job><port_forward>") + c.inside +
                       "</port_forward><os_name>after</os_name></vbox_job>";
    testing::internal::CaptureStderr();
    int r = parse_job_file(fresh, dir.write("vbox_job.xml", text).c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, r) << c.inside;
    EXPECT_EQ(c.rules, fresh.port_forwards.size()) << c.inside;
    EXPECT_EQ(c.log, log) << c.inside;
    EXPECT_EQ("after", fresh.os_name) << "parsing goes on after " << c.inside;
  }
}

TEST_F(JobFileTest, HugePortRangeStopsAtTheLastPort) {
  Parsed p = parse(
      "<vbox_job><port_forward><host_port>65000</host_port><guest_port>80</guest_port>"
      "<nports>2147483647</nports></port_forward></vbox_job>");
  EXPECT_EQ(0, p.result);
  ASSERT_EQ(536u, vm.port_forwards.size());
  EXPECT_EQ(65535, vm.port_forwards.back().host_port);
  EXPECT_EQ(615, vm.port_forwards.back().guest_port);
  EXPECT_TRUE(contains(p.log, "parse_port_forward: ")) << p.log;
}

TEST_F(JobFileTest, SharedDirectoryNamesMustStayInside) {
  Parsed p = parse(
      "<vbox_job>"
      "<copy_to_shared>/etc/passwd</copy_to_shared>"
      "<copy_to_shared>../../secret</copy_to_shared>"
      "<copy_to_shared>input.dat</copy_to_shared>"
      "<trickle_trigger_file>a/../../b</trickle_trigger_file>"
      "<trickle_trigger_file>trickle</trickle_trigger_file>"
      "<completion_trigger_file>done</completion_trigger_file>"
      "<completion_trigger_file>/tmp/done</completion_trigger_file>"
      "</vbox_job>");
  EXPECT_EQ(0, p.result);
  EXPECT_EQ((std::vector<std::string>{"input.dat"}), vm.copy_to_shared);
  EXPECT_EQ((std::vector<std::string>{"trickle"}), vm.trickle_trigger_files);
  EXPECT_EQ("done", vm.completion_trigger_file);
  std::vector<std::string> got = lines(p.log);
  ASSERT_EQ(4u, got.size()) << p.log;
  EXPECT_TRUE(contains(got[0], "ignoring copy_to_shared '/etc/passwd'")) << got[0];
  EXPECT_TRUE(contains(got[3], "ignoring completion_trigger_file '/tmp/done'")) << got[3];
}

TEST(SharedDirectoryName, Table) {
  struct Case {
    const char* name;
    bool inside;
  } cases[] = {
      {"file", true},   {"sub/file", true}, {"..file", true},  {"a..b", true},
      {"./file", true}, {"", true},         {"/abs", false},   {"..", false},
      {"../x", false},  {"a/..", false},    {"a/../b", false}, {"a//../b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.inside, stays_in_shared_directory(c.name)) << "'" << c.name << "'";
  }
  EXPECT_FALSE(stays_in_shared_directory(nullptr));
}

}  // namespace
