#include "cli/run_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The temporary file being written: its name within the output's directory, in a
// fixed buffer, and that directory's descriptor, so that the signal handler can
// remove it without touching the heap. `temp_pending` is set only while the name is
// complete and the file exists.
static char temp_name[] = ".tarvik-XXXXXX";
static volatile sig_atomic_t temp_dir_fd = -1;
static volatile sig_atomic_t temp_pending = 0;

// Removes the temporary, if there is one (safe in a signal handler).
static void remove_pending_temp() {
    if (temp_pending) {
        temp_pending = 0;
        unlinkat(temp_dir_fd, temp_name, 0);
    }
}

// Removes the temporary, then ends the process as the signal would have.
static void on_fatal_signal(int sig) {
    remove_pending_temp();
    signal(sig, SIG_DFL);
    raise(sig);
}

// SIGXFSZ: the output outgrew the file size limit (ulimit -f).
static const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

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

// Opens the directory of out_name (for the *at calls only) and finds the name
// within it; -1 when there is none (a name that ends in '/' names no file).
static int open_output_directory(const char* out_name, const char** base) {
    const char* slash = std::strrchr(out_name, '/');
    *base = slash == nullptr ? out_name : slash + 1;
    if (**base == 0) return -1;
    char dir[PATH_MAX];
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else if (slash == out_name) {
        std::strcpy(dir, "/");
    } else {
        const size_t length = (size_t)(slash - out_name);
        if (length >= sizeof dir) return -1;
        std::memcpy(dir, out_name, length);
        dir[length] = 0;
    }
    return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Six letters or digits for the temporary's name, from the kernel's random source
// or, failing that, from the clock and the process number.
static void fill_random_suffix(char* suffix, unsigned attempt) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
        struct timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long mix = (unsigned long long)now.tv_nsec * 0x9E3779B97F4A7C15ull ^
                                 (unsigned long long)getpid() << 20 ^ attempt;
        for (unsigned char& byte : bytes) {
            byte = (unsigned char)mix;
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            byte ^= (unsigned char)(mix >> 56);
        }
    }
    for (int i = 0; i < 6; ++i) suffix[i] = letters[bytes[i] % (sizeof letters - 1)];
}

// Creates the temporary in the output's directory: new, exclusive, never through a
// link (O_EXCL with O_CREAT does not follow one), mode 0600 until the run is done.
static int create_temp(int dir_fd) {
    char* const suffix = temp_name + sizeof temp_name - 7;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        block_cleanup_signals(true);
        fill_random_suffix(suffix, attempt);
        const int fd = openat(dir_fd, temp_name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temp_dir_fd = dir_fd;
            temp_pending = 1;
        }
        const int error = errno;
        block_cleanup_signals(false);
        if (fd >= 0 || error != EEXIST) return fd;
    }
    return -1;
}

const char* open_run_files(RunFiles& files, const char* in_name, const char* out_name) {
    files.out_name = out_name;
    files.error_number = 0;
    files.in_fd = open(in_name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (files.in_fd < 0 || fstat(files.in_fd, &files.in_info) != 0) {
        files.error_number = errno;
        return "file input error.";
    }
    if (S_ISDIR(files.in_info.st_mode)) {
        files.error_number = EISDIR;
        return "file input error.";
    }
    if (out_name == nullptr) {
        // No output: there is nothing to compare the input with.
        files.direct = true;
        return nullptr;
    }

    if (out_name[0] == 0) return "file output error.";
    files.dir_fd = open_output_directory(out_name, &files.out_base);
    if (files.dir_fd < 0) {
        files.error_number = errno;
        return "file output error.";
    }
    const char* const base = files.out_base;
    struct stat out_info;
    const bool exists = fstatat(files.dir_fd, base, &out_info, 0) == 0;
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
        files.out_fd = openat(files.dir_fd, base, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (files.out_fd < 0) {
            files.error_number = errno;
            return "file output error.";
        }
        // Decided again on the file actually opened, whatever the name leads to now.
        if (fstat(files.out_fd, &out_info) != 0 || S_ISREG(out_info.st_mode) || S_ISDIR(out_info.st_mode))
            return "file output error.";
        if (same_file(files.in_info, out_info)) return "input and output are the same file.";
        if (is_standard_output(out_info)) return "output is the standard output of this run.";
        return nullptr;
    }
    // An existing output that the user may not write is not replaced behind their back.
    if (exists && faccessat(files.dir_fd, base, W_OK, AT_EACCESS) != 0) {
        files.error_number = errno;
        return "file output error.";
    }
    files.replaces = exists;
    files.out_fd = create_temp(files.dir_fd);
    if (files.out_fd < 0) {
        files.error_number = errno != 0 ? errno : EEXIST;
        return "file output error.";
    }
    return nullptr;
}

const char* open_standard_files(RunFiles& files, unsigned closed_at_start, bool compressing) {
    // A closed descriptor now reads and writes /dev/null: an empty input, or data
    // thrown away, neither of which was asked for.
    if (closed_at_start & 1u) return "file input error.";
    if (closed_at_start & 2u) return "file output error.";
    struct stat out_info;
    if (fstat(STDIN_FILENO, &files.in_info) != 0) return "file input error.";
    if (fstat(STDOUT_FILENO, &out_info) != 0) return "file output error.";
    // Writing would overwrite what is still to be read.
    if (S_ISREG(files.in_info.st_mode) && S_ISREG(out_info.st_mode) && same_file(files.in_info, out_info))
        return "input and output are the same file.";
    if (compressing && isatty(STDOUT_FILENO)) return "compressed data not written to a terminal.";
    files.in_fd = STDIN_FILENO;
    files.out_fd = STDOUT_FILENO;
    files.direct = true;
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

// Closes the output's directory, once nothing more is done in it.
static void close_output_directory(RunFiles& files) {
    if (files.dir_fd >= 0) close(files.dir_fd);
    files.dir_fd = -1;
}

bool commit_output(RunFiles& files) {
    close(files.in_fd);
    files.in_fd = -1;
    files.error_number = 0;
    bool ok = true;
    if (!files.direct) {
        take_input_attributes(files);
        ok = sync_to_storage(files.out_fd);
        if (!ok) files.error_number = errno;
    }
    if (files.out_fd >= 0 && close(files.out_fd) != 0) {
        if (ok) files.error_number = errno;
        ok = false;
    }
    files.out_fd = -1;
    if (files.direct) {
        close_output_directory(files);
        return ok;
    }
    block_cleanup_signals(true);
    if (ok && renameat(files.dir_fd, temp_name, files.dir_fd, files.out_base) == 0) {
        temp_pending = 0;
    } else {
        if (ok) files.error_number = errno;
        ok = false;
    }
    remove_pending_temp();
    block_cleanup_signals(false);
    close_output_directory(files);
    return ok;
}

void discard_output(RunFiles& files) {
    if (files.in_fd >= 0) close(files.in_fd);
    if (files.out_fd >= 0) close(files.out_fd);
    files.in_fd = files.out_fd = -1;
    block_cleanup_signals(true);
    remove_pending_temp();
    block_cleanup_signals(false);
    close_output_directory(files);
}
