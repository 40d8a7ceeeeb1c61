// Fuzz target of the decoder: the first input byte chooses the speed setting (0..3),
// the rest follows a valid header of that setting at memory level 0. Every input must
// end, with or without the damage report, and touch nothing outside its stores.
// Run as `decode_target FILE` (one input per process, as AFL++ runs it).
#include <unistd.h>

#include <cstdlib>

#include "cli/run_settings.h"
#include "codec/coding_loops.h"
#include "codec/container.h"
#include "fuzz_input.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const FuzzBytes input = read_input(argv[1]);
    if (input.empty()) return 0;
    set_default_settings();
    apply_speed_setting(input[0] % 4);
    const ContainerHeader header = make_header();
    FuzzBytes file(header.bytes, header.bytes + 8);
    file.insert(file.end(), input.begin() + 1, input.end());
    const std::string packed = scratch("packed");
    write_bytes(packed, file.data(), file.size());
    size_stores();
    const int packed_fd = open_input(packed), null_fd = open_output("/dev/null");
    decode_stream(packed_fd, null_fd);
    close(packed_fd);
    close(null_fd);
    unlink(packed.c_str());
    return 0;
}
