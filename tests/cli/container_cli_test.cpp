// The block container, the check mode and the filter mode as a user meets them:
// the built binary through files, real pipes and tar.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Runs a shell command line in `dir`; returns its exit code.
int shell(const TempDir& dir, const std::string& command) {
    const std::string line = "cd '" + dir.path + "' && " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::string tarvik = std::string("'") + TARVIK_BIN + "'";

TEST(ContainerCommandLine, RoundTripAndCheckWithAnyWorkers) {
    TempDir dir;
    const Bytes data = text_like(300000, 9);
    write_file(dir / "in", data);
    const RunResult packed = run_tarvik({"-s2", "-p3", "in", "in.trv"}, dir.path);
    ASSERT_EQ(packed.exit_code, 0) << packed.out;
    EXPECT_EQ(read_file(dir / "in.trv")[1], 0x42);
    for (const char* workers : {"-p1", "-p"}) {
        const RunResult back = run_tarvik({"-d", workers, "in.trv", "back"}, dir.path);
        EXPECT_EQ(back.exit_code, 0) << back.out;
        EXPECT_TRUE(read_file(dir / "back") == data);
    }
    const RunResult check = run_tarvik({"-t", "in.trv"}, dir.path);
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("Bytes decoded to 300000 Bytes"), std::string::npos) << check.out;

    // The check mode reads the single stream too, and both report damage with exit 1.
    ASSERT_EQ(run_tarvik({"-s3", "in", "single.trv"}, dir.path).exit_code, 0);
    EXPECT_EQ(run_tarvik({"-t", "single.trv"}, dir.path).exit_code, 0);
    Bytes damaged = read_file(dir / "in.trv");
    damaged[damaged.size() / 2] ^= 0x10;
    write_file(dir / "damaged.trv", damaged);
    const RunResult bad = run_tarvik({"-t", "damaged.trv"}, dir.path);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.out.find("Block 0 (bytes 0 to 299999 of the restored output) is damaged.\n"), std::string::npos)
        << bad.out;
    EXPECT_FALSE(file_exists(dir / "damaged")) << "the check mode writes nothing";
}

// -x, the strongest setting: the block container's layout 2 by any number of
// workers, restored (-d), checked (-t) and listed (-l), alone and followed by a
// container of another setting; through a pipe too.
TEST(ContainerCommandLine, StrongestSetting) {
    TempDir dir;
    Bytes data = text_like(100000, 12);
    const Bytes wav = read_file(fixture("audio16s.wav"));
    data.insert(data.end(), wav.begin(), wav.end());
    write_file(dir / "in", data);
    const RunResult packed = run_tarvik({"-x", "-p2", "-b16", "in", "x.trv"}, dir.path);
    ASSERT_EQ(packed.exit_code, 0) << packed.out;
    const Bytes x = read_file(dir / "x.trv");
    ASSERT_GE(x.size(), 8u);
    EXPECT_EQ(x[1], 0x42);
    EXPECT_EQ(x[2], 1) << "the model's version";
    EXPECT_EQ(x[3], 0) << "-m0";
    EXPECT_EQ(x[6], 2) << "layout 2";
    EXPECT_LE(x.size(), data.size() + 200);
    for (const char* workers : {"-p1", "-p3"}) {
        ASSERT_EQ(run_tarvik({"-p", workers, "-b16", "-x", "in", "again.trv"}, dir.path).exit_code, 0);
        EXPECT_TRUE(read_file(dir / "again.trv") == x) << workers;
    }
    ASSERT_EQ(run_tarvik({"-x", "-m1", "-b16", "in", "m1.trv"}, dir.path).exit_code, 0);
    EXPECT_EQ(read_file(dir / "m1.trv")[3], 1);

    const RunResult back = run_tarvik({"-d", "x.trv", "back"}, dir.path);
    EXPECT_EQ(back.exit_code, 0) << back.out;
    EXPECT_TRUE(read_file(dir / "back") == data);
    const RunResult check = run_tarvik({"-t", "x.trv"}, dir.path);
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("Bytes decoded to " + std::to_string(data.size()) + " Bytes"), std::string::npos);
    const RunResult listed = run_tarvik({"-l", "x.trv"}, dir.path);
    EXPECT_EQ(listed.exit_code, 0) << listed.out;
    for (const std::string& line : std::vector<std::string>{"Format: block container, layout 2\n",
                                   "Settings: -x -m0 (the strongest setting, model version 1)\n",
                                   "Block size: 65536 bytes (-b16)\n", "Blocks: 2 (",
                                   "Original size: " + std::to_string(data.size()) + " bytes\n",
                                   "Compressed size: " + std::to_string(x.size()) + " bytes\n"})
        EXPECT_NE(listed.out.find(line), std::string::npos) << line << " in " << listed.out;

    // A container of -x and one of -s3 one after another.
    ASSERT_EQ(run_tarvik({"-s3", "-p", "in", "s3.trv"}, dir.path).exit_code, 0);
    ASSERT_EQ(shell(dir, "cat x.trv s3.trv > both.trv"), 0);
    ASSERT_EQ(run_tarvik({"-d", "both.trv", "both"}, dir.path).exit_code, 0);
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_TRUE(read_file(dir / "both") == twice);
    EXPECT_NE(run_tarvik({"-l", "both.trv"}, dir.path).out.find("Containers: 2, one after another\n"),
              std::string::npos);

    EXPECT_EQ(shell(dir, "cat in | " + tarvik + " -c -x 2>/dev/null | " + tarvik + " -c -d -x 2>/dev/null | cmp - in"),
              0)
        << "one switch string both ways";
}

TEST(ContainerCommandLine, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-px", "a", "b"}, "unknown workers switch.\n"},
        {{"-p99999", "a", "b"}, "unknown workers switch.\n"},
        {{"-b15", "a", "b"}, "unknown block size switch.\n"},
        {{"-b031", "a", "b"}, "unknown block size switch.\n"},
        {{"-t", "a", "b"}, "not enough or too many arguments.\n"},
        {{"-c", "a"}, ""},  // in filter mode the message goes to standard error
        {{"-t", "-d", "a"}, "Usage"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_tarvik(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

// Filter mode: standard input to standard output through real pipes, the messages
// on standard error; the single stream and the container alike.
TEST(ContainerCommandLine, FilterThroughPipes) {
    TempDir dir;
    write_file(dir / "in", text_like(200000, 2));
    for (const char* switches : {"-s3", "-s2 -p2"}) {
        SCOPED_TRACE(switches);
        EXPECT_EQ(shell(dir, "cat in | " + tarvik + " -c " + std::string(switches) + " 2>msg | cat > in.trv"), 0);
        EXPECT_EQ(read_file(dir / "msg").size(), 0u) << "no banner or statistics into a file";
        EXPECT_EQ(shell(dir, "cat in.trv | " + tarvik + " -c -d 2>/dev/null | cmp - in"), 0);
        EXPECT_EQ(shell(dir, "head -c 1000 in.trv | " + tarvik + " -c -d >/dev/null 2>&1"), 1) << "damage: exit 1";
    }
}

TEST(ContainerCommandLine, TarBothWays) {
    TempDir dir;
    ASSERT_EQ(shell(dir, "mkdir -p src/sub out && echo hello > src/a && head -c 70000 /dev/urandom > src/sub/b"), 0);
    write_file(dir / "src/c", text_like(100000, 1));
    for (const std::string& filter : {tarvik + " -c", tarvik + " -c -p2 -s2"}) {
        SCOPED_TRACE(filter);
        ASSERT_EQ(shell(dir, "tar -I \"" + filter + "\" -cf x.tar.trv -C src . 2>/dev/null"), 0);
        ASSERT_EQ(shell(dir, "rm -rf out && mkdir out && tar -I \"" + filter + "\" -xf x.tar.trv -C out 2>/dev/null"),
                  0);
        EXPECT_EQ(shell(dir, "diff -r src out"), 0);
    }
}

// Under an address-space limit from 20 MB to 4 GB, compressing and restoring with one
// worker and with four, with a large model store in small blocks and a small store in
// large blocks: each run either finishes or says "Memory Allocation failed." with
// exit code 1, the existing output as it was and no temporary left. The sanitizers
// reserve address space of their own, so their builds leave this out.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ContainerCommandLine, EveryAddressSpaceLimitEndsCleanly) {
    TempDir dir;
    const Bytes plain = text_like(300000, 11);
    write_file(dir / "plain", plain);
    const Bytes old_output = {'o', 'l', 'd'};
    struct Setting {
        std::vector<std::string> switches;
    };
    for (const Setting& setting : {Setting{{"-s1", "-m9", "-b16"}}, Setting{{"-s3", "-b24"}}}) {
        std::vector<std::string> pack_args = setting.switches;
        pack_args.insert(pack_args.end(), {"-p", "plain", "packed"});
        ASSERT_EQ(run_tarvik(pack_args, dir.path).exit_code, 0);
        for (const uint64_t megabytes : {20, 40, 80, 160, 320, 640, 1280, 2560, 4096}) {
            const auto limit_address_space = [megabytes] {
                const struct rlimit limit = {(rlim_t)(megabytes << 20), (rlim_t)(megabytes << 20)};
                setrlimit(RLIMIT_AS, &limit);
            };
            for (const char* workers : {"-p1", "-p4"}) {
                std::vector<std::string> compress = setting.switches;
                compress.insert(compress.end(), {workers, "plain", "out"});
                for (const std::vector<std::string>& args :
                     {compress, std::vector<std::string>{"-d", workers, "packed", "out"}}) {
                    SCOPED_TRACE(setting.switches[0] + " " + args[0] + " " + workers + " under " +
                                 std::to_string(megabytes) + " MB");
                    write_file(dir / "out", old_output);
                    const RunResult r = finish_tarvik(start_tarvik(args, dir.path, limit_address_space));
                    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out;
                    if (r.exit_code == 1) {
                        EXPECT_NE(r.out.find("Memory Allocation failed.\n"), std::string::npos) << r.out;
                        EXPECT_EQ(read_file(dir / "out"), old_output);
                    } else if (args[0] == "-d") {
                        EXPECT_TRUE(read_file(dir / "out") == plain);
                    }
                    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out", "packed", "plain"}));
                }
            }
        }
        std::remove((dir / "packed").c_str());
    }
}
#endif

}  // namespace
