// What a run does to the file system, against the built binary: the input is never
// touched, an existing output stays as it was until a run has finished, nothing
// temporary is left behind, and the finished output takes the input's mode and times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using Names = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const Bytes old_output = {'o', 'l', 'd'};

// Every run that might hang is ended by an alarm instead.
void guard_with_alarm() { alarm(60); }

// Waits until the run has created its temporary output in `dir`.
bool temporary_appears(const std::string& dir) {
    for (int i = 0; i < 2000; ++i) {
        for (const std::string& name : names_in(dir))
            if (name.rfind(".tarvik-", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A process that writes `data` into the named pipe `path` (waiting for its reader),
// or copies what comes out of the pipe into the file `copy`; ended by an alarm if
// the other side never comes.
pid_t feed_pipe(const std::string& path, const Bytes& data) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        signal(SIGPIPE, SIG_DFL);
        const int fd = open(path.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && write(fd, data.data(), data.size()) == (ssize_t)data.size();
        _exit(ok ? 0 : 1);
    }
    return pid;
}

// Opens the named pipe for writing once the run has opened it for reading (up to 30 s).
int open_pipe_for_writing(const std::string& path) {
    for (int i = 0; i < 6000; ++i) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

pid_t drain_pipe(const std::string& path, const std::string& copy) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        const int in = open(path.c_str(), O_RDONLY);
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buffer[4096];
        ssize_t n = 0;
        while (in >= 0 && (n = read(in, buffer, sizeof buffer)) > 0)
            if (write(out, buffer, (size_t)n) != n) _exit(1);
        _exit(in >= 0 && n == 0 ? 0 : 1);
    }
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A run refused or failed part-way leaves the input and an existing output as they
// were and no temporary behind.
TEST(RunFiles, FailedRunsLeaveTheFilesAsTheyWere) {
    TempDir dir;
    const Bytes plain = text_like(50000, 3);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_tarvik({"-s3", "plain", "packed"}, dir.path).exit_code, 0);
    const Bytes packed = read_file(dir / "packed");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-d", "plain", "out"}, "Unknown Input File Format.\n"},  // the names swapped
        {{"-d", "packed", "out/"}, "file output error.\n"},
        {{"-s2", "plain", ""}, "file output error.\n"},
        {{"-s2", "missing", "out"}, "file input error.\n"},
        {{"-s2", "plain", "/dev/stdout"}, "output is the standard output of this run.\n"},
        {{"-d", "packed", "/proc/self/fd/1"}, "output is the standard output of this run.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        write_file(dir / "out", old_output);
        const RunResult r = run_tarvik(c.args, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.out, c.message)) << r.out;
        EXPECT_FALSE(contains(r.out, "Bytes")) << "statistics of a failed run: " << r.out;
        EXPECT_EQ(read_file(dir / "out"), old_output);
        EXPECT_EQ(read_file(dir / "plain"), plain);
        EXPECT_EQ(read_file(dir / "packed"), packed);
        EXPECT_EQ(names_in(dir.path), (Names{"out", "packed", "plain"}));
    }
}

#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory needs more address space than the limit
TEST(RunFiles, AllocationFailureKeepsTheExistingOutput) {
    TempDir dir;
    write_file(dir / "plain", text_like(1000, 4));
    // A header of speed 0 at memory level 9, then some code bytes.
    write_file(dir / "packed", {0x01, 0x41, 0x00, 0x09, 0x03, 0x01, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78});
    const auto limit_address_space = [] {
        const struct rlimit limit = {(rlim_t)256 << 20, (rlim_t)256 << 20};
        setrlimit(RLIMIT_AS, &limit);
    };
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-s0", "-m9", "plain", "out"},
                                                 {"-d", "packed", "out"}}) {
        SCOPED_TRACE(args[0]);
        write_file(dir / "out", old_output);
        const RunResult r = finish_tarvik(start_tarvik(args, dir.path, limit_address_space));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.out, "Memory Allocation failed.\n")) << r.out;
        EXPECT_EQ(read_file(dir / "out"), old_output);
        EXPECT_EQ(names_in(dir.path), (Names{"out", "packed", "plain"}));
    }
}
#endif

// Interrupted in either direction: the run ends as the signal would, and the existing
// output and the input are as they were. The input comes through a named pipe, so the
// run is certainly under way when the signal arrives.
TEST(RunFiles, SignalsMidRunRemoveTheTemporary) {
    TempDir dir;
    const Bytes plain = text_like(40000, 5);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_tarvik({"-s2", "plain", "packed"}, dir.path).exit_code, 0);
    const Bytes packed = read_file(dir / "packed");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        int sig;
        bool decode;
    };
    for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGINT, true}, Case{SIGTERM, true},
                         Case{SIGHUP, false}}) {
        SCOPED_TRACE(std::to_string(c.sig) + (c.decode ? " decoding" : " encoding"));
        write_file(dir / "out", old_output);
        const Bytes& source = c.decode ? packed : plain;
        const StartedRun run = start_tarvik(c.decode ? Names{"-d", "pipe", "out"} : Names{"-s2", "pipe", "out"},
                                            dir.path, guard_with_alarm);
        // Half of the input now (it fits in the pipe); the rest never comes, so the run waits.
        const int writer = open_pipe_for_writing(dir / "pipe");
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, source.data(), source.size() / 2), (ssize_t)(source.size() / 2));
        EXPECT_TRUE(temporary_appears(dir.path));
        kill(run.pid, c.sig);
        const RunResult r = finish_tarvik(run);
        close(writer);
        EXPECT_EQ(r.exit_code, 128 + c.sig);
        EXPECT_EQ(read_file(dir / "out"), old_output);
        EXPECT_EQ(names_in(dir.path), (Names{"out", "packed", "pipe", "plain"}));
    }
}

// `tarvik a b | head -c 10`: the first message meets a closed pipe; the run ends by
// SIGPIPE and leaves no output.
TEST(RunFiles, ClosedStandardOutputLeavesNoOutput) {
    TempDir dir;
    write_file(dir / "plain", text_like(200000, 6));
    const RunResult r = finish_tarvik(start_tarvik({"-s2", "plain", "out"}, dir.path, [] {
        int fds[2];
        if (pipe(fds) != 0) _exit(126);
        close(fds[0]);
        dup2(fds[1], 1);
        signal(SIGPIPE, SIG_DFL);
    }));
    EXPECT_EQ(r.exit_code, 128 + SIGPIPE);
    EXPECT_EQ(names_in(dir.path), (Names{"plain"}));
}

// Data and messages may both go to /dev/null: that is not refused as the run's own output.
TEST(RunFiles, NullDeviceAsOutputAndStandardOutput) {
    TempDir dir;
    write_file(dir / "plain", text_like(2000, 7));
    const auto quiet = [] {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
    };
    EXPECT_EQ(finish_tarvik(start_tarvik({"-s1", "plain", "/dev/null"}, dir.path, quiet)).exit_code, 0);
    EXPECT_EQ(names_in(dir.path), (Names{"plain"}));
}

// Named pipes as input and as output, both directions: nothing hangs, and what comes
// out of the pipes restores the original.
TEST(RunFiles, NamedPipesBothWays) {
    TempDir dir;
    const Bytes plain = text_like(150000, 8);
    ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "out").c_str(), 0600), 0);

    pid_t feeder = feed_pipe(dir / "in", plain), drainer = drain_pipe(dir / "out", dir / "packed");
    RunResult r = finish_tarvik(start_tarvik({"-s1", "in", "out"}, dir.path, guard_with_alarm));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "150000 Bytes encoded to")) << r.out;
    EXPECT_EQ(exit_code_of(feeder), 0);
    EXPECT_EQ(exit_code_of(drainer), 0);

    feeder = feed_pipe(dir / "in", read_file(dir / "packed"));
    drainer = drain_pipe(dir / "out", dir / "restored");
    r = finish_tarvik(start_tarvik({"-d", "in", "out"}, dir.path, guard_with_alarm));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(exit_code_of(feeder), 0);
    EXPECT_EQ(exit_code_of(drainer), 0);
    EXPECT_EQ(read_file(dir / "restored"), plain);
    EXPECT_EQ(names_in(dir.path), (Names{"in", "out", "packed", "restored"}));
}

// The output name swapped for a link to another file while the run goes on: that file
// is untouched, and the finished output replaces the link.
TEST(RunFiles, LinkSwappedInDuringTheRunIsReplacedNotFollowed) {
    TempDir dir;
    const Bytes plain = text_like(30000, 9), victim = text_like(5000, 10);
    write_file(dir / "victim", victim);
    write_file(dir / "out", old_output);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const StartedRun run = start_tarvik({"-s2", "pipe", "out"}, dir.path, guard_with_alarm);
    const int writer = open_pipe_for_writing(dir / "pipe");
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(temporary_appears(dir.path));
    ASSERT_EQ(unlink((dir / "out").c_str()), 0);
    ASSERT_EQ(symlink("victim", (dir / "out").c_str()), 0);
    ASSERT_EQ(write(writer, plain.data(), plain.size()), (ssize_t)plain.size());
    close(writer);
    const RunResult r = finish_tarvik(run);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(dir / "victim"), victim);
    struct stat info;
    ASSERT_EQ(lstat((dir / "out").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(run_tarvik({"-d", "out", "restored"}, dir.path).exit_code, 0);
    EXPECT_EQ(read_file(dir / "restored"), plain);
}

// A read that fails part-way (a short read, then EIO) is an input error wherever it
// happens: in the header, in the code stream, in the original.
TEST(RunFiles, ReadFailurePartWayIsAnInputError) {
    // The failing read is preloaded into the program, which a program with the C
    // library linked in (the cross build's) does not take: the native builds run it.
    if (TARVIK_PROGRAM_STATIC) GTEST_SKIP() << "the program links the C library in: no read can be preloaded";
    TempDir dir;
    const Bytes plain = text_like(200000, 11);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_tarvik({"-s3", "plain", "packed"}, dir.path).exit_code, 0);
    const size_t packed_size = read_file(dir / "packed").size();
    struct Case {
        std::vector<std::string> args;
        size_t limit;
    };
    const Case cases[] = {
        {{"-d", "packed", "out"}, 5},                // within the header
        {{"-d", "packed", "out"}, 100},              // at the start of the code stream
        {{"-d", "packed", "out"}, packed_size - 1},  // one byte before the end
        {{"-s3", "plain", "out"}, 70000},
        {{"-s1", "plain", "out"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " failing after " + std::to_string(c.limit));
        write_file(dir / "out", old_output);
        const std::string limit = std::to_string(c.limit);
        const RunResult r = finish_tarvik(start_tarvik(c.args, dir.path, [&] {
            setenv("LD_PRELOAD", TARVIK_FAILING_READ, 1);
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            setenv("TARVIK_TEST_READ_LIMIT", limit.c_str(), 1);
        }));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.out, "file input error.\n")) << r.out;
        EXPECT_EQ(read_file(dir / "out"), old_output);
        EXPECT_EQ(names_in(dir.path), (Names{"out", "packed", "plain"}));
    }
}

// An intact stream ends at the last byte of its file: a second stream appended, or a
// single stray byte, is damage. The first stream's bytes are restored and kept.
TEST(RunFiles, BytesAfterTheStreamAreDamage) {
    TempDir dir;
    const Bytes first = text_like(20000, 12), second = text_like(15000, 13);
    write_file(dir / "a", first);
    write_file(dir / "b", second);
    for (const char* speed : {"-s3", "-s2", "-s1", "-s0"}) {
        SCOPED_TRACE(speed);
        ASSERT_EQ(run_tarvik({speed, "a", "a.trv"}, dir.path).exit_code, 0);
        ASSERT_EQ(run_tarvik({speed, "b", "b.trv"}, dir.path).exit_code, 0);
        const Bytes a = read_file(dir / "a.trv"), b = read_file(dir / "b.trv");
        Bytes both = a, stray = a;
        both.insert(both.end(), b.begin(), b.end());
        stray.push_back(0);
        for (const Bytes& packed : {both, stray}) {
            write_file(dir / "joined", packed);
            const RunResult r = run_tarvik({"-d", "joined", "out"}, dir.path);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(contains(r.out, "Decoded file seems to be damaged!\n")) << r.out;
            EXPECT_EQ(read_file(dir / "out"), first);
            // A new name for the next run: a damaged restore never replaces a file.
            ASSERT_EQ(unlink((dir / "out").c_str()), 0);
        }
    }
}

// The output takes the input's permission bits and times (and, where the user may
// set them, its owner and group), in both directions; it replaces an existing output
// whatever that one's mode was.
TEST(RunFiles, ModesAndTimesAreKept) {
    TempDir dir;
    write_file(dir / "plain", text_like(3000, 14));
    const bool root = geteuid() == 0;
    struct Case {
        mode_t mode;
        time_t mtime;
    };
    for (const Case c : {Case{0600, 1000000000}, Case{0754, 1500000000}, Case{0644, 0}}) {
        SCOPED_TRACE(std::to_string(c.mode));
        ASSERT_EQ(chmod((dir / "plain").c_str(), c.mode), 0);
        const struct timespec times[2] = {{1200000000, 5}, {c.mtime, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "plain").c_str(), times, 0), 0);
        if (root) {
            ASSERT_EQ(chown((dir / "plain").c_str(), 1234, 5678), 0);
        }
        write_file(dir / "restored", old_output);
        ASSERT_EQ(chmod((dir / "restored").c_str(), 0666), 0);
        ASSERT_EQ(run_tarvik({"-s2", "plain", "packed"}, dir.path).exit_code, 0);
        ASSERT_EQ(run_tarvik({"-d", "packed", "restored"}, dir.path).exit_code, 0);
        for (const char* name : {"packed", "restored"}) {
            SCOPED_TRACE(name);
            struct stat info;
            ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, c.mode);
            EXPECT_EQ(info.st_mtim.tv_sec, c.mtime);
            EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
            if (root) {
                EXPECT_EQ(info.st_uid, 1234u);
                EXPECT_EQ(info.st_gid, 5678u);
            }
        }
    }
}

// A damaged restore never replaces a file that the output name held: the old file
// stays and no temporary is left. Onto a new name the restored part is kept, a
// prefix of the original.
TEST(RunFiles, DamagedRestoreKeepsAnExistingOutput) {
    TempDir dir;
    const Bytes text = text_like(60000, 15), noise = random_bytes(5 * 65536, 16);
    write_file(dir / "text", text);
    write_file(dir / "noise", noise);
    ASSERT_EQ(run_tarvik({"-s2", "text", "text.trv"}, dir.path).exit_code, 0);
    ASSERT_EQ(run_tarvik({"-s3", "-b16", "noise", "noise.trv"}, dir.path).exit_code, 0);
    const Bytes single = read_file(dir / "text.trv"), container = read_file(dir / "noise.trv");
    struct Case {
        const char* what;
        Bytes damaged;
        const Bytes* original;
        const char* message;
    };
    const Case cases[] = {
        {"single stream cut in half", Bytes(single.begin(), single.begin() + (long)single.size() / 2), &text,
         "Decoded file seems to be damaged!\n"},
        {"single stream cut after its header", Bytes(single.begin(), single.begin() + 9), &text,
         "Decoded file seems to be damaged!\n"},
        {"container cut in its third block", Bytes(container.begin(), container.begin() + (long)container.size() / 2),
         &noise, "Block 2 (bytes 131072 to 196607 of the restored output) is damaged.\n"},
    };
    for (const Case& c : cases) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", onto an existing file" : ", onto a new name"));
            write_file(dir / "damaged", c.damaged);
            if (existing) write_file(dir / "out", old_output);
            const RunResult r = run_tarvik({"-d", "damaged", "out"}, dir.path);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(contains(r.out, c.message)) << r.out;
            EXPECT_EQ(names_in(dir.path), (Names{"damaged", "noise", "noise.trv", "out", "text", "text.trv"}));
            const Bytes out = read_file(dir / "out");
            if (existing) {
                EXPECT_EQ(out, old_output);
            } else {
                ASSERT_LE(out.size(), c.original->size());
                EXPECT_TRUE(std::equal(out.begin(), out.end(), c.original->begin())) << "not a prefix of the original";
            }
            ASSERT_EQ(unlink((dir / "out").c_str()), 0);
        }
    }
}

// A run that meets the file size limit (ulimit -f) ends by SIGXFSZ, as the signal
// would end it, leaving no temporary and an existing output as it was.
TEST(RunFiles, FileSizeLimitRemovesTheTemporary) {
    TempDir dir;
    const Bytes noise = random_bytes(300000, 17), text = text_like(300000, 18);
    write_file(dir / "noise", noise);
    write_file(dir / "text", text);
    ASSERT_EQ(run_tarvik({"-s3", "text", "text.trv"}, dir.path).exit_code, 0);
    const auto limit_file_size = [] {
        const struct rlimit size = {16384, 16384}, core = {0, 0};
        setrlimit(RLIMIT_CORE, &core);
        setrlimit(RLIMIT_FSIZE, &size);
    };
    const std::vector<std::string> cases[] = {
        {"-s3", "noise", "out"}, {"-s2", "-p2", "-b16", "noise", "out"}, {"-d", "text.trv", "out"}};
    for (const std::vector<std::string>& args : cases) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(args[0] + " " + args[1] + (existing ? ", onto an existing file" : ", onto a new name"));
            if (existing) write_file(dir / "out", old_output);
            const RunResult r = finish_tarvik(start_tarvik(args, dir.path, limit_file_size));
            EXPECT_EQ(r.exit_code, 128 + SIGXFSZ) << r.out;
            if (existing) {
                EXPECT_EQ(read_file(dir / "out"), old_output);
                EXPECT_EQ(names_in(dir.path), (Names{"noise", "out", "text", "text.trv"}));
                ASSERT_EQ(unlink((dir / "out").c_str()), 0);
            } else {
                EXPECT_EQ(names_in(dir.path), (Names{"noise", "text", "text.trv"}));
            }
        }
    }
}

// The check mode writes nothing, so no input is the same file as its output: /dev/null
// is an empty input, as any other.
TEST(RunFiles, CheckModeHasNoOutputToCompare) {
    TempDir dir;
    write_file(dir / "empty", {});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "/dev/null"},
                                                 {"-t", "-p", "/dev/null"}, {"-t", "empty"}}) {
        SCOPED_TRACE(args.back());
        const RunResult r = run_tarvik(args, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.out, "Unknown Input File Format.\n")) << r.out;
        EXPECT_EQ(names_in(dir.path), (Names{"empty"}));
    }
}

// The output's directory renamed while the run goes on: the finished output, or on a
// signal nothing, ends up in the directory under its new name, and no temporary.
TEST(RunFiles, DirectoryRenamedDuringTheRun) {
    TempDir dir;
    const Bytes plain = text_like(30000, 19);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "finished");
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        const StartedRun run = start_tarvik({"-s2", "pipe", "sub/out"}, dir.path, guard_with_alarm);
        const int writer = open_pipe_for_writing(dir / "pipe");
        ASSERT_GE(writer, 0);
        ASSERT_TRUE(temporary_appears(dir / "sub"));
        ASSERT_EQ(rename((dir / "sub").c_str(), (dir / "moved").c_str()), 0);
        if (interrupted) {
            kill(run.pid, SIGTERM);
        } else {
            ASSERT_EQ(write(writer, plain.data(), plain.size()), (ssize_t)plain.size());
        }
        close(writer);
        const RunResult r = finish_tarvik(run);
        if (interrupted) {
            EXPECT_EQ(r.exit_code, 128 + SIGTERM);
            EXPECT_EQ(names_in(dir / "moved"), Names{});
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_EQ(names_in(dir / "moved"), Names{"out"});
            EXPECT_EQ(run_tarvik({"-d", "moved/out", "restored"}, dir.path).exit_code, 0);
            EXPECT_EQ(read_file(dir / "restored"), plain);
            ASSERT_EQ(unlink((dir / "restored").c_str()), 0);
        }
        EXPECT_EQ(names_in(dir.path), (Names{"moved", "pipe"}));
        ASSERT_EQ(std::system(("rm -rf '" + dir / "moved" + "'").c_str()), 0);
    }
}

}  // namespace
