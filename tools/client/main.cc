// zorva_client: a stand-in for the ZORVA client that runs one task for tests
// and the demo (see tools/client/README.md).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/client_options.h"
#include "tools/client/client_session.h"

#ifndef ZORVA_CLIENT_FIXTURE
#define ZORVA_CLIENT_FIXTURE "init_data.xml"
#endif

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
  return run_client(options, ZORVA_CLIENT_FIXTURE);
}
