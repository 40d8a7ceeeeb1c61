// switches.h: the command line.
#pragma once

struct CommandLine {
    bool decode = false;
    const char* in_name = nullptr;
    const char* out_name = nullptr;
};

// print_usage: the usage text.
void print_usage();

// parse_command_line: reads the switches from left to right into the run settings
// and finds the two file names. On a refused command line prints its message (or the
// usage text) and ends the process with exit code 1.
CommandLine parse_command_line(int argc, char** argv);
