// Filter mode (-c) against the built binary, with the standard descriptors set up
// as a shell would: closed, on a file, on one file twice, on a terminal, on a
// non-blocking pipe. A refused run writes nothing and leaves every file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using Names = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// In the child: `path` opened with `flags` as descriptor `fd`.
void put_on(int fd, const char* path, int flags) {
    const int opened = open(path, flags, 0644);
    if (opened < 0) _exit(126);
    if (opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

// Starts the program in `dir` with its messages (standard error) on the result's
// pipe, after `descriptors` has set up standard input and output in the child.
RunResult run_filter(const std::vector<std::string>& args, const TempDir& dir,
                     const std::function<void()>& descriptors) {
    return finish_tarvik(start_tarvik(args, dir.path, [&] {
        alarm(60);
        dup2(1, 2);
        descriptors();
    }));
}

// Standard input or output closed, or both on one file: refused before anything is
// read or written, in both directions and with the block container.
TEST(FilterMode, ClosedOrSharedStandardFilesAreRefused) {
    TempDir dir;
    const Bytes plain = text_like(40000, 21);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_tarvik({"-s2", "plain", "packed"}, dir.path).exit_code, 0);
    const Bytes packed = read_file(dir / "packed");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> descriptors;
        const char* message;
    };
    const auto closed_in = [] {
        close(0);
        put_on(1, "out", O_WRONLY | O_CREAT | O_TRUNC);
    };
    const auto closed_out_from = [](const char* in) {
        return [in] {
            put_on(0, in, O_RDONLY);
            close(1);
        };
    };
    // As `< name 1<> name` and `< name >> name`.
    const auto both_on = [](const char* name, int out_flags) {
        return [name, out_flags] {
            put_on(0, name, O_RDONLY);
            put_on(1, name, out_flags);
        };
    };
    const Case cases[] = {
        {"closed input, compressing", {"-c"}, closed_in, "file input error.\n"},
        {"closed input, container", {"-c", "-p"}, closed_in, "file input error.\n"},
        {"closed input, restoring", {"-c", "-d"}, closed_in, "file input error.\n"},
        {"closed output, compressing", {"-c"}, closed_out_from("plain"), "file output error.\n"},
        {"closed output, container", {"-c", "-p"}, closed_out_from("plain"), "file output error.\n"},
        {"closed output, restoring", {"-c", "-d"}, closed_out_from("packed"), "file output error.\n"},
        {"one file, compressing", {"-c"}, both_on("plain", O_RDWR), "input and output are the same file.\n"},
        {"one file, container", {"-c", "-p"}, both_on("plain", O_WRONLY | O_APPEND),
         "input and output are the same file.\n"},
        {"one file, restoring", {"-c", "-d"}, both_on("packed", O_RDWR), "input and output are the same file.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "out", {});
        const RunResult r = run_filter(c.args, dir, c.descriptors);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.out, c.message)) << r.out;
        EXPECT_FALSE(contains(r.out, "Bytes")) << "statistics of a refused run: " << r.out;
        EXPECT_EQ(read_file(dir / "out").size(), 0u) << "nothing written";
        EXPECT_EQ(read_file(dir / "plain"), plain);
        EXPECT_EQ(read_file(dir / "packed"), packed);
        EXPECT_EQ(names_in(dir.path), (Names{"out", "packed", "plain"}));
    }
}

// Compressed data is not written to a terminal; restored data may be.
TEST(FilterMode, CompressedDataIsNotWrittenToATerminal) {
    TempDir dir;
    const Bytes plain = text_like(300, 22);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_tarvik({"-s3", "plain", "packed"}, dir.path).exit_code, 0);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    struct Case {
        std::vector<std::string> args;
        const char* input;
        int exit_code;
        const char* message;
    };
    const Case cases[] = {
        {{"-c"}, "plain", 1, "compressed data not written to a terminal.\n"},
        {{"-c", "-p", "-s1"}, "plain", 1, "compressed data not written to a terminal.\n"},
        {{"-c", "-d"}, "packed", 0, ""},  // the statistics go only onto a terminal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() == 1 ? c.args[0] : c.args[0] + " " + c.args[1]);
        const RunResult r = run_filter(c.args, dir, [&] {
            put_on(0, c.input, O_RDONLY);
            put_on(1, terminal.c_str(), O_WRONLY | O_NOCTTY);
        });
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(names_in(dir.path), (Names{"packed", "plain"}));
    }
    close(master);
}

// What a pseudo-terminal received, read after the run (in raw mode, so that the
// text arrives as written).
struct Terminal {
    int master = -1;
    std::string slave_name;
};

Terminal open_terminal() {
    Terminal t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) return t;
    t.slave_name = ptsname(t.master);
    return t;
}

// Reads what the terminal holds once the run is over (`slave` still open here, so
// the terminal does not hang up before it is read).
std::string terminal_text(int master) {
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, (size_t)n);
    return text;
}

// Filter mode: the banner, the progress line and the statistics appear only when
// standard error is a terminal; into a pipe or a file, the error messages alone.
TEST(FilterMode, MessagesOnlyOnATerminal) {
    TempDir dir;
    write_file(dir / "plain", text_like(70000, 24));
    ASSERT_EQ(run_tarvik({"-s3", "-p", "-b16", "plain", "packed"}, dir.path).exit_code, 0);
    Bytes cut = read_file(dir / "packed");
    cut.resize(cut.size() - 30);
    write_file(dir / "cut", cut);
    struct Case {
        std::vector<std::string> args;
        const char* input;
        int exit_code;
        const char* in_a_pipe;          // standard error into a pipe: exactly this
        std::vector<const char*> shown;  // on a terminal: all of these
    };
    const Case cases[] = {
        {{"-c", "-s3"}, "plain", 0, "", {"Tarvik v1.65", "encoding...", "70000 Bytes encoded to", "Time : "}},
        {{"-c", "-p"}, "plain", 0, "", {"Tarvik v1.65", "70000 Bytes encoded to", "Time : "}},
        {{"-c", "-d"}, "packed", 0, "", {"Tarvik v1.65", "decoding...", "Bytes decoded to 70000 Bytes", "Time : "}},
        {{"-c", "-d"}, "cut", 1, "The compressed file is damaged after byte 70000 of the restored output.\n",
         {"Tarvik v1.65", "The compressed file is damaged after byte 70000"}},
        {{"-c", "-z"}, "plain", 1, "unknown switch.\n", {"Tarvik v1.65", "unknown switch.\n"}},
        {{"-c", "-d"}, "plain", 1, "Unknown Input File Format.\n", {"Tarvik v1.65", "Unknown Input File Format.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + std::string(" < ") + c.input);
        const RunResult piped = run_filter(c.args, dir, [&] {
            put_on(0, c.input, O_RDONLY);
            put_on(1, "/dev/null", O_WRONLY);
        });
        EXPECT_EQ(piped.exit_code, c.exit_code);
        EXPECT_EQ(piped.out, c.in_a_pipe);
        const Terminal terminal = open_terminal();
        ASSERT_FALSE(terminal.slave_name.empty());
        const int slave = open(terminal.slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        struct termios mode;
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        const RunResult on_terminal = finish_tarvik(start_tarvik(c.args, dir.path, [&] {
            alarm(60);
            put_on(0, c.input, O_RDONLY);
            put_on(1, "/dev/null", O_WRONLY);
            dup2(slave, 2);
        }));
        EXPECT_EQ(on_terminal.exit_code, c.exit_code);
        const std::string shown = terminal_text(terminal.master);
        for (const char* part : c.shown) EXPECT_TRUE(contains(shown, part)) << part << " in " << shown;
        close(slave);
        close(terminal.master);
    }
}

// The state letter (R, S, D, Z, ...) in a /proc stat file, or 0 when it cannot be read.
char state_in(const std::string& stat_path) {
    FILE* stat_file = std::fopen(stat_path.c_str(), "r");
    if (stat_file == nullptr) return 0;
    char line[1024] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, stat_file);
    std::fclose(stat_file);
    const std::string text(line, n);
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// Whether every thread of the process sleeps (so the run waits for its pipe), or the
// process has ended.
bool asleep_or_ended(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const char state = state_in(task.path().string() + "/stat");
        if (state != 0 && state != 'S' && state != 'Z') return false;
    }
    return true;
}

// Waits until every thread of the run sleeps (waiting for its pipe) or it has ended.
void wait_until_asleep_or_ended(pid_t pid) {
    for (int i = 0; i < 30000 && !asleep_or_ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A non-blocking pipe on standard input or output: the run waits for the other side
// instead of failing. The other side acts only once the run has had to wait (its
// pipe empty, or full), so the run certainly meets a pipe that is not ready.
TEST(FilterMode, NonBlockingPipesAreWaitedFor) {
    TempDir dir;
    const Bytes plain = text_like(200000, 23);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_tarvik({"-s3", "plain", "packed"}, dir.path).exit_code, 0);
    const Bytes packed = read_file(dir / "packed");
    signal(SIGPIPE, SIG_IGN);  // a run that failed has closed its end of the pipe
    struct Case {
        std::vector<std::string> args;
        bool pipe_is_input;
    };
    for (const Case& c : {Case{{"-c", "-s3"}, true}, Case{{"-c", "-p"}, true}, Case{{"-c", "-d"}, false}}) {
        SCOPED_TRACE(c.args[1] + (c.pipe_is_input ? ": input" : ": output"));
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_GT(fcntl(fds[0], F_SETPIPE_SZ, 4096), 0);
        const StartedRun run = start_tarvik(c.args, dir.path, [&] {
            alarm(60);
            signal(SIGPIPE, SIG_DFL);
            dup2(1, 2);
            if (c.pipe_is_input) {
                dup2(fds[0], 0);
                put_on(1, "out", O_WRONLY | O_CREAT | O_TRUNC);
                fcntl(0, F_SETFL, O_NONBLOCK);
            } else {
                put_on(0, "packed", O_RDONLY);
                dup2(fds[1], 1);
                fcntl(1, F_SETFL, O_NONBLOCK);
            }
        });
        Bytes received;
        if (c.pipe_is_input) {
            close(fds[0]);
            // Part of the input, then nothing until the run has emptied the pipe and waits.
            ASSERT_EQ(write(fds[1], plain.data(), 3000), 3000);
            wait_until_asleep_or_ended(run.pid);
            size_t done = 3000;
            while (done < plain.size()) {
                const ssize_t n = write(fds[1], plain.data() + done, plain.size() - done);
                if (n <= 0) break;
                done += (size_t)n;
            }
            close(fds[1]);
        } else {
            close(fds[1]);
            // Nothing is read until the run has filled the pipe and waits.
            wait_until_asleep_or_ended(run.pid);
            unsigned char buffer[4096];
            for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.insert(received.end(), buffer, buffer + n);
            close(fds[0]);
        }
        const RunResult r = finish_tarvik(run);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        if (c.pipe_is_input) {
            EXPECT_EQ(run_tarvik({"-d", "out", "restored"}, dir.path).exit_code, 0);
            if (file_exists(dir / "restored")) {
                EXPECT_EQ(read_file(dir / "restored"), plain);
            }
            unlink((dir / "restored").c_str());
            unlink((dir / "out").c_str());
        } else {
            EXPECT_EQ(received, plain);
        }
        EXPECT_EQ(names_in(dir.path), (Names{"packed", "plain"}));
    }
    signal(SIGPIPE, SIG_DFL);
}

}  // namespace
