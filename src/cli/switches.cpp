#include "cli/switches.h"

#include <cstdio>

void print_usage() {
    static const char* const pieces[] = {
        "Tarvik is a file (de-)compressor based on Halvard's",
        "\nDynamic Markov Coding (DMC) algorithm.",
        "\n",
        "\nUsage: tarvik [-<switch 1>] [-<switch 2>] <infile> <outfile>",
        "\nEncoding example: tarvik -s0 -m1 myfile.ext myfile.ext.trv",
        "\nDecoding example: tarvik -d myfile.ext.trv myfile.ext",
        "\n",
        "\n<Switches>",
        "\n s:  Speed mode [0-3]:",
        "\n       s0: slowest (DMC+PPM+MATCH)  s2: fast (DMC)",
        "\n       s1: slow (DMC+PPM)           s3: fastest (HITCACHE+DMC) (=default)",
        "\n m:  Memory usage [0-9]:",
        "\n       m0: 64MB (=default)  m2: 200MB  m4: 400MB  m6: 600MB  m8: 800MB",
        "\n       m1: 100MB            m3: 300MB  m5: 500MB  m7: 700MB  m9: 900MB",
        "\n d:  Decodes <infile> to <outfile>",
        "\n",
        "\nThis is experimental software. Use at your own risk!",
        "\nTarvik uses floating point arithmetic and is NOT hardware independant.",
        "\nPlease report bugs to: bugs@tarvik.example",
    };
    for (const char* piece : pieces) std::fputs(piece, stdout);
    std::fputs("\n", stdout);
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    if (argc - 1 < 2) {
        line.usage = true;
        return line;
    }
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char letter = argv[i][1];
        const char digit = letter == 0 ? 0 : argv[i][2];
        if (letter == 'd' || letter == 'D') {
            if (argc - 1 != 3) {
                line.usage = true;
                return line;
            }
            line.decode = true;
        } else if (letter == 'm' || letter == 'M') {
            if (digit < '0' || digit > '9') {
                line.refusal = "unknown memory switch.";
                return line;
            }
            line.memory_level = digit - '0';
        } else if (letter == 's' || letter == 'S') {
            if (digit < '0' || digit > '3') {
                line.refusal = "unknown speed mode switch.";
                return line;
            }
            line.speed_digit = digit - '0';
        } else {
            line.refusal = "unknown switch.";
            return line;
        }
    }
    if (i >= argc || i + 2 != argc) {
        line.refusal = "not enough or too many arguments.";
        return line;
    }
    line.in_name = argv[i];
    line.out_name = argv[i + 1];
    return line;
}
