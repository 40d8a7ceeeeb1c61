// The progress line: percentage of the input where its size is known, the amount
// done, MB/s of original bytes and the time left, rewritten in place with \r on
// standard error four times a second by a thread of its own, so that it moves on
// however seldom the library reports; cleared at the end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "trv/trv.h"

struct ProgressMeter {
    std::string label;             // the file's name, shortened to fit the line
    uint64_t total = 0;            // the input's size, 0 when unknown
    bool total_is_packed = false;  // the input is compressed: the percentage follows packed bytes
    std::atomic<uint64_t> plain{0};   // original bytes so far (from the library's callback)
    std::atomic<uint64_t> packed{0};  // compressed bytes so far
    std::chrono::steady_clock::time_point start;
    std::mutex lock;               // guards `stopping` for the drawing thread's waits
    std::condition_variable wake;
    bool stopping = false;
    size_t drawn = 0;              // length of the line on the screen
    std::thread drawer;
};

// The line's text for the counts now.
static std::string progress_text(const ProgressMeter& meter) {
    const uint64_t plain = meter.plain.load(), packed = meter.packed.load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - meter.start).count();
    char text[160];
    std::string line = meter.label;
    const uint64_t done = meter.total_is_packed ? packed : plain;
    double fraction = -1;
    if (meter.total > 0) {
        fraction = done >= meter.total ? 1.0 : (double)done / (double)meter.total;
        std::snprintf(text, sizeof text, " %3d%%", (int)(100 * fraction));
        line += text;
    }
    std::snprintf(text, sizeof text, "  %.1f MB", (double)plain / 1e6);
    line += text;
    if (seconds > 0.2) {
        std::snprintf(text, sizeof text, "  %.2f MB/s", (double)plain / 1e6 / seconds);
        line += text;
    }
    if (fraction > 0.005 && seconds > 1) {
        const long left = (long)(seconds * (1 - fraction) / fraction + 0.5);
        std::snprintf(text, sizeof text, "  %ld:%02ld left", left / 60, left % 60);
        line += text;
    } else if (meter.total > 0) {
        line += "  -:-- left";
    }
    return line;
}

// Writes `text` on standard error in one call (partial writes are retried).
static void write_error_text(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += (size_t)n;
    }
}

// Rewrites the line in place, padding over a longer one drawn before.
static void draw(ProgressMeter& meter) {
    const std::string line = progress_text(meter);
    std::string out = "\r" + line;
    if (line.size() < meter.drawn) out += std::string(meter.drawn - line.size(), ' ');
    meter.drawn = line.size() > meter.drawn ? line.size() : meter.drawn;
    write_error_text(out);
}

// The drawing thread: a line at once, then every quarter of a second until stopped.
static void draw_until_stopped(ProgressMeter* meter) {
    std::unique_lock<std::mutex> held(meter->lock);
    for (;;) {
        draw(*meter);
        if (meter->wake.wait_for(held, std::chrono::milliseconds(250), [meter] { return meter->stopping; })) return;
    }
}

ProgressMeter* start_progress(const std::string& label, uint64_t total, bool total_is_packed) {
    ProgressMeter* meter = new ProgressMeter;
    meter->label = label.size() > 32 ? "..." + label.substr(label.size() - 29) : label;
    meter->total = total;
    meter->total_is_packed = total_is_packed;
    meter->start = std::chrono::steady_clock::now();
    meter->drawer = std::thread(draw_until_stopped, meter);
    return meter;
}

int progress_callback(void* context, const tarvik_progress_info* info) {
    ProgressMeter* meter = static_cast<ProgressMeter*>(context);
    // Reports of several workers may arrive in any order: the counts only grow.
    uint64_t seen = meter->plain.load();
    while (info->plain_bytes > seen && !meter->plain.compare_exchange_weak(seen, info->plain_bytes)) {
    }
    seen = meter->packed.load();
    while (info->packed_bytes > seen && !meter->packed.compare_exchange_weak(seen, info->packed_bytes)) {
    }
    return 0;
}

void stop_progress(ProgressMeter* meter) {
    if (meter == nullptr) return;
    {
        std::lock_guard<std::mutex> held(meter->lock);
        meter->stopping = true;
    }
    meter->wake.notify_all();
    meter->drawer.join();
    write_error_text("\r" + std::string(meter->drawn, ' ') + "\r");
    delete meter;
}
