// The VBoxManage stand-in's scenario file, which tests and demo users write.
// A scenario reads whole or not at all; every rule has words to match, and a
// rule matches the very arguments it names.
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/vboxmanage/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vboxstandin::Scenario scenario;
  std::string error;
  if (!vboxstandin::parse_scenario(text, scenario, error)) {
    FUZZ_CHECK(error.compare(0, 5, "line ") == 0);
    return 0;
  }
  FUZZ_CHECK(error.empty());
  for (const vboxstandin::Rule& rule : scenario.rules) {
    FUZZ_CHECK(!rule.match.empty());
    FUZZ_CHECK(rule.line >= 1);
    FUZZ_CHECK(vboxstandin::rule_matches(rule, rule.match));
  }
  for (const vboxstandin::TimedShareFile& file : scenario.share_files) {
    FUZZ_CHECK(!file.name.empty() && file.name.find('/') == std::string::npos);
  }
  return 0;
}
