// A stream object: its stores are obtained when it is created and given back when
// it is destroyed.
#include <new>

#include "stream/stream.h"

Stream* create_stream(const RunSettings& settings) {
    Stream* s = new (std::nothrow) Stream;
    if (s == nullptr) return nullptr;
    s->settings = settings;
    s->sizes = size_stores(settings);
    const StoreSizes& z = s->sizes;
    // In speed mode 2 size_stores leaves the last four sizes at 0.
    const int32_t graph_bytes[5] = {z.main_graph, z.fast_graph, z.slow_graph, z.hit_graph, z.guess_graph};
    const int32_t mode = settings.SpeedMode;
    // The chain stops at the first failure, so later models may never have been created when
    // destroy_stream runs all three release functions; each has to cope with that.
    bool ok = create_dmc_graphs(s->dmc, mode, settings.UseHitCache != 0, graph_bytes) &&
              create_analysis(s->analysis, mode, settings.image_detection != 0, settings.audio_detection != 0,
                              z.history_size) &&
              create_counters(s->counters, mode, settings.counter_update_mode);
    if (ok && mode != 2) init_mixer(s->mixer);
    if (!ok) {
        destroy_stream(s);
        return nullptr;
    }
    return s;
}

void destroy_stream(Stream* s) {
    if (s == nullptr) return;
    release_dmc_graphs(s->dmc);
    release_analysis(s->analysis);
    release_counters(s->counters);
    delete s;
}

// Works from the settings alone and obtains nothing: memory level 0 in speed mode 2 gives 64 << 20
// = 67108864 bytes plus sizeof(Stream).
uint64_t stream_memory(const RunSettings& settings) {
    uint64_t bytes = (uint64_t)size_stores(settings).MemoryMegabytes << 20;
    if (settings.SpeedMode != 2) bytes += (uint64_t)sizeof(CounterSlot) * counter_slots;
    return bytes + sizeof(Stream);
}

void prime_stream(Stream& s, const StreamPrime& prime) {
    StreamAnalysis& a = s.analysis;
    a.AudioSampleBits = prime.AudioSampleBits;
    a.AudioChannels = prime.AudioChannels;
    a.PixelBits = prime.PixelBits;
    a.image_width = prime.image_width;
    // Symbols of a fresh stream are numbered from 1, so the count still to come is also the last
    // detected symbol's number: 1000 remaining covers symbols 1 to 1000.
    a.detect_end = prime.remaining;
    for (int i = 0; i < 4; ++i) s.audio.history[i] = prime.audio_history[i];
}
