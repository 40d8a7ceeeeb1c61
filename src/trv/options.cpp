// The command line of trv: short options alone or combined (-dc, -kf, -T4, -T 4,
// -2), long options (--threads=4), `--` to end the options, and the help text.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "trv/trv.h"

void print_trv_usage(FILE* to) {
    std::fputs(
        "Usage: trv [OPTION]... [FILE]...\n"
        "Compress each FILE into FILE.trv and keep FILE, or with -d restore FILE.trv into FILE.\n"
        "With no FILE, or when FILE is -, read standard input and write standard output.\n"
        "\n"
        "  -d, --decompress      restore (also --uncompress); every Tarvik file, either format\n"
        "  -c, --stdout          write to standard output; keep every input\n"
        "  -k, --keep            keep the input (the default)\n"
        "      --rm              remove the input once its output is in place and verified\n"
        "  -f, --force           overwrite existing outputs; read or write a terminal;\n"
        "                        take files that are not regular files\n"
        "  -t, --test            restore and check each FILE, write nothing\n"
        "  -l, --list            list each compressed FILE: format, settings, blocks, sizes\n"
        "  -q, --quiet           no progress and no warnings, errors only\n"
        "  -v, --verbose         a summary line per file; progress even when standard error\n"
        "                        is not a terminal\n"
        "  -0 .. -3, --speed=N   speed setting: 0 strongest and slowest .. 3 fastest (default 1)\n"
        "  -x, --strongest       the strongest setting: a context-mixing model per block,\n"
        "                        slower than -0 (the block container only)\n"
        "      --memory=N        model store per worker: 0 (64 MB, the default) .. 9 (900 MB)\n"
        "  -T N, --threads=N     the block container's workers (0, the default: one per processor)\n"
        "      --block-size=N    blocks of 2^N bytes (16..30), or N bytes with K, M or G\n"
        "                        (a power of two from 64K to 1G); default 16M\n"
        "      --single          the single stream (one thread, no checks) instead of the container\n"
        "  -h, --help            this text\n"
        "  -V, --version         the versions of trv and of the library\n"
        "      --                the arguments after it are file names\n"
        "\n"
        "Exit status: 0 ok, 1 error, 2 warning (a file was skipped). See trv(1) and tarvik(1).\n",
        to);
}

// The codes rank error, warning, ok, which is not their numeric order (the usage text gives error
// as 1 and warning as 2), so a plain maximum would let a skipped file hide a failed one.
int worse_code(int a, int b) {
    if (a == trv_error || b == trv_error) return trv_error;
    if (a == trv_warning || b == trv_warning) return trv_warning;
    return trv_ok;
}

// Formats into a fixed buffer first: a message longer than 4095 characters is cut short, and
// prefix, text and newline then go out in one fprintf.
void trv_message(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "trv: %s\n", text);
    std::fflush(stderr);
}

// Reads a whole decimal number from `text` into *value, at most `limit`; false when
// `text` is empty, holds anything else, or is larger.
static bool read_number(const char* text, long limit, long* value) {
    if (*text == 0) return false;
    long n = 0;
    for (const char* d = text; *d != 0; ++d) {
        if (*d < '0' || *d > '9') return false;
        n = 10 * n + (*d - '0');
        // Checked after each digit, so n is at most limit before the next one is added and a long
        // string of digits stops early: with limit 30, "314" fails at 31.
        if (n > limit) return false;
    }
    *value = n;
    return true;
}

// The block size of --block-size: 16..30 as the power of two, or a number of bytes
// with an optional K, M or G that is a power of two from 64K to 1G. Returns the
// power, or 0 when the text is neither.
static int read_block_size(const char* text) {
    long n = 0;
    // A number up to 30 is taken as the power and settled here: "20" gives 20, "12" gives 0 and is
    // not tried as 12 bytes. "65536" exceeds the limit, so it goes on to be read as bytes.
    if (read_number(text, 30, &n)) return n >= TARVIK_MIN_BLOCK_LOG2 ? (int)n : 0;
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        const char unit = digits.back();
        if (unit == 'K' || unit == 'k') shift = 10;
        else if (unit == 'M' || unit == 'm') shift = 20;
        else if (unit == 'G' || unit == 'g') shift = 30;
        // The letter goes so that read_number sees digits alone; a lone "K" leaves an empty text,
        // which it refuses.
        if (shift != 0) digits.pop_back();
    }
    // Zero needs its own test, since it would pass the power-of-two test below. The limit of 2^30
    // keeps the shifted value at 2^60 at most, within 64 bits.
    if (!read_number(digits.c_str(), 1L << 30, &n) || n == 0) return 0;
    const unsigned long long bytes = (unsigned long long)n << shift;
    // Clearing the lowest set bit leaves 0 only for a power of two: 64K passes, while 96K (65536 +
    // 32768) leaves 65536 and is refused.
    if ((bytes & (bytes - 1)) != 0) return 0;
    int log2 = 0;
    while ((1ull << log2) < bytes) ++log2;
    // Powers outside the range are refused here: "32K" gives 15 and "2G" gives 31.
    return log2 >= TARVIK_MIN_BLOCK_LOG2 && log2 <= TARVIK_MAX_BLOCK_LOG2 ? log2 : 0;
}

// The value of a numeric setting, or a refusal naming the option.
static bool take_setting(TrvOptions& options, const std::string& option, const char* value, long limit, int* to) {
    long n = 0;
    if (!read_number(value, limit, &n)) {
        options.refusal = option + ": '" + value + "' is not a number from 0 to " + std::to_string(limit);
        return false;
    }
    *to = (int)n;
    return true;
}

// The most workers -T takes, as tarvik's -p.
static const long most_workers = 4096;

// One long option (without its leading "--"); false after a refusal.
static bool read_long_option(TrvOptions& options, const std::string& text) {
    const size_t equals = text.find('=');
    // Only the first '=' splits name from value. Without one, equals is npos and substr takes the
    // whole text as the name.
    const std::string name = text.substr(0, equals);
    const bool has_value = equals != std::string::npos;
    const std::string value = has_value ? text.substr(equals + 1) : "";
    struct Flag {
        const char* name;
        void (*apply)(TrvOptions&);
    };
    // Each entry only assigns, so of options that set the same field the last one given wins:
    // "--rm --keep" keeps the input, "--test --list" lists.
    static const Flag flags[] = {
        {"decompress", [](TrvOptions& o) { o.mode = trv_decompress; }},
        {"uncompress", [](TrvOptions& o) { o.mode = trv_decompress; }},
        {"stdout", [](TrvOptions& o) { o.to_stdout = true; }},
        {"to-stdout", [](TrvOptions& o) { o.to_stdout = true; }},
        {"keep", [](TrvOptions& o) { o.remove_input = false; }},
        {"rm", [](TrvOptions& o) { o.remove_input = true; }},
        {"force", [](TrvOptions& o) { o.force = true; }},
        {"test", [](TrvOptions& o) { o.mode = trv_test; }},
        {"list", [](TrvOptions& o) { o.mode = trv_list; }},
        {"quiet", [](TrvOptions& o) { o.verbosity = 0; }},
        {"verbose", [](TrvOptions& o) { o.verbosity = 2; }},
        {"single", [](TrvOptions& o) { o.single = true; }},
        {"strongest", [](TrvOptions& o) { o.speed = TARVIK_STRONGEST; }},
        {"help", [](TrvOptions& o) { o.help = true; }},
        {"version", [](TrvOptions& o) { o.version = true; }},
    };
    for (const Flag& flag : flags) {
        if (name != flag.name) continue;
        if (has_value) {
            options.refusal = "--" + name + " takes no value";
            return false;
        }
        flag.apply(options);
        return true;
    }
    const bool numeric = name == "threads" || name == "speed" || name == "memory" || name == "block-size";
    if (!numeric) {
        options.refusal = "--" + name + ": unknown option (see trv --help)";
        return false;
    }
    // A long option takes its value only after '='; the next argument is not consumed, so
    // "--threads 4" is refused here.
    if (!has_value || value.empty()) {
        options.refusal = "--" + name + " needs a value (--" + name + "=N)";
        return false;
    }
    if (name == "threads") return take_setting(options, "--threads", value.c_str(), most_workers, &options.workers);
    if (name == "speed") return take_setting(options, "--speed", value.c_str(), 3, &options.speed);
    if (name == "memory") return take_setting(options, "--memory", value.c_str(), 9, &options.memory);
    options.block_log2 = read_block_size(value.c_str());
    if (options.block_log2 == 0) {
        options.refusal = "--block-size: '" + value + "' is neither 16..30 nor a power of two from 64K to 1G";
        return false;
    }
    return true;
}

// One argument of short options (without its leading "-"); `next` is the argument
// after it, which -T takes when nothing follows the letter (*used_next is then set).
// False after a refusal.
static bool read_short_options(TrvOptions& options, const char* text, const char* next, bool* used_next) {
    for (const char* c = text; *c != 0; ++c) {
        if (*c >= '0' && *c <= '9') {
            // A run of digits is one number: -2 is speed 2, -19 is nothing trv has.
            const char* end = c;
            // The bound on n ends the scan before a long run of digits could overflow: "-12345"
            // stops at 1234, which is refused as more than 3. Leading zeros change nothing: "-02"
            // is speed 2.
            long n = 0;
            while (*end >= '0' && *end <= '9' && n < 1000) n = 10 * n + (*end++ - '0');
            if (n > 3 || (*end >= '0' && *end <= '9')) {
                options.refusal = "-" + std::string(c, end) +
                                  ": no such speed setting; they are -0 (strongest) to -3 (fastest)";
                return false;
            }
            options.speed = (int)n;
            // The loop's ++c then lands on the first character after the digits, so "-2d" goes on
            // with d.
            c = end - 1;
            continue;
        }
        switch (*c) {
            case 'd': options.mode = trv_decompress; break;
            case 'c': options.to_stdout = true; break;
            case 'k': options.remove_input = false; break;
            case 'f': options.force = true; break;
            case 'q': options.verbosity = 0; break;
            case 'v': options.verbosity = 2; break;
            case 't': options.mode = trv_test; break;
            case 'l': options.mode = trv_list; break;
            case 'h': options.help = true; break;
            case 'V': options.version = true; break;
            case 'x': options.speed = TARVIK_STRONGEST; break;
            case 'T': {
                // Whatever follows the letter in the same argument is the value: "-T4" gives 4,
                // "-T4d" is refused as not a number. T therefore ends a combined group, and the
                // return below leaves no letter unread.
                const char* value = c[1] != 0 ? c + 1 : next;
                if (value == nullptr) {
                    options.refusal = "-T needs a number of workers (-T N, -TN)";
                    return false;
                }
                // Tells parse_trv_arguments to skip the next argument, which would otherwise be
                // read again as a file name.
                if (c[1] == 0) *used_next = true;
                return take_setting(options, "-T", value, most_workers, &options.workers);
            }
            default:
                options.refusal = "-" + std::string(1, *c) + ": unknown option (see trv --help)";
                return false;
        }
    }
    return true;
}

// Takes the arguments left to right, with options and names mixed in any order. The first refusal
// ends the parse with its text in options.refusal; the other fields are then only partly set, so
// the caller must test refusal first.
TrvOptions parse_trv_arguments(int argc, char** argv) {
    TrvOptions options;
    bool block_size_given = false;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" is a name (standard input), and so is an empty argument, whose arg[0] is the
        // terminator. Testing options_end first makes "-d" after "--" a name too.
        if (options_end || arg[0] != '-' || arg[1] == 0) {
            options.names.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            options_end = true;
        } else if (arg[1] == '-') {
            // Only the prefix is compared because "=N" follows the name. A longer misspelling sets
            // the flag too, but read_long_option then refuses it and the parse ends.
            if (std::strncmp(arg, "--block-size", 12) == 0) block_size_given = true;
            if (!read_long_option(options, arg + 2)) return options;
        } else {
            bool used_next = false;
            // At the last argument next is null, and a bare -T there is refused for lack of a
            // number.
            if (!read_short_options(options, arg + 1, i + 1 < argc ? argv[i + 1] : nullptr, &used_next)) return options;
            if (used_next) ++i;
        }
    }
    // The pairs are checked once everything is read, so their order does not matter. The speed
    // counts as it finally stands: "--single -x -2" passes because -2 replaced the strongest
    // setting.
    if (options.single && block_size_given) {
        options.refusal = "--block-size and --single do not go together: the single stream has no blocks";
    } else if (options.single && options.speed == TARVIK_STRONGEST) {
        options.refusal = "-x and --single do not go together: the strongest setting is the block container's";
    }
    return options;
}
