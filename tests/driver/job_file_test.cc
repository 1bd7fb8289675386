/*
 * Feeds job files to parse_job_file() and checks what it returns, which VM_CONTROL fields it sets
 * and what it reports. Problems are observed in two ways: as log text captured from stderr when no
 * JOB_FILE_READING is passed, and as entries with line numbers when a quiet reading is passed,
 * which logs nothing. Inputs are written into a temporary directory first, except for one full job
 * kept with the test data. The helpers for shared directory names and for spelling suggestions are
 * tested directly, and the documentation is compared with the parser's own element table.
 */
#include "driver/job_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"
#include "vm/vm_control.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What one parse gave: the return code and all it wrote to stderr.
struct Parsed {
  int result = 0;
  std::string log;
};

// GoogleTest builds a new fixture for each test, so vm starts from its defaults there. Within one
// test it keeps what earlier parses set, which is why the table tests parse each case into a
// VM_CONTROL of its own.
class JobFileTest : public ::testing::Test {
 protected:
  // Parses the text as the slot's vbox_job.xml.
  Parsed parse(const std::string& text) { return parse_path(dir.write("vbox_job.xml", text)); }
  Parsed parse_path(const std::string& path) {
    Parsed p;
    // GoogleTest allows one stderr capture at a time, so each start must be matched by a
    // GetCapturedStderr() before the next parse is captured.
    testing::internal::CaptureStderr();
    p.result = parse_job_file(vm, path.c_str());
    p.log = testing::internal::GetCapturedStderr();
    return p;
  }
  // Splits the log at its newlines. A final newline adds no empty entry, and a last line without
  // one is kept: "a\nb" and "a\nb\n" both give a and b.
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
  // In seconds: a job that does not set the interval gets ten minutes between checkpoints, not 0.
  EXPECT_EQ(600, vm.minimum_checkpoint_interval);
  EXPECT_EQ(0, vm.job_duration);
  EXPECT_FALSE(vm.enable_network || vm.enable_floppyio || vm.enable_shared_directory ||
               vm.enable_remotedesktop || vm.enable_cache_disk || vm.enable_isocontextualization ||
               vm.enable_plix_dataformat);
  EXPECT_TRUE(vm.port_forwards.empty());
}

TEST_F(JobFileTest, FullJobSetsEveryField) {
  // The path is joined at compile time, so VMTENDER_TEST_DATA must be a string literal. A failed
  // parse ends the test here, since the field checks below would then only add noise.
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

  // The parser stores one entry per forwarded port, in file order. In the first three, host and
  // guest port rise together, as the ports of one range do.
  struct Rule {
    int host, guest;
    bool remote;
  } expected[] = {{5000, 80, false}, {5001, 81, false}, {5002, 82, false}, {2222, 22, true}};
  // Must be an ASSERT: the loop indexes four entries and would read past the end of a shorter
  // vector.
  ASSERT_EQ(4u, vm.port_forwards.size());
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(expected[i].host, vm.port_forwards[i].host_port) << i;
    EXPECT_EQ(expected[i].guest, vm.port_forwards[i].guest_port) << i;
    EXPECT_EQ(expected[i].remote, vm.port_forwards[i].is_remote) << i;
  }
}

TEST_F(JobFileTest, MalformedFilesAreParseErrors) {
  using namespace std::string_literals;
  // The last case needs the s suffix: a plain literal turned into a std::string would end at the
  // NUL, and the case would merely repeat the one that ends inside an element.
  const std::string cases[] = {
      "",                                                     // empty
      "<job></job>",                                          // wrong root
      "<vbox_job>",                                           // no end tag
      "<vbox_job><job_duration>3600</job_duration>",          // valid but unfinished
      "<vbox_job><os_name>Linux",                             // ends inside an element
      "<vbox_job><port_forward><host_port>5000</host_port>",  // ends inside a rule
      "\x01\xff\xfe binary \x80 garbage",                     // not XML
      // a NUL ends the file, also inside a value
      "<vbox_job><job_duration>36\0 00</job_duration></vbox_job>"s,
  };
  for (const std::string& text : cases) {
    VM_CONTROL fresh;
    testing::internal::CaptureStderr();
    int r = parse_job_file(fresh, dir.write("vbox_job.xml", text).c_str());
    // The log is not checked here; the call ends the capture so that the next case can start its
    // own.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ERR_XML_PARSE, r) << text;
  }
}

TEST_F(JobFileTest, MissingFileCannotBeOpened) {
  // file() only names the path; nothing is written there, so the open must fail.
  std::string path = dir.file("vbox_job.xml");
  Parsed p = parse_path(path);
  EXPECT_EQ(ERR_FOPEN, p.result);
  EXPECT_TRUE(contains(p.log, " can't open job file " + path + "\n")) << p.log;
}

TEST_F(JobFileTest, SoftLinkFileIsFollowed) {
  std::string target =
      dir.write("project_job.xml", "<vbox_job><os_name>Ubuntu</os_name></vbox_job>");
  // The slot's file holds nothing but the link, and the job is read from the path inside it. An
  // os_name of Ubuntu can therefore only come from the target.
  Parsed p = parse("<soft_link>" + target + "</soft_link>\n");
  EXPECT_EQ(0, p.result) << p.log;
  EXPECT_EQ("Ubuntu", vm.os_name);
}

TEST_F(JobFileTest, UnknownElementsAndTextAreLoggedInTurn) {
  Parsed p = parse("<vbox_job>stray<foo>bar</foo><os_name>x</os_name></vbox_job>");
  EXPECT_EQ(0, p.result);
  EXPECT_EQ("x", vm.os_name);
  std::vector<std::string> got = lines(p.log);
  // In the log an unknown element is not skipped as a whole: its start tag, its text and its end
  // tag each give a line, after the one for the stray text. A JOB_FILE_READING gets a single
  // problem for such an element instead.
  ASSERT_EQ(4u, got.size()) << p.log;
  EXPECT_TRUE(contains(got[0], " parse_job_file(): unexpected text stray")) << got[0];
  EXPECT_TRUE(contains(got[1], " parse_job_file(): unexpected tag foo")) << got[1];
  EXPECT_TRUE(contains(got[2], " parse_job_file(): unexpected text bar")) << got[2];
  EXPECT_TRUE(contains(got[3], " parse_job_file(): unexpected tag /foo")) << got[3];
}

TEST_F(JobFileTest, PortForwardRules) {
  // A count of 0 or less makes no rule and logs nothing, while a missing port makes no rule and
  // says which one. An unknown child is logged piece by piece but does not cost the rule, so that
  // case still expects one.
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
    // The os_name behind the rule shows that the parser consumed the rule up to its end tag, also
    // when it made no forward from it.
    std::string text = std::string("<vbox_job><port_forward>") + c.inside +
                       "</port_forward><os_name>after</os_name></vbox_job>";
    testing::internal::CaptureStderr();
    int r = parse_job_file(fresh, dir.write("vbox_job.xml", text).c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, r) << c.inside;
    EXPECT_EQ(c.rules, fresh.port_forwards.size()) << c.inside;
    // Compared whole, not searched, so these messages must carry no prefix and an unexpected extra
    // line fails the case.
    EXPECT_EQ(c.log, log) << c.inside;
    EXPECT_EQ("after", fresh.os_name) << "parsing goes on after " << c.inside;
  }
}

TEST_F(JobFileTest, HugePortRangeStopsAtTheLastPort) {
  Parsed p = parse(
      "<vbox_job><port_forward><host_port>65000</host_port><guest_port>80</guest_port>"
      "<nports>2147483647</nports></port_forward></vbox_job>");
  EXPECT_EQ(0, p.result);
  // Host ports 65000 to 65535 are 536 rules. The count asked for is the largest int, so adding it
  // to 65000 would overflow; the range has to be cut before any such sum.
  ASSERT_EQ(536u, vm.port_forwards.size());
  EXPECT_EQ(65535, vm.port_forwards.back().host_port);
  // The guest port moves in step with the host port: the last rule is 535 after the first, and 80
  // + 535 = 615.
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
  // The refused second name does not clear or replace the good one given before it.
  EXPECT_EQ("done", vm.completion_trigger_file);
  std::vector<std::string> got = lines(p.log);
  // One line for each refused name, in file order: two copy_to_shared, one trickle_trigger_file,
  // one completion_trigger_file.
  ASSERT_EQ(4u, got.size()) << p.log;
  EXPECT_TRUE(contains(got[0], "ignoring copy_to_shared '/etc/passwd'")) << got[0];
  EXPECT_TRUE(contains(got[3], "ignoring completion_trigger_file '/tmp/done'")) << got[3];
}

TEST(SharedDirectoryName, Table) {
  // The name is judged by its path components, not by where it ends up: a/../b is refused although
  // it would stay inside, while ..file and a..b pass because the two dots are only part of a
  // component. An empty name passes; an absolute one does not.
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

// Each broken piece of a job file, as the second line of the file, gives
// exactly these problems (line, error or warning, text), is never fatal to
// the parse, and leaves the element after it readable.
TEST_F(JobFileTest, ProblemsCarryTheirLinesAndParsingGoesOn) {
  struct Problem {
    int line;
    bool is_error;
    const char* text;
  };
  struct Case {
    const char* piece;
    std::vector<Problem> problems;
  } cases[] = {
      {"<job_duratoin>3600</job_duratoin>",
       {{2, false, "unknown tag <job_duratoin> is ignored (did you mean <job_duration>?)"}}},
      {"<OS_Name>Linux</OS_Name>",
       {{2, false, "unknown tag <OS_Name> is ignored (did you mean <os_name>?)"}}},
      {"<extra>\n<a>1</a><b/>\ntext\n</extra>", {{2, false, "unknown tag <extra> is ignored"}}},
      {"stray", {{2, false, "text 'stray' outside any element is ignored"}}},
      {"</pf_host_port>", {{2, false, "end tag </pf_host_port> without its start tag is ignored"}}},
      {"<job_duration>3600s</job_duration>",
       {{2, true, "bad value in <job_duration>: '3600s' is not a number of seconds"}}},
      {"<job_duration/>", {{2, true, "bad value in <job_duration>: a number of seconds expected"}}},
      {"<pf_guest_port><x/></pf_guest_port>",
       {{2, true, "bad value in <pf_guest_port>: a port number expected"}}},
      {"<enable_network>yes</enable_network>",
       {{2, true,
         "bad value in <enable_network>: 'yes' is not a flag (the empty element turns it on; a "
         "whole number sets it, 0 is off)"}}},
      {"<port_forward/>",
       {{2, true, "bad value in <port_forward>: host_port and guest_port elements expected"}}},
      {"<port_forward>\n<host_port>-1</host_port><guest_port>80</guest_port></port_forward>",
       {{2, true, "<port_forward> is ignored: host port -1 is not a port (1 to 65535)"}}},
      {"<port_forward><host_port>1</host_port><guest_port>-80</guest_port></port_forward>",
       {{2, true, "<port_forward> is ignored: guest port -80 is not a port (1 to 65535)"}}},
      {"<port_forward><host_port>70000</host_port><guest_port>80</guest_port></port_forward>",
       {{2, true, "<port_forward> is ignored: host port 70000 is not a port (1 to 65535)"}}},
      {"<port_forward>\n<host_port>x</host_port>\n<guest_port>80</guest_port></port_forward>",
       {{3, true, "bad value in <host_port>: 'x' is not a port number"},
        {2, true, "<port_forward> is ignored: unspecified host port"}}},
      {"<port_forward><hostport>5000</hostport><guest_port>80</guest_port></port_forward>",
       {{2, false,
         "unknown tag <hostport> in <port_forward> is ignored (did you mean <host_port>?)"},
        {2, true, "<port_forward> is ignored: unspecified host port"}}},
      {"<copy_to_shared>../x</copy_to_shared>",
       {{2, false, "<copy_to_shared> '../x' leaves the shared directory and is ignored"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    VM_CONTROL fresh;
    JOB_FILE_READING reading;
    reading.quiet = true;
    std::string text =
        std::string("<vbox_job>\n") + c.piece + "\n<os_name>after</os_name>\n</vbox_job>\n";
    testing::internal::CaptureStderr();
    int r = parse_job_file(fresh, dir.write("vbox_job.xml", text).c_str(), &reading);
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "a quiet reading logs nothing";
    EXPECT_EQ(0, r);
    EXPECT_EQ("after", fresh.os_name);
    // No piece holds a usable rule, so a forward found here would have been made from a bad or
    // missing port.
    EXPECT_TRUE(fresh.port_forwards.empty());
    std::string all;
    for (const JOB_PROBLEM& p : reading.problems)
      all += std::to_string(p.line) + " " + p.text + "\n";
    // Stops before the loop could index past the shorter list, and prints the problems that were
    // found, since a count alone would not tell which one is missing or extra.
    ASSERT_EQ(c.problems.size(), reading.problems.size()) << all;
    for (size_t k = 0; k < c.problems.size(); k++) {
      EXPECT_EQ(c.problems[k].line, reading.problems[k].line) << k;
      EXPECT_EQ(c.problems[k].is_error, reading.problems[k].is_error) << k;
      EXPECT_EQ(c.problems[k].text, reading.problems[k].text) << k;
    }
  }
}

// A value that does not read is logged as a bad value of its element, with
// its line, instead of as an unknown tag and a stray end tag; the field keeps
// its value.
TEST_F(JobFileTest, BadValueIsLoggedAsABadValueOfItsElement) {
  Parsed p = parse(
      "<vbox_job>\n<job_duration>60</job_duration>\n<job_duration>1h</job_duration>\n"
      "</vbox_job>");
  EXPECT_EQ(0, p.result);
  EXPECT_EQ(60, vm.job_duration);
  std::vector<std::string> got = lines(p.log);
  ASSERT_EQ(1u, got.size()) << p.log;
  EXPECT_TRUE(contains(got[0],
                       " parse_job_file(): bad value in job_duration on line 3: '1h' is not a "
                       "number of seconds"))
      << got[0];
}

TEST_F(JobFileTest, ReadingNamesTheFileTheElementsGivenAndWhereTheFileBreaks) {
  std::string target = dir.write("project_job.xml",
                                 "<vbox_job>\n<os_name>Ubuntu</os_name>\n\n"
                                 "<job_duration>5</job_duration><job_duration>7</job_duration>\n");
  JOB_FILE_READING reading;
  reading.quiet = true;
  int r = parse_job_file(
      vm, dir.write("vbox_job.xml", "<soft_link>" + target + "</soft_link>\n").c_str(), &reading);
  EXPECT_EQ(ERR_XML_PARSE, r);
  // The path is that of the link's target, so that the line numbers refer to the file they were
  // counted in.
  EXPECT_EQ(target, reading.path);
  // Elements read before the break are still recorded with their lines, although the parse as a
  // whole fails.
  EXPECT_EQ((std::map<std::string, int>{{"os_name", 2}, {"job_duration", 4}}), reading.given);
  ASSERT_EQ(2u, reading.problems.size());
  EXPECT_EQ("<job_duration>: line 4 overrides line 4", reading.problems[0].text);
  EXPECT_EQ(5, reading.problems[1].line);
  EXPECT_TRUE(reading.problems[1].is_error);
  EXPECT_TRUE(contains(reading.problems[1].text, "before </vbox_job>")) << reading.problems[1].text;
}

// A file that is no job description says what it holds instead.
TEST_F(JobFileTest, NotAJobFileSaysWhatItBeginsWith) {
  using namespace std::string_literals;
  // The UTF-16 texts need the s suffix to keep their NUL bytes, and are recognised with and
  // without a byte-order mark. An XML declaration and a comment are passed over to reach the first
  // tag, which is named without its attributes; of plain text only the first line is quoted.
  struct Case {
    std::string text;
    std::string found;
  } cases[] = {
      {"", "it is empty"},
      {"\n  \n", "it is empty"},
      {"\xEF\xBB\xBF<vbox_job></vbox_job>",
       "it begins with a UTF-8 byte-order mark: save it without one"},
      {"\xFF\xFE<\0v\0b\0"s, "it is UTF-16 text: save it as UTF-8"},
      {"<\0v\0b\0"s, "it is UTF-16 text: save it as UTF-8"},
      {"<?xml version=\"1.0\"?>\n<!-- job -->\n<job>\n</job>", "it begins with <job>"},
      {"<html lang=en><body>Not Found</body></html>", "it begins with <html>"},
      {"vbox_job\n<vbox_job>", "it begins with the text 'vbox_job'"},
      {"<vbox_job", "it ends inside its first tag <vbox_job"},
  };
  for (const Case& c : cases) {
    VM_CONTROL fresh;
    JOB_FILE_READING reading;
    reading.quiet = true;
    EXPECT_EQ(ERR_XML_PARSE,
              parse_job_file(fresh, dir.write("vbox_job.xml", c.text).c_str(), &reading));
    // The wrong beginning is the only problem reported: no follow-up about unknown tags or a
    // missing end tag may come with it.
    ASSERT_EQ(1u, reading.problems.size()) << c.text;
    EXPECT_EQ("the job file does not begin with <vbox_job>: " + c.found, reading.problems[0].text)
        << c.text;
  }
}

TEST(LikelyMeant, ClosestKnownNameWithinTwoEdits) {
  const std::vector<std::string> known = {"job_duration", "os_name", "nports", "host_port"};
  // An empty meant stands for no suggestion. Case is ignored, so JOB_DURATION matches although
  // each of its letters differs, while job is nine characters short of job_duration and gets none.
  struct Case {
    const char* name;
    const char* meant;
  } cases[] = {
      {"job_duratoin", "job_duration"},  // two letters swapped
      {"jobduration", "job_duration"},   // one missing
      {"JOB_DURATION", "job_duration"},  // another case, however far
      {"os_names", "os_name"},
      {"host_ports", "host_port"},
      {"nport", "nports"},
      {"memory", ""},
      {"job", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.meant, likely_meant(c.name, known)) << c.name;
}

// The documentation is the administrators' reference: it names every
// element the parser reads.
TEST(JobFileDocumentation, NamesEveryElement) {
  std::string doc;
  ASSERT_EQ(0, read_file_string(VMTENDER_TEST_DATA "/../../docs/job-file.md", doc));
  // The names come from the parser's own table, so an element added there fails this test until it
  // is documented. The search includes the cell borders and backquotes: a row for pf_host_port
  // does not pass for host_port.
  for (const JOB_ELEMENT& e : job_elements()) {
    EXPECT_TRUE(contains(doc, std::string("| `") + e.name + "` |")) << e.name;
  }
  // These children of port_forward are listed by hand, so a new one has to be added here to be
  // checked.
  for (const char* child : {"host_port", "guest_port", "nports", "is_remote"}) {
    EXPECT_TRUE(contains(doc, std::string("| `") + child + "` |")) << child;
  }
}

}  // namespace
