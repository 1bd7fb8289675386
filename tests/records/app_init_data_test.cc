/*
 * Feeds whole, damaged and truncated init data to parse_init_data_file and checks the return code,
 * the text printed to stderr and the fields of the record. Most cases go through parse_bytes,
 * which presents a string as an open file; the last one reads a real file. The cases share the
 * rule that a parse error still leaves the values read before it in the record. The record also
 * owns its project preferences as a separate buffer, so reparsing, copying and assigning are
 * tested for leftovers and shared pointers.
 */
#include "records/app_init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "lib/error_codes.h"
#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const kFixture = VMTENDER_TEST_DATA "/init_data.xml";

std::string read_fixture() {
  std::string text;
  read_file_string(kFixture, text);
  return text;
}

// Parses the bytes (NUL bytes included) as an init data file.
int parse_bytes(const std::string& bytes, APP_INIT_DATA& aid) {
  // Empty input is read from /dev/null because fmemopen may refuse a size of zero, and the
  // truncation test starts with zero bytes. The const_cast is harmless since mode "r" never writes
  // to the buffer.
  FILE* f = bytes.empty() ? fopen("/dev/null", "r")
                          : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  // A failed open returns -1, which is neither success nor the parser's ERR_XML_PARSE, so it can't
  // pass for a result that a case expects.
  if (!f) return -1;
  int rc = parse_init_data_file(f, aid);
  fclose(f);
  return rc;
}

// The clock stands at a day after every date in the fixture.
double fixed_now() { return 1797000000.0; }

TEST(AppInitData, FixtureParsesIntoEveryPart) {
  // Holds the clock still while the fixture is parsed, so the outcome doesn't depend on the day
  // the test runs.
  ScopedClockHook clock(fixed_now);
  APP_INIT_DATA aid;
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, parse_bytes(read_fixture(), aid));
  EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "the fixture has no stray text";

  EXPECT_EQ(7, aid.major_version);
  EXPECT_EQ(16, aid.minor_version);
  EXPECT_EQ(11, aid.release);
  EXPECT_EQ(2604, aid.app_version);
  EXPECT_EQ(482113, aid.userid);
  EXPECT_EQ(1077, aid.teamid);
  EXPECT_EQ(9921455, aid.hostid);
  EXPECT_STREQ("vmtender_lhc", aid.app_name);
  EXPECT_STREQ("Jan & Lotte de Vries", aid.user_name);
  EXPECT_STREQ("Stichting Rekenkracht", aid.team_name);
  EXPECT_STREQ("/var/lib/zorva-client", aid.zorva_dir);
  EXPECT_STREQ("https://lhcathome.cern.ch/symstore", aid.symstore);
  EXPECT_STREQ("", aid.acct_mgr_url);
  EXPECT_STREQ("Theory_2743-1149327-251_0_1", aid.result_name);
  EXPECT_STREQ("5b1f0c2e9a7d44e18f3c6a0b2d9e7f41", aid.authenticator);
  EXPECT_EQ(2, aid.slot);
  EXPECT_EQ(1873, aid.client_pid);
  EXPECT_EQ(1157775362, aid.shm_key);
  EXPECT_DOUBLE_EQ(1234.56, aid.wu_cpu_time);
  EXPECT_DOUBLE_EQ(1502.25, aid.starting_elapsed_time);
  EXPECT_TRUE(aid.using_sandbox);
  EXPECT_FALSE(aid.vm_extensions_disabled);
  EXPECT_FALSE(aid.vbox_window);
  EXPECT_DOUBLE_EQ(600, aid.checkpoint_period);
  EXPECT_DOUBLE_EQ(0.75, aid.resource_share_fraction);
  // One more than a 32-bit signed integer can hold, so this value must not pass through an int on
  // its way to the double.
  EXPECT_DOUBLE_EQ(2147483648.0, aid.rsc_memory_bound);
  EXPECT_DOUBLE_EQ(1767225600.0, aid.computation_deadline);
  EXPECT_EQ(-1, aid.gpu_device_num);
  EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
  EXPECT_DOUBLE_EQ(2, aid.ncpus);
  EXPECT_DOUBLE_EQ(1, aid.fraction_done_end);

  // Project preferences are kept raw: entities stay as the file has them.
  ASSERT_NE(nullptr, aid.project_preferences);
  EXPECT_STREQ(
      "<project_preferences>\n"
      "\n"  // the rest of the start tag's line
      "<max_jobs>2</max_jobs>\n"
      "<max_cpus>4</max_cpus>\n"
      "<apps_selected>\n"
      "    <app_id>11</app_id>\n"
      "    <app_id>14</app_id>\n"
      "</apps_selected>\n"
      "<color_scheme>Tahiti Sunset</color_scheme>\n"
      "<note>cores &lt;= 4 &amp; RAM &gt; 2 GB</note>\n"
      "</project_preferences>\n",
      aid.project_preferences);

  // Preferences: the venue "home" is not the one in force.
  const GLOBAL_PREFS& gp = aid.global_preferences;
  EXPECT_DOUBLE_EQ(80, gp.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(65536, gp.max_bytes_sec_up);
  EXPECT_DOUBLE_EQ(262144, gp.max_bytes_sec_down);
  EXPECT_FALSE(gp.run_on_batteries);
  EXPECT_TRUE(gp.run_if_user_active);
  EXPECT_TRUE(gp.leave_apps_in_memory);
  EXPECT_FALSE(gp.network_wifi_only);
  EXPECT_DOUBLE_EQ(1766300000.0, gp.mod_time);
  EXPECT_DOUBLE_EQ(0.4, gp.ram_max_used_busy_fraction);
  EXPECT_DOUBLE_EQ(0.85, gp.ram_max_used_idle_fraction);
  EXPECT_DOUBLE_EQ(0.6, gp.vm_max_used_fraction);
  EXPECT_DOUBLE_EQ(75, gp.max_ncpus_pct);
  EXPECT_EQ(7, gp.daily_xfer_period_days);
  EXPECT_STREQ("https://lhcathome.cern.ch/lhcathome/", gp.source_project);
  EXPECT_DOUBLE_EQ(1, gp.net_schedule.start_hour);
  EXPECT_DOUBLE_EQ(7.5, gp.net_schedule.end_hour);
  EXPECT_TRUE(gp.cpu_schedule.days[1].present);
  EXPECT_DOUBLE_EQ(8, gp.cpu_schedule.days[1].start_hour);
  EXPECT_DOUBLE_EQ(17.5, gp.cpu_schedule.days[1].end_hour);
  // Day entries belong to the schedule they were given in: day 1 was set for the CPU schedule and
  // must not show up in the network one.
  EXPECT_FALSE(gp.net_schedule.days[1].present);
  EXPECT_TRUE(gp.net_schedule.days[6].present);
  EXPECT_DOUBLE_EQ(22, gp.net_schedule.days[6].start_hour);
  EXPECT_FALSE(gp.cpu_schedule.days[3].present) << "day of the skipped venue";

  const HOST_INFO& hi = aid.host_info;
  EXPECT_EQ(3600, hi.timezone);
  EXPECT_EQ(8, hi.p_ncpus);
  EXPECT_STREQ("GenuineIntel", hi.p_vendor);
  EXPECT_STREQ("0f3e8a6c2b9d4471a5e6c3b8d2f1a097", hi.host_cpid);
  // Only the first 18 characters are compared, the length of the expected text; the feature list
  // goes on after them.
  EXPECT_EQ(0, strncmp("fpu vme de pse tsc", hi.p_features, 18)) << hi.p_features;
  // The spaces on both sides make this match a whole word and not a part of some longer feature
  // name.
  EXPECT_NE(nullptr, strstr(hi.p_features, " vmx ")) << hi.p_features;
  EXPECT_DOUBLE_EQ(16712445952.0, hi.m_nbytes);
  EXPECT_STREQ("6.1.50", hi.virtualbox_version);
  ASSERT_EQ(1, hi.coprocs.coproc_count);
  const COPROC& gpu = hi.coprocs.coprocs[0];
  EXPECT_STREQ("NVIDIA", gpu.type);
  EXPECT_STREQ("NVIDIA GeForce GTX 1060 6GB", gpu.nvidia.name);
  EXPECT_TRUE(gpu.have_cuda);
  // Major 6 and minor 1 give 61, so one comparison covers both fields.
  EXPECT_EQ(61, gpu.nvidia.major * 10 + gpu.nvidia.minor);
  // The largest 32-bit signed integer: it must be accepted unchanged, as it lies just inside the
  // range.
  EXPECT_EQ(2147483647, gpu.nvidia.maxGridSize[0]);
  EXPECT_EQ(65535, gpu.nvidia.maxGridSize[2]);
  ASSERT_EQ(1, gpu.pci_info_count);
  EXPECT_EQ(1, gpu.pci_infos[0].bus_id);
  EXPECT_STREQ("NVIDIA Corporation", gpu.opencl_prop.vendor);
  // Beyond 32 bits, so the field and its parsing need a 64-bit type.
  EXPECT_EQ(6371475456ULL, gpu.opencl_prop.global_mem_size);
  EXPECT_EQ(300, gpu.opencl_prop.opencl_device_version_int);
  ASSERT_EQ(1, hi.opencl_cpu_prop_count);
  EXPECT_STREQ("Advanced Micro Devices, Inc.", hi.opencl_cpu_prop[0].platform_vendor);
  EXPECT_EQ(102, hi.opencl_cpu_prop[0].opencl_prop.opencl_device_version_int);
  EXPECT_EQ(144550, hi.opencl_cpu_prop[0].opencl_prop.opencl_device_revision);

  const PROXY_INFO& pi = aid.proxy_info;
  EXPECT_TRUE(pi.present);
  EXPECT_TRUE(pi.use_http_proxy);
  EXPECT_TRUE(pi.use_http_auth);
  EXPECT_FALSE(pi.use_socks_proxy);
  EXPECT_STREQ("proxy.example.nl", pi.http_server_name);
  EXPECT_EQ(3128, pi.http_server_port);
  EXPECT_EQ(1080, pi.socks_server_port);
  EXPECT_STREQ("jdevries", pi.http_user_name);
  EXPECT_STREQ("not-a-real-p&ssword", pi.http_user_passwd);
  EXPECT_STREQ("localhost,127.0.0.1,.example.nl", pi.no_proxy);
}

// Shows the defaults that a missing element leaves. They aren't all zero: the GPU numbers are -1,
// since 0 could be a real device, fraction_done_end is 1, the CPU limit 100 and the HTTP proxy
// port 80.
TEST(AppInitData, EmptyRootGivesTheEmptyRecord) {
  APP_INIT_DATA aid;
  ASSERT_EQ(0, parse_bytes("<app_init_data></app_init_data>", aid));
  EXPECT_EQ(0, aid.slot);
  EXPECT_EQ(0, aid.shm_key);
  EXPECT_EQ(0, aid.client_pid);
  EXPECT_EQ(-1, aid.gpu_device_num);
  EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
  EXPECT_EQ(0, aid.fraction_done_start);
  EXPECT_EQ(1, aid.fraction_done_end);
  EXPECT_EQ(0, aid.checkpoint_period);
  EXPECT_EQ(nullptr, aid.project_preferences);
  EXPECT_STREQ("", aid.user_name);
  EXPECT_EQ(100, aid.global_preferences.cpu_usage_limit);
  EXPECT_EQ(80, aid.proxy_info.http_server_port);
}

// Damaged or odd files: each gives its documented result and keeps what
// could be read.
struct BadInputCase {
  const char* what;
  std::string xml;
  int rc;
  // An empty string demands that nothing is printed, while a null pointer would leave the output
  // unchecked.
  const char* err;  // what is printed, when it matters
  // Called after a failed parse as well, because the values read before the error are part of the
  // result.
  std::function<void(const APP_INIT_DATA&)> check;
};

// Many cases end with a hostid of 5 behind the damaged part. Finding it in the record proves that
// the parser picked up again at the right place and didn't swallow the elements that follow.
TEST(AppInitData, DamagedInputGivesTheDocumentedResult) {
  const std::string long_name(300, 'n');
  const BadInputCase cases[] = {
      {"element nested where it should not be: the outer one is skipped whole",
       "<app_init_data><slot><wu_name>x</wu_name></slot><hostid>5</hostid></app_init_data>", 0, "",
       [](const APP_INIT_DATA& a) {
         // The nested element spoils the slot as a whole: neither the slot nor the wu_name inside
         // it may reach the record.
         EXPECT_EQ(0, a.slot);
         EXPECT_STREQ("", a.wu_name);
         EXPECT_EQ(5, a.hostid);
       }},
      {"unknown element with known names inside is skipped whole",
       "<app_init_data><app_file_info><slot>9</slot><x><slot>8</slot></x></app_file_info>"
       "<hostid>5</hostid></app_init_data>",
       0, "",
       [](const APP_INIT_DATA& a) {
         // The inner "x" nests one level deeper, so skipping must run to the end tag of the outer
         // unknown element and not stop at the first end tag it meets.
         EXPECT_EQ(0, a.slot);
         EXPECT_EQ(5, a.hostid);
       }},
      {"value too long for its field keeps its first 255 characters",
       "<app_init_data><result_name>" + long_name + "</result_name><app_name>" + long_name +
           "</app_name><hostid>5</hostid></app_init_data>",
       0, "",
       [](const APP_INIT_DATA& a) {
         // 300 characters go in and 255 stay, which together with the closing NUL fill a field of
         // 256 bytes. The cut value is no error, and the next element is read as usual.
         EXPECT_EQ(std::string(255, 'n'), a.result_name);
         EXPECT_EQ(std::string(255, 'n'), a.app_name);
         EXPECT_EQ(5, a.hostid);
       }},
      {"number that does not convert",
       "<app_init_data><slot>two</slot><userid>4294967296</userid><ncpus>2x</ncpus>"
       "<hostid>5</hostid></app_init_data>",
       0, "",
       [](const APP_INIT_DATA& a) {
         // "two" has no digits, 4294967296 is 2 to the 32nd and too large for an int, and "2x" has
         // a letter after its digit. A number counts only if its whole text converts, so ncpus is
         // 0 here and not 2.
         EXPECT_EQ(0, a.slot);
         EXPECT_EQ(0, a.userid);
         EXPECT_EQ(0, a.ncpus);
         EXPECT_EQ(5, a.hostid);
       }},
      {"infinite and NaN values are not taken",
       "<app_init_data><checkpoint_period>nan</checkpoint_period><wu_cpu_time>inf</wu_cpu_time>"
       "<hostid>5</hostid></app_init_data>",
       0, "",
       [](const APP_INIT_DATA& a) {
         // The C library's strtod accepts both "nan" and "inf", so a successful conversion isn't
         // enough; the parser must also turn away values that aren't finite.
         EXPECT_EQ(0, a.checkpoint_period);
         EXPECT_EQ(0, a.wu_cpu_time);
         EXPECT_EQ(5, a.hostid);
       }},
      {"NUL byte ends the file",
       std::string("<app_init_data><slot>3</slot>\0<hostid>5</hostid></app_init_data>", 64),
       ERR_XML_PARSE, "parse_init_data_file: no end tag\n",
       [](const APP_INIT_DATA& a) {
         // The string is built with its length, 64, because a constructor without it would stop at
         // the NUL byte. The slot before that byte is kept; the hostid and the end tag behind it
         // are never seen, hence the parse error.
         EXPECT_EQ(3, a.slot);
         EXPECT_EQ(0, a.hostid);
       }},
      {"NUL byte inside a value ends the file",
       std::string("<app_init_data><slot>3\0 4</slot><hostid>5</hostid></app_init_data>", 66),
       ERR_XML_PARSE, "parse_init_data_file: no end tag\n",
       [](const APP_INIT_DATA& a) {
         // The slot's end tag lies behind the NUL byte, so the value is incomplete and even its
         // leading 3 is not stored. In the literal, the space after \0 keeps the 4 from being read
         // as part of the octal escape.
         EXPECT_EQ(0, a.slot);
         EXPECT_EQ(0, a.hostid);
       }},
      {"file ends inside the preferences",
       "<app_init_data><slot>3</slot><global_preferences><cpu_usage_limit>50</cpu_usage_limit>",
       ERR_XML_PARSE, "", [](const APP_INIT_DATA& a) { EXPECT_EQ(3, a.slot); }},
      {"file ends inside the project preferences",
       "<app_init_data><slot>3</slot>\n<project_preferences>\n<a>1</a>\n", ERR_XML_PARSE, "",
       [](const APP_INIT_DATA& a) {
         EXPECT_EQ(3, a.slot);
         // Text collected before the file ended must not be handed out: the pointer is either null
         // or points to a complete block with its end tag.
         EXPECT_EQ(nullptr, a.project_preferences);
       }},
      {"project preferences whose end tag stands far along its line",
       "<app_init_data><project_preferences>\n" + std::string(250, ' ') +
           "</project_preferences>\n<slot>3</slot></app_init_data>",
       0, "",
       [](const APP_INIT_DATA& a) {
         // The 250 spaces before the end tag don't reach the stored text, and the tag is still
         // recognised that far along its line. The empty second line is the rest of the start
         // tag's line.
         EXPECT_STREQ("<project_preferences>\n\n</project_preferences>\n", a.project_preferences);
         EXPECT_EQ(3, a.slot);
       }},
      {"a later element overwrites an earlier one, sub-records included",
       "<app_init_data><slot>1</slot><slot>4</slot>"
       "<proxy_info><http_server_name>a</http_server_name></proxy_info>"
       "<proxy_info><socks_server_port>1080</socks_server_port></proxy_info></app_init_data>",
       0, "",
       [](const APP_INIT_DATA& a) {
         EXPECT_EQ(4, a.slot);
         // The second proxy_info starts from a fresh sub-record, so the server name from the first
         // one is gone and not merged in.
         EXPECT_STREQ("", a.proxy_info.http_server_name);
         // A port alone doesn't make a proxy present; in the fixture, where a proxy is in use, the
         // same flag is true.
         EXPECT_FALSE(a.proxy_info.present);
       }},
      {"entities are decoded once",
       "<app_init_data><user_name>A&amp;B</user_name><team_name>x &amp;lt;3</team_name>"
       "</app_init_data>",
       0, "",
       [](const APP_INIT_DATA& a) {
         EXPECT_STREQ("A&B", a.user_name);
         // The text "&amp;lt;" becomes "&lt;" in one pass. A second pass would turn that into "<"
         // and change what the user wrote.
         EXPECT_STREQ("x &lt;3", a.team_name);
       }},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case keeps values from one damaged input out of the checks for the
    // next.
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.rc, parse_bytes(c.xml, aid));
    std::string err = testing::internal::GetCapturedStderr();
    if (c.err) {
      EXPECT_EQ(c.err, err);
    }
    c.check(aid);
  }
}

// The root element is checked before the record is reset, so a file of another kind leaves the
// caller's values, here slot 42, as they were.
TEST(AppInitData, WrongRootIsRejectedAndLeavesTheRecordAlone) {
  APP_INIT_DATA aid;
  aid.slot = 42;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_XML_PARSE,
            parse_bytes("<?xml version=\"1.0\"?>\n<init_data><slot>1</slot></init_data>", aid));
  EXPECT_EQ("no start tag in app init data\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(42, aid.slot);
}

// Text between elements only brings a message: the return code stays 0 and the slot after the text
// is still read.
TEST(AppInitData, StrayTextIsReportedAndParsingGoesOn) {
  APP_INIT_DATA aid;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, parse_bytes("<app_init_data>oops<slot>3</slot></app_init_data>", aid));
  EXPECT_EQ("unexpected text in init_data.xml: oops\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(3, aid.slot);
}

// The client may be stopped while it writes the file: every prefix of the
// fixture must give -112 (or 0 once the end tag is complete), never a crash.
TEST(AppInitData, FixtureTruncatedAtEveryByte) {
  const std::string full = read_fixture();
  ASSERT_FALSE(full.empty());
  // The length of the text up to and including the root's end tag. A prefix of exactly this length
  // already parses, even without whatever follows the tag.
  const size_t complete = full.find("</app_init_data>") + strlen("</app_init_data>");
  APP_INIT_DATA aid;  // reused, so every run also frees the previous run's text
  testing::internal::CaptureStderr();
  for (size_t n = 0; n < full.size(); ++n) {
    int rc = parse_bytes(full.substr(0, n), aid);
    // For n below complete the end tag is missing or cut, which must give the parse error wherever
    // the cut falls: in a tag, a value, an entity or the raw preferences.
    ASSERT_EQ(n >= complete ? 0 : ERR_XML_PARSE, rc) << "truncated after " << n << " bytes";
  }
  // Ends the capture and drops its text; the messages differ with the place of the cut and are not
  // compared.
  testing::internal::GetCapturedStderr();
}

// Parsing into a used record must replace the old text: the second run gives one copy and not two
// in a row, and a file without preferences sets the pointer back to null.
TEST(AppInitData, ReparseLeavesNoTraceOfEarlierProjectPreferences) {
  APP_INIT_DATA aid;
  const std::string with =
      "<app_init_data>\n<project_preferences>\n<a>1</a>\n</project_preferences>\n"
      "</app_init_data>\n";
  ASSERT_EQ(0, parse_bytes(with, aid));
  ASSERT_EQ(0, parse_bytes(with, aid));
  EXPECT_STREQ("<project_preferences>\n\n<a>1</a>\n</project_preferences>\n",
               aid.project_preferences);
  ASSERT_EQ(0, parse_bytes("<app_init_data></app_init_data>", aid));
  EXPECT_EQ(nullptr, aid.project_preferences);
}

TEST(AppInitData, CopiesOwnTheirProjectPreferences) {
  APP_INIT_DATA none;
  APP_INIT_DATA copy_of_none(none);
  EXPECT_EQ(nullptr, copy_of_none.project_preferences);

  APP_INIT_DATA source;
  ASSERT_EQ(0, parse_bytes(read_fixture(), source));
  ASSERT_NE(nullptr, source.project_preferences);
  const std::string original = source.project_preferences;

  APP_INIT_DATA copy(source);
  ASSERT_NE(nullptr, copy.project_preferences);
  // Unequal pointers show that the copy has its own buffer. With a shared one, both destructors
  // would free the same memory.
  EXPECT_NE(source.project_preferences, copy.project_preferences) << "no shared buffer";
  // Writing into the copy is the second proof: the source must still equal the text saved before
  // the copy was made.
  copy.project_preferences[1] = 'X';
  EXPECT_EQ(original, source.project_preferences);
  EXPECT_STREQ(source.result_name, copy.result_name);
  // Reaches through several nested records and an array, to show that the copy covers the inner
  // parts and not just the outermost fields.
  EXPECT_EQ(source.host_info.coprocs.coprocs[0].nvidia.maxThreadsDim[2],
            copy.host_info.coprocs.coprocs[0].nvidia.maxThreadsDim[2]);
  EXPECT_STREQ(source.proxy_info.http_user_passwd, copy.proxy_info.http_user_passwd);
  EXPECT_EQ(source.global_preferences.cpu_usage_limit, copy.global_preferences.cpu_usage_limit);

  // Assignment frees what the target held (the leak checker sees it) and
  // takes none over as none.
  copy = none;
  EXPECT_EQ(nullptr, copy.project_preferences);
  copy = source;
  EXPECT_EQ(original, copy.project_preferences);

  APP_INIT_DATA& alias = copy;
  char* before = copy.project_preferences;
  // An assignment that freed the target's text first would here destroy the source as well. The
  // unchanged pointer shows that nothing was freed or allocated anew.
  copy = alias;
  EXPECT_EQ(before, copy.project_preferences) << "self-assignment does nothing";
  EXPECT_EQ(original, copy.project_preferences);
}

TEST(AppInitData, ReadsAFileOnDisk) {
  TempDir dir;
  std::string path =
      dir.write("init_data.xml", "<app_init_data>\n<slot>6</slot>\n</app_init_data>\n");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(nullptr, f);
  APP_INIT_DATA aid;
  EXPECT_EQ(0, parse_init_data_file(f, aid));
  // The parser reads from the stream but doesn't close it; that stays with the caller, here as in
  // parse_bytes.
  fclose(f);
  EXPECT_EQ(6, aid.slot);
}

}  // namespace
