// vmtender: runs one ZORVA task's job in a VirtualBox VM. The client starts
// it in the task's slot directory; see startup.cc for the way in.
#include "driver/startup.h"

int main(int argc, char** argv) { return run_driver(argc, argv); }
