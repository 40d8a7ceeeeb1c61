/*
 * Starts a program in a child process with its standard descriptors redirected, and gathers what
 * it prints until it ends. Direct runs and shell commands differ only in the argument vector they
 * build; both pass through run_argv, which prepares input, pipes and terminal before the fork and
 * drains them afterwards. A run has at most one pseudo-terminal, shared by the descriptors placed
 * on it. Restoring a buffer takes another path: it calls the library inside the test process.
 */
#include "trv/trv_run.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "tarvik.h"

namespace {

// A pseudo-terminal: its master (non-blocking, for reading) and the slave's name.
struct Terminal {
    int master = -1;
    int slave = -1;
};

Terminal open_terminal() {
    Terminal t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) throw std::runtime_error("no pty");
    t.slave = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.slave < 0) throw std::runtime_error("no pty slave");
    struct termios mode;
    tcgetattr(t.slave, &mode);
    // Raw mode turns off output processing, so a newline is not expanded to \r\n and terminal
    // output can be compared byte for byte.
    cfmakeraw(&mode);
    tcsetattr(t.slave, TCSANOW, &mode);
    fcntl(t.master, F_SETFL, O_NONBLOCK);
    return t;
}

// Reads what is there on a non-blocking descriptor; false at its end.
bool drain(int fd, std::string& to) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            to.append(buffer, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) return true;
        return false;  // 0, or EIO of a terminal whose last user has gone
    }
}

// Follows the shell's convention: a run killed by SIGALRM (14) gives 142.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts `argv` with the setup and collects its output until it ends.
TrvRun run_argv(const std::vector<std::string>& args, const TrvSetup& setup) {
    std::string input_path = setup.input_file.empty() ? "/dev/null" : setup.input_file;
    char temp[] = "/tmp/trv-test-input-XXXXXX";
    // `input` wins over `input_file`. Going through a file spares this process from feeding a pipe
    // while it drains the others.
    if (setup.input != nullptr) {
        const int fd = mkstemp(temp);
        if (fd < 0) throw std::runtime_error("mkstemp");
        close(fd);
        write_file(temp, *setup.input);
        input_path = temp;
    }
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Terminal terminal;
    const bool any_terminal = setup.in_on_terminal || setup.out_on_terminal || setup.err_on_terminal;
    if (any_terminal) terminal = open_terminal();
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The alarm survives execv, so a run that hangs is killed after 120 seconds.
        alarm(120);
        const int in = setup.in_on_terminal ? terminal.slave : open(input_path.c_str(), O_RDONLY);
        // Copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the new
        // program while the originals close.
        dup2(in, 0);
        dup2(setup.out_on_terminal ? terminal.slave : out_pipe[1], 1);
        dup2(setup.err_on_terminal ? terminal.slave : err_pipe[1], 2);
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While this process held a write end, the pipe would never reach its end and the loop below
    // would not stop.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (any_terminal) close(terminal.slave);
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    TrvRun run;
    std::string& terminal_text = setup.err_on_terminal ? run.err : run.out;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {terminal.master, POLLIN, 0}};
        poll(fds, any_terminal ? 3 : 2, 100);
        if (out_open) out_open = drain(out_pipe[0], run.out);
        if (err_open) err_open = drain(err_pipe[0], run.err);
        if (any_terminal) drain(terminal.master, terminal_text);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (any_terminal) {
        // Text written after the last round may still wait in the terminal, so it is fetched
        // before the master closes.
        drain(terminal.master, terminal_text);
        close(terminal.master);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (setup.input != nullptr) unlink(temp);
    run.exit_code = exit_code_of(status);
    return run;
}

}  // namespace

TrvRun run_trv(const std::vector<std::string>& args, const TrvSetup& setup) {
    std::vector<std::string> argv = {TRV_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, setup);
}

TrvRun run_shell(const std::string& command, const std::string& cwd) {
    TrvSetup setup;
    setup.cwd = cwd;
    // The assignment comes first in the same shell, so the command can use $TRV; single quotes
    // keep spaces in the path.
    return run_argv({"/bin/sh", "-c", "TRV='" + std::string(TRV_BIN) + "'; " + command}, setup);
}

Bytes restored(const Bytes& packed, bool* ok) {
    Bytes out;
    unsigned char* data = nullptr;
    size_t size = 0;
    const tarvik_status status = tarvik_decompress_buffer(packed.data(), packed.size(), &data, &size);
    // The library's buffer is copied, then released with its own function. Bytes handed back are
    // kept whatever the status, which only `ok` reports.
    if (data != nullptr) {
        out.assign(data, data + size);
        tarvik_free(data);
    }
    if (ok != nullptr) *ok = status == TARVIK_OK;
    return out;
}
