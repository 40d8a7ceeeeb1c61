/*
 * Joins memory buffers to the library's source and sink callbacks: each adapter passes the address
 * of the caller's struct as context, so that struct must outlive the call. Both wrappers at the
 * end go through run_with, which hands back the written bytes even when the status is a failure.
 */
#include "api/api_io.h"

#include <algorithm>
#include <cstring>

static ptrdiff_t read_bytes_source(void* context, unsigned char* buffer, size_t size) {
    BytesSource& s = *static_cast<BytesSource*>(context);
    // Fails only while data is left beyond good; at the real end the result is 0. With 10 bytes
    // and good 4, a request for 8 gives 4 bytes and the next gives -1.
    if (s.pos >= s.good && s.pos < s.data->size()) return -1;
    const size_t n = std::min({size, s.data->size() - s.pos, s.good - s.pos});
    if (n > 0) std::memcpy(buffer, s.data->data() + s.pos, n);
    s.pos += n;
    return (ptrdiff_t)n;
}

tarvik_source source_over(BytesSource& source) { return {&source, read_bytes_source}; }

static int write_bytes_sink(void* context, const unsigned char* data, size_t size) {
    BytesSink& s = *static_cast<BytesSink*>(context);
    s.bytes.insert(s.bytes.end(), data, data + size);
    return 0;
}

tarvik_sink sink_into(BytesSink& sink) { return {&sink, write_bytes_sink}; }

int log_progress(void* context, const tarvik_progress_info* info) {
    ProgressLog& log = *static_cast<ProgressLog*>(context);
    // exchange returns the old value, so true means another call has not left yet.
    if (log.inside.exchange(true)) log.overlapped = true;
    const size_t number = log.events.size();
    log.events.push_back(info->event);
    log.plain.push_back(info->plain_bytes);
    log.packed.push_back(info->packed_bytes);
    log.inside = false;
    return number >= log.stop_at ? 1 : 0;
}

static WithRun run_with(bool compress, const tarvik_options& options, const Bytes& input) {
    WithRun run;
    tarvik_result_init(&run.result);
    BytesSource source{&input};
    BytesSink sink;
    run.status = compress ? tarvik_compress_with(&options, source_over(source), sink_into(sink), &run.result)
                          : tarvik_decompress_with(&options, source_over(source), sink_into(sink), &run.result);
    run.out = sink.bytes;
    return run;
}

WithRun compress_with(const tarvik_options& options, const Bytes& input) { return run_with(true, options, input); }
WithRun decompress_with(const tarvik_options& options, const Bytes& input) { return run_with(false, options, input); }
