// trv.h: the everyday command line of the Tarvik format. `trv FILE` writes
// FILE.trv (the block container on every processor by default) and keeps FILE,
// `trv -d FILE.trv` restores FILE; no file name, or `-`, filters standard input to
// standard output. Messages are `trv: NAME: reason` lines on standard error; the
// exit code is 0, 1 for an error, 2 for a warning only. The files are opened, written
// and put in place by cli/run_files (temporary output, modes, times, signals).
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvik.h"

// What a run does with each of its names.
enum TrvMode { trv_compress, trv_decompress, trv_test, trv_list };

// The command line, as parse_trv_arguments reads it. Written there, read by the
// per-file steps of main.cpp and by the listing.
struct TrvOptions {
    TrvMode mode = trv_compress;
    bool to_stdout = false;     // -c: every output to standard output
    bool force = false;         // -f: overwrite outputs, read and write terminals, take any file
    bool remove_input = false;  // --rm: remove the input after a verified output
    int verbosity = 1;          // 0: -q (errors only), 1: the default, 2: -v (summaries, progress anywhere)
    int workers = 0;            // -T: the container's workers, 0 for one per processor
    int speed = 1;              // -0 .. -3, --speed; TARVIK_STRONGEST for -x, --strongest
    int memory = 0;             // --memory
    int block_log2 = 0;         // --block-size; 0: the library's default
    bool single = false;        // --single: the single stream instead of the block container
    bool help = false;          // -h, --help
    bool version = false;       // -V, --version
    std::vector<std::string> names;  // the operands; "-" is standard input
    std::string refusal;        // set when the command line is refused: the message after "trv: "
};

// parse_trv_arguments: reads argv from left to right (a later option overrides an
// earlier one; `--` ends the options). On a refusal only `refusal` is meaningful.
TrvOptions parse_trv_arguments(int argc, char** argv);

// print_trv_usage: the help text of -h and --help, on `to`.
void print_trv_usage(FILE* to);

// exit codes, combined over the files of a run by worse_code: an error outweighs a warning.
enum { trv_ok = 0, trv_error = 1, trv_warning = 2 };
int worse_code(int a, int b);

// trv_message: prints "trv: " and the formatted text and a line feed on standard
// error (the progress line, if any, must have been cleared).
void trv_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- progress (progress.cpp) ----

// The progress line of one run. The library's callback stores the counts (from
// any thread); a drawing thread writes the line on standard error four times a
// second, with \r, from start_progress to stop_progress, which clears it.
struct ProgressMeter;

// start_progress: `label` names the file; `total` is the input's size in bytes (0:
// unknown); `total_is_packed` says it is compressed input (restoring), so the
// percentage follows the compressed bytes read. Returns the meter (never null).
ProgressMeter* start_progress(const std::string& label, uint64_t total, bool total_is_packed);

// progress_callback: for tarvik_options.progress, with the meter as its context;
// never asks to stop.
int progress_callback(void* context, const tarvik_progress_info* info);

// stop_progress: ends the drawing, clears the line and frees the meter (null: nothing).
void stop_progress(ProgressMeter* meter);

// ---- listing (listing.cpp) ----

// list_files: `trv -l`: one line per file of `options.names` (standard input for
// "-") with a total line for several; returns the run's exit code.
int list_files(const TrvOptions& options);

// open_for_reading: opens a name for the listing and the per-file steps; "-" is
// standard input. Returns the descriptor, or -1 after printing the message (and
// then *code says error or warning).
int open_for_reading(const std::string& name, const TrvOptions& options, int* code);

// display_name: the name used in messages ("stdin" for "-").
std::string display_name(const std::string& name);

// A descriptor as the library's source (a non-blocking one is waited for); a read
// error leaves its errno in `error`.
struct FdReader {
    int fd = -1;
    int error = 0;
};
ptrdiff_t read_descriptor(void* context, unsigned char* buffer, size_t size);
