// Fuzz target of the block container's reader. The first input byte chooses the
// number of workers (bits 0-1: 1..4) and whether a header of speed mode 0 keeps it
// (bits 2-7 all 0, one input in 64); the rest is read as a compressed file. So that
// each input runs in milliseconds, a valid container header is made cheap before the
// reader sees it: memory level 0, blocks of 2^16 bytes (what a block's garbage can
// decode to; a coded block names at most 256 bytes), and in layouts 0 and 1 speed
// mode 0, whose garbage decodes slowest, read as speed mode 1. Layout 2 keeps its
// byte 2 (the mixing model's version) and its coder bytes: both of its coders, the
// mixing model and the stream of speed setting 0, run on every input that names
// them. An input with a single stream's header is the decode target's and is not
// run here.
// Values the reader refuses are left as they are, and the restored bytes are cut off
// after 256 KiB. Every input must end as restored, damaged or refused (or cut off),
// and touch nothing outside its buffers.
#include <cstdlib>
#include <vector>

#include "container/block_format.h"
#include "fuzz_input.h"
#include "io/memory_io.h"
#include "stream/stream_header.h"

namespace {

constexpr uint32_t coded_cap = 256;

uint32_t u32_at(const std::vector<unsigned char>& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Walks the block records of `file` (a container header of any layout, blocks of
// 2^16 bytes) and cuts the original length of each coded block that names more than
// coded_cap bytes to coded_cap, so that its garbage decodes in a millisecond; a length
// beyond the block size, a stored block and everything after the first unsound
// record stay.
void cut_coded_lengths(std::vector<unsigned char>& file) {
    const uint32_t block_size = 1u << TARVIK_MIN_BLOCK_LOG2;
    const bool layout_1 = file[6] != 0;
    const size_t fixed = layout_1 ? 20 : 16;
    size_t at = block_header_bytes;
    while (at + fixed <= file.size()) {
        const uint32_t original = u32_at(file, at), stored_word = u32_at(file, at + 4);
        const uint32_t stored_length = stored_word & ~stored_flag;
        const uint32_t extra = layout_1 ? u32_at(file, at + 16) : 0;
        if (original == 0 || original > block_size || stored_length > block_size || extra > block_size) return;
        if ((stored_word & stored_flag) == 0 && original > coded_cap)
            for (int i = 0; i < 4; ++i) file[at + (size_t)i] = (unsigned char)(coded_cap >> (8 * i));
        at += fixed + extra + stored_length;
    }
}

constexpr size_t restored_cap = 256 * 1024;

// Counts the restored bytes and fails the write that passes the cap.
int discard_up_to_cap(void* context, const unsigned char*, size_t size) {
    size_t& restored = *static_cast<size_t*>(context);
    restored += size;
    return restored > restored_cap;
}

}  // namespace

void fuzz_one(const unsigned char* data, size_t size) {
    if (size == 0) return;
    std::vector<unsigned char> file(data + 1, data + size);
    BlockFormat format;
    RunSettings settings;
    if (parse_block_header(file.data(), file.size(), format)) {
        if (format.layout != strongest_layout && file[2] == 0 && (data[0] >> 2) != 0) file[2] = 1;
        file[3] = 0;
        file[5] = TARVIK_MIN_BLOCK_LOG2;
        cut_coded_lengths(file);
    } else if (parse_header(file.data(), file.size(), settings)) {
        return;  // a single stream: the decode target's inputs
    }
    MemorySource in = memory_source(file.data(), file.size());
    tarvik_totals totals;
    size_t restored = 0;
    const tarvik_status status =
        tarvik_decompress_workers(1 + data[0] % 4, source_of(in), {&restored, discard_up_to_cap}, nullptr, &totals);
    const bool cut_off = status == TARVIK_WRITE_ERROR && restored > restored_cap;
    if (status != TARVIK_OK && status != TARVIK_DAMAGED && status != TARVIK_UNKNOWN_FORMAT && !cut_off) std::abort();
    if (status == TARVIK_DAMAGED && totals.damaged_block != TARVIK_NO_BLOCK && totals.damaged_to < totals.damaged_from)
        std::abort();
}
