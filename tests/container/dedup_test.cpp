// Long-range duplicates: what the encoder finds (and what it must not), that any
// cutting of the input gives the same result, that the decoder restores it byte for
// byte, and that the decoder refuses references it cannot honour.
#include "container/dedup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

Bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        for (size_t k = 0; k < 8 && i + k < n; ++k) b[i + k] = (unsigned char)(v >> (8 * k));
    }
    return b;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

struct Coded {
    Bytes literals;
    std::vector<DedupRef> refs;
};

// encode: `input` through an encoder, in pieces of the given sizes (the rest in one
// call after them), then dedup_finish.
Coded encode(const Bytes& input, uint32_t reach_log2, const std::vector<size_t>& pieces = {}) {
    DedupEncoder* e = create_dedup_encoder(reach_log2);
    EXPECT_NE(e, nullptr);
    Coded c;
    size_t at = 0;
    for (size_t p : pieces) {
        const size_t n = std::min(p, input.size() - at);
        dedup_feed(*e, input.data() + at, n, c.literals, c.refs);
        at += n;
    }
    dedup_feed(*e, input.data() + at, input.size() - at, c.literals, c.refs);
    dedup_finish(*e, c.literals, c.refs);
    destroy_dedup_encoder(e);
    return c;
}

// Random piece sizes adding up to `total`, with empty and one-byte pieces among them.
std::vector<size_t> random_pieces(size_t total, size_t largest, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<size_t> pieces;
    size_t sum = 0;
    while (sum < total) {
        const uint64_t kind = rng() % 8;
        size_t n = kind == 0 ? 0 : kind == 1 ? 1 : (size_t)(rng() % largest);
        n = std::min(n, total - sum);
        pieces.push_back(n);
        sum += n;
    }
    return pieces;
}

int append_sink(void* context, const unsigned char* data, size_t size) {
    Bytes* to = (Bytes*)context;
    to->insert(to->end(), data, data + size);
    return 0;
}

struct Restored {
    bool ok = false;
    Bytes out;
    uint64_t hash = 0;
};

// restore: replays literals and references through a decoder into a vector.
Restored restore(const Coded& c, uint32_t reach_log2) {
    Restored r;
    DedupDecoder* d = create_dedup_decoder(reach_log2);
    EXPECT_NE(d, nullptr);
    auto out = std::make_unique<ByteWriter>();
    out->sink = {&r.out, append_sink};
    XXH3_state_t* whole = XXH3_createState();
    XXH3_64bits_reset(whole);
    size_t at = 0;
    r.ok = true;
    for (const DedupRef& ref : c.refs) {
        if (ref.literals_before > c.literals.size() - at) {
            r.ok = false;
            break;
        }
        dedup_literals(*d, c.literals.data() + at, (size_t)ref.literals_before, *out, whole);
        at += (size_t)ref.literals_before;
        if (!dedup_copy(*d, ref.distance, ref.length, *out, whole)) {
            r.ok = false;
            break;
        }
    }
    if (r.ok) dedup_literals(*d, c.literals.data() + at, c.literals.size() - at, *out, whole);
    drain(*out);
    r.hash = XXH3_64bits_digest(whole);
    XXH3_freeState(whole);
    destroy_dedup_decoder(d);
    return r;
}

// Where each reference starts in the original.
std::vector<uint64_t> ref_starts(const Coded& c) {
    std::vector<uint64_t> starts;
    uint64_t pos = 0;
    for (const DedupRef& r : c.refs) {
        pos += r.literals_before;
        starts.push_back(pos);
        pos += r.length;
    }
    return starts;
}

// check_sound: every reference is within the contract, none continues the one
// before it, the sizes add up, and the round trip restores the input.
void check_sound(const Bytes& input, const Coded& c, uint32_t reach_log2) {
    uint64_t total = c.literals.size();
    const std::vector<uint64_t> starts = ref_starts(c);
    for (size_t i = 0; i < c.refs.size(); ++i) {
        const DedupRef& r = c.refs[i];
        EXPECT_GE(r.distance, 1u) << i;
        EXPECT_LE(r.distance, (uint64_t)1 << reach_log2) << i;
        EXPECT_LE(r.distance, starts[i]) << i;
        EXPECT_GE(r.length, dedup_min_match) << i;
        if (i > 0 && r.literals_before == 0) {
            EXPECT_NE(r.distance, c.refs[i - 1].distance) << "not merged: " << i;
        }
        total += r.length;
    }
    EXPECT_EQ(total, input.size());
    const Restored back = restore(c, reach_log2);
    EXPECT_TRUE(back.ok);
    EXPECT_TRUE(back.out == input) << "restored " << back.out.size() << " of " << input.size();
    EXPECT_EQ(back.hash, XXH3_64bits(input.data(), input.size()));
}

// A stretch of the input that must come out as references of one distance (0: any).
struct Expected {
    uint64_t start, length, distance;
};

struct Case {
    std::string name;
    uint32_t reach_log2;
    Bytes input;
    std::vector<Expected> copies;  // nothing else may be a reference, but for a few stray bytes at their edges
    uint64_t allowed_short;        // bytes of each copy that may be left as literals (at its start)
    bool overlapping;              // some reference is longer than its distance
};

// Random bytes of `n` with `block` laid at each of `places`.
Bytes with_blocks(size_t n, const Bytes& block, const std::vector<size_t>& places, uint64_t seed) {
    Bytes b = random_bytes(n, seed);
    for (size_t p : places) std::copy(block.begin(), block.end(), b.begin() + (ptrdiff_t)p);
    return b;
}

Bytes periodic(size_t n, const Bytes& pattern) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = pattern[i % pattern.size()];
    return b;
}

std::vector<Case> cases() {
    std::vector<Case> t;
    t.push_back({"no repeats", 20, random_bytes(3 * MiB, 1), {}, 0, false});
    {
        const Bytes block = random_bytes(300 * 1000, 2);
        t.push_back({"300 KB at distance 1 MiB", 27, with_blocks(2 * MiB, block, {50 * KiB, 50 * KiB + MiB}, 3),
                     {{50 * KiB + MiB, block.size(), MiB}}, 0, false});
    }
    {
        const Bytes block = random_bytes(64 * KiB, 4);
        t.push_back({"repeat at the start", 20, with_blocks(138 * KiB, block, {0, 64 * KiB}, 5),
                     {{64 * KiB, 64 * KiB, 64 * KiB}}, 0, false});
    }
    {
        const Bytes block = random_bytes(100 * KiB, 6);
        t.push_back({"repeat at the end", 20, with_blocks(410 * KiB, block, {10 * KiB, 310 * KiB}, 7),
                     {{310 * KiB, 100 * KiB, 300 * KiB}}, 0, false});
    }
    {
        const Bytes block = random_bytes(100 * KiB, 8);
        t.push_back({"repeat of a repeat: the nearest copy", 20,
                     with_blocks(400 * KiB, block, {0, 150 * KiB, 300 * KiB}, 9),
                     {{150 * KiB, 100 * KiB, 150 * KiB}, {300 * KiB, 100 * KiB, 150 * KiB}}, 0, false});
    }
    {
        Bytes in = random_bytes(20 * KiB, 10);
        append(in, Bytes(600 * KiB, 'x'));
        append(in, random_bytes(20 * KiB, 11));
        // The run's first chunks are literals; the rest copies the run from within itself.
        t.push_back({"a run of one byte", 20, in, {{20 * KiB, 600 * KiB, 0}}, 20 * KiB, true});
    }
    {
        Bytes in = random_bytes(20 * KiB, 12);
        append(in, periodic(600 * KiB, {'a', 'b', 'c', 'd', 'e', 'f', '\n'}));
        append(in, random_bytes(20 * KiB, 13));
        t.push_back({"a run of a 7-byte pattern", 20, in, {{20 * KiB, 600 * KiB, 0}}, 64 * KiB, true});
    }
    {
        const Bytes block = random_bytes(100 * KiB, 14);
        t.push_back({"repeat beyond the reach", 20, with_blocks(2 * MiB + 200 * KiB, block, {0, 2 * MiB}, 15), {}, 0,
                     false});
    }
    {
        const Bytes block = random_bytes(200 * KiB, 16);
        t.push_back({"repeat exactly at the reach", 20, with_blocks(1400 * KiB, block, {100 * KiB, 100 * KiB + MiB}, 17),
                     {{100 * KiB + MiB, 200 * KiB, MiB}}, 0, false});
    }
    {
        const Bytes block = random_bytes(200 * KiB, 18);
        t.push_back({"repeat one byte beyond the reach", 20,
                     with_blocks(1400 * KiB, block, {100 * KiB, 100 * KiB + MiB + 1}, 19), {}, 0, false});
    }
    {
        // Far into the input, so the window has wrapped several times.
        const Bytes block = random_bytes(300 * KiB, 20);
        t.push_back({"repeats after the window wrapped", 20,
                     with_blocks(5 * MiB, block, {3 * MiB, 3 * MiB + 900 * KiB}, 21),
                     {{3 * MiB + 900 * KiB, 300 * KiB, 900 * KiB}}, 0, false});
    }
    {
        const Bytes block = random_bytes(dedup_min_match - 24, 22);
        t.push_back({"repeat shorter than dedup_min_match", 20, with_blocks(64 * KiB, block, {1000, 30 * KiB}, 23), {},
                     0, false});
    }
    {
        // A repeat that starts mid-chunk: growing backward recovers its start.
        const Bytes block = random_bytes(20 * KiB, 24);
        t.push_back({"small repeat, found whole", 20, with_blocks(100 * KiB, block, {3333, 55555}, 25),
                     {{55555, 20 * KiB, 55555 - 3333}}, 0, false});
    }
    t.push_back({"empty input", 20, {}, {}, 0, false});
    t.push_back({"tiny input", 20, random_bytes(100, 26), {}, 0, false});
    return t;
}

TEST(Dedup, CasesFindWhatTheyShould) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.name);
        const Coded c = encode(k.input, k.reach_log2);
        check_sound(k.input, c, k.reach_log2);
        if (k.copies.empty()) {
            EXPECT_TRUE(c.refs.empty()) << c.refs.size() << " references";
            EXPECT_TRUE(c.literals == k.input);
            continue;
        }
        // Each expected copy is covered by references of its distance, and references
        // cover little beyond the expected copies (a few stray equal bytes at an edge).
        const std::vector<uint64_t> starts = ref_starts(c);
        uint64_t outside = 0;
        for (const Expected& x : k.copies) {
            uint64_t covered = 0;
            for (size_t i = 0; i < c.refs.size(); ++i) {
                const uint64_t lo = std::max(starts[i], x.start);
                const uint64_t hi = std::min(starts[i] + c.refs[i].length, x.start + x.length);
                if (lo >= hi) continue;
                covered += hi - lo;
                if (x.distance != 0) {
                    EXPECT_EQ(c.refs[i].distance, x.distance) << "reference " << i;
                }
            }
            EXPECT_GE(covered + k.allowed_short, x.length) << "copy at " << x.start;
            // The copy's end is covered (it is found through to its last byte).
            bool end_covered = false;
            for (size_t i = 0; i < c.refs.size(); ++i)
                if (starts[i] < x.start + x.length && starts[i] + c.refs[i].length >= x.start + x.length)
                    end_covered = true;
            EXPECT_TRUE(end_covered) << "copy at " << x.start;
        }
        for (size_t i = 0; i < c.refs.size(); ++i) {
            uint64_t inside = 0;
            for (const Expected& x : k.copies) {
                const uint64_t lo = std::max(starts[i], x.start);
                const uint64_t hi = std::min(starts[i] + c.refs[i].length, x.start + x.length);
                if (lo < hi) inside += hi - lo;
            }
            outside += c.refs[i].length - inside;
        }
        EXPECT_LE(outside, 16u * k.copies.size()) << "bytes referenced outside the copies";
        EXPECT_LE(c.refs.size(), 2 * k.copies.size()) << "a copy split into many references";
        bool overlapping = false;
        for (const DedupRef& r : c.refs) overlapping = overlapping || r.length > r.distance;
        EXPECT_EQ(overlapping, k.overlapping);
    }
}

TEST(Dedup, AnyCuttingOfTheInputGivesTheSameResult) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.name);
        const Coded whole = encode(k.input, k.reach_log2);
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const size_t largest = seed == 1 ? 40 : seed == 2 ? 5000 : 300000;
            const size_t total = seed == 1 ? std::min(k.input.size(), (size_t)(400 * KiB)) : k.input.size();
            const Coded cut = encode(k.input, k.reach_log2, random_pieces(total, largest, seed * 7919 + k.input.size()));
            EXPECT_TRUE(cut.literals == whole.literals) << "pieces up to " << largest;
            ASSERT_EQ(cut.refs.size(), whole.refs.size()) << "pieces up to " << largest;
            for (size_t i = 0; i < cut.refs.size(); ++i) {
                EXPECT_EQ(cut.refs[i].literals_before, whole.refs[i].literals_before) << i;
                EXPECT_EQ(cut.refs[i].distance, whole.refs[i].distance) << i;
                EXPECT_EQ(cut.refs[i].length, whole.refs[i].length) << i;
            }
        }
    }
}

// Literals come out while the input goes in: the encoder holds back little.
TEST(Dedup, HoldsBackLittle) {
    const Bytes input = random_bytes(2 * MiB, 30);
    DedupEncoder* e = create_dedup_encoder(20);
    ASSERT_NE(e, nullptr);
    Coded c;
    for (size_t at = 0; at < input.size(); at += 10000) {
        const size_t n = std::min((size_t)10000, input.size() - at);
        dedup_feed(*e, input.data() + at, n, c.literals, c.refs);
        EXPECT_LE(at + n - c.literals.size(), 16 * KiB) << at;
    }
    dedup_finish(*e, c.literals, c.refs);
    destroy_dedup_encoder(e);
    EXPECT_TRUE(c.literals == input);
}

// A long match in progress is carried across calls of any size and ends where the
// bytes stop agreeing.
TEST(Dedup, LongMatchAcrossCalls) {
    const Bytes block = random_bytes(3 * MiB, 31);
    Bytes input = random_bytes(10 * KiB, 32);
    append(input, block);
    append(input, random_bytes(5 * KiB, 33));
    append(input, block);
    input.back() ^= 1;  // the last byte differs
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, random_pieces(input.size(), 100000, 34)}) {
        const Coded c = encode(input, 23, pieces);
        check_sound(input, c, 23);
        ASSERT_EQ(c.refs.size(), 1u);
        EXPECT_EQ(c.refs[0].distance, block.size() + 5 * KiB);
        EXPECT_EQ(c.refs[0].literals_before, 10 * KiB + block.size() + 5 * KiB);
        EXPECT_EQ(c.refs[0].length, block.size() - 1);
        EXPECT_EQ(c.literals.size(), input.size() - block.size() + 1);
    }
}

TEST(Dedup, CreateRefusesAReachOutOfRange) {
    EXPECT_EQ(create_dedup_encoder(dedup_min_reach_log2 - 1), nullptr);
    EXPECT_EQ(create_dedup_encoder(dedup_max_reach_log2 + 1), nullptr);
    EXPECT_EQ(create_dedup_decoder(dedup_min_reach_log2 - 1), nullptr);
    EXPECT_EQ(create_dedup_decoder(dedup_max_reach_log2 + 1), nullptr);
    destroy_dedup_encoder(nullptr);
    destroy_dedup_decoder(nullptr);
    EXPECT_EQ(dedup_index_bytes(20), 128 * KiB);
    EXPECT_EQ(dedup_index_bytes(dedup_default_reach_log2), 16 * MiB);
}

// A decoder with a vector behind its writer, and a naive model of what it must hold.
struct Restoring {
    DedupDecoder* decoder = nullptr;
    Bytes out;
    std::unique_ptr<ByteWriter> writer = std::make_unique<ByteWriter>();
    XXH3_state_t* whole = XXH3_createState();
    Bytes model;  // what the output must be

    explicit Restoring(uint32_t reach_log2) : decoder(create_dedup_decoder(reach_log2)) {
        writer->sink = {&out, append_sink};
        XXH3_64bits_reset(whole);
    }
    ~Restoring() {
        destroy_dedup_decoder(decoder);
        XXH3_freeState(whole);
    }
};

void literals(Restoring& r, const Bytes& b) {
    dedup_literals(*r.decoder, b.data(), b.size(), *r.writer, r.whole);
    append(r.model, b);
}

// kept_literals: as literals, the window taking the bytes over.
void kept_literals(Restoring& r, Bytes b) {
    append(r.model, b);
    dedup_keep(*r.decoder, b, *r.writer, r.whole);
    EXPECT_TRUE(b.empty());
}

bool copy(Restoring& r, uint64_t distance, uint64_t length) {
    if (!dedup_copy(*r.decoder, distance, length, *r.writer, r.whole)) return false;
    for (uint64_t i = 0; i < length; ++i) r.model.push_back(r.model[r.model.size() - distance]);
    return true;
}

void check_restored(Restoring& r) {
    drain(*r.writer);
    EXPECT_TRUE(r.out == r.model) << r.out.size() << " of " << r.model.size();
    EXPECT_EQ(XXH3_64bits_digest(r.whole), XXH3_64bits(r.model.data(), r.model.size()));
}

TEST(Dedup, DecoderCopiesByteByByte) {
    // Distances about the bounce buffer's size and the window's, lengths shorter and
    // longer than the distance and than a piece of copied bytes, before and after the
    // window fills and forgets; literals copied in and literals kept whole (a block's),
    // so that copies cross from pieces of one kind into the other.
    struct Op {
        uint64_t literal_bytes;
        bool kept;
        uint64_t distance, length;
    };
    const Op ops[] = {
        {5000, false, 1, 1024},         {0, false, 3, 5000},           {0, false, 1000, 1024},
        {300 * KiB, true, 65535, 70000}, {0, false, 65536, 65536},      {0, false, 65537, 200000},
        {77, true, 300000, 300001},     {700 * KiB, false, MiB, 1024}, {0, false, MiB, 2 * MiB + 7},
        {0, false, 7, 5 * MiB},         {MiB + 5, true, MiB, 4096},    {10, false, 123457, 999999},
        {3 * MiB, true, MiB, 600},      {1, true, 2 * MiB, 700},       {4 * MiB, false, MiB - 1, 9 * MiB},
    };
    Restoring r(21);
    ASSERT_NE(r.decoder, nullptr);
    uint64_t seed = 40;
    for (const Op& op : ops) {
        Bytes b = random_bytes((size_t)op.literal_bytes, seed++);
        if (op.kept) {
            kept_literals(r, std::move(b));
        } else {
            literals(r, b);
        }
        EXPECT_TRUE(copy(r, op.distance, op.length)) << op.distance << " " << op.length;
    }
    check_restored(r);
}

TEST(Dedup, DecoderRefusesBadReferences) {
    struct Bad {
        const char* what;
        uint64_t restored_before, distance, length;
        bool accepted;
    };
    const uint64_t reach = MiB;
    const Bad table[] = {
        {"distance 0", 5000, 0, 1024, false},
        {"before the start of the output", 5000, 5001, 1024, false},
        {"the whole output back", 5000, 5000, 1024, true},
        {"too short", 5000, 1, dedup_min_match - 1, false},
        {"just long enough", 5000, 1, dedup_min_match, true},
        {"beyond the window", reach + 100, reach + 1, 1024, false},
        {"the whole window back", reach + 100, reach, 1024, true},
        {"the count would overflow", 5000, 1, UINT64_MAX, false},
        {"nothing restored", 0, 1, 1024, false},
    };
    for (const Bad& b : table) {
        SCOPED_TRACE(b.what);
        Restoring r(20);
        ASSERT_NE(r.decoder, nullptr);
        literals(r, random_bytes((size_t)b.restored_before, 50));
        drain(*r.writer);
        const size_t before = r.out.size() + r.writer->fill;
        const uint64_t hash_before = XXH3_64bits_digest(r.whole);
        const bool ok = dedup_copy(*r.decoder, b.distance, b.length, *r.writer, r.whole);
        EXPECT_EQ(ok, b.accepted);
        if (!ok) {
            EXPECT_EQ(r.out.size() + r.writer->fill, before) << "a refused copy wrote";
            EXPECT_EQ(XXH3_64bits_digest(r.whole), hash_before) << "a refused copy was hashed";
            // The decoder goes on as if the reference had not been there.
            literals(r, random_bytes(3000, 51));
            EXPECT_TRUE(copy(r, 2000, 1500));
            check_restored(r);
        }
    }
}

}  // namespace
