// Machine queries: the processors of this process's affinity mask, and the memory
// it can still obtain.
#include "platform/machine.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

constexpr uint64_t unlimited = UINT64_MAX;

// The room left under `limit` when `used` of it is taken.
static uint64_t room_under(uint64_t limit, uint64_t used) { return used < limit ? limit - used : 0; }

// The first number in the file at `path`; false when there is none ("max" included).
static bool read_number(const std::string& path, uint64_t& value) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    unsigned long long v = 0;
    const bool read = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    value = v;
    return read;
}

// MemAvailable of /proc/meminfo.
static uint64_t machine_room() {
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return unlimited;
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
        found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(f);
    return found ? (uint64_t)kib * 1024 : unlimited;
}

// The address space left under RLIMIT_AS (the process's mappings count, touched or not).
static uint64_t address_space_room() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
    uint64_t pages = 0;
    if (!read_number("/proc/self/statm", pages)) pages = 0;
    return room_under((uint64_t)limit.rlim_cur, pages * (uint64_t)sysconf(_SC_PAGESIZE));
}

// The room under the memory limit of this process's control group: version 2
// (memory.max and memory.current) or version 1 (memory.limit_in_bytes and
// memory.usage_in_bytes), at the group's path or, in a namespace that shows the
// group as the root, at the root.
static uint64_t cgroup_room() {
    FILE* f = std::fopen("/proc/self/cgroup", "r");
    if (f == nullptr) return unlimited;
    std::string v2_path, v1_path;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = 0;
        if (std::strncmp(line, "0::", 3) == 0) v2_path = line + 3;
        const char* memory = std::strstr(line, ":memory:");
        if (memory != nullptr) v1_path = memory + 8;
    }
    std::fclose(f);
    uint64_t room = unlimited, limit = 0, used = 0;
    for (const std::string& dir : {"/sys/fs/cgroup" + v2_path, std::string("/sys/fs/cgroup")})
        if (read_number(dir + "/memory.max", limit) && read_number(dir + "/memory.current", used)) {
            room = room_under(limit, used);
            break;
        }
    if (!v1_path.empty())
        for (const std::string& dir : {"/sys/fs/cgroup/memory" + v1_path, std::string("/sys/fs/cgroup/memory")})
            if (read_number(dir + "/memory.limit_in_bytes", limit) && read_number(dir + "/memory.usage_in_bytes", used)) {
                const uint64_t v1_room = room_under(limit, used);
                if (v1_room < room) room = v1_room;
                break;
            }
    return room;
}

uint64_t available_memory() {
    uint64_t room = machine_room();
    const uint64_t address_space = address_space_room(), group = cgroup_room();
    if (address_space < room) room = address_space;
    if (group < room) room = group;
    return room;
}
