// Preloaded into the program by the I/O tests in place of read(2): reads from regular
// files are served until TARVIK_TEST_READ_LIMIT bytes have come back; the read that
// reaches the limit returns short, and every read after it fails with EIO, as a
// failing disk does part-way through a file. Other descriptors read as usual.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    using ReadFunction = ssize_t (*)(int, void*, size_t);
    static const ReadFunction real_read = (ReadFunction)dlsym(RTLD_NEXT, "read");
    static const char* const limit_text = std::getenv("TARVIK_TEST_READ_LIMIT");
    static const unsigned long long limit = limit_text != nullptr ? std::strtoull(limit_text, nullptr, 10) : 0;
    static unsigned long long served = 0;
    static bool failing = false;

    struct stat info;
    if (limit_text == nullptr || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return real_read(fd, buffer, count);
    if (failing || served == limit) {
        failing = true;
        errno = EIO;
        return -1;
    }
    if (count > limit - served) {
        count = (size_t)(limit - served);
        failing = true;
    }
    const ssize_t n = real_read(fd, buffer, count);
    if (n > 0) served += (unsigned long long)n;
    return n;
}
