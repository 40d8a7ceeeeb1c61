// Stream objects for the tests: fresh models of a speed setting, and whole
// in-memory runs that let a test look at what the run did.
#pragma once

#include <memory>

#include "io/memory_io.h"
#include "stream/stream.h"
#include "test_util.h"

// A byte reader over `data` and a byte writer that appends to `out`, as the coding
// loops use them (both must outlive the reader and the writer).
struct MemoryReader {
    MemorySource source;
    ByteReader reader;
};
struct MemoryWriter {
    Bytes* out;
    ByteWriter writer;
};
std::unique_ptr<MemoryReader> reader_of(const Bytes& data);
std::unique_ptr<MemoryWriter> writer_into(Bytes& out);

// append_to: the library's sink that appends to `out`.
tarvik_sink append_to(Bytes& out);

struct StreamDeleter {
    void operator()(Stream* s) const { destroy_stream(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

// fresh_stream: a stream with fresh models for the speed digit and memory level, as a
// run of `tarvik -s<digit> -m<level>` starts. Never null (a failure throws).
StreamPtr fresh_stream(int speed_digit, int memory_level = 0);

// A whole run in memory with a stream of its own: its status, the bytes it wrote
// (the header included) and the stream afterwards, for its models and statistics.
struct MemoryRun {
    tarvik_status status = TARVIK_OK;
    Bytes out;
    StreamPtr stream;
};
MemoryRun encode_in_memory(int speed_digit, const Bytes& data, int memory_level = 0);
MemoryRun decode_in_memory(const Bytes& packed);

// fresh_analysis: the stream analysis alone, as a stream of the speed digit starts
// it, with the setting's history or one of `history_size` entries after the guard zone.
struct AnalysisDeleter {
    void operator()(StreamAnalysis* a) const;
};
using AnalysisPtr = std::unique_ptr<StreamAnalysis, AnalysisDeleter>;
AnalysisPtr fresh_analysis(int speed_digit, int32_t history_size = 0);
