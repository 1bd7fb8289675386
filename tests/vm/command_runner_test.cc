// The command form built from templates and the result code read from output.
#include "vm/command_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/error_codes.h"

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(CommandTemplate, ArgumentsStayWholeAndTextKeepsTheTemplateShape) {
  struct Case {
    const char* tmpl;
    VBOX_COMMAND::VALUES values;
    const char* args;
    const char* text;
  } cases[] = {
      {"modifyvm \"<vm>\" --cpus <n> ",
       {{"vm", "zorva_1"}, {"n", "2"}},
       "[modifyvm][zorva_1][--cpus][2]",
       "modifyvm \"zorva_1\" --cpus 2 "},
      // A quoted span with spaces is one argument; "" is an empty argument.
      {"storagectl \"<vm>\" --name \"Hard Disk Controller\" --setuuid \"\" ",
       {{"vm", "v"}},
       "[storagectl][v][--name][Hard Disk Controller][--setuuid][]",
       "storagectl \"v\" --name \"Hard Disk Controller\" --setuuid \"\" "},
      // Values with spaces, '$', backquotes, '*' and quotes are passed as they are.
      {"sharedfolder add \"<vm>\" --hostpath \"<slot>/shared\"",
       {{"vm", "a b $HOME `id` *"}, {"slot", "/x \"y\""}},
       "[sharedfolder][add][a b $HOME `id` *][--hostpath][/x \"y\"/shared]",
       "sharedfolder add \"a b $HOME `id` *\" --hostpath \"/x \"y\"/shared\""},
      // Placeholders inside words; a value holding "<vm>" is not filled in again.
      {"bandwidthctl \"<vm>\" set \"<vm>_net\" --limit <k>K ",
       {{"vm", "<k>"}, {"k", "500"}},
       "[bandwidthctl][<k>][set][<k>_net][--limit][500K]",
       "bandwidthctl \"<k>\" set \"<k>_net\" --limit 500K "},
      // Unknown names stay as written; the pattern's '*' is not expanded.
      {"debugvm \"<vm>\" statistics --pattern \"/Devices/*/ReceiveBytes\" <other>",
       {},
       "[debugvm][<vm>][statistics][--pattern][/Devices/*/ReceiveBytes][<other>]",
       "debugvm \"<vm>\" statistics --pattern \"/Devices/*/ReceiveBytes\" <other>"},
      // An unclosed quote runs to the end of the template.
      {"a \"b c", {}, "[a][b c]", "a \"b c\""},
      {"", {}, "", ""},
  };
  for (const Case& c : cases) {
    VBOX_COMMAND command(c.tmpl, c.values);
    EXPECT_EQ(c.args, joined(command.args)) << c.tmpl;
    EXPECT_EQ(c.text, command.text) << c.tmpl;
  }
}

TEST(CommandTemplate, PiecesConcatenateAndPrefixIsAddedToBothForms) {
  VBOX_COMMAND command("startvm \"<vm>\"", {{"vm", "v"}});
  command.append(" --type headless");
  command.add_program_prefix();
  EXPECT_EQ("[VBoxManage][-q][startvm][v][--type][headless]", joined(command.args));
  EXPECT_EQ("VBoxManage -q startvm \"v\" --type headless", command.text);
}

TEST(ResultCode, ReadFromTheErrorOutputOnly) {
  const int32_t kLocked = static_cast<int32_t>(0x80BB0007u);
  const std::string err = "VBoxManage: error: ";
  struct Case {
    std::string output;
    bool exit_ok;
    int32_t code;
  } cases[] = {
      // The first "(0x" of the error lines, up to the first non-digit.
      {err + "Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component Machine", false,
       kLocked},
      {err + "first (0x80bb0001)\n" + err + "then (0x80bb0007)\n", false,
       static_cast<int32_t>(0x80BB0001u)},
      {err + "cut off (0x80bb00", false, static_cast<int32_t>(0x80BB00u)},
      {err + "huge (0x123456789abcdef)", false, static_cast<int32_t>(0xFFFFFFFFu)},
      {err + "(0x1", false, 1},
      // An error line counts also when the exit status says success.
      {"0%...\n" + err + "(0x80bb0007)\n", true, kLocked},
      // A successful call's values are no codes, whatever they hold.
      {"description=\"x (0x80bb0007)\"\nVMState=\"running\"\n", true, 0},
      {"GuestAdditionsVersion=\"RPC_S_SERVER_UNAVAILABLE\"\n", true, 0},
      {" VBoxManage: error: (0x80bb0007)\n", true, 0},  // not at a line's start
      {"VBoxManage: errors (0x80bb0007)\n", true, 0},
      {"", true, 0},
      // A failed call: its error lines first, then the rest of its output.
      {"description=\"(0x80bb0001)\"\n" + err + "(0x80bb0007)\n", false, kLocked},
      {"Progress state: (0x80bb0002)\n", false, static_cast<int32_t>(0x80BB0002u)},
      {"plain (0x80bb0002)\n" + err + "in words only\n", false, static_cast<int32_t>(0x80BB0002u)},
      // A code never runs on from one line into the next.
      {err + "(\n" + err + "0x80bb0007)\n", true, ERR_BAD_RESULT_STATE},
      // Failures without a code of their own.
      {err + "Machine 'v' is not currently running.\n", true, ERR_BAD_RESULT_STATE},
      {err + "Machine 'v' is not currently running.\n", false, ERR_BAD_RESULT_STATE},
      {"", false, ERR_BAD_RESULT_STATE},
      {err + "broken (0x)", false, ERR_BAD_RESULT_STATE},  // no digits
      {err + "broken (0xzz)", false, ERR_BAD_RESULT_STATE},
      {err + "upper (0X12)", false, ERR_BAD_RESULT_STATE},  // only "(0x" starts a code
      // RPC_S_SERVER_UNAVAILABLE in the error output wins over any code found.
      {err + "(0x80bb0007) ... RPC_S_SERVER_UNAVAILABLE", false, VBOX_E_RPC_UNAVAILABLE},
      {err + "RPC_S_SERVER_UNAVAILABLE", true, VBOX_E_RPC_UNAVAILABLE},
      {"RPC_S_SERVER_UNAVAILABLE", false, VBOX_E_RPC_UNAVAILABLE},
      {"RPC_S_SERVER_UNAVAILABLE\n" + err + "x\n", true, ERR_BAD_RESULT_STATE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, parse_result_code(c.output, c.exit_ok))
        << c.output << (c.exit_ok ? " (exit 0)" : " (failed)");
  }
  EXPECT_EQ(-2135228409, VBOX_E_SESSION_LOCKED);
  EXPECT_EQ(-2146959355, VBOX_E_NO_SERVICE);
  EXPECT_EQ(-2147023174, VBOX_E_RPC_UNAVAILABLE);
}

TEST(ResultCode, TheServiceIsUnreachableInItsWindowsAndLinuxForms) {
  const std::string linux_form =
      "VBoxManage: error: Failed to create the VirtualBox object!\n"
      "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
      "registered\n";
  EXPECT_TRUE(is_service_unreachable(VBOX_E_NO_SERVICE, ""));
  EXPECT_TRUE(is_service_unreachable(VBOX_E_FACTORY_NOT_REGISTERED, linux_form));
  // The same code for another class is another failure.
  EXPECT_FALSE(is_service_unreachable(VBOX_E_FACTORY_NOT_REGISTERED,
                                      "VBoxManage: error: Code (0x80040154)\n"));
  EXPECT_FALSE(is_service_unreachable(VBOX_E_SESSION_LOCKED, linux_form));
}

TEST(OutputCapture, KeepsABoundedPrefixAndReadsTheCodeWhole) {
  // Fed in pieces of every size so that the texts straddle piece borders and
  // the limit of 64 bytes.
  const std::string err = "VBoxManage: error: ";
  struct Case {
    std::string output;
    int32_t code;
  } cases[] = {
      {std::string(100, 'x') + "\n" + err + "(0x80bb0007)", static_cast<int32_t>(0x80BB0007u)},
      // The limit falls inside the code's digits, or inside "(0x".
      {std::string(40, 'x') + "\n" + err + "(0x80bb0007)", static_cast<int32_t>(0x80BB0007u)},
      {std::string(43, 'x') + "\n" + err + "(0x80bb0007)", static_cast<int32_t>(0x80BB0007u)},
      // The limit falls inside the error prefix.
      {std::string(54, 'x') + "\n" + err + "(0x80bb0007)", static_cast<int32_t>(0x80BB0007u)},
      {std::string(100, 'x') + "\n" + err + "RPC_S_SERVER_UNAVAILABLE" + std::string(50, 'y'),
       VBOX_E_RPC_UNAVAILABLE},
      {err + "(0x1)" + std::string(100, 'x') + "(0x2)", 1},
      {std::string(40, 'x') + "\n" + err + "(0x" + std::string(30, '0') + "7)", 7},
      {std::string(200, '\0') + "\n" + err + "binary \xff\xfe (0x80080005)", VBOX_E_NO_SERVICE},
      {std::string(300, 'z') + "\n", 0},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1u, 3u, 7u, 64u, 1000u}) {
      OUTPUT_CAPTURE capture(64);
      for (size_t i = 0; i < c.output.size(); i += piece) {
        capture.add(c.output.data() + i, std::min(piece, c.output.size() - i));
      }
      EXPECT_EQ(std::min<size_t>(64, c.output.size()), capture.text().size());
      EXPECT_EQ(c.output.substr(0, 64), capture.text());
      EXPECT_EQ(c.output.size(), capture.bytes_seen());
      EXPECT_EQ(c.code, capture.result_code(c.code == 0))
          << "piece " << piece << " of " << c.output;
    }
  }
}

TEST(OutputCapture, MegabytesOfOutputKeepOnlyTheLimit) {
  OUTPUT_CAPTURE capture;
  const std::string block(1 << 20, 'a');
  for (int i = 0; i < 16; ++i) capture.add(block.data(), block.size());
  EXPECT_TRUE(capture.truncated());
  EXPECT_EQ(OUTPUT_CAPTURE::OUTPUT_LIMIT, capture.text().size());
  EXPECT_EQ(0, capture.result_code(true));
}

TEST(VBoxManageEnvironment, EveryLocaleSettingMakesWayForTheCLocale) {
  const char* const environment[] = {
      "PATH=/bin",      "LANG=ru_RU.UTF-8", "LC_ALL=ru_RU.UTF-8", "LC_MESSAGES=ru_RU",
      "LANGUAGE=ru:en", "LANGUAGES=x",      "VBOX_USER_HOME=/h",  nullptr};
  const std::vector<const char*> result = vboxmanage_environment(environment);
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(nullptr, result.back());
  const std::vector<std::string> expected = {"PATH=/bin", "LANGUAGES=x", "VBOX_USER_HOME=/h",
                                             "LC_ALL=C"};
  EXPECT_EQ(expected, std::vector<std::string>(result.begin(), result.end() - 1));
}

}  // namespace
