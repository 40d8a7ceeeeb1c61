// machine.h: what the operating system says of the machine this process runs on.
#pragma once

#include <cstdint>

// processors: the processors this process may use (at least 1).
int processors();

// available_memory: the bytes this process can still obtain, the least of what the
// machine has available (MemAvailable), the room left under its address-space limit
// (RLIMIT_AS) and under its control group's memory limit; UINT64_MAX when none of
// them is known.
uint64_t available_memory();
