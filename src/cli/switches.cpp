#include "cli/switches.h"

#include <cstdio>

void print_usage(FILE* to) {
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
        "\n x:  Strongest: a context-mixing model per block, in the block container",
        "\n       (slower than s0; not with s)",
        "\n m:  Memory usage [0-9]:",
        "\n       m0: 64MB (=default)  m2: 200MB  m4: 400MB  m6: 600MB  m8: 800MB",
        "\n       m1: 100MB            m3: 300MB  m5: 500MB  m7: 700MB  m9: 900MB",
        "\n d:  Decodes <infile> to <outfile>",
        "\n p:  Block container, coded by every processor [p<N>: by N workers]",
        "\n       (with d: restores with at most N workers)",
        "\n b:  Block size of the container [16-30]: 2^N bytes (b24: 16MB =default)",
        "\n t:  Tests <infile>: restores and checks it, writes nothing",
        "\n l:  Lists <infile>: its format, settings, blocks and sizes, writes nothing",
        "\n c:  Filter: standard input to standard output, messages to standard error",
        "\n",
        "\nThis is experimental software. Use at your own risk!",
        "\nTarvik uses floating point arithmetic and is NOT hardware independant.",
        "\nPlease report bugs to: bugs@tarvik.example",
    };
    for (const char* piece : pieces) std::fputs(piece, to);
    std::fputs("\n", to);
}

// The switches beyond the format's own command line (-c, -p, -t, -l and -b): -d
// counts them among its switches, as they change neither its two names nor its meaning.
static bool is_added_switch(const char* arg) {
    if (arg[0] != '-') return false;
    const char letter = arg[1];
    return letter == 'c' || letter == 'C' || letter == 'p' || letter == 'P' || letter == 't' || letter == 'T' ||
           letter == 'b' || letter == 'B' || letter == 'l' || letter == 'L';
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    int added = 0, switches = 0;
    bool filter = false, speed_given = false;
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        ++switches;
        if (is_added_switch(argv[i])) ++added;
        if (argv[i][1] == 'c' || argv[i][1] == 'C') filter = true;
    }
    if (argc - 1 < 2 && !filter) {
        line.usage = true;
        return line;
    }
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char letter = argv[i][1];
        const char digit = letter == 0 ? 0 : argv[i][2];
        if (letter == 'd' || letter == 'D') {
            // -d is followed by its two names and takes beside it only the added
            // switches (-p, -b, -c, -t: a -b has no effect there, a -t is refused); in
            // filter mode (no names) any switches, so that one switch string serves
            // both ways, as tar -I uses it (the settings come from the compressed header).
            if (filter ? argc - 1 != switches : argc - 1 != 1 + added + 2) {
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
            speed_given = true;
        } else if (letter == 'x' || letter == 'X') {
            // -x: the strongest setting, which only the block container has.
            if (digit != 0) {
                line.refusal = "unknown switch.";
                return line;
            }
            line.strongest = true;
            line.blocks = true;
        } else if (letter == 'p' || letter == 'P') {
            // -p or -p0: every processor; -pN: at most N workers (1 to 4096).
            int workers = 0;
            for (const char* d = argv[i] + 2; *d != 0; ++d) {
                if (*d < '0' || *d > '9' || workers > 4096) {
                    line.refusal = "unknown workers switch.";
                    return line;
                }
                workers = 10 * workers + (*d - '0');
            }
            if (workers > 4096) {
                line.refusal = "unknown workers switch.";
                return line;
            }
            line.blocks = true;
            line.workers = workers;
        } else if (letter == 'b' || letter == 'B') {
            // -b<N>: the container's blocks hold 2^N bytes, N from 16 to 30.
            const char* d = argv[i] + 2;
            const int n = d[0] >= '0' && d[0] <= '9' && d[1] >= '0' && d[1] <= '9' && d[2] == 0 ? 10 * (d[0] - '0') + (d[1] - '0') : -1;
            if (n < 16 || n > 30) {
                line.refusal = "unknown block size switch.";
                return line;
            }
            line.blocks = true;
            line.block_log2 = n;
        } else if (letter == 't' || letter == 'T') {
            line.test = true;
        } else if (letter == 'l' || letter == 'L') {
            line.list = true;
        } else if (letter == 'c' || letter == 'C') {
            line.filter = true;
        } else {
            line.refusal = "unknown switch.";
            return line;
        }
    }
    if (line.strongest && speed_given) {
        line.refusal = "-x and -s do not go together: -x is a setting of its own.";
        return line;
    }
    const int names = line.filter ? 0 : line.test || line.list ? 1 : 2;
    const bool lone_mode = line.test || line.list;  // -t and -l take neither -c, -d nor each other
    if ((lone_mode && (line.filter || line.decode || (line.test && line.list))) || i + names != argc) {
        line.refusal = "not enough or too many arguments.";
        return line;
    }
    if (names >= 1) line.in_name = argv[i];
    if (names == 2) line.out_name = argv[i + 1];
    return line;
}
