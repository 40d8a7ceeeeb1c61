#include "cli/run_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The temporary file being written, in a fixed buffer so that the signal handler
// can remove it without touching the heap. `temp_pending` is set only while the
// name is complete and the file exists.
static char temp_name[PATH_MAX + 32];
static volatile sig_atomic_t temp_pending = 0;

static void remove_pending_temp() {
    if (temp_pending) {
        temp_pending = 0;
        unlink(temp_name);
    }
}

static void on_fatal_signal(int sig) {
    remove_pending_temp();
    signal(sig, SIG_DFL);
    raise(sig);
}

static const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void install_output_cleanup() {
    std::atexit(remove_pending_temp);
    for (int sig : cleanup_signals) {
        struct sigaction old_action;
        // A signal ignored by whoever started the run (nohup, a background job) stays ignored.
        if (sigaction(sig, nullptr, &old_action) == 0 && old_action.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        for (int other : cleanup_signals) sigaddset(&action.sa_mask, other);
        sigaction(sig, &action, nullptr);
    }
}

// Blocks the cleanup signals while the temporary's state changes, so that a signal
// sees either the temporary or the finished output, never a half-done rename.
static void block_cleanup_signals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

static bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Is `info` the file behind this process's standard output? /dev/null is not:
// data and messages may both be thrown away.
static bool is_standard_output(const struct stat& info) {
    struct stat out_info, null_info;
    if (fstat(STDOUT_FILENO, &out_info) != 0 || !same_file(info, out_info)) return false;
    return !(stat("/dev/null", &null_info) == 0 && same_file(info, null_info));
}

// Creates the temporary in the directory of out_name: new, exclusive, never through
// a link (O_EXCL with O_CREAT does not follow one), mode 0600 until the run is done.
static int create_temp(const char* out_name) {
    const char* slash = std::strrchr(out_name, '/');
    const size_t dir_length = slash == nullptr ? 0 : (size_t)(slash - out_name) + 1;
    static const char pattern[] = ".tarvik-XXXXXX";
    if (dir_length + sizeof pattern > sizeof temp_name) return -1;
    std::memcpy(temp_name, out_name, dir_length);
    std::memcpy(temp_name + dir_length, pattern, sizeof pattern);
    block_cleanup_signals(true);
    const int fd = mkostemp(temp_name, O_CLOEXEC);
    if (fd >= 0) temp_pending = 1;
    block_cleanup_signals(false);
    return fd;
}

const char* open_run_files(RunFiles& files, const char* in_name, const char* out_name) {
    files.out_name = out_name;
    files.in_fd = open(in_name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (files.in_fd < 0) return "file input error.";
    if (fstat(files.in_fd, &files.in_info) != 0 || S_ISDIR(files.in_info.st_mode)) return "file input error.";

    if (out_name[0] == 0) return "file output error.";
    struct stat out_info;
    const bool exists = stat(out_name, &out_info) == 0;
    if (exists) {
        // Writing the output would destroy the input, also when reached through
        // another path or a link.
        if (same_file(files.in_info, out_info)) return "input and output are the same file.";
        if (is_standard_output(out_info)) return "output is the standard output of this run.";
        if (S_ISDIR(out_info.st_mode)) return "file output error.";
    }
    if (exists && !S_ISREG(out_info.st_mode)) {
        // A device or a named pipe: written in place (opening a pipe waits for its reader).
        files.direct = true;
        files.out_fd = open(out_name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (files.out_fd < 0) return "file output error.";
        // Decided again on the file actually opened, whatever the name leads to now.
        if (fstat(files.out_fd, &out_info) != 0 || S_ISREG(out_info.st_mode) || S_ISDIR(out_info.st_mode))
            return "file output error.";
        if (same_file(files.in_info, out_info)) return "input and output are the same file.";
        if (is_standard_output(out_info)) return "output is the standard output of this run.";
        return nullptr;
    }
    // An existing output that the user may not write is not replaced behind their back.
    if (exists && faccessat(AT_FDCWD, out_name, W_OK, AT_EACCESS) != 0) return "file output error.";
    files.out_fd = create_temp(out_name);
    if (files.out_fd < 0) return "file output error.";
    return nullptr;
}

// The input's owner, group, permission bits and times, where the input has them
// (a regular file); otherwise the usual mode of a new file. A file system that keeps
// no modes or times (or an ordinary user, who may not give a file away) refuses some
// of these: the data is what matters, so the run goes on.
static void take_input_attributes(const RunFiles& files) {
    if (!S_ISREG(files.in_info.st_mode)) {
        const mode_t mask = umask(0);
        umask(mask);
        (void)fchmod(files.out_fd, 0666 & ~mask);
        return;
    }
    const struct stat& in = files.in_info;
    // Owner and group first: changing them may clear permission bits. When the
    // owner may not be set, the group alone is tried.
    if (fchown(files.out_fd, in.st_uid, in.st_gid) != 0) (void)!fchown(files.out_fd, (uid_t)-1, in.st_gid);
    (void)fchmod(files.out_fd, in.st_mode & 0777);
    const struct timespec times[2] = {in.st_atim, in.st_mtim};
    (void)futimens(files.out_fd, times);
}

// fsync where the file system offers it (EINVAL: it has nothing to flush that way).
static bool sync_to_storage(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

bool commit_output(RunFiles& files) {
    close(files.in_fd);
    files.in_fd = -1;
    bool ok = true;
    if (!files.direct) {
        take_input_attributes(files);
        ok = sync_to_storage(files.out_fd);
    }
    if (close(files.out_fd) != 0) ok = false;
    files.out_fd = -1;
    if (files.direct) return ok;
    block_cleanup_signals(true);
    if (ok && rename(temp_name, files.out_name) == 0) temp_pending = 0;
    else ok = false;
    remove_pending_temp();
    block_cleanup_signals(false);
    return ok;
}

void discard_output(RunFiles& files) {
    if (files.in_fd >= 0) close(files.in_fd);
    if (files.out_fd >= 0) close(files.out_fd);
    files.in_fd = files.out_fd = -1;
    block_cleanup_signals(true);
    remove_pending_temp();
    block_cleanup_signals(false);
}
