// The agent of vmtender's test guest: `vmtender-guest test-agent`, the guest's
// first process after init.sh (tools/guest/README.md).
#pragma once

#include "tools/guest/guest_duties.h"

// Runs until the instructions end the VM; returns never.
int run_test_agent(const GUEST_PLACES& places);
