#include "transform/hitcache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fresh_stream.h"

namespace {

using Tokens = std::vector<int>;

// The tokens of `input`, with the flush at its end.
Tokens tokenise(const Bytes& input) {
    const auto cache = std::make_unique<HitCache>();
    Tokens tokens;
    uint8_t out[4];
    for (unsigned char byte : input) {
        const int n = hitcache_tokenise(*cache, byte, out);
        tokens.insert(tokens.end(), out, out + n);
    }
    const int n = hitcache_flush(*cache, out);
    tokens.insert(tokens.end(), out, out + n);
    return tokens;
}

Bytes expand(const Tokens& tokens) {
    const auto cache = std::make_unique<HitCache>();
    Bytes expanded;
    const auto out = writer_into(expanded);
    size_t written = 0;
    for (int token : tokens) written += (size_t)hitcache_expand(*cache, (uint8_t)token, out->writer);
    drain(out->writer);
    EXPECT_EQ(expanded.size(), written);
    return expanded;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Tokens tail(const Tokens& tokens, size_t from) { return Tokens(tokens.begin() + (long)from, tokens.end()); }

// A period of 5 bytes: after 9 misses the table predicts every further byte
// (the context of the 10th byte is that of the 5th).
const Bytes learned = {1, 2, 3, 4, 5, 1, 2, 3, 4};

TEST(HitCache, TokenExamples) {
    // 1000 zero bytes: every byte is predicted by the zeroed table.
    EXPECT_EQ(tokenise(Bytes(1000, 0)), (Tokens{0, 255, 0, 255, 0, 255, 0, 235}));
    // A first byte 0x41 is a miss against entry 0.
    EXPECT_EQ(tokenise({0x41}), (Tokens{0x41}));
    EXPECT_EQ(tokenise({0x00}), (Tokens{0, 1})) << "a leading 0 is a hit, flushed as a run";

    struct Case {
        Bytes after_learning;
        Tokens tokens;
    };
    const Case cases[] = {
        {{9}, {9}},                       // a miss without a run
        {{5, 9}, {5, 9}},                 // one non-zero hit, then a miss: its literal
        {{5, 1, 9}, {5, 1, 9}},           // two non-zero hits: their literals
        {{5, 1, 2, 9}, {0, 3, 9}},        // three hits: the escape form
        {{5, 1, 0}, {5, 1, 0, 0}},        // a missed 0 after a short run
        {{5, 1, 2, 0}, {0, 3, 0, 0}},
        {{5, 1}, {0, 2}},                 // a pending run of 2 is flushed as a run
        {{5}, {0, 1}},
    };
    for (const Case& c : cases) {
        const Tokens tokens = tokenise(concat({learned, c.after_learning}));
        ASSERT_EQ(Tokens(tokens.begin(), tokens.begin() + 9), Tokens(learned.begin(), learned.end()));
        EXPECT_EQ(tail(tokens, 9), c.tokens);
    }
}

TEST(HitCache, RunsOf255) {
    // 255 hits give 0, 255 at the 255th; the 256th hit starts a run of 1.
    EXPECT_EQ(tokenise(Bytes(255, 0)), (Tokens{0, 255}));
    EXPECT_EQ(tokenise(Bytes(256, 0)), (Tokens{0, 255, 0, 1}));
    // A run with a zero first byte keeps the escape form even when short.
    EXPECT_EQ(tokenise({0, 7}), (Tokens{0, 1, 7}));
}

TEST(HitCache, ExpandRestoresTheInput) {
    const Bytes inputs[] = {
        Bytes(1000, 0),
        concat({learned, {1, 2, 9, 1, 2, 3, 4, 5, 1, 0, 0, 0}}),
        text_like(50000, 3),
        random_bytes(5000, 4),
        concat({Bytes(600, 7), Bytes(300, 0), text_like(777, 9)}),
    };
    for (const Bytes& input : inputs) EXPECT_EQ(expand(tokenise(input)), input);
}

}  // namespace
