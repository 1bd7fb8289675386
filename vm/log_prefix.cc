/*
 * Fills the buffer at construction, so each new object has its own stamp.
 */
#include "vm/log_prefix.h"

#include "lib/driver_log.h"

VM_LOG_PREFIX::VM_LOG_PREFIX() { driver_log_prefix(text, sizeof text); }
