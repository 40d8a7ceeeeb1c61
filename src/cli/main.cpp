// The run: banner, switches, file checks, store sizes, then the encoder or the
// decoder, and the timing line. Everything is printed on standard output.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cli/run_settings.h"
#include "cli/switches.h"
#include "codec/coding_loops.h"

[[noreturn]] static void refuse(const char* message) {
    std::printf("%s\n", message);
    std::exit(1);
}

// Do the two names lead to the same file (also through another path or a link)?
static bool same_file(const char* in_name, const char* out_name) {
    struct stat in_info, out_info;
    if (stat(in_name, &in_info) != 0 || stat(out_name, &out_info) != 0) return false;
    return in_info.st_dev == out_info.st_dev && in_info.st_ino == out_info.st_ino;
}

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    std::printf("\nTarvik v%d.%d - the Tarvik developers\n\n", 1, 65);
    set_default_settings();
    const CommandLine line = parse_command_line(argc, argv);

    FILE* input = std::fopen(line.in_name, "rb");
    if (input == nullptr) refuse("file input error.");
    std::fclose(input);
    struct stat in_info;
    if (stat(line.in_name, &in_info) == 0 && S_ISDIR(in_info.st_mode)) refuse("file input error.");
    // Opening the output for writing would empty the input before it is read.
    if (same_file(line.in_name, line.out_name)) refuse("input and output are the same file.");
    FILE* output = std::fopen(line.out_name, "wb");
    if (output == nullptr) refuse("file output error.");
    std::fclose(output);

    size_stores();
    const int result = line.decode ? decode_file(line.in_name, line.out_name) : encode_file(line.in_name, line.out_name);

    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("Time : %.3f sec\n", elapsed / 1000.0);
    return result == 0 ? 0 : 1;
}
