// Shared by the fuzz targets: the driver around fuzz_one(), which each target defines
// and which runs one input in this process (every call builds fresh stream objects,
// so nothing carries over from one input to the next).
//
// Built with an AFL++ compiler, the target runs in persistent mode: the inputs come
// through shared memory, many per process. Built by any other compiler it reads the
// files named on its command line, one after the other (the tests run the seeds and
// the kept findings this way). With -fsanitize=fuzzer, libFuzzer drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

void fuzz_one(const unsigned char* data, size_t size);

#if defined(__AFL_FUZZ_TESTCASE_LEN)
#include <unistd.h>  // read(): the test case's length, where shared memory is not had
__AFL_FUZZ_INIT();
int main() {
    __AFL_INIT();
    const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(1000)) fuzz_one(buffer, (size_t)__AFL_FUZZ_TESTCASE_LEN);
    return 0;
}
#elif defined(TARVIK_LIBFUZZER)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_one(data, size);
    return 0;
}
#else
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<unsigned char> data;
        FILE* file = std::fopen(argv[i], "rb");
        if (file == nullptr) {
            std::fprintf(stderr, "%s: cannot read\n", argv[i]);
            return 2;
        }
        for (int c; (c = std::fgetc(file)) != EOF;) data.push_back((unsigned char)c);
        std::fclose(file);
        fuzz_one(data.data(), data.size());
    }
    return 0;
}
#endif
