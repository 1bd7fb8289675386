// zorva_client: a stand-in for the ZORVA client that runs one task for tests
// and the demo (see tools/client/README.md).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/client_options.h"
#include "tools/client/client_session.h"

namespace {

// The base init_data.xml lies beside the program: the build puts a copy of
// tests/data/init_data.xml there, and the installed stand-ins keep theirs.
std::string default_init_data() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "init_data.xml";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ClientOptions options;
  std::string error;
  bool help = false;
  if (!parse_client_options(args, options, error, &help)) {
    fprintf(stderr, "zorva_client: %s\n\n%s", error.c_str(), client_usage());
    return 2;
  }
  if (help) {
    fputs(client_usage(), stdout);
    return 0;
  }
  return run_client(options, default_init_data());
}
