// trv -l: what each compressed file holds, read from its header and, for the block
// container, from its records alone (tarvik_list skips the coded bytes): format
// and layout, settings, block size, blocks, sizes, ratio and the kind of check.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "trv/trv.h"

// The format column: "single stream", or "container L<layout>" and, for containers
// one after another, "x<count>".
static std::string format_text(const tarvik_listing& l) {
    if (!l.container) return "single stream";
    std::string text = "container L" + std::to_string(l.layout);
    if (l.containers > 1) text += " x" + std::to_string(l.containers);
    return text;
}

// A power of two of bytes as 64K .. 512M, 1G.
static std::string block_text(int log2) {
    if (log2 >= 30) return std::to_string(1 << (log2 - 30)) + "G";
    if (log2 >= 20) return std::to_string(1 << (log2 - 20)) + "M";
    return std::to_string(1 << (log2 - 10)) + "K";
}

// The kind of check: layout 1 chains each block's XXH3-64 on the record before;
// layout 0 checks each block alone; the single stream has none.
static const char* check_text(const tarvik_listing& l) {
    if (!l.container) return "none";
    return l.layout == 0 ? "XXH3-64 per block" : "XXH3-64 chained";
}

// The speed column: 0..3, or x for the strongest setting.
static std::string speed_text(const tarvik_listing& l) {
    return l.speed == TARVIK_STRONGEST ? "x" : std::to_string(l.speed);
}

// The ratio column: compressed bytes as a percentage of the original.
static std::string ratio_text(bool known, uint64_t packed, uint64_t plain) {
    if (!known || plain == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", 100.0 * (double)packed / (double)plain);
    return text;
}

static void print_row(const std::string& format, const std::string& speed, const std::string& memory,
                      const std::string& block, const std::string& blocks, const std::string& packed,
                      const std::string& plain, const std::string& ratio, const std::string& check,
                      const std::string& name) {
    std::printf("%-16s %5s %6s %6s %7s %12s %12s %7s  %-18s %s\n", format.c_str(), speed.c_str(), memory.c_str(),
                block.c_str(), blocks.c_str(), packed.c_str(), plain.c_str(), ratio.c_str(), check.c_str(),
                name.c_str());
}

// The totals over the files listed.
struct ListTotals {
    int files = 0;
    bool all_known = true;     // every original size is known
    bool any_single = false;   // a single stream was listed: the note below the table
    uint64_t blocks = 0, packed = 0, plain = 0;
};

// Lists one file; returns its exit code.
static int list_one(const std::string& name, const TrvOptions& options, ListTotals& totals, bool* header_printed) {
    int code = trv_ok;
    FdReader reader;
    reader.fd = open_for_reading(name, options, &code);
    if (reader.fd < 0) return code;
    tarvik_listing l;
    tarvik_listing_init(&l);
    const tarvik_status status = tarvik_list({&reader, read_descriptor}, &l);
    if (reader.fd != STDIN_FILENO) close(reader.fd);
    const std::string shown = display_name(name);
    if (status == TARVIK_UNKNOWN_FORMAT) {
        trv_message("%s: not in Tarvik format", shown.c_str());
        return trv_error;
    }
    if (status == TARVIK_READ_ERROR) {
        trv_message("%s: %s", shown.c_str(), std::strerror(reader.error != 0 ? reader.error : EIO));
        return trv_error;
    }
    if (status != TARVIK_OK && status != TARVIK_DAMAGED) {
        trv_message("%s: %s", shown.c_str(), tarvik_status_message(status));
        return trv_error;
    }
    if (!*header_printed) {
        print_row("Format", "Speed", "Memory", "Block", "Blocks", "Compressed", "Original", "Ratio", "Check", "Name");
        *header_printed = true;
    }
    const bool known = l.plain_known != 0;
    print_row(format_text(l), speed_text(l), std::to_string(l.memory),
              l.container ? block_text(l.block_log2) : "-", l.container ? std::to_string(l.blocks) : "-",
              std::to_string(l.packed_bytes), known ? std::to_string(l.plain_bytes) : "-",
              ratio_text(known, l.packed_bytes, l.plain_bytes), check_text(l), shown);
    ++totals.files;
    totals.blocks += l.container ? l.blocks : 0;
    totals.packed += l.packed_bytes;
    totals.plain += known ? l.plain_bytes : 0;
    totals.all_known = totals.all_known && known;
    totals.any_single = totals.any_single || !l.container;
    if (status == TARVIK_DAMAGED) {
        std::fflush(stdout);
        trv_message("%s: damaged: its records break off at block %" PRIu64 " (counted from 0); the line shows "
                    "what was read",
                    shown.c_str(), l.blocks);
        return trv_error;
    }
    return trv_ok;
}

int list_files(const TrvOptions& options) {
    ListTotals totals;
    bool header_printed = false;
    int code = trv_ok;
    for (const std::string& name : options.names) code = worse_code(code, list_one(name, options, totals, &header_printed));
    if (totals.files > 1) {
        print_row("", "", "", "", "", "------------", "------------", "-------", "", "");
        print_row("total", "", "", "", std::to_string(totals.blocks), std::to_string(totals.packed),
                  totals.all_known ? std::to_string(totals.plain) : "-",
                  ratio_text(totals.all_known, totals.packed, totals.plain), "", std::to_string(totals.files) + " files");
    }
    if (totals.any_single) {
        std::printf("A single stream records no original size: it is known only by restoring the file "
                    "(trv -t -v prints it).\n");
    }
    std::fflush(stdout);
    return code;
}
