// The stand-in's pure parts: the registry's text form, the scenario file,
// rule matching and the call log's quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vboxmanage/scenario.h"
#include "tools/vboxmanage/state_store.h"
#include "tools/vboxmanage/text_format.h"

using namespace vboxstandin;

namespace {

// Builds a Vm whose strings would upset a careless line-based format: paths with spaces, an empty
// field inside a port forward, a multi-line description. Each call returns an equal value, so a
// test can call it again to get the expected contents.
Vm sample_vm() {
  Vm vm;
  vm.uuid = "0d3c4a50-0000-4000-8000-000000000001";
  vm.name = "zorva_0123456789abcdef";
  vm.os_type = "Linux26_64";
  vm.settings_file = "/slot dir/zorva/zorva.vbox";
  // The literal holds a real newline, a real tab, one backslash and an equals sign. Written raw,
  // the newline would end the entry, the tab would split it into fields and the backslash would
  // start an escape.
  vm.description = "two\nlines\twith tab and \\ backslash = sign";
  vm.settings = {{"cpus", "2"}, {"uart1", "0x3f8 4"}};
  vm.port_forwards = {"tcp_8080_80,tcp,127.0.0.1,8080,,80"};
  vm.controllers = {{"Hard Disk Controller", "sata", "IntelAhci", 3, false}};
  vm.attachments = {{"Hard Disk Controller", 1, 0, "hdd", "/slot dir/vm image.vdi"}};
  vm.bandwidth_groups = {{"zorva_net", "network", "1024G"}};
  vm.shared_folders = {{"shared", "/slot dir/shared", false, true}};
  // The second entry refers to "s1" and current_snapshot to "s2", so links between entries must
  // survive too. Times such as 100.5 and 10.25 are exact in binary, which keeps rounding out of
  // the comparison.
  vm.snapshots = {{"s1", "zorva_10", "", "", 100.5, true, 10.25},
                  {"s2", "zorva_20", "s1", "desc", 200, false, 0}};
  vm.current_snapshot = "s2";
  vm.state = "paused";
  vm.pid = 4242;
  vm.pid_start = 987654321;
  vm.cpu_cap = 40;
  vm.saved_seconds = 3.5;
  return vm;
}

}  // namespace

TEST(VboxmanageRegistry, RoundTripKeepsEveryFieldWhateverItHolds) {
  Registry registry;
  registry.vms.push_back(sample_vm());
  registry.media.push_back({"m1", "disk", "/slot dir/vm image.vdi"});
  // Each pair is a rule number and its count: hits(1) below must give 2. Rule 2 is left out, so
  // the numbers need not be consecutive.
  registry.rule_hits = {{1, 2}, {3, 1}};
  std::string text = format_registry(registry);

  Registry back;
  std::string error;
  ASSERT_TRUE(parse_registry(text, back, error)) << error;
  // Formatting the parsed copy again compares every written field at once. A field that
  // format_registry left out would be missing from both texts, so some values are also checked
  // directly.
  EXPECT_EQ(format_registry(back), text);
  ASSERT_EQ(back.vms.size(), 1u);
  EXPECT_EQ(back.vms[0].description, sample_vm().description);
  EXPECT_EQ(back.vms[0].pid, 4242);
  EXPECT_EQ(back.hits(1), 2);
  // The lookup takes the location first and the type second, the reverse of their order in the
  // medium's initializer.
  EXPECT_EQ(back.find_medium("/slot dir/vm image.vdi", "disk")->uuid, "m1");
  EXPECT_EQ(back.vms_using("/slot dir/vm image.vdi").size(), 1u);
}

TEST(VboxmanageRegistry, SettingsFileKeepsConfigurationButNotTheProcess) {
  Vm vm = sample_vm();
  Vm back;
  std::string error;
  // The sample is paused with pid 4242, so the values expected below differ from what went in and
  // show that process data was not carried over.
  ASSERT_TRUE(parse_settings_file(settings_file_text(vm), back, error)) << error;
  EXPECT_EQ(back.attachments.size(), 1u);
  EXPECT_EQ(back.snapshots.size(), 2u);
  EXPECT_EQ(back.pid, 0);  // a process does not survive re-registration
  EXPECT_EQ(back.state, "poweroff");
}

TEST(VboxmanageRegistry, RejectsTextItDoesNotUnderstand) {
  const std::string header = "vboxmanage-standin-registry 1\n";
  const char* const bad[] = {
      "",                                   // no header
      "vboxmanage-standin-registry 2\n",    // other version
      "[vm]\nuuid=a\n",                     // no header
      "@[vm]\nunknown=1\n",                 // unknown key
      "@[vm]\npid=12x\n",                   // bad number
      "@[vm]\nname=bad\\qescape\n",         // bad escape
      "@[vm]\ncontroller=a\tb\n",           // too few fields
      "@uuid=outside a section\n",          // key outside a section
      "@[medium]\nuuid=m\tsecond field\n",  // too many fields
  };
  for (const char* c : bad) {
    // A leading '@' stands for the valid header: "@[vm]\npid=12x\n" becomes the header line
    // followed by "[vm]\npid=12x\n". Other cases are used whole. For the empty case c[0] is the
    // terminating null, so it is safe to read and stays empty.
    std::string text = c[0] == '@' ? header + (c + 1) : c;
    Registry registry;
    // Declared inside the loop so that a message left by an earlier case cannot satisfy the check
    // for a non-empty error.
    std::string error;
    EXPECT_FALSE(parse_registry(text, registry, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(VboxmanageScenario, ReadsEverySection) {
  const char* text =
      "# a comment\n"
      "[host]\n"
      "version = 4.3.12r93733\n"
      "vboxdrv = missing\n"
      "extpack = oracle\n"
      "guest_additions =\n"
      "[vm]\n"
      "run_seconds = 2.5\n"
      "end = aborted\n"
      "exit_code = 7\n"
      "log = 1.5 VERR_NO_MEMORY here\n"
      "[rule]\n"
      "match = controlvm * pause\n"
      "times = 2\n"
      "output = VBoxManage: error: locked  (0x80bb0007)\n"
      "log = Guest Log: hello\n"
      "linger = 2.5\n"
      "then = run\n";
  Scenario s;
  std::string error;
  ASSERT_TRUE(parse_scenario(text, s, error)) << error;
  EXPECT_EQ(s.version, "4.3.12r93733");
  EXPECT_FALSE(s.vboxdrv_loaded);
  EXPECT_TRUE(s.oracle_extpack);
  // The key is present with nothing after '='. The flag tells this apart from a scenario that
  // never mentions the key, since the string alone is empty either way.
  EXPECT_TRUE(s.guest_additions_set);
  EXPECT_EQ(s.guest_additions, "");
  EXPECT_DOUBLE_EQ(s.run_seconds, 2.5);
  EXPECT_EQ(s.end, "aborted");
  EXPECT_EQ(s.exit_code, 7);
  ASSERT_EQ(s.log.size(), 1u);
  // The first word of a [vm] log value is its time and the rest is the text: "1.5 VERR_NO_MEMORY
  // here" splits after 1.5. A rule's log line has no time and is kept whole.
  EXPECT_DOUBLE_EQ(s.log[0].at_seconds, 1.5);
  EXPECT_EQ(s.log[0].text, "VERR_NO_MEMORY here");
  ASSERT_EQ(s.rules.size(), 1u);
  EXPECT_EQ(s.rules[0].match, (std::vector<std::string>{"controlvm", "*", "pause"}));
  EXPECT_EQ(s.rules[0].times, 2);
  // The two spaces before the bracket must survive: output is kept as written, whereas match is
  // split into words.
  EXPECT_EQ(s.rules[0].output[0], "VBoxManage: error: locked  (0x80bb0007)");
  EXPECT_EQ(s.rules[0].log[0], "Guest Log: hello");
  EXPECT_TRUE(s.rules[0].then_run);
  EXPECT_DOUBLE_EQ(s.rules[0].linger_seconds, 2.5);
}

TEST(VboxmanageScenario, NamesTheLineOfAMistake) {
  struct Case {
    const char* text;
    // Only the start of the message is fixed, so its wording may change as long as the line number
    // stays right.
    const char* error_start;
  };
  const Case cases[] = {
      {"version = 1\n", "line 1:"},                       // outside a section
      {"[vm]\n\nend = exploded\n", "line 3:"},            // unknown end
      {"[vm]\ncpu_share = 2\n", "line 2:"},               // more than one CPU
      {"[host]\nspeed = 3\n", "line 2:"},                 // unknown key
      {"[rule]\noutput = x\n[rule]\n", "line 1:"},        // rule without match
      {"[rule]\ntimes = 2\n[vm]\n", "line 1:"},           // the same, before another section
      {"[rule]\nmatch = \"unclosed\n", "line 2:"},        // unclosed quote
      {"[vm]\njust words\n", "line 2:"},                  // no '='
      {"[vm]\nshare_file = 1 ../escape x\n", "line 2:"},  // a path, not a name
      {"[vm]\nprogress_file = a/b\n", "line 2:"},         // the same
      {"[rule]\nmatch = x\nlinger = -1\n", "line 3:"},    // no negative time
  };
  for (const auto& c : cases) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(parse_scenario(c.text, s, error)) << c.text;
    // rfind with position 0 looks only at the start of the string, giving 0 for a matching prefix
    // and npos otherwise.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.text << " gave " << error;
  }
}

TEST(VboxmanageScenario, RuleMatchesLeadingArgumentsWithWildcards) {
  Rule rule;
  // The quotes are removed, leaving three words: snapshot, * and take.
  ASSERT_TRUE(split_words("snapshot * \"take\"", rule.match));
  struct Case {
    std::vector<std::string> args;
    bool matches;
  };
  // Arguments beyond the pattern are ignored, but too few never match. The wildcard stands for one
  // whole argument, even one with spaces, and case matters.
  const Case cases[] = {
      {{"snapshot", "vm", "take", "zorva_10"}, true},
      {{"snapshot", "any other vm", "take"}, true},
      {{"snapshot", "vm", "list"}, false},
      {{"snapshot", "vm"}, false},
      {{"Snapshot", "vm", "take"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_matches(rule, c.args), c.matches) << c.args[0];
}

TEST(VboxmanageText, CallLogQuotingSplitsBackIntoTheSameArguments) {
  const std::vector<std::string> args = {"-q",
                                         "storageattach",
                                         "",
                                         "with space",
                                         "$HOME `x`",
                                         "/Devices/*/ReceiveBytes",
                                         "quote\" and \\",
                                         "a\nb"};
  std::string line = quote_arguments(args);
  // A raw newline from "a\nb" would break one logged call into two lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Plain words stay bare. The empty argument needs its quotes, or splitting the line would lose
  // it.
  EXPECT_EQ(line.rfind("-q storageattach \"\" \"with space\"", 0), 0u) << line;
  std::vector<std::string> back;
  ASSERT_TRUE(split_words(line, back));
  EXPECT_EQ(back, args);
}

TEST(VboxmanageText, GlobMatchesStatisticsPatterns) {
  // Here '*' also crosses slashes, covering "E1000/0".
  EXPECT_TRUE(glob_match("/Devices/*/ReceiveBytes", "/Devices/E1000/0/ReceiveBytes"));
  EXPECT_FALSE(glob_match("/Devices/*/ReceiveBytes", "/Devices/E1000/0/TransmitBytes"));
  EXPECT_TRUE(glob_match("*", ""));
  // The pattern must cover the whole text; a matching prefix is not enough.
  EXPECT_FALSE(glob_match("/Devices", "/Devices/x"));
}
