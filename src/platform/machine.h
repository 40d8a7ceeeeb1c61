// machine.h: what the operating system says of the machine this process runs on.
#pragma once

#include <cstdint>

// processors: the processors this process may use (at least 1).
int processors();

// available_memory: the memory this process can still obtain, in bytes, as far as
// the machine says (MemAvailable); 0 when it says nothing.
uint64_t available_memory();
