// Machine queries: the processors of this process's affinity mask and the memory
// the kernel reports as available.
#include "platform/machine.h"

#include <sched.h>

#include <cstdio>
#include <thread>

int processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

uint64_t available_memory() {
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    std::fclose(f);
    return (uint64_t)kib * 1024;
}
