// ablation: what each model of the strongest setting brings. For every file given,
// the block is coded with every model, then once without each model in turn; the
// table gives, per model, the bytes the file grows by without it (its gain) and the
// share of the coding time it takes (the time saved without it), in thread CPU time.
//   tarvik_ablation [-jN] FILE...   (N runs at once, default 4; each file one block)
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cm/model.h"

namespace {

const char* const model_names[cm_model_count] = {
    "order 0",      "order 1",        "order 2",          "order 3",       "order 4",     "order 5",
    "order 6",      "order 8",        "word",             "word pair",     "word triple", "sparse 2",
    "sparse 2-3",   "sparse 2,4",     "record",           "record byte",   "column",      "order 12",
    "order 16",     "indirect",       "match",
};

struct Run {
    size_t file = 0;
    int model = -1;  // -1: every model
    size_t size = 0;
    double seconds = 0;
};

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

bool read_all(const char* name, std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return false;
    unsigned char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return !bytes.empty();
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 4;
    std::vector<const char*> names;
    for (int a = 1; a < argc; ++a) {
        if (std::strncmp(argv[a], "-j", 2) == 0) jobs = std::atoi(argv[a] + 2);
        else names.push_back(argv[a]);
    }
    if (names.empty() || jobs < 1) {
        std::fprintf(stderr, "usage: tarvik_ablation [-jN] FILE...\n");
        return 1;
    }
    std::vector<std::vector<unsigned char>> files(names.size());
    for (size_t f = 0; f < names.size(); ++f)
        if (!read_all(names[f], files[f])) {
            std::fprintf(stderr, "%s: cannot read it, or it is empty\n", names[f]);
            return 1;
        }
    // Every model is run twice per file, first and last: the faster of the two is its
    // time (a process's first stores cost more to take than the later ones).
    std::vector<Run> runs;
    for (size_t f = 0; f < files.size(); ++f) {
        for (int model = -1; model < cm_model_count; ++model) runs.push_back({f, model, 0, 0});
        runs.push_back({f, -1, 0, 0});
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&]() {
        for (size_t r; (r = next++) < runs.size();) {
            Run& run = runs[r];
            const std::vector<unsigned char>& bytes = files[run.file];
            std::vector<unsigned char> code;
            const uint32_t disabled = run.model < 0 ? 0 : 1u << run.model;
            const double start = thread_seconds();
            if (cm_encode_without(bytes.data(), bytes.size(), 0, disabled, code) != cm_ok) failed = true;
            run.seconds = thread_seconds() - start;
            run.size = code.size();
        }
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    if (failed) {
        std::fprintf(stderr, "a run could not obtain its memory\n");
        return 1;
    }
    const size_t per_file = cm_model_count + 2;
    for (size_t f = 0; f < files.size(); ++f) {
        Run& first = runs[f * per_file];
        const Run& last = runs[f * per_file + per_file - 1];
        if (last.seconds < first.seconds) first.seconds = last.seconds;
    }
    const auto at = [&](size_t f, int model) -> const Run& { return runs[f * per_file + (size_t)(model + 1)]; };
    std::printf("%-12s", "model");
    for (size_t f = 0; f < files.size(); ++f) {
        const char* base = std::strrchr(names[f], '/');
        std::printf(" | %22.22s", base != nullptr ? base + 1 : names[f]);
    }
    std::printf("\n%-12s", "");
    for (size_t f = 0; f < files.size(); ++f) std::printf(" | %11s %10s", "gain, bytes", "time, %");
    std::printf("\n%-12s", "all models");
    for (size_t f = 0; f < files.size(); ++f) std::printf(" | %11zu %8.2f s", at(f, -1).size, at(f, -1).seconds);
    std::printf("\n");
    for (int model = 0; model < cm_model_count; ++model) {
        std::printf("%-12s", model_names[model]);
        for (size_t f = 0; f < files.size(); ++f) {
            const Run& all = at(f, -1);
            const Run& without = at(f, model);
            std::printf(" | %11lld %10.1f", (long long)without.size - (long long)all.size,
                        100.0 * (all.seconds - without.seconds) / all.seconds);
        }
        std::printf("\n");
    }
    return 0;
}
