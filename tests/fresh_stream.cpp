/*
 * Builds the streams, analyses and in-memory byte channels that tests run on, and drives whole
 * encode or decode runs over them. Each run joins a reader over the input to a writer that appends
 * to the result's own buffer, then hands both to the coding loop. Failed allocations throw, while
 * coding failures come back as a status.
 */
#include "fresh_stream.h"

#include <stdexcept>

StreamPtr fresh_stream(int speed_digit, int memory_level) {
    StreamPtr s(create_stream(settings_for(speed_digit, memory_level)));
    if (!s) throw std::runtime_error("the stream's stores could not be obtained");
    return s;
}

static int append_bytes(void* context, const unsigned char* data, size_t size) {
    Bytes& out = *static_cast<Bytes*>(context);
    out.insert(out.end(), data, data + size);
    return 0;
}

tarvik_sink append_to(Bytes& out) { return {&out, append_bytes}; }

std::unique_ptr<MemoryReader> reader_of(const Bytes& data) {
    auto m = std::make_unique<MemoryReader>();
    m->source = memory_source(data.data(), data.size());
    m->reader.source = source_of(m->source);
    return m;
}

std::unique_ptr<MemoryWriter> writer_into(Bytes& out) {
    auto m = std::make_unique<MemoryWriter>();
    m->out = &out;
    m->writer.sink = append_to(out);
    return m;
}

MemoryRun encode_in_memory(int speed_digit, const Bytes& data, int memory_level) {
    MemoryRun run;
    // The writer below keeps a pointer to run.out, so run is declared first and outlives it.
    run.stream = fresh_stream(speed_digit, memory_level);
    const auto in = reader_of(data);
    const auto out = writer_into(run.out);
    run.status = encode_stream(*run.stream, in->reader, out->writer, nullptr);
    return run;
}

MemoryRun decode_in_memory(const Bytes& packed) {
    MemoryRun run;
    const auto in = reader_of(packed);
    const auto out = writer_into(run.out);
    RunSettings settings;
    unsigned char header[8];
    // The header bytes are read while the arguments are evaluated, so parse_header sees them
    // filled, along with the count obtained.
    if (!parse_header(header, read_bytes(in->reader, header, sizeof header), settings)) {
        run.status = TARVIK_UNKNOWN_FORMAT;
        // On this path stream stays null and out empty, so callers check status first.
        return run;
    }
    run.stream.reset(create_stream(settings));
    if (!run.stream) throw std::runtime_error("the stream's stores could not be obtained");
    run.status = decode_stream(*run.stream, in->reader, out->writer, nullptr);
    return run;
}

void AnalysisDeleter::operator()(StreamAnalysis* a) const {
    // Releasing needs the object still alive, so it precedes the delete.
    release_analysis(*a);
    delete a;
}

AnalysisPtr fresh_analysis(int speed_digit, int32_t history_size) {
    const RunSettings settings = settings_for(speed_digit, 0);
    AnalysisPtr a(new StreamAnalysis);
    if (history_size == 0) history_size = size_stores(settings).history_size;
    // If this fails, the throw destroys a, whose deleter still calls release_analysis.
    if (!create_analysis(*a, settings.SpeedMode, settings.image_detection != 0, settings.audio_detection != 0,
                         history_size))
        throw std::runtime_error("the history could not be obtained");
    return a;
}
