// Shared by the fuzz targets: turn a fuzzer's input into the files of one run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using FuzzBytes = std::vector<unsigned char>;

inline FuzzBytes read_input(const char* path) {
    FuzzBytes data;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return data;
    for (int c; (c = std::fgetc(file)) != EOF;) data.push_back((unsigned char)c);
    std::fclose(file);
    return data;
}

inline void write_bytes(const std::string& path, const unsigned char* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
}

// A scratch directory of this process, so that parallel fuzzers never share files.
inline std::string scratch(const char* name) {
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr ? base : "/tmp") + "/tarvik-fuzz-" + std::to_string(getpid()) + "-" + name;
}

// The descriptors the coding loops read and write (the target exits on failure).
inline int open_input(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) std::exit(2);
    return fd;
}

inline int open_output(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::exit(2);
    return fd;
}
