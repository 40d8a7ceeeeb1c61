// The program: banner, switches, the two files, then one library call that codes
// the stream, the output put in place, the statistics and the timing line. The
// library returns every outcome as a status; the messages and exit codes are
// chosen here. Everything is printed on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "cli/run_files.h"
#include "cli/switches.h"
#include "platform/platform.h"
#include "tarvik.h"

// A refusal before anything was coded: its message on a line of its own.
[[noreturn]] static void refuse(const char* message) {
    std::printf("%s\n", message);
    std::exit(1);
}

// A run started with standard input, output or error closed would otherwise get
// one of its own files under that number and print its messages into it.
static void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) close(null_fd);  // not the lowest free number: leave it
    }
}

// The opened files as the library's source and sink.
static ptrdiff_t read_fd(void* context, unsigned char* buffer, size_t size) {
    const int fd = *static_cast<const int*>(context);
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0) return n;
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
        else return 1;
    }
    return 0;
}

static double quotient(uint64_t a, uint64_t b) { return (double)((ext)a / (ext)b); }

// The progress line, rewritten in place.
static void report_encoding(void*, int event, uint64_t plain, uint64_t packed) {
    if (event == TARVIK_STARTED) std::printf("encoding...\r");
    else
        std::printf("encoding... bytes in %" PRIu64 " out %" PRIu64 " ratio %f bpb %f\r", plain, packed,
                    quotient(packed, plain), quotient(8 * packed, plain));
    std::fflush(stdout);
}

static void report_decoding(void*, int event, uint64_t plain, uint64_t packed) {
    if (event == TARVIK_STARTED) std::printf("decoding...");
    else std::printf("\rdecoding... bytes in %" PRIu64 " out %" PRIu64 "\r", packed, plain);
    std::fflush(stdout);
}

// A failed run: the temporary output goes, the message is written over the progress line.
[[noreturn]] static void fail_run(RunFiles& files, const char* message) {
    discard_output(files);
    std::printf("\r%79s\r%s\n", "", message);
    std::exit(1);
}

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    keep_standard_descriptors_open();
    std::printf("\nTarvik v%d.%d - the Tarvik developers\n\n", TARVIK_VERSION_MAJOR, TARVIK_VERSION_MINOR);
    const CommandLine line = parse_command_line(argc, argv);
    if (line.usage) {
        print_usage();
        return 1;
    }
    if (line.refusal != nullptr) refuse(line.refusal);

    install_output_cleanup();
    RunFiles files;
    if (const char* refusal = open_run_files(files, line.in_name, line.out_name)) refuse(refusal);

    const tarvik_source source = {&files.in_fd, read_fd};
    const tarvik_sink sink = {&files.out_fd, write_fd};
    tarvik_totals totals = {0, 0};
    const tarvik_progress progress = {nullptr, line.decode ? report_decoding : report_encoding};
    const tarvik_status status = line.decode ? tarvik_decompress(source, sink, &progress, &totals)
                                             : tarvik_compress(line.speed_digit, line.memory_level, source, sink,
                                                               &progress, &totals);
    switch (status) {
        case TARVIK_OK:
        case TARVIK_DAMAGED: break;
        case TARVIK_UNKNOWN_FORMAT:
        case TARVIK_NO_MEMORY:  // both come before the progress line
            discard_output(files);
            refuse(tarvik_status_message(status));
        default: fail_run(files, tarvik_status_message(status));
    }
    // A damaged stream's restored bytes are kept too: they are all there is.
    if (!commit_output(files)) fail_run(files, tarvik_status_message(TARVIK_WRITE_ERROR));

    std::printf("\r%79s", "");
    if (line.decode) {
        std::printf("\r%" PRIu64 " Bytes decoded to %" PRIu64 " Bytes\n", totals.packed_bytes, totals.plain_bytes);
        if (status == TARVIK_DAMAGED) std::printf("%s\n", tarvik_status_message(status));
    } else {
        std::printf("\r%" PRIu64 " Bytes encoded to %" PRIu64 " Bytes\nRatio: %f = %f bpb\n", totals.plain_bytes,
                    totals.packed_bytes, quotient(totals.packed_bytes, totals.plain_bytes),
                    quotient(8 * totals.packed_bytes, totals.plain_bytes));
    }
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("Time : %.3f sec\n", elapsed / 1000.0);
    return status == TARVIK_OK ? 0 : 1;
}
