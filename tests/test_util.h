// Helpers shared by the tests: files, runs of the built binary, SHA-256, test data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);
bool file_exists(const std::string& path);
std::vector<std::string> names_in(const std::string& dir);  // sorted; temporaries show up here
std::string fixture(const std::string& name);  // path of a committed fixture

// A file in memory: a descriptor opened for reading and writing, holding `content`,
// positioned at its start. contents_of reads a whole such file back (and closes it).
int memory_file(const Bytes& content = {});
Bytes contents_of(int fd);

// A fresh temporary directory, removed with its contents when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The result of a process: its exit code (or 128 + signal) and its standard output.
struct RunResult {
    int exit_code = -1;
    std::string out;
};

// Runs the built tarvik binary with `args` (no shell), in directory `cwd` if given.
RunResult run_tarvik(const std::vector<std::string>& args, const std::string& cwd = "");

// The same in steps, for tests that act on the run while it goes on: start_tarvik
// returns at once; `in_child` runs in the child just before the program starts (to
// set limits, descriptors or the environment). finish_tarvik collects the result.
struct StartedRun {
    int pid = -1;
    int out_fd = -1;  // read end of the child's standard output
};
StartedRun start_tarvik(const std::vector<std::string>& args, const std::string& cwd,
                        const std::function<void()>& in_child = {});
RunResult finish_tarvik(const StartedRun& run);

std::string sha256_hex(const Bytes& data);

// Deterministic test data.
Bytes text_like(size_t size, uint32_t seed);  // words and lines, text statistics
Bytes random_bytes(size_t size, uint32_t seed);
