// The time-stamp prefix of VM-control messages, built fresh for each message:
// fprintf(stderr, "%s Starting VM.\n", VM_LOG_PREFIX().text).
#pragma once

struct VM_LOG_PREFIX {
  VM_LOG_PREFIX();
  char text[256];
};
