// trv: the run. Each name in turn is compressed (FILE -> FILE.trv), restored
// (FILE.trv -> FILE), tested or listed; a file that fails is reported and the run
// goes on with the next. The output is written through cli/run_files: into a
// temporary in the output's directory that replaces the output name only once it
// is complete, with the input's mode and times; removed on any failure or signal.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cli/run_files.h"
#include "trv/trv.h"

// The suffix of compressed files.
static const std::string suffix = ".trv";

std::string display_name(const std::string& name) { return name == "-" ? "stdin" : name; }

// Waits until a non-blocking descriptor can be read or written (`events`); false
// when it cannot be waited for.
static bool wait_for(int fd, short events) {
    struct pollfd ready = {fd, events, 0};
    for (;;) {
        if (poll(&ready, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

ptrdiff_t read_descriptor(void* context, unsigned char* buffer, size_t size) {
    FdReader* reader = static_cast<FdReader*>(context);
    for (;;) {
        const ssize_t n = read(reader->fd, buffer, size);
        if (n >= 0) return n;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(reader->fd, POLLIN)) continue;
        if (errno == EINTR) continue;
        reader->error = errno;
        return -1;
    }
}

// A descriptor as the library's sink; a write error leaves its errno in `error`.
struct FdWriter {
    int fd = -1;
    int error = 0;
};

static int write_descriptor(void* context, const unsigned char* data, size_t size) {
    FdWriter* writer = static_cast<FdWriter*>(context);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(writer->fd, data + done, size - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(writer->fd, POLLOUT)) {
            continue;
        } else {
            writer->error = n < 0 ? errno : ENOSPC;
            return 1;
        }
    }
    return 0;
}

// The sink of -t: the restored bytes are only counted (by the library).
static int discard_bytes(void*, const unsigned char*, size_t) { return 0; }

// The sink of the check before --rm: each restored byte must equal the next byte of
// `fd`, the original.
struct ComparingSink {
    FdReader original;
    bool differs = false;
    unsigned char buffer[1 << 16];
};

static int compare_bytes(void* context, const unsigned char* data, size_t size) {
    ComparingSink* sink = static_cast<ComparingSink*>(context);
    while (size > 0) {
        const size_t want = size < sizeof sink->buffer ? size : sizeof sink->buffer;
        const ptrdiff_t n = read_descriptor(&sink->original, sink->buffer, want);
        if (n <= 0 || std::memcmp(sink->buffer, data, (size_t)n) != 0) {
            sink->differs = true;
            return 1;
        }
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

// restores_to: whether the compressed file `packed_name` restores to exactly the
// bytes of `plain_name`, read back from the file system (the check before --rm).
static bool restores_to(const std::string& packed_name, const std::string& plain_name, const TrvOptions& options) {
    FdReader packed;
    packed.fd = open(packed_name.c_str(), O_RDONLY | O_CLOEXEC);
    ComparingSink* sink = new ComparingSink;
    sink->original.fd = open(plain_name.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = false;
    if (packed.fd >= 0 && sink->original.fd >= 0) {
        tarvik_options settings;
        tarvik_options_init(&settings);
        settings.workers = options.workers;
        const tarvik_status status =
            tarvik_decompress_with(&settings, {&packed, read_descriptor}, {sink, compare_bytes}, nullptr);
        unsigned char extra;
        same = status == TARVIK_OK && !sink->differs && read_descriptor(&sink->original, &extra, 1) == 0;
    }
    if (packed.fd >= 0) close(packed.fd);
    if (sink->original.fd >= 0) close(sink->original.fd);
    delete sink;
    return same;
}

// Standard descriptors closed when the process began: each is opened on /dev/null,
// so that no file of the run gets its number. Bit fd is set for each that was closed.
static unsigned closed_at_start = 0;

static void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        closed_at_start |= 1u << fd;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) close(null_fd);
    }
}

int open_for_reading(const std::string& name, const TrvOptions& options, int* code) {
    const std::string shown = display_name(name);
    if (name == "-") {
        if (closed_at_start & 1u) {
            trv_message("stdin: %s", std::strerror(EBADF));
            *code = trv_error;
            return -1;
        }
        if (isatty(STDIN_FILENO) && !options.force) {
            trv_message("stdin is a terminal: compressed data is not read from it (-f reads it anyway)");
            *code = trv_error;
            return -1;
        }
        return STDIN_FILENO;
    }
    const int fd = open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        trv_message("%s: %s", shown.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        *code = trv_error;
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        if (options.verbosity > 0) trv_message("%s: is a directory -- ignored", shown.c_str());
        close(fd);
        *code = trv_warning;
        return -1;
    }
    return fd;
}

// The size of the data still to be read from a regular file, 0 when unknown.
static uint64_t size_to_read(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at >= 0 && at < info.st_size ? (uint64_t)(info.st_size - at) : 0;
}

// Whether the progress line is drawn: on a terminal, or anywhere with -v; never with -q.
static bool shows_progress(const TrvOptions& options) {
    return options.verbosity == 2 || (options.verbosity == 1 && isatty(STDERR_FILENO));
}

// One file's run through the library, between descriptors `in` and `out` (out < 0:
// the test's counting sink). `name` is shown in messages; `out_shown` names the
// output for write errors. Returns the status, with the sizes in *result and the
// errno of a failed read or write in *error.
static tarvik_status code_stream(const TrvOptions& options, const std::string& name, int in, int out,
                                 tarvik_result* result, int* error) {
    const bool compressing = options.mode == trv_compress;
    tarvik_options settings;
    tarvik_options_init(&settings);
    settings.speed = options.speed;
    settings.memory = options.memory;
    settings.container = options.single ? 0 : 1;
    settings.block_log2 = options.block_log2;
    settings.workers = options.workers;
    ProgressMeter* meter = nullptr;
    if (shows_progress(options)) {
        meter = start_progress(name, size_to_read(in), !compressing);
        settings.progress = progress_callback;
        settings.progress_context = meter;
    }
    FdReader reader;
    reader.fd = in;
    FdWriter writer;
    writer.fd = out;
    const tarvik_source source = {&reader, read_descriptor};
    const tarvik_sink sink = {&writer, out < 0 ? discard_bytes : write_descriptor};
    tarvik_result_init(result);
    const tarvik_status status = compressing ? tarvik_compress_with(&settings, source, sink, result)
                                             : tarvik_decompress_with(&settings, source, sink, result);
    stop_progress(meter);
    *error = status == TARVIK_READ_ERROR ? reader.error : status == TARVIK_WRITE_ERROR ? writer.error : 0;
    return status;
}

// The message of a failed run of code_stream for `name` (output `out_shown`).
static void report_failure(tarvik_status status, const tarvik_result& result, int error, const std::string& name,
                           const std::string& out_shown) {
    switch (status) {
        case TARVIK_UNKNOWN_FORMAT: trv_message("%s: not in Tarvik format", name.c_str()); break;
        case TARVIK_NO_MEMORY:
            trv_message("%s: not enough memory for these settings (see --memory and -T)", name.c_str());
            break;
        case TARVIK_READ_ERROR: trv_message("%s: %s", name.c_str(), std::strerror(error != 0 ? error : EIO)); break;
        case TARVIK_WRITE_ERROR:
            trv_message("%s: %s", out_shown.c_str(), std::strerror(error != 0 ? error : EIO));
            break;
        case TARVIK_DAMAGED:
            if (result.damaged_block != TARVIK_NO_BLOCK && result.damaged_to > result.damaged_from)
                trv_message("%s: damaged: block %" PRIu64 " (bytes %" PRIu64 " to %" PRIu64
                            " of the restored output) does not match its check",
                            name.c_str(), result.damaged_block, result.damaged_from, result.damaged_to - 1);
            else if (result.damaged_block != TARVIK_NO_BLOCK)
                trv_message("%s: damaged after byte %" PRIu64 " of the restored output", name.c_str(),
                            result.damaged_from);
            else
                trv_message("%s: damaged: the stream does not end as a complete one does", name.c_str());
            break;
        default: trv_message("%s: %s", name.c_str(), tarvik_status_message(status)); break;
    }
}

// The summary line of -v.
static void print_summary(const TrvOptions& options, const std::string& name, const std::string& out_shown,
                          const tarvik_result& r) {
    if (options.verbosity < 2) return;
    if (options.mode == trv_compress) {
        char ratio[32] = "-";
        if (r.plain_bytes > 0) std::snprintf(ratio, sizeof ratio, "%.2f%%", 100.0 * (double)r.packed_bytes / (double)r.plain_bytes);
        std::fprintf(stderr, "%s: %s (%" PRIu64 " => %" PRIu64 " bytes, %s)\n", name.c_str(), ratio, r.plain_bytes,
                     r.packed_bytes, out_shown.c_str());
    } else if (options.mode == trv_decompress) {
        char ratio[32] = "-";
        if (r.plain_bytes > 0) std::snprintf(ratio, sizeof ratio, "%.2f%%", 100.0 * (double)r.packed_bytes / (double)r.plain_bytes);
        std::fprintf(stderr, "%s: %s (%" PRIu64 " => %" PRIu64 " bytes, %s)\n", name.c_str(), ratio, r.packed_bytes,
                     r.plain_bytes, out_shown.c_str());
    } else {
        std::fprintf(stderr, "%s: OK (%" PRIu64 " => %" PRIu64 " bytes)\n", name.c_str(), r.packed_bytes,
                     r.plain_bytes);
    }
    std::fflush(stderr);
}

// Whether compressed data may go to standard output; prints the refusal if not.
static bool standard_output_takes_data(const TrvOptions& options) {
    if (closed_at_start & 2u) {
        trv_message("stdout: %s", std::strerror(EBADF));
        return false;
    }
    if (options.mode == trv_compress && isatty(STDOUT_FILENO) && !options.force) {
        trv_message("stdout is a terminal: compressed data is not written to it (redirect it, or -f)");
        return false;
    }
    return true;
}

// Whether two descriptors are one regular file (writing one would overwrite the other).
static bool one_regular_file(int a, int b) {
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && S_ISREG(x.st_mode) && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// A name to standard output (-c, or standard input), or tested (-t): nothing is
// written to the file system. Returns the exit code.
static int run_to_stream(const TrvOptions& options, const std::string& name) {
    const bool writes = options.mode != trv_test;
    const std::string shown = display_name(name);
    if (writes && !standard_output_takes_data(options)) return trv_error;
    int code = trv_ok;
    int in = -1;
    if (name == "-" && options.mode == trv_compress) {
        // Compressing reads any standard input but a terminal (unless -f).
        if (closed_at_start & 1u) {
            trv_message("stdin: %s", std::strerror(EBADF));
            return trv_error;
        }
        if (isatty(STDIN_FILENO) && !options.force) {
            trv_message("stdin is a terminal: nothing to compress there (-f reads it anyway)");
            return trv_error;
        }
        in = STDIN_FILENO;
    } else {
        in = open_for_reading(name, options, &code);
        if (in < 0) return code;
    }
    if (writes && one_regular_file(in, STDOUT_FILENO)) {
        trv_message("%s: input and output are the same file", shown.c_str());
        if (in != STDIN_FILENO) close(in);
        return trv_error;
    }
    tarvik_result result;
    int error = 0;
    const tarvik_status status = code_stream(options, shown, in, writes ? STDOUT_FILENO : -1, &result, &error);
    if (in != STDIN_FILENO) close(in);
    if (status != TARVIK_OK) {
        report_failure(status, result, error, shown, "stdout");
        return trv_error;
    }
    print_summary(options, shown, "stdout", result);
    return trv_ok;
}

// The output name of a file: FILE.trv, or FILE.trv restored to FILE; empty (after
// the warning) when a name to restore has no .trv suffix.
static std::string output_name(const TrvOptions& options, const std::string& name) {
    if (options.mode == trv_compress) return name + suffix;
    const size_t slash = name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (name.size() - base > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name.substr(0, name.size() - suffix.size());
    return "";
}

// A file to a file: compressed to FILE.trv or restored from FILE.trv, put in place
// by run_files; with --rm the input goes once the output restores (or compresses
// back) to the same bytes. Returns the exit code.
static int run_to_file(const TrvOptions& options, const std::string& name) {
    const std::string out = output_name(options, name);
    if (out.empty()) {
        if (options.verbosity > 0) trv_message("%s: unknown suffix -- ignored", name.c_str());
        return trv_warning;
    }
    struct stat info;
    if (stat(name.c_str(), &info) != 0) {
        trv_message("%s: %s", name.c_str(), std::strerror(errno));
        return trv_error;
    }
    if (S_ISDIR(info.st_mode)) {
        if (options.verbosity > 0) trv_message("%s: is a directory -- ignored", name.c_str());
        return trv_warning;
    }
    if (!S_ISREG(info.st_mode) && !options.force) {
        if (options.verbosity > 0) trv_message("%s: not a regular file -- ignored (-f takes it)", name.c_str());
        return trv_warning;
    }
    struct stat out_info;
    if (lstat(out.c_str(), &out_info) == 0 && !options.force) {
        trv_message("%s: already exists; not overwritten (-f overwrites it)", out.c_str());
        return trv_error;
    }
    RunFiles files;
    if (const char* refusal = open_run_files(files, name.c_str(), out.c_str())) {
        const bool input_side = std::strcmp(refusal, "file input error.") == 0;
        if (files.error_number != 0)
            trv_message("%s: %s", (input_side ? name : out).c_str(), std::strerror(files.error_number));
        else if (std::strcmp(refusal, "input and output are the same file.") == 0)
            trv_message("%s: input and output are the same file", name.c_str());
        else if (std::strcmp(refusal, "output is the standard output of this run.") == 0)
            trv_message("%s: is this run's standard output; use -c", out.c_str());
        else
            trv_message("%s: cannot be written", out.c_str());
        discard_output(files);
        return trv_error;
    }
    tarvik_result result;
    int error = 0;
    const tarvik_status status = code_stream(options, name, files.in_fd, files.out_fd, &result, &error);
    if (status != TARVIK_OK) {
        report_failure(status, result, error, name, out);
        // As tarvik: the restored part of a damaged file stays under a new name, and
        // never replaces a file the name held.
        if (status == TARVIK_DAMAGED && !files.replaces) {
            if (!commit_output(files)) discard_output(files);
        } else {
            discard_output(files);
        }
        return trv_error;
    }
    if (!commit_output(files)) {
        trv_message("%s: %s", out.c_str(), std::strerror(files.error_number != 0 ? files.error_number : EIO));
        discard_output(files);
        return trv_error;
    }
    print_summary(options, name, out, result);
    if (!options.remove_input) return trv_ok;
    const bool same = options.mode == trv_compress ? restores_to(out, name, options) : restores_to(name, out, options);
    if (!same) {
        trv_message("%s: kept: the output %s did not verify as restoring to it", name.c_str(), out.c_str());
        return trv_error;
    }
    if (unlink(name.c_str()) != 0) {
        trv_message("%s: %s", name.c_str(), std::strerror(errno));
        return trv_error;
    }
    return trv_ok;
}

// One name, by the mode: returns its exit code.
static int run_name(const TrvOptions& options, const std::string& name) {
    if (name == "-" || options.to_stdout || options.mode == trv_test) return run_to_stream(options, name);
    return run_to_file(options, name);
}

// The version lines of -V.
static void print_version() {
    std::printf("trv (Tarvik) %d.%d\nlibrary: libtarvik %s\n", TARVIK_VERSION_MAJOR, TARVIK_VERSION_MINOR,
                tarvik_version());
}

// The whole run: returns the exit code.
static int run(int argc, char** argv) {
    keep_standard_descriptors_open();
    TrvOptions options = parse_trv_arguments(argc, argv);
    if (!options.refusal.empty()) {
        trv_message("%s", options.refusal.c_str());
        return trv_error;
    }
    if (options.help) {
        print_trv_usage(stdout);
        return trv_ok;
    }
    if (options.version) {
        print_version();
        return trv_ok;
    }
    if (options.names.empty()) options.names.push_back("-");
    install_output_cleanup();
    if (options.mode == trv_list) return list_files(options);
    int code = trv_ok;
    for (const std::string& name : options.names) code = worse_code(code, run_name(options, name));
    return code;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        trv_message("not enough memory");
    } catch (...) {
        // A worker thread that cannot be started is a lack of resources too.
        trv_message("not enough resources (memory or threads)");
    }
    return trv_error;
}
