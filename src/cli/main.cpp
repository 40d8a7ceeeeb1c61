// The run: banner, switches, the two files, store sizes, then the encoder or the
// decoder, the output put in place, the statistics and the timing line. Everything
// is printed on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "cli/run_files.h"
#include "cli/run_settings.h"
#include "cli/switches.h"
#include "codec/coding_loops.h"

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

static double quotient(uint64_t a, uint64_t b) { return (double)((ext)a / (ext)b); }

// A failed run: the temporary output goes, the message is written over the progress line.
[[noreturn]] static void fail_run(RunFiles& files, const char* message) {
    discard_output(files);
    std::printf("\r%79s\r%s\n", "", message);
    std::exit(1);
}

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    keep_standard_descriptors_open();
    std::printf("\nTarvik v%d.%d - the Tarvik developers\n\n", 1, 65);
    set_default_settings();
    const CommandLine line = parse_command_line(argc, argv);

    install_output_cleanup();
    RunFiles files;
    if (const char* refusal = open_run_files(files, line.in_name, line.out_name)) refuse(refusal);

    size_stores();
    const CodingOutcome outcome =
        line.decode ? decode_stream(files.in_fd, files.out_fd) : encode_stream(files.in_fd, files.out_fd);
    switch (outcome) {
        case header_refused:
            discard_output(files);
            refuse("Unknown Input File Format.");
        case input_failed: fail_run(files, "file input error.");
        case output_failed: fail_run(files, "file output error.");
        case coding_finished:
        case coding_damaged: break;
    }
    // A damaged stream's restored bytes are kept too: they are all there is.
    if (!commit_output(files)) fail_run(files, "file output error.");

    const CodingStats& s = coding_stats;
    std::printf("\r%79s", "");
    if (line.decode) {
        std::printf("\r%" PRIu64 " Bytes decoded to %" PRIu64 " Bytes\n", s.packed_bytes, s.plain_bytes);
        if (outcome == coding_damaged) std::printf("Decoded file seems to be damaged!\n");
    } else {
        std::printf("\r%" PRIu64 " Bytes encoded to %" PRIu64 " Bytes\nRatio: %f = %f bpb\n", s.plain_bytes,
                    s.packed_bytes, quotient(s.packed_bytes, s.plain_bytes), quotient(8 * s.packed_bytes, s.plain_bytes));
    }
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("Time : %.3f sec\n", elapsed / 1000.0);
    return outcome == coding_finished ? 0 : 1;
}
