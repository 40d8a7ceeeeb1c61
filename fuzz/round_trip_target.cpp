// Fuzz target of the whole codec: the first input byte chooses the speed setting
// (0..3), the rest is compressed in a child process and restored in this one (each
// side needs the process-wide models fresh), and must come back byte for byte.
// Run as `round_trip_target FILE`.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/run_settings.h"
#include "codec/coding_loops.h"
#include "fuzz_input.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const FuzzBytes input = read_input(argv[1]);
    if (input.empty()) return 0;
    const std::string plain = scratch("plain"), packed = scratch("packed"), restored = scratch("restored");
    write_bytes(plain, input.data() + 1, input.size() - 1);

    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        set_default_settings();
        apply_speed_setting(input[0] % 4);
        size_stores();
        _exit(encode_stream(open_input(plain), open_output(packed)) == coding_finished ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();  // the encoder failed

    set_default_settings();
    size_stores();
    const int packed_fd = open_input(packed), restored_fd = open_output(restored);
    if (decode_stream(packed_fd, restored_fd) != coding_finished) std::abort();  // reported damage
    close(packed_fd);
    close(restored_fd);
    if (read_input(restored.c_str()) != FuzzBytes(input.begin() + 1, input.end())) std::abort();
    unlink(plain.c_str());
    unlink(packed.c_str());
    unlink(restored.c_str());
    return 0;
}
