// The strongest setting's block coder: the transform byte, then every bit of the
// block coded under the mixing model's probability by a 32-bit binary arithmetic
// coder (carry-less: the range [low, high] narrows until their top bytes agree,
// which then go out).
#include "cm/cm.h"

#include <new>

#include "cm/model.h"
#include "cm/x86_calls.h"

constexpr unsigned char transform_x86 = 1;
constexpr uint64_t report_every = 65536;

uint64_t cm_memory(int memory_level) {
    return cm_table_bytes(memory_level) + match_index_bytes + apm_order2_bytes + sizeof(CmModel);
}

// The split of [low, high] for a 1 of probability p1 (12 bits, 1 .. 4095): a 1 takes
// [low, mid], a 0 (mid, high].
static inline uint32_t split(uint32_t low, uint32_t high, int p1) {
    const uint32_t range = high - low;
    // Multiplying the high and low parts of range separately keeps both products within 32 bits.
    // With low 0, high 0xFFFFFFFF and p1 2048 the parts are 0x7FFFF800 and 0x7FF, so mid is
    // 0x7FFFFFFF. As p1 is below 4096, mid stays below high and both bits keep a non-empty part.
    return low + (range >> 12) * (uint32_t)p1 + (((range & 0xFFF) * (uint32_t)p1) >> 12);
}

// Reports and the stop request, every report_every bytes; false once stopped.
static bool keep_going(const CmControl& control, uint64_t bytes) {
    if (control.report != nullptr) control.report(control.context, bytes);
    // Relaxed order is enough: the flag only ends the loop, and no other data is read on the
    // strength of it.
    return control.stop == nullptr || !control.stop->load(std::memory_order_relaxed);
}

CmResult cm_encode(const unsigned char* block, size_t size, int memory_level, std::vector<unsigned char>& code,
                   const CmControl& control) {
    return cm_encode_without(block, size, memory_level, 0, code, control);
}

CmResult cm_encode_without(const unsigned char* block, size_t size, int memory_level, uint32_t disabled,
                           std::vector<unsigned char>& code, const CmControl& control) {
    std::vector<unsigned char> bytes;
    try {
        // A private copy, since the x86 transform rewrites it in place and the model stores each
        // finished byte back into it.
        bytes.assign(block, block + size);
        code.reserve(code.size() + size / 2 + 64);
    } catch (const std::bad_alloc&) {
        return cm_no_memory;
    }
    const bool x86 = x86_calls_worthwhile(bytes.data(), size);
    if (x86) x86_calls_forward(bytes.data(), size);
    CmModel* m = create_cm_model(memory_level, bytes.data(), size, disabled);
    if (m == nullptr) return cm_no_memory;
    CmResult result = cm_ok;
    try {
        code.push_back(x86 ? transform_x86 : 0);
        uint32_t low = 0, high = 0xFFFFFFFFu;
        for (size_t i = 0; i < size; ++i) {
            if (i % report_every == 0 && i > 0 && !keep_going(control, i)) {
                result = cm_cancelled;
                break;
            }
            const uint32_t c = bytes[i];
            for (int k = 7; k >= 0; --k) {
                const int bit = c >> k & 1;
                // The prediction must come before learn_bit, which trains on the inputs and states
                // predict_bit left in the model.
                const uint32_t mid = split(low, high, predict_bit(*m));
                if (bit) high = mid;
                else low = mid + 1;
                learn_bit(*m, bit);
                // Equal top bytes can no longer change. For low 0x12340000 and high 0x12FFFFFF,
                // 0x12 goes out and the range becomes 0x34000000 to 0xFFFFFFFF.
                while (((low ^ high) & 0xFF000000u) == 0) {
                    code.push_back((unsigned char)(high >> 24));
                    low <<= 8;
                    high = high << 8 | 255;
                }
            }
        }
        // Writing low in full gives the decoder a value inside the final range. This also runs
        // after a cancel, so code then holds a partial result.
        for (int k = 0; k < 4; ++k) code.push_back((unsigned char)(low >> (24 - 8 * k)));
    } catch (const std::bad_alloc&) {
        result = cm_no_memory;
    }
    destroy_cm_model(m);
    return result;
}

CmResult cm_decode(const unsigned char* code, size_t code_size, size_t size, int memory_level,
                   std::vector<unsigned char>& block, const CmControl& control) {
    block.clear();
    if (code_size == 0 || (code[0] & ~transform_x86) != 0) return cm_damaged;
    try {
        // Sized in full beforehand: the model keeps a pointer to this storage and writes the
        // restored bytes through it.
        block.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return cm_no_memory;
    }
    CmModel* m = create_cm_model(memory_level, block.data(), size);
    if (m == nullptr) return cm_no_memory;
    size_t at = 1;
    const auto next_code = [&]() -> uint32_t { return at < code_size ? code[at++] : 0; };
    uint32_t low = 0, high = 0xFFFFFFFFu, x = 0;
    for (int k = 0; k < 4; ++k) x = x << 8 | next_code();
    CmResult result = cm_ok;
    for (size_t i = 0; i < size; ++i) {
        if (i % report_every == 0 && i > 0 && !keep_going(control, i)) {
            result = cm_cancelled;
            break;
        }
        for (int k = 0; k < 8; ++k) {
            const uint32_t mid = split(low, high, predict_bit(*m));
            // Mirrors the encoder: a 1 owns [low, mid], so x equal to mid is still a 1.
            const int bit = x <= mid;
            if (bit) high = mid;
            else low = mid + 1;
            learn_bit(*m, bit);  // writes the byte into the block after its last bit
            while (((low ^ high) & 0xFF000000u) == 0) {
                low <<= 8;
                high = high << 8 | 255;
                x = x << 8 | next_code();
            }
        }
    }
    destroy_cm_model(m);
    if (result != cm_ok) return result;
    // Undone only after the last byte, because the model's contexts must see the same transformed
    // bytes as in encoding.
    if (code[0] & transform_x86) x86_calls_inverse(block.data(), size);
    return cm_ok;
}
