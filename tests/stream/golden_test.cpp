// Golden hashes: the SHA-256 of the compressed form of each fixture in each speed
// setting, and its size (which says how much a failure changed). The model is the
// format, so any change of even one output byte fails here.
// The early-end fixtures pin the tail that keeps their last bytes (low, not high - 1).
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

struct Golden {
    const char* fixture;
    const char* speed;
    size_t size;  // compressed bytes, the header included
    const char* sha256;
};

const Golden goldens[] = {
    {"text.txt", "-s3", 12747, "2b5a777b470316e51de0a93d052c4310b9874c87d10519ca1edfbb39a2ebc215"},
    {"text.txt", "-s2", 11496, "508841ce31f56d9ae0b71f90f1dad0d48e59fd0cc4bfb4baada56b82d1e9fe18"},
    {"text.txt", "-s1", 9972, "b3e34241e3d53241acae5230a337e8bdf69eba6c13e547c4ee1d4cd848641692"},
    {"text.txt", "-s0", 9619, "ce58eaa7e3cc299941f62995a09bdb421661a99022800b34a29923c6eb6fe5ba"},
    {"binary.bin", "-s3", 18363, "06de51551f1f03e935ebc871a428465ff6fe5a72cdde709556dc36cd05245034"},
    {"binary.bin", "-s2", 17127, "c2313295f72a286605c8f3658f6490257f7373d99410ef6befe41640caf23bad"},
    {"binary.bin", "-s1", 15861, "e5afb616f0c366d4b568d74e617ad16d6eba4f733bd52af05a40b54e90ae23f3"},
    {"binary.bin", "-s0", 15217, "8d70f041b35c779e91ab29e02f017732253eb2e10aefc20be7f28f64f3bac1e6"},
    {"random.bin", "-s3", 20529, "df050aaa977009dae267b1e08d8458341684cd12488df0f3213db6cd75139b67"},
    {"random.bin", "-s2", 20454, "4c7cb9083b9a9862d0e8bd1dbbb1a3c69304b03277f0ee274d69d2a5d7d0ef07"},
    {"random.bin", "-s1", 20121, "a20065693b80d03cbdaf1b96ab9ce650be663a29367b6dbdf975513fba81d7b4"},
    {"random.bin", "-s0", 20127, "5509881b6961ecd6a38a132913428100487bac1c2461a64778563dc5f911e747"},
    {"image.pgm", "-s3", 3263, "8e4a7b4672e1a71f664277e6a45602b73df68c094e78f1976cd188dc742b215c"},
    {"image.pgm", "-s2", 6583, "79873d6c4f5642ed74e896c3ea8618a84b01236ffea3ec317e5c40c8aa2a5a8f"},
    {"image.pgm", "-s1", 2918, "c7f6822f23b53f457e60eac84d32d914c86b800d10ba6dc0b61c3b64fada6771"},
    {"image.pgm", "-s0", 2932, "d9124dd8fe7f48342208b783ce9a0ff4467d26dbc4ec32b8e5bce94c1579353e"},
    {"image24.bmp", "-s3", 8955, "34a10ba333713f646e3191a1a0dae6577ced6ee00dd5802d3b288960fd0e4b14"},
    {"image24.bmp", "-s2", 4906, "86884fbe991e7450836fc538bf31b85ff1e31cb60a69a580b0eca961ecb0c6c8"},
    {"image24.bmp", "-s1", 3856, "a5f2b8abdac37920f10c7c2d812b5af10d6ac9c3598ed5f1a64002741df4ca87"},
    {"image24.bmp", "-s0", 3075, "dcc32a17daae0e87705e746cb5f1254288ed21dcc9c93994d2f9373e53623f74"},
    {"audio8m.wav", "-s3", 3146, "150686fbde86225d91143bc42228293011d7aebf07f2e2d561eba8047a253531"},
    {"audio8m.wav", "-s2", 2301, "47a7adb3e2e5db4db0effcfda30c9f1988a43b32a6168319c64f880d56c16fa8"},
    {"audio8m.wav", "-s1", 2268, "e5d6620a11259d72628775540c00918cf3f4200a62678605dd179f9f31a413a5"},
    {"audio8m.wav", "-s0", 2295, "dda6608d55a7463ea46ea9907fc93bd17622724a9c2754b8cc83ed98a024cd98"},
    {"audio16s.wav", "-s3", 12350, "b01670379dc6632dbe80411a167655e6028a79f3779a8e078ee3af6430d9d5e8"},
    {"audio16s.wav", "-s2", 8904, "9ee9c316f64fe09e383884937c929b5bf1e8929ad5c59115322a847ba2245807"},
    {"audio16s.wav", "-s1", 6903, "e493397d349a916be092c6fb664c2b3e224c8c82cc9db4039e35b4068b409314"},
    {"audio16s.wav", "-s0", 6706, "74e542962cd54afd5afc3ac1b424ec111d70291720ffc794369beee64d2b39c7"},
    {"early_end_mono.wav", "-s3", 674, "1215b0f307115fbb099d266be0c44e9eb5edfab8409a21c3834fabd25ddb965a"},
    {"early_end_mono.wav", "-s2", 53, "1d7ef496dccd6e914b6a279851a008a3430db30fc5b9feab3f798e16c2904df2"},
    {"early_end_mono.wav", "-s1", 57, "1160cd42a598632d55aed3e71e8e01ae7620c5c8aa80b58bcb73a341326b0a21"},
    {"early_end_mono.wav", "-s0", 60, "9c0ddb0223cebe90aedf944d4865efe36ec44c80d942d32a23cf14fdcf5971f8"},
    {"early_end_stereo.wav", "-s3", 4321, "2a7784f65b40be908cc5bbaf5c13813001669435c7a7e849a38eb113109919f9"},
    {"early_end_stereo.wav", "-s2", 58, "0ffd4d34d099f0d5c96fe12ddd37e9cef7302705e1f99c2fc341e6a148a541fb"},
    {"early_end_stereo.wav", "-s1", 60, "c3c92fa597117285f94403812eb5ee814237fa79bbc6c12b8984a0728f43db1c"},
    {"early_end_stereo.wav", "-s0", 61, "409e333110e2e7d623c717ddde7cd14654aa3242f2c084d7e872a585ea9f1eb3"},
    // The strongest setting: a container of layout 2 (blocks coded by the mixing
    // model, or media by the stream of speed setting 0, whichever is shorter).
    {"text.txt", "-x", 9070, "4b08d35c864881c474ed6b003496449b9455a5612a46a43a05e01bf1986e753a"},
    {"binary.bin", "-x", 13151, "c62d9b5bbccec28789907c07d05ca5cde65c25bb410b0dba5643b851bb0a013c"},
    {"random.bin", "-x", 20066, "b661c398cc4eb31c6fcdb1f1fc11488467dc1f33595c956d559b8adf589c8e11"},
    {"image.pgm", "-x", 2960, "33a271a8281049af9398bc6d652a4f6a779f5ce832e1220bba82ec7cd7f4dfd1"},
    {"image24.bmp", "-x", 1633, "e48f29f325f1123dae2746f253eae0da20d64a824bbf839c84722f07c3b67eed"},
    {"audio8m.wav", "-x", 2354, "8f0129befe10fb2abcc8565c60108c7e6840fe9913efd9dae6f762fac4fe9577"},
    {"audio16s.wav", "-x", 6765, "070e86f0c1c34dbbd22c839d4eb3f2b4166f5d7268b0db1d80945f8fb4272b46"},
    {"early_end_mono.wav", "-x", 124, "ab401ce38c9a4e91acad3cdef5272adf61b7efe40e4b1e3fa08cf9922323ff4e"},
    {"early_end_stereo.wav", "-x", 125, "b3b7236b621aa6b7318cf4b8425a1c3926c5b9692f5d4fc9d4b67a8ffe999d5c"},
};

TEST(Golden, CompressedBytesAreUnchanged) {
    TempDir dir;
    for (const Golden& g : goldens) {
        SCOPED_TRACE(std::string(g.fixture) + " " + g.speed);
        const RunResult r = run_tarvik({g.speed, fixture(g.fixture), dir / "packed"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const Bytes packed = read_file(dir / "packed");
        EXPECT_EQ(packed.size(), g.size);
        EXPECT_EQ(sha256_hex(packed), g.sha256);
    }
}

// The block container's layout 1 (layout 2 for -x) of the fixtures twice over, in blocks of 2^16 bytes:
// the second time is references, the first cut into blocks with chained checks. Any
// change of the layout, the references found or a block's code changes a hash here.
TEST(Golden, ContainerBytesAreUnchanged) {
    struct Case {
        const char* speed;
        size_t size;
        const char* sha256;
    };
    const Case cases[] = {
        {"-s3", 65078, "d3155e15544efe18a27cfda735a9511a31e448309924a81bd4a73d0302533c63"},
        {"-s2", 61328, "c02d6d9727b98f92593e869db66e3aef8f6b7450f4a1b75671eb944b0c75054f"},
        {"-s1", 54189, "5a48411e947932e026cffa30c11ddeead8b08bf0c670c7e0233d6c654d6fd7c2"},
        {"-s0", 53362, "de8c1c3e3a1b720c79e0f0ad7c5fd310d294353e973045c360aad8828af5f3f5"},
        {"-x", 47789, "0c3c951af764f5b331340b54416ceaf0ebdfa454625edac38fd2289e5e9e4072"},
    };
    TempDir dir;
    Bytes twice;
    for (int round = 0; round < 2; ++round)
        for (const char* name : {"text.txt", "binary.bin", "random.bin", "image.pgm", "image24.bmp"}) {
            const Bytes part = read_file(fixture(name));
            twice.insert(twice.end(), part.begin(), part.end());
        }
    write_file(dir / "twice", twice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        const RunResult r = run_tarvik({c.speed, "-b16", dir / "twice", dir / "packed"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const Bytes packed = read_file(dir / "packed");
        EXPECT_EQ(packed.size(), c.size);
        EXPECT_EQ(sha256_hex(packed), c.sha256);
    }
}

// A header may name HITCACHE with speed mode 0 or 1 (no setting of ours writes one):
// main_graph then clones with the HITCACHE thresholds, 8 and 9, in its per-bit step
// and in the image walk. Decoding such a stream (a -s1 stream with the flag set)
// gives these bytes; the stream does not end where the model expects, so the run
// reports damage.
TEST(Golden, HitcacheFlagInSpeedModeOneDecodesWithItsThresholds) {
    struct Case {
        const char* fixture;
        size_t size;  // decoded bytes
        const char* sha256;
    };
    const Case cases[] = {
        {"text.txt", 7768, "8b6052441df146377ef1b2af3ded5043655070985832c1f246e527e4995ddbe1"},
        {"image.pgm", 926507, "65c92767364401ddab368914e4ef99ba030b9b0b4973b760653666aa27a677b4"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        ASSERT_EQ(run_tarvik({"-s1", fixture(c.fixture), dir / "packed"}).exit_code, 0);
        Bytes packed = read_file(dir / "packed");
        ASSERT_EQ(packed[7], 0) << "the header's HITCACHE byte";
        packed[7] = 1;
        write_file(dir / "flagged", packed);
        // A new name for each: a damaged restore never replaces an existing file.
        const std::string restored_name = dir / (std::string(c.fixture) + ".restored");
        run_tarvik({"-d", dir / "flagged", restored_name});
        const Bytes restored = read_file(restored_name);
        EXPECT_EQ(restored.size(), c.size);
        EXPECT_EQ(sha256_hex(restored), c.sha256);
    }
}

}  // namespace
