// The mixing model: what each model predicts from, the per-byte and per-nibble
// context work, and the per-bit path (predict_bit, learn_bit).
#include "cm/model.h"

#include <cstring>
#include <new>

#include "cm/logistic.h"
#include "platform/platform.h"

const StretchTable stretch_table = build_stretch_table();

uint64_t cm_table_bytes(int memory_level, uint64_t block_size) {
    const uint64_t most = (uint64_t)(128 + 64 * memory_level) << 20;
    uint64_t fit = (uint64_t)4 << 20;
    while (fit < most && fit < block_size * 128) fit *= 2;
    return fit < most ? fit : most;
}

static inline uint64_t hash_of(uint64_t value, uint64_t salt) {
    uint64_t h = (value + 0x9E3779B97F4A7C15ull * (salt + 1)) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ h >> 32;
}

static inline bool letter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 128; }

static void hash_contexts(CmModel& m);
static void find_slots(CmModel& m);

CmModel* create_cm_model(int memory_level, unsigned char* bytes, size_t size, uint32_t disabled) {
    CmModel* m = new (std::nothrow) CmModel();
    if (m == nullptr) return nullptr;
    const uint64_t table_bytes = cm_table_bytes(memory_level, size);
    m->buckets = table_bytes / sizeof(ContextBucket);
    m->table = (ContextBucket*)obtain_store(table_bytes);
    m->match_index = (uint32_t*)obtain_store(match_index_bytes);
    m->apm_order2 = (uint16_t*)obtain_store(apm_order2_bytes);
    if (m->table == nullptr || m->match_index == nullptr || m->apm_order2 == nullptr) {
        destroy_cm_model(m);
        return nullptr;
    }
    m->bytes = bytes;
    m->disabled = disabled;
    for (int i = 0; i < cm_context_count; ++i) {
        init_state_map(m->maps[i], m->map_store + 256 * i, 256, true);
        if ((disabled >> i & 1) == 0) m->active[m->active_count++] = i;
    }
    init_state_map(m->match_map, m->match_store, 64, false);
    // Each estimator starts as the identity: point k at squash((k - 16) x 128).
    uint16_t identity[33];
    for (int k = 0; k < 33; ++k) identity[k] = (uint16_t)(squash((k - 16) * 128) * 16);
    for (int cx = 0; cx < 256; ++cx) std::memcpy(&m->apm_order0[cx * 33], identity, sizeof identity);
    for (int cx = 0; cx < 32 * 256; ++cx) std::memcpy(&m->apm_match[cx * 33], identity, sizeof identity);
    for (int cx = 0; cx < 65536; ++cx) std::memcpy(&m->apm_order2[cx * 33], identity, sizeof identity);
    // Every weight set starts at 1/4 for each context's stretched opinion and 1/2 for
    // the match's, the rest at 0.
    const auto start_weights = [](int32_t(*sets)[cm_inputs], int count) {
        for (int set = 0; set < count; ++set) {
            for (int i = 0; i < 2 * cm_context_count; i += 2) sets[set][i] = 1 << 14;
            sets[set][2 * cm_context_count] = 1 << 15;
        }
    };
    start_weights(m->weights_by_c0, 256);
    start_weights(m->weights_by_match, 128);
    start_weights(m->weights_by_c1, 256);
    start_weights(m->weights_by_column, 256);
    for (auto& w : m->final_weights) w[0] = w[1] = w[2] = w[3] = 16384;
    m->layer1[4] = 256;
    m->state_at[ctx_order0] = &m->order0[1];
    m->state_at[ctx_order1] = &m->order1[1];
    hash_contexts(*m);
    find_slots(*m);
    return m;
}

void destroy_cm_model(CmModel* m) {
    if (m == nullptr) return;
    release_store(m->table);
    release_store(m->match_index);
    release_store(m->apm_order2);
    delete m;
}

// ---- Per nibble: the slots of the hashed contexts ---------------------------------

// The slot of context hash `h` for the nibble that starts with partial byte c0: the
// one in its bucket with its check, or the least used one, emptied.
static inline uint64_t slot_key(uint64_t h, uint32_t c0) { return hash_of(h, c0 + 64); }
static inline ContextBucket* bucket_of(const CmModel& m, uint64_t key) {
    return &m.table[(uint64_t)(uint32_t)(key >> 32) * m.buckets >> 32];
}

static ContextSlot* find_slot(ContextBucket* b, uint8_t check) {
    for (ContextSlot& s : b->slot)
        if (s.check == check) return &s;
    ContextSlot* least = &b->slot[0];
    for (int j = 1; j < 4; ++j)
        if (bit_history.priority[b->slot[j].state[0]] < bit_history.priority[least->state[0]]) least = &b->slot[j];
    std::memset(least, 0, sizeof *least);
    least->check = check;
    return least;
}

static void find_slots(CmModel& m) {
    uint64_t keys[cm_context_count];
    for (int k = 0; k < m.active_count; ++k) {
        const int i = m.active[k];
        if (i < cm_hashed_first) continue;
        keys[i] = slot_key(m.hashes[i], m.c0);
        __builtin_prefetch(bucket_of(m, keys[i]));
    }
    for (int k = 0; k < m.active_count; ++k) {
        const int i = m.active[k];
        if (i < cm_hashed_first) continue;
        m.slots[i] = find_slot(bucket_of(m, keys[i]), (uint8_t)keys[i]);
        m.state_at[i] = &m.slots[i]->state[0];
    }
}

// ---- Per byte: the contexts of the next byte --------------------------------------

// Words: letters (either case, folded) and the bytes of UTF-8 sequences.
static void follow_words(CmModel& m, uint32_t c) {
    if (letter(c)) {
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        m.word0 = (m.word0 + c + 1) * 0x2F0B3A49u;
    } else if (m.word0 != 0) {
        m.word2 = m.word1, m.word1 = m.word0, m.word0 = 0;
    }
}

// Records: a byte seen again at the same distance as the time before suggests rows
// of that length; a length seen so more often than the current one replaces it.
static void follow_records(CmModel& m, uint32_t c) {
    const uint32_t here = (uint32_t)m.pos, gap = here - m.last_seen[c];
    if (gap == m.last_gap[c] && gap >= 2 && gap <= 65536) {
        if (gap == m.record) {
            if (m.record_confidence < 1000) ++m.record_confidence;
        } else if (gap == m.record_candidate) {
            if (++m.candidate_confidence > m.record_confidence) {
                m.record = gap, m.record_confidence = m.candidate_confidence, m.candidate_confidence = 0;
            }
        } else {
            m.record_candidate = gap, m.candidate_confidence = 1;
        }
    }
    m.last_gap[c] = gap, m.last_seen[c] = here;
    if (c == '\n') m.line_before = m.line_start, m.line_start = m.pos;
}

static inline uint32_t byte_back(const CmModel& m, size_t k) { return k <= m.pos ? m.bytes[m.pos - k] : 0; }

// The match: continues while its bytes keep coming; once lost, the last
// match_min_length bytes are looked up again and the match is measured backwards.
static void follow_match(CmModel& m) {
    if ((m.disabled >> cm_model_match & 1) != 0) return;  // left out: never a match
    if (m.match_length > 0) {
        if (m.bytes[m.match_at] == m.bytes[m.pos - 1]) {
            if (m.match_length < 65535) ++m.match_length;
            ++m.match_at;
        } else {
            m.match_length = 0;
        }
    }
    if (m.pos < match_min_length) return;
    const uint32_t h = (uint32_t)(hash_of(m.c4 | (uint64_t)(m.c8 & 0xFFFF) << 32, 99) >> (64 - match_index_log2));
    if (m.match_length == 0) {
        const uint32_t at = m.match_index[h];
        if (at > 0) {
            uint32_t length = 0;
            while (length < 65535 && length < at && m.bytes[at - length - 1] == m.bytes[m.pos - length - 1]) ++length;
            if (length > 0) m.match_at = at, m.match_length = length;
        }
    }
    m.match_index[h] = (uint32_t)m.pos;
}

// The hashed contexts of the next byte, each salted with its own number:
// - orders 2 to 16: the last n bytes, for text and code alike (12 and 16 chained on 8);
// - words: the current word alone (after a word, the word before with the byte that
//   ended it), with the word before it, and with the two before: what follows a word
//   depends on the word, wherever it stands;
// - sparse: bytes 2, 2-3, and 2 and 4 back, skipping the newest: fields of binary
//   structures, and samples of audio and pixels of images one step back;
// - record: the bytes one and two rows up and the place in the row, and the byte one
//   row up with the newest byte: tables, image rows, arrays of structures;
// - column: the byte at the same place of the previous text line, with the newest byte;
// - indirect: the two bytes that followed the last two bytes when they last occurred.
static void hash_contexts(CmModel& m) {
    const uint32_t c4 = m.c4, c8 = m.c8, c = c4 & 255;
    const uint32_t above = m.record != 0 ? byte_back(m, m.record) : 0;
    const uint32_t above2 = m.record != 0 ? byte_back(m, 2 * (size_t)m.record) : 0;
    const size_t column = m.pos - m.line_start;
    const uint32_t line_above = m.line_start > m.line_before && column < m.line_start - m.line_before
                                    ? m.bytes[m.line_before + column] : 0;
    uint64_t* h = m.hashes;
    h[ctx_order2] = hash_of(c4 & 0xFFFF, ctx_order2);
    m.pair_hash8 = (uint32_t)(h[ctx_order2] >> 56);
    h[ctx_order3] = hash_of(c4 & 0xFFFFFF, ctx_order3);
    h[ctx_order4] = hash_of(c4, ctx_order4);
    h[ctx_order5] = hash_of(c4 | (uint64_t)(c8 & 0xFF) << 32, ctx_order5);
    h[ctx_order6] = hash_of(c4 | (uint64_t)(c8 & 0xFFFF) << 32, ctx_order6);
    h[ctx_order8] = hash_of(c4 | (uint64_t)c8 << 32, ctx_order8);
    h[ctx_word] = m.word0 != 0 ? hash_of(m.word0, ctx_word) : hash_of((uint64_t)m.word1 << 8 | c, ctx_word + 100);
    h[ctx_word_pair] = hash_of((uint64_t)m.word1 << 32 | m.word0, ctx_word_pair);
    h[ctx_word_triple] = hash_of(((uint64_t)m.word2 << 32 | m.word1) * 31 + m.word0, ctx_word_triple);
    h[ctx_sparse2] = hash_of(c4 & 0xFF00, ctx_sparse2);
    h[ctx_sparse23] = hash_of(c4 & 0xFFFF00, ctx_sparse23);
    h[ctx_sparse24] = hash_of(c4 & 0xFF00FF00, ctx_sparse24);
    const uint64_t in_record = m.record != 0 ? m.pos % m.record : 0;
    m.column_set = m.record_confidence > 8 ? (1 + (uint32_t)(in_record < 30 ? in_record : 30)) << 3 : 0;
    h[ctx_record] = hash_of((uint64_t)m.record << 16 | above << 8 | above2 | in_record << 40, ctx_record);
    h[ctx_record_byte] = hash_of(above << 8 | c | in_record << 40, ctx_record_byte);
    h[ctx_column] = hash_of(line_above << 8 | c, ctx_column);
    h[ctx_order12] = hash_of(h[ctx_order8] + m.c12, ctx_order12);
    h[ctx_order16] = hash_of(h[ctx_order12] + m.c16, ctx_order16);
    h[ctx_indirect] = hash_of((uint64_t)m.followed[c4 & 0xFFFF] << 16 | (c4 & 0xFFFF), ctx_indirect);
}

static void next_byte(CmModel& m) {
    const uint32_t c = m.c0 & 255;
    m.bytes[m.pos++] = (unsigned char)c;
    const uint32_t pair = m.c4 & 0xFFFF;
    m.followed[pair] = (uint16_t)(m.followed[pair] << 8 | c);
    m.c16 = m.c16 << 8 | m.c12 >> 24;
    m.c12 = m.c12 << 8 | m.c8 >> 24;
    m.c8 = m.c8 << 8 | m.c4 >> 24;
    m.c4 = m.c4 << 8 | c;
    follow_words(m, c);
    follow_records(m, c);
    follow_match(m);
    hash_contexts(m);
    m.c0 = 1;
    m.bit_pos = 0;
    m.nibble = 1;
    find_slots(m);
}

// ---- Per bit ------------------------------------------------------------------------

// The mixers' learning rates: a weight moves by input x error x rate / 2^13. A set
// whose mix missed the bit by no more than its dead zone (of 4096) does not move:
// it saves the time and keeps the weights from drifting on what they already know.
constexpr int mixer_shift = 13, mixer_rate = 3, final_rate = 2;
constexpr int mixer_dead_zone = 64, final_dead_zone = 32;
// Weights are 16.16 fixed point within +-8, so that a product with an input
// (|x| <= 2047) and an error step stay within 32 bits.
constexpr int32_t weight_limit = (1 << 19) - 1;

static inline int dot(const int32_t* __restrict x, const int32_t* __restrict w, int n) {
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += x[i] * w[i];
    sum >>= 16;
    return (int)(sum < -2047 ? -2047 : sum > 2047 ? 2047 : sum);
}

// One step against the error err (the 12-bit error times the rate, |err| < 2^16).
static inline void train(const int32_t* __restrict x, int32_t* __restrict w, int n, int err) {
    for (int i = 0; i < n; ++i) {
        const int32_t v = w[i] + ((x[i] * err) >> mixer_shift);
        w[i] = v < -weight_limit ? -weight_limit : v > weight_limit ? weight_limit : v;
    }
}

static inline int apm_p(const uint16_t* t, uint32_t cx, int st, uint32_t& at) {
    const int v = st + 2048, j = v >> 7, w = v & 127;
    at = cx * 33 + j + (w >> 6);
    return (t[cx * 33 + j] * (128 - w) + t[cx * 33 + j + 1] * w) >> 11;
}

static inline void apm_learn(uint16_t* t, uint32_t at, int bit) {
    const int target = bit ? 65535 : 0;
    t[at] = (uint16_t)(t[at] + ((target - t[at]) >> 6));
}

int predict_bit(CmModel& m) {
    int32_t* in = m.in;
    for (int k = 0; k < m.active_count; ++k) {
        const int i = m.active[k];
        const int s = *m.state_at[i];
        m.states_now[i] = (uint8_t)s;
        const int p = state_map_p(m.maps[i], (uint32_t)s);
        in[2 * i] = stretch(p);
        in[2 * i + 1] = (p - 2048) >> bit_history.confidence_shift[s];
    }
    int length_bucket = 0;
    m.match_used = false;
    if (m.match_length > 0) {
        const uint32_t predicted = m.bytes[m.match_at] | 256u;
        if (predicted >> (8 - m.bit_pos) == m.c0) {
            m.expected_bit = predicted >> (7 - m.bit_pos) & 1;
            const uint32_t l = m.match_length;
            length_bucket = l < 16 ? (int)l : l < 32 ? 16 + (int)((l - 16) >> 2) : l < 128 ? 20 + (int)((l - 32) >> 3) : 31;
            m.match_cx = (uint32_t)length_bucket * 2 + (uint32_t)m.expected_bit;
            m.match_used = true;
            in[2 * cm_context_count] = stretch(state_map_p(m.match_map, m.match_cx));
            in[2 * cm_context_count + 1] = (m.expected_bit * 2 - 1) * (int)(l < 32 ? l : 32) * 32;
        } else {
            m.match_length = 0;
        }
    }
    if (length_bucket == 0) in[2 * cm_context_count] = in[2 * cm_context_count + 1] = 0;
    in[2 * cm_context_count + 2] = 256;

    const int short_bucket = length_bucket < 15 ? length_bucket : 15;  // 0: no match
    m.chosen[0] = m.weights_by_c0[m.c0];
    m.chosen[1] = m.weights_by_match[short_bucket << 3 | m.bit_pos];
    m.chosen[2] = m.weights_by_c1[m.c4 & 255];
    m.chosen[3] = m.weights_by_column[m.column_set | m.bit_pos];
    for (int j = 0; j < 4; ++j) {
        m.layer1[j] = dot(in, m.chosen[j], cm_inputs);
        m.layer1_p[j] = squash(m.layer1[j]);
    }
    const int st = dot(m.layer1, m.final_weights[m.c0], 8);
    m.p_mix = squash(st);
    const int a0 = apm_p(m.apm_order0, m.c0, st, m.apm_cx[0]);
    const int a1 = apm_p(m.apm_order2, m.apm_order2_cx, st, m.apm_cx[1]);
    const uint32_t match_state = (uint32_t)(m.match_used ? short_bucket * 2 + m.expected_bit : 0);
    const int a2 = apm_p(m.apm_match, match_state << 8 | m.c0, st, m.apm_cx[2]);
    int p = (m.p_mix + 2 * a0 + 3 * a1 + 2 * a2 + 4) >> 3;
    return p < 1 ? 1 : p > 4095 ? 4095 : p;
}

void learn_bit(CmModel& m, int bit) {
    for (int k = 0; k < m.active_count; ++k) {
        const int i = m.active[k];
        const int s = m.states_now[i];
        state_map_update(m.maps[i], (uint32_t)s, bit, state_map_limit);
        *m.state_at[i] = bit_history.next[s][bit];
    }
    if (m.match_used) {
        state_map_update(m.match_map, m.match_cx, bit, state_map_limit);
        if (m.expected_bit != bit) m.match_length = 0;
    }
    const int target = bit << 12;
    {
        const int err = target - m.p_mix;
        if (err > final_dead_zone || err < -final_dead_zone) train(m.layer1, m.final_weights[m.c0], 8, err * final_rate);
    }
    for (int j = 0; j < 4; ++j) {
        const int err = target - m.layer1_p[j];
        if (err > mixer_dead_zone || err < -mixer_dead_zone) train(m.in, m.chosen[j], cm_inputs, err * mixer_rate);
    }
    apm_learn(m.apm_order0, m.apm_cx[0], bit);
    apm_learn(m.apm_order2, m.apm_cx[1], bit);
    apm_learn(m.apm_match, m.apm_cx[2], bit);

    m.c0 = m.c0 << 1 | (uint32_t)bit;
    m.nibble = m.nibble << 1 | (uint32_t)bit;
    if (++m.bit_pos == 8) {
        next_byte(m);
    } else if (m.bit_pos == 4) {
        m.nibble = 1;
        find_slots(m);
    }
    m.state_at[ctx_order0] = &m.order0[m.c0];
    m.state_at[ctx_order1] = &m.order1[(m.c4 & 255) << 8 | m.c0];
    for (int k = 0; k < m.active_count; ++k) {
        const int i = m.active[k];
        if (i >= cm_hashed_first) m.state_at[i] = &m.slots[i]->state[m.nibble - 1];
    }
    m.apm_order2_cx = (uint32_t)(m.pair_hash8 << 8 | m.c0);
    __builtin_prefetch(&m.apm_order2[m.apm_order2_cx * 33 + 16]);
}
