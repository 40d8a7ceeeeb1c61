// switches.h: the command line.
#pragma once

// What the command line asks for. A refused command line has `refusal` set (its
// message), or `usage` (the usage text is printed instead); both end the run with
// exit code 1.
struct CommandLine {
    bool decode = false;
    int speed_digit = 3;   // -s0 .. -s3; 3 when none is given
    int memory_level = 0;  // -m0 .. -m9
    const char* in_name = nullptr;
    const char* out_name = nullptr;
    bool usage = false;
    const char* refusal = nullptr;
};

// print_usage: the usage text.
void print_usage();

// parse_command_line: reads the switches from left to right (a later -s or -m
// overrides an earlier one) and finds the two file names; stops at the first refusal.
CommandLine parse_command_line(int argc, char** argv);
