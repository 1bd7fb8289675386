// The command form built from templates and the result code read from output.
#include "vm/command_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ResultCode, ReadFromTheFirstParenthesisedHexNumber) {
  struct Case {
    const char* output;
    int32_t code;
  } cases[] = {
      {"Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component Machine",
       static_cast<int32_t>(0x80BB0007u)},
      {"first (0x80bb0001) then (0x80bb0007)", static_cast<int32_t>(0x80BB0001u)},
      {"VBoxManage: error: Invalid machine state", 0},  // an error in words only
      {"broken (0x)", 0},                               // no digits
      {"broken (0xzz)", 0},
      {"cut off (0x80bb00", static_cast<int32_t>(0x80BB00u)},  // no closing parenthesis
      {"upper (0X12)", 0},                                     // only "(0x" starts a code
      {"huge (0x123456789abcdef)", static_cast<int32_t>(0xFFFFFFFFu)},
      {"(0x1", 1},
      {"", 0},
      // RPC_S_SERVER_UNAVAILABLE wins over any code found before.
      {"(0x80bb0007) ... RPC_S_SERVER_UNAVAILABLE", VBOX_E_RPC_UNAVAILABLE},
      {"RPC_S_SERVER_UNAVAILABLE", VBOX_E_RPC_UNAVAILABLE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, parse_result_code(c.output)) << c.output;
  EXPECT_EQ(-2135228409, VBOX_E_SESSION_LOCKED);
  EXPECT_EQ(-2146959355, VBOX_E_NO_SERVICE);
  EXPECT_EQ(-2147023174, VBOX_E_RPC_UNAVAILABLE);
}

TEST(OutputCapture, KeepsABoundedPrefixAndStillFindsTheCode) {
  // Fed in pieces of every size so that the texts straddle piece borders.
  struct Case {
    std::string output;
    int32_t code;
  } cases[] = {
      {std::string(100, 'x') + "(0x80bb0007)", static_cast<int32_t>(0x80BB0007u)},
      {std::string(100, 'x') + "RPC_S_SERVER_UNAVAILABLE" + std::string(50, 'y'),
       VBOX_E_RPC_UNAVAILABLE},
      {std::string(20, 'x') + "(0x1)" + std::string(100, 'x') + "(0x2)", 1},
      {std::string(62, 'x') + "(0x" + std::string(30, '0') + "7)", 7},
      {std::string(200, '\0') + "binary \xff\xfe (0x80080005)", VBOX_E_NO_SERVICE},
      {std::string(300, 'z'), 0},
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
      EXPECT_EQ(c.code, capture.result_code()) << "piece " << piece << " of " << c.output;
    }
  }
}

TEST(OutputCapture, MegabytesOfOutputKeepOnlyTheLimit) {
  OUTPUT_CAPTURE capture;
  const std::string block(1 << 20, 'a');
  for (int i = 0; i < 16; ++i) capture.add(block.data(), block.size());
  EXPECT_TRUE(capture.truncated());
  EXPECT_EQ(OUTPUT_CAPTURE::OUTPUT_LIMIT, capture.text().size());
  EXPECT_EQ(0, capture.result_code());
}

}  // namespace
