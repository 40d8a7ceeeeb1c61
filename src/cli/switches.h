// switches.h: the command line.
#pragma once

#include <cstdio>

// What the command line asks for. A refused command line has `refusal` set (its
// message), or `usage` (the usage text is printed instead); both end the run with
// exit code 1.
struct CommandLine {
    bool decode = false;
    bool test = false;     // -t: restore and check, write nothing (one file name)
    bool list = false;     // -l: list the compressed file's header and records, write nothing (one file name)
    bool filter = false;   // -c: standard input to standard output, messages on standard error
    bool blocks = false;   // -p: the block container
    int workers = 0;       // -p<N>: at most N workers (0: every processor); also limits -d
    int block_log2 = 0;    // -b<N>: blocks of 2^N bytes (16..30; 0: the default)
    int speed_digit = 3;   // -s0 .. -s3; 3 when none is given
    bool strongest = false;  // -x: the strongest setting (the block container; never with -s)
    int memory_level = 0;  // -m0 .. -m9
    const char* in_name = nullptr;
    const char* out_name = nullptr;
    bool usage = false;
    const char* refusal = nullptr;
};

// print_usage: the usage text.
void print_usage(FILE* to);

// parse_command_line: reads the switches from left to right (a later -s, -m or -p
// overrides an earlier one; -x and -s together are refused) and finds the file names
// (two; one with -t or -l; none with -c); stops at the first refusal.
CommandLine parse_command_line(int argc, char** argv);
