/*
 * Implements the shared test helpers on POSIX calls and the standard library. A run of the binary
 * has two halves: start_tarvik forks a child whose standard output is a pipe and hands back the
 * pid and the read end, and finish_tarvik drains that pipe and then reaps the child; run_tarvik
 * chains the two. Each StartedRun is to be finished once, since finishing closes the descriptor
 * and collects the process. The data generators depend on size and seed alone, so a failing test
 * sees the same bytes when it is run again.
 */
#include "test_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
    if (!out) throw std::runtime_error("cannot write " + path);
}

// lstat looks at the name itself, so a dangling symbolic link still counts as existing.
bool file_exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string fixture(const std::string& name) { return std::string(TARVIK_FIXTURES) + "/" + name; }

int memory_file(const Bytes& content) {
    const int fd = memfd_create("tarvik-test", 0);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    if (!content.empty() && write(fd, content.data(), content.size()) != (ssize_t)content.size())
        throw std::runtime_error("memory file write failed");
    // The write leaves the offset at the end, where a reader would find no bytes.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

Bytes contents_of(int fd) {
    Bytes out;
    lseek(fd, 0, SEEK_SET);
    unsigned char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
    close(fd);
    return out;
}

TempDir::TempDir() {
    // mkdtemp fills in the six X's in place, so this must be a writable array.
    char pattern[] = "/tmp/tarvik-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    const std::string command = "rm -rf '" + path + "'";
    // A failure is only reported, because an exception leaving a destructor would terminate the
    // test program.
    if (std::system(command.c_str()) != 0) std::perror("rm");
}

static std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, (size_t)n);
    return out;
}

// A normal exit with 3 gives 3; death by signal 9 gives 128 + 9 = 137.
static int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

StartedRun start_tarvik(const std::vector<std::string>& args, const std::string& cwd,
                        const std::function<void()>& in_child) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TARVIK_BIN));
    // The pointers borrow the strings of args, which outlive the fork; the child then works on its
    // own copy of them.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Empties the stdio buffers first, so the child does not inherit pending output that in_child
    // could write a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], 1);
        close(pipe_fds[1]);
        // 126 (no such directory) and 127 (exec failed) reach the caller as ordinary exit codes.
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (in_child) in_child();
        execv(TARVIK_BIN, argv.data());
        _exit(127);
    }
    // The parent must drop its write end, or read_all would never see the end of the pipe.
    close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

RunResult finish_tarvik(const StartedRun& run) {
    RunResult result;
    // Reads before waiting: a child that fills the pipe blocks until someone reads, so waiting
    // first could hang both sides.
    result.out = read_all(run.out_fd);
    close(run.out_fd);
    int status = 0;
    waitpid(run.pid, &status, 0);
    result.exit_code = exit_code_of(status);
    return result;
}

RunResult run_tarvik(const std::vector<std::string>& args, const std::string& cwd) {
    return finish_tarvik(start_tarvik(args, cwd));
}

// ---- SHA-256 (FIPS 180-4) ----

static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Pads a copy of the data to whole 64-byte blocks, then folds each block into h. For 3 bytes, 0x80
// makes 4, zeros fill up to 56 and the 8 length bytes end at 64. For 56 bytes the marker makes 57,
// so the zeros run to 120 and a second block is needed.
std::string sha256_hex(const Bytes& data) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
        0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
        0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
        0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
        0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
        0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
        0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    Bytes message = data;
    const uint64_t bit_length = (uint64_t)data.size() * 8;
    message.push_back(0x80);
    while (message.size() % 64 != 56) message.push_back(0);
    for (int i = 7; i >= 0; --i) message.push_back((unsigned char)(bit_length >> (8 * i)));
    for (size_t block = 0; block < message.size(); block += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t)message[block + 4 * i] << 24 | (uint32_t)message[block + 4 * i + 1] << 16 |
                   (uint32_t)message[block + 4 * i + 2] << 8 | message[block + 4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable takes its neighbour's old value before that
            // neighbour is overwritten, and a comes last.
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint32_t word : h)
        for (int i = 28; i >= 0; i -= 4) hex += digits[(word >> i) & 15];
    return hex;
}

// ---- Test data ----

// A linear congruential step, its state mixed before use: the low bits of the state
// alone repeat within 2^16 steps, which would give the test data long repeats.
static uint32_t next_random(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    uint32_t x = state;
    x ^= x >> 16;
    x *= 0x45D9F3Bu;
    x ^= x >> 16;
    // Drops the low 8 bits, so results are below 2^24.
    return x >> 8;
}

// Picks words until the size is reached, then cuts, so the last word may be incomplete. After a
// word, 0 of 16 values gives a line break, 1 a comma and the other 14 a space.
Bytes text_like(size_t size, uint32_t seed) {
    static const char* const words[] = {"the", "model", "of", "a", "bit", "graph", "counts", "and", "every",
                                        "state", "is", "cloned", "when", "its", "successor", "grows", "data",
                                        "stream", "symbol", "probability", "context", "Tarvik", "coder", "byte"};
    Bytes out;
    uint32_t state = seed;
    while (out.size() < size) {
        const char* word = words[next_random(state) % (sizeof words / sizeof *words)];
        out.insert(out.end(), word, word + std::strlen(word));
        const uint32_t r = next_random(state) % 16;
        out.push_back(r == 0 ? '\n' : r == 1 ? ',' : ' ');
    }
    out.resize(size);
    return out;
}

Bytes random_bytes(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t state = seed;
    for (unsigned char& byte : out) byte = (unsigned char)next_random(state);
    return out;
}
