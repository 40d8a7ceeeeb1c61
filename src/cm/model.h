// model.h: the mixing model of the strongest setting, one record per block coder.
//
// predict_bit gives the probability (12 bits) that the next bit is a 1; learn_bit
// then takes the bit. The encoder and the decoder make the same calls in the same
// order, so they hold the same model at every bit. The model reads the block's bytes
// before the current one from `bytes` and writes each byte there when its last bit
// is learnt (the encoder's copy is overwritten with the same values).
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include "cm/bit_history.h"
#include "cm/cm.h"

// The models, in the order of their inputs to the mixer. A bit of CmModel::disabled
// leaves a model out (for measuring what each one brings; the coder never sets one).
enum CmContext {
    ctx_order0, ctx_order1,  // direct tables: the partial byte, and the byte before it
    ctx_order2, ctx_order3, ctx_order4, ctx_order5, ctx_order6, ctx_order8,  // hashed
    ctx_word, ctx_word_pair, ctx_word_triple,          // text: the words so far
    ctx_sparse2, ctx_sparse23, ctx_sparse24,           // bytes 2, 2-3, 2 and 4 back
    ctx_record, ctx_record_byte, ctx_column,           // tables: the record and line above
    ctx_order12, ctx_order16, ctx_indirect,
    cm_context_count
};
constexpr int cm_model_match = cm_context_count;       // the long-range match
constexpr int cm_model_count = cm_context_count + 1;
constexpr int cm_hashed_first = ctx_order2;

constexpr int cm_inputs = 48;  // 2 per context, 2 for the match, the bias; padded

// A slot of the context table: an 8-bit check of its context and the bit histories
// of the 15 nodes of one nibble's binary tree. Four slots make a cache line.
struct ContextSlot {
    uint8_t check;
    uint8_t state[15];
};
struct alignas(64) ContextBucket {
    ContextSlot slot[4];
};

struct CmModel {
    // The stores (obtain_store): the context table, the match index, the order-2
    // estimator.
    ContextBucket* table = nullptr;
    uint64_t buckets = 0;
    uint32_t* match_index = nullptr;  // 2^match_index_log2 positions
    uint16_t* apm_order2 = nullptr;   // 65536 contexts x 33
    uint32_t disabled = 0;

    unsigned char* bytes = nullptr;  // the block
    size_t pos = 0;                  // bytes known
    uint32_t c0 = 1;                 // the bits of the current byte after a leading 1
    int bit_pos = 0;                 // 0 .. 7
    uint32_t nibble = 1;             // the bits of the current nibble after a leading 1
    uint32_t c4 = 0, c8 = 0, c12 = 0, c16 = 0;  // the last 16 bytes, newest lowest
    uint16_t followed[65536] = {};  // the two bytes that followed each pair last

    // The contexts: hashes of the hashed ones, each one's slot for this nibble, and
    // each one's state byte for the next bit.
    uint64_t hashes[cm_context_count] = {};
    ContextSlot* slots[cm_context_count] = {};
    uint8_t* state_at[cm_context_count] = {};
    uint8_t states_now[cm_context_count] = {};
    int active[cm_context_count] = {};
    int active_count = 0;
    uint8_t order0[256] = {};
    uint8_t order1[65536] = {};
    uint32_t map_store[cm_context_count * 256] = {};
    StateMap maps[cm_context_count];

    // Text and tables.
    uint32_t word0 = 0, word1 = 0, word2 = 0;
    uint32_t last_seen[256] = {}, last_gap[256] = {};
    uint32_t record = 0, record_confidence = 0, record_candidate = 0, candidate_confidence = 0;
    size_t line_start = 0, line_before = 0;

    // The match: where the byte that would follow lies, and for how long it has.
    size_t match_at = 0;
    uint32_t match_length = 0;
    int expected_bit = 0;
    bool match_used = false;
    uint32_t match_cx = 0;
    uint32_t match_store[64] = {};
    StateMap match_map;

    // The mixer: four weight sets chosen by the partial byte, the match's length
    // and the bit's place, the byte before, and the place in a record; then one of
    // 256 sets (by the partial byte) mixing their four.
    int32_t in[cm_inputs] = {};
    int32_t weights_by_c0[256][cm_inputs] = {};
    int32_t weights_by_match[128][cm_inputs] = {};
    int32_t weights_by_c1[256][cm_inputs] = {};
    int32_t weights_by_column[256][cm_inputs] = {};
    int32_t final_weights[256][8] = {};
    int32_t layer1[8] = {};  // the four mixes, stretched, the bias, and padding
    int32_t layer1_p[4] = {};
    int32_t* chosen[4] = {};
    uint32_t column_set = 0;  // the column set's choice by the place in the record, times 8

    // The three secondary estimators refine the mix by the partial byte: alone, with
    // 8 bits of the last two bytes' hash, and with the match's length and bit. Each
    // interpolates 33 points over the stretched probability.
    uint16_t apm_order0[256 * 33] = {};
    uint16_t apm_match[32 * 256 * 33] = {};
    uint32_t apm_cx[3] = {};
    uint32_t pair_hash8 = 0;     // 8 bits of the last two bytes' hash
    uint32_t apm_order2_cx = 1;
    int32_t p_mix = 2048;
};

constexpr int match_index_log2 = 22;
constexpr int match_min_length = 6;  // the bytes a match is looked up by
constexpr uint64_t match_index_bytes = sizeof(uint32_t) << match_index_log2;
constexpr uint64_t apm_order2_bytes = sizeof(uint16_t) * 65536 * 33;

// cm_table_bytes: the context table's size at `memory_level` for a block of
// `block_size` bytes: 128 MiB + 64 MiB per level, or for a short block the smallest
// power of two from 4 MiB that holds 128 bytes per byte of the block, if smaller.
uint64_t cm_table_bytes(int memory_level, uint64_t block_size = UINT64_MAX);

// create_cm_model: a fresh model over `bytes` (its stores obtained), or nullptr.
CmModel* create_cm_model(int memory_level, unsigned char* bytes, size_t size, uint32_t disabled = 0);
void destroy_cm_model(CmModel* model);

// cm_encode_without: cm_encode with the models of `disabled`'s bits left out, for
// measuring what each brings (such code is not restored by cm_decode).
CmResult cm_encode_without(const unsigned char* block, size_t size, int memory_level, uint32_t disabled,
                           std::vector<unsigned char>& code, const CmControl& control = CmControl());

int predict_bit(CmModel& m);
void learn_bit(CmModel& m, int bit);
