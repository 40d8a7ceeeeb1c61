// The program: banner, switches, the two files, then one library call that codes
// the stream, the output put in place, the statistics and the timing line. The
// library returns every outcome as a status; the messages and exit codes are
// chosen here. Everything is printed on standard output, or in filter mode (-c) on
// standard error, since standard output carries the data; there the banner, the
// progress line and the statistics appear only when standard error is a terminal
// (a pipe or a log gets the error messages alone).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "cli/run_files.h"
#include "cli/switches.h"
#include "platform/platform.h"
#include "tarvik.h"

// Where the messages go.
static FILE* messages = stdout;

// Whether the banner, the progress line and the statistics are printed: always,
// but in filter mode only onto a terminal.
static bool chatty = true;

// A refusal before anything was coded: its message on a line of its own.
[[noreturn]] static void refuse(const char* message) {
    std::fprintf(messages, "%s\n", message);
    std::exit(1);
}

// A run started with standard input, output or error closed would otherwise get
// one of its own files under that number and print its messages into it: each is
// opened on /dev/null. Returns which were closed (bit fd for each of 0, 1 and 2).
static unsigned keep_standard_descriptors_open() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        closed |= 1u << fd;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) close(null_fd);  // not the lowest free number: leave it
    }
    return closed;
}

// Waits until a non-blocking descriptor can be read or written (`events`); false
// when it cannot be waited for.
static bool wait_for(int fd, short events) {
    struct pollfd ready = {fd, events, 0};
    for (;;) {
        if (poll(&ready, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// The opened files as the library's source and sink. A descriptor in non-blocking
// mode (a pipe set so by whoever started the run) is waited for, not failed.
static ptrdiff_t read_fd(void* context, unsigned char* buffer, size_t size) {
    const int fd = *static_cast<const int*>(context);
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0) return n;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN)) continue;
        if (errno != EINTR) return -1;
    }
}

static int write_fd(void* context, const unsigned char* data, size_t size) {
    const int fd = *static_cast<const int*>(context);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) done += (size_t)n;
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT)) continue;
        else return 1;
    }
    return 0;
}

// The check mode's sink: the restored bytes are only counted.
static int discard_bytes(void*, const unsigned char*, size_t) { return 0; }

static double quotient(uint64_t a, uint64_t b) { return (double)((ext)a / (ext)b); }

// The progress line, rewritten in place.
static void report_encoding(void*, int event, uint64_t plain, uint64_t packed) {
    if (event == TARVIK_STARTED) std::fprintf(messages, "encoding...\r");
    else
        std::fprintf(messages, "encoding... bytes in %" PRIu64 " out %" PRIu64 " ratio %f bpb %f\r", plain, packed,
                     quotient(packed, plain), quotient(8 * packed, plain));
    std::fflush(messages);
}

static void report_decoding(void*, int event, uint64_t plain, uint64_t packed) {
    if (event == TARVIK_STARTED) std::fprintf(messages, "decoding...");
    else std::fprintf(messages, "\rdecoding... bytes in %" PRIu64 " out %" PRIu64 "\r", packed, plain);
    std::fflush(messages);
}

// A failed run: the temporary output goes, the message is written over the progress line.
[[noreturn]] static void fail_run(RunFiles& files, const char* message) {
    discard_output(files);
    if (chatty) std::fprintf(messages, "\r%79s\r", "");
    std::fprintf(messages, "%s\n", message);
    std::exit(1);
}

// The kind of check of a listed file.
static const char* check_kind(const tarvik_listing& l) {
    if (!l.container) return "none";
    return l.layout == 0 ? "XXH3-64 of each block, and of the whole" : "XXH3-64 of each block chained on the record before, and of the whole";
}

// -l: the listing of one compressed file, from its header and records alone.
// Returns the exit code.
static int list_file(RunFiles& files) {
    tarvik_listing l;
    tarvik_listing_init(&l);
    const tarvik_source source = {&files.in_fd, read_fd};
    const tarvik_status status = tarvik_list(source, &l);
    discard_output(files);
    if (status != TARVIK_OK && status != TARVIK_DAMAGED) refuse(tarvik_status_message(status));
    if (l.container) std::fprintf(messages, "Format: block container, layout %d\n", l.layout);
    else std::fprintf(messages, "Format: single stream\n");
    if (l.speed == TARVIK_STRONGEST)
        std::fprintf(messages, "Settings: -x -m%d (the strongest setting, model version %d)\n", l.memory, l.version);
    else
        std::fprintf(messages, "Settings: -s%d -m%d\n", l.speed, l.memory);
    if (l.container) {
        std::fprintf(messages, "Block size: %" PRIu64 " bytes (-b%d)\n", (uint64_t)1 << l.block_log2, l.block_log2);
        if (l.containers > 1) std::fprintf(messages, "Containers: %d, one after another\n", l.containers);
        std::fprintf(messages, "Blocks: %" PRIu64 " (%" PRIu64 " stored as they were)\n", l.blocks, l.stored_blocks);
    }
    if (l.plain_known) std::fprintf(messages, "Original size: %" PRIu64 " bytes\n", l.plain_bytes);
    else std::fprintf(messages, "Original size: known only by restoring the file (tarvik -t prints it)\n");
    std::fprintf(messages, "Compressed size: %" PRIu64 " bytes\n", l.packed_bytes);
    if (l.plain_known && l.plain_bytes > 0)
        std::fprintf(messages, "Ratio: %f = %f bpb\n", quotient(l.packed_bytes, l.plain_bytes),
                     quotient(8 * l.packed_bytes, l.plain_bytes));
    std::fprintf(messages, "Check: %s\n", check_kind(l));
    if (status == TARVIK_DAMAGED) {
        std::fprintf(messages, "The container's records are damaged at block %" PRIu64 ".\n", l.blocks);
        return 1;
    }
    return 0;
}

// The damaged part of a block container, on one line.
static void print_block_damage(const tarvik_totals& t) {
    if (t.damaged_to > t.damaged_from)
        std::fprintf(messages, "Block %" PRIu64 " (bytes %" PRIu64 " to %" PRIu64 " of the restored output) is damaged.\n",
                     t.damaged_block, t.damaged_from, t.damaged_to - 1);
    else
        std::fprintf(messages, "The compressed file is damaged after byte %" PRIu64 " of the restored output.\n",
                     t.damaged_from);
}

// The run's files, where a failure anywhere can reach them.
static RunFiles files;

// The whole run: returns the exit code, or ends the process itself on a failure.
static int run(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const unsigned closed_at_start = keep_standard_descriptors_open();
    const CommandLine line = parse_command_line(argc, argv);
    if (line.filter) messages = stderr;
    chatty = !line.filter || isatty(STDERR_FILENO);
    if (chatty)
        std::fprintf(messages, "\nTarvik v%d.%d - the Tarvik developers\n\n", TARVIK_VERSION_MAJOR, TARVIK_VERSION_MINOR);
    if (line.usage) {
        print_usage(messages);
        return 1;
    }
    if (line.refusal != nullptr) refuse(line.refusal);

    const bool decode = line.decode || line.test;
    install_output_cleanup();
    if (line.filter) {
        if (const char* refusal = open_standard_files(files, closed_at_start, !decode)) refuse(refusal);
    } else if (const char* refusal =
                   open_run_files(files, line.in_name, line.test || line.list ? nullptr : line.out_name)) {
        refuse(refusal);
    }
    if (line.list) return list_file(files);

    const tarvik_source source = {&files.in_fd, read_fd};
    const tarvik_sink sink = {&files.out_fd, line.test ? discard_bytes : write_fd};
    tarvik_totals totals = {};
    const tarvik_progress progress_line = {nullptr, decode ? report_decoding : report_encoding};
    const tarvik_progress* progress = chatty ? &progress_line : nullptr;
    tarvik_status status;
    if (decode) {
        status = tarvik_decompress_workers(line.blocks ? line.workers : 0, source, sink, progress, &totals);
    } else if (line.blocks) {
        const int speed = line.strongest ? TARVIK_STRONGEST : line.speed_digit;
        status = tarvik_compress_blocks(speed, line.memory_level, line.block_log2, line.workers, source, sink, progress,
                                        &totals);
    } else {
        status = tarvik_compress(line.speed_digit, line.memory_level, source, sink, progress, &totals);
    }
    switch (status) {
        case TARVIK_OK:
        case TARVIK_DAMAGED: break;
        case TARVIK_UNKNOWN_FORMAT:
        case TARVIK_NO_MEMORY:  // both come before the progress line
            discard_output(files);
            refuse(tarvik_status_message(status));
        default: fail_run(files, tarvik_status_message(status));
    }
    // A damaged stream's restored bytes are kept under a new name: they are all there
    // is. They never replace a file that the name held before the run.
    if (!line.filter) {
        if (status == TARVIK_DAMAGED && files.replaces) discard_output(files);
        else if (!commit_output(files)) fail_run(files, tarvik_status_message(TARVIK_WRITE_ERROR));
    }

    if (!chatty) {
        // Filter mode into a pipe or a log: the damage report alone.
        if (status == TARVIK_DAMAGED && totals.damaged_block != TARVIK_NO_BLOCK) print_block_damage(totals);
        else if (status == TARVIK_DAMAGED) std::fprintf(messages, "%s\n", tarvik_status_message(status));
        return status == TARVIK_OK ? 0 : 1;
    }
    std::fprintf(messages, "\r%79s", "");
    if (decode) {
        std::fprintf(messages, "\r%" PRIu64 " Bytes decoded to %" PRIu64 " Bytes\n", totals.packed_bytes,
                     totals.plain_bytes);
        if (status == TARVIK_DAMAGED && totals.damaged_block != TARVIK_NO_BLOCK) print_block_damage(totals);
        else if (status == TARVIK_DAMAGED) std::fprintf(messages, "%s\n", tarvik_status_message(status));
    } else {
        std::fprintf(messages, "\r%" PRIu64 " Bytes encoded to %" PRIu64 " Bytes\nRatio: %f = %f bpb\n",
                     totals.plain_bytes, totals.packed_bytes, quotient(totals.packed_bytes, totals.plain_bytes),
                     quotient(8 * totals.packed_bytes, totals.plain_bytes));
    }
    if (line.blocks && (line.workers > 0 ? line.workers : tarvik_processors()) > totals.workers)
        std::fprintf(messages, "%d workers: the memory available holds no more.\n", totals.workers);
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(messages, "Time : %.3f sec\n", elapsed / 1000.0);
    return status == TARVIK_OK ? 0 : 1;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        fail_run(files, tarvik_status_message(TARVIK_NO_MEMORY));
    } catch (...) {
        // Anything else thrown (a worker thread that cannot be started) is a lack of
        // resources too; the files are left as after a failed allocation.
        fail_run(files, tarvik_status_message(TARVIK_NO_MEMORY));
    }
}
