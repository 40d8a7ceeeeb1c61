// dedup.cpp: long-range duplicates, found through content-defined chunks.
//
// The encoder cuts its input into chunks whose ends are chosen by the content: a
// gear rolling hash, which depends on the last 64 bytes only, ends a chunk where its
// top bits are zero (between a least and a greatest chunk length). A run of bytes
// that occurs twice is therefore cut the same way in both places, however it lies.
// Each chunk's XXH3-64 goes into a bounded index (fingerprint -> where the chunk
// starts); a chunk whose fingerprint is found there, and whose bytes really equal
// the bytes at the indexed place, seeds a match. The match grows backward over
// literals not yet given out and forward as far as the bytes agree, across calls;
// when it stops, it becomes a reference if it is dedup_min_match bytes or longer.
//
// Every decision depends on the bytes alone, never on how they were handed over:
// the chunker, the index and the match advance byte position by byte position,
// the window always holds what any decision may look at, and the input is taken in
// slices of at most slice_bytes so that this holds. Any cutting of the input into
// dedup_feed calls gives the same literals and references.
//
// Data without repeats costs a table lookup, a shift and an add per byte (the first
// bytes of a chunk are skipped, as they cannot end it), and one fingerprint and one
// index probe per chunk of about 380 bytes; the chunks are scanned a few ahead of
// their lookups, so that the probe's bucket is already on its way from memory.
//
// The decoder keeps the restored output within reach as the pieces it came in (a
// block's literals as they are, copied bytes in pieces of their own) and copies from
// them through a small buffer, byte by byte in effect (a copy longer than its
// distance repeats the pattern).
#include "container/dedup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "platform/platform.h"
#include "platform/prefault.h"

namespace {

constexpr uint64_t slice_bytes = (uint64_t)1 << 16;  // the input is taken at most this much at a time
constexpr uint64_t min_chunk = 128;                  // no chunk ends before this many bytes
constexpr uint64_t max_chunk = 4096;                 // every chunk ends at this many bytes
constexpr uint64_t gear_span = 64;                   // the gear hash depends on the last 64 bytes only
constexpr uint64_t boundary_mask = ~(uint64_t)0 << 56;  // top 8 bits zero: a chunk ends (1 in 256)
constexpr uint64_t back_reach = 8192;                // a match grows at most this far before its chunk
// The encoder's window holds this much beyond 2^reach_log2: the slice being taken,
// the chunk in progress, and the bytes a match may grow backward over.
constexpr uint64_t ring_slack = slice_bytes + max_chunk + back_reach;
constexpr uint64_t index_span = 128;                 // window bytes per index entry (about 3 per chunk)
constexpr uint64_t bucket_entries = 4;               // entries probed together (one cache line)
constexpr uint64_t chunk_queue = 4;                  // chunks scanned ahead of their lookup

struct GearTable {
    uint64_t value[256];
};

// make_gear_table: 256 fixed pseudo-random constants, splitmix64 of the index.
constexpr GearTable make_gear_table() {
    GearTable t{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        t.value[i] = z ^ (z >> 31);
    }
    return t;
}

constexpr GearTable gear = make_gear_table();

// A chunk scanned, waiting to be looked up: where it ends, its fingerprint.
struct ChunkEnd {
    uint64_t end;
    uint64_t fingerprint;
};

struct IndexEntry {
    uint64_t fingerprint;
    uint64_t place;  // where the chunk starts in the original, plus 1; 0: empty
};

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

struct DedupEncoder {
    uint64_t reach = 0;              // 2^reach_log2
    unsigned char* ring = nullptr;   // input byte p at ring[p % ring_cap]
    uint64_t ring_cap = 0;           // reach + ring_slack, mapped whole
    Prefault* prefault = nullptr;    // takes the window's pages ahead of the input
    IndexEntry* index = nullptr;     // (bucket_mask + 1) buckets of bucket_entries
    uint64_t bucket_mask = 0;
    unsigned char* scratch = nullptr;  // max_chunk bytes: a chunk that wraps in the ring
    uint64_t seen = 0;               // input bytes taken
    // the chunker: chunks are scanned ahead and queued, then looked up in order
    uint64_t chunk_start = 0;        // where the next chunk to look up starts
    uint64_t scan_start = 0;         // where the chunk being scanned starts
    uint64_t scan = 0;               // the next byte for the rolling hash
    uint64_t gear_hash = 0;
    ChunkEnd queue[chunk_queue];     // chunks ended, not yet looked up
    uint64_t queue_head = 0, queued = 0;
    // the match in progress
    bool matching = false;
    uint64_t match_start = 0, match_end = 0, match_distance = 0;
    uint64_t lookup_floor = 0;       // the end of the last match: chunks ending there or before are not looked up
    uint64_t last_ref_end = 0;       // the end of the last reference
    // what has been given out
    uint64_t decided = 0;            // bytes given out as literals or references
    uint64_t literals_pending = 0;   // literals given out since the last reference
};

// A piece of the restored output kept for references: a block's literals handed
// over whole, or bytes copied in, up to dedup_piece_bytes a piece.
struct WindowPiece {
    uint64_t start;  // the restored position of its first byte
    std::vector<unsigned char> bytes;
};

struct DedupDecoder {
    uint64_t reach = 0;
    std::deque<WindowPiece> pieces;  // every restored byte still within reach, in order
    bool filling = false;            // the newest piece is one of copied bytes, with room
    uint64_t restored = 0;           // bytes restored so far
    unsigned char bounce[1 << 16];   // a copy's piece on its way out
};

namespace {

// equal_prefix: how many of the first n bytes of a and b agree, from the start.
uint64_t equal_prefix(const unsigned char* a, const unsigned char* b, uint64_t n) {
    uint64_t i = 0;
    while (i + 8 <= n) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) break;
        i += 8;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// equal_run: how many of the n byte pairs (p + i, q + i) of the encoder's window
// agree, from i = 0. Every byte named must be in the window.
uint64_t equal_run(const DedupEncoder& e, uint64_t p, uint64_t q, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        const uint64_t pi = (p + done) % e.ring_cap, qi = (q + done) % e.ring_cap;
        const uint64_t seg = min_u64(n - done, min_u64(e.ring_cap - pi, e.ring_cap - qi));
        const uint64_t k = equal_prefix(e.ring + pi, e.ring + qi, seg);
        done += k;
        if (k < seg) break;
    }
    return done;
}

unsigned char ring_byte(const DedupEncoder& e, uint64_t p) { return e.ring[p % e.ring_cap]; }

// take_into_ring: stores n more input bytes after the `seen` bytes.
void take_into_ring(DedupEncoder& e, const unsigned char* data, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        const uint64_t at = (e.seen + done) % e.ring_cap;
        const uint64_t seg = min_u64(n - done, e.ring_cap - at);
        std::memcpy(e.ring + at, data + done, (size_t)seg);
        done += seg;
    }
    e.seen += n;
    if (e.seen <= e.ring_cap) prefault_to(e.prefault, (size_t)e.seen);
}

// give_literals: gives out the bytes from `decided` up to `upto` (no-op if not past
// it) as literals.
void give_literals(DedupEncoder& e, uint64_t upto, std::vector<unsigned char>& literals) {
    while (e.decided < upto) {
        const uint64_t at = e.decided % e.ring_cap;
        const uint64_t seg = min_u64(upto - e.decided, e.ring_cap - at);
        literals.insert(literals.end(), e.ring + at, e.ring + at + seg);
        e.decided += seg;
        e.literals_pending += seg;
    }
}

// end_match: the match in progress has stopped at match_end; a long enough one is
// given out as a reference (after the literals before it), a shorter one leaves its
// bytes to be literals. Chunks ending within it are not looked up afterwards.
//
// A match stops only at a byte that differs from its source (or at the end of the
// input), so the next reference never continues this one: a following reference
// with no literals between and the same distance would have to begin with that
// very byte. Such references therefore need no merging.
void end_match(DedupEncoder& e, std::vector<unsigned char>& literals, std::vector<DedupRef>& refs) {
    e.matching = false;
    e.lookup_floor = e.match_end;
    const uint64_t length = e.match_end - e.match_start;
    if (length < dedup_min_match) return;
    give_literals(e, e.match_start, literals);
    refs.push_back({e.literals_pending, e.match_distance, length});
    e.literals_pending = 0;
    e.decided = e.match_end;
    e.last_ref_end = e.match_end;
}

// try_match: the chunk [a, b) has the fingerprint of the chunk indexed at s; starts
// a match when s is within reach and the bytes really agree, grown backward over
// bytes that may still go into a reference. Returns whether it started.
bool try_match(DedupEncoder& e, uint64_t a, uint64_t b, uint64_t s) {
    if (s >= a || a - s > e.reach) return false;
    const uint64_t d = a - s;
    uint64_t floor = a > back_reach ? a - back_reach : 0;
    if (floor < e.last_ref_end) floor = e.last_ref_end;
    // The window holds every byte looked at here (ring_slack); this only guards it.
    const uint64_t lowest = floor > d ? floor - d : 0;
    if (e.seen > e.ring_cap && lowest < e.seen - e.ring_cap) return false;
    if (equal_run(e, a, s, b - a) < b - a) return false;
    // b > lookup_floor >= last_ref_end: the match keeps at least one byte after clamping.
    uint64_t start = a < e.last_ref_end ? e.last_ref_end : a;
    if (start >= b) return false;
    while (start > floor && start > d && ring_byte(e, start - 1) == ring_byte(e, start - 1 - d)) --start;
    e.matching = true;
    e.match_start = start;
    e.match_end = b;
    e.match_distance = d;
    return true;
}

// scan_to_boundary: advances the rolling hash up to `limit` (at most `seen`) until
// the chunk being scanned ends; that chunk then joins the queue of chunks to look
// up, with its fingerprint, and its index bucket is fetched into the cache while
// the next chunks are scanned. Returns whether a chunk ended.
bool scan_to_boundary(DedupEncoder& e, uint64_t limit) {
    while (e.scan < limit) {
        const uint64_t hash_from = e.scan_start + min_chunk - gear_span;
        if (e.scan < hash_from) {  // these bytes cannot end the chunk nor reach its first test
            e.scan = min_u64(hash_from, limit);
            continue;
        }
        const uint64_t test_from = e.scan_start + min_chunk - 1;  // the byte after which the first test is made
        const uint64_t force_at = e.scan_start + max_chunk;
        const uint64_t at = e.scan % e.ring_cap;
        const uint64_t seg = min_u64(min_u64(limit, force_at) - e.scan, e.ring_cap - at);
        const unsigned char* p = e.ring + at;
        uint64_t h = e.gear_hash, i = 0;
        if (e.scan < test_from) {
            const uint64_t m = min_u64(seg, test_from - e.scan);
            for (; i < m; ++i) h = (h << 1) + gear.value[p[i]];
        }
        bool found = false;
        for (; i < seg; ++i) {
            h = (h << 1) + gear.value[p[i]];
            if ((h & boundary_mask) == 0) {
                ++i;
                found = true;
                break;
            }
        }
        e.scan += i;
        e.gear_hash = h;
        if (!found && e.scan != force_at) continue;
        const uint64_t a = e.scan_start, n = e.scan - a;
        const uint64_t from = a % e.ring_cap;
        const unsigned char* bytes = e.ring + from;
        if (from + n > e.ring_cap) {
            const uint64_t first = e.ring_cap - from;
            std::memcpy(e.scratch, e.ring + from, (size_t)first);
            std::memcpy(e.scratch + first, e.ring, (size_t)(n - first));
            bytes = e.scratch;
        }
        const uint64_t fingerprint = XXH3_64bits(bytes, (size_t)n);
        __builtin_prefetch(e.index + (fingerprint & e.bucket_mask) * bucket_entries);
        e.queue[(e.queue_head + e.queued) % chunk_queue] = {e.scan, fingerprint};
        ++e.queued;
        e.scan_start = e.scan;
        return true;
    }
    return false;
}

// look_up_chunk: the chunk from chunk_start to b, with this fingerprint, is the next
// one in order. Its fingerprint is looked up (unless a match is in progress or it
// ends within the last match) and then indexed, the newest place replacing an older
// one of the same fingerprint, or else the oldest entry of its bucket. Returns
// whether a match started.
bool look_up_chunk(DedupEncoder& e, uint64_t b, uint64_t fingerprint) {
    const uint64_t a = e.chunk_start;
    IndexEntry* bucket = e.index + (fingerprint & e.bucket_mask) * bucket_entries;
    IndexEntry* slot = nullptr;
    for (uint64_t i = 0; i < bucket_entries; ++i)
        if (bucket[i].place != 0 && bucket[i].fingerprint == fingerprint) slot = &bucket[i];
    bool started = false;
    if (slot != nullptr && !e.matching && b > e.lookup_floor) started = try_match(e, a, b, slot->place - 1);
    if (slot == nullptr) {
        slot = &bucket[0];
        for (uint64_t i = 1; i < bucket_entries; ++i)
            if (bucket[i].place < slot->place) slot = &bucket[i];
    }
    slot->fingerprint = fingerprint;
    slot->place = a + 1;
    e.chunk_start = b;
    return started;
}

// run_chunker: ends the chunks up to `limit` (at most `seen`) and looks them up in
// order, the scan running a few chunks ahead of the lookups (the chunks depend on
// the bytes alone); stops early, returning true, when a match starts. Returns false
// with every chunk that ended looked up.
bool run_chunker(DedupEncoder& e, uint64_t limit) {
    for (;;) {
        while (e.queued < chunk_queue && scan_to_boundary(e, limit)) {
        }
        if (e.queued == 0) return false;
        const ChunkEnd next = e.queue[e.queue_head];
        e.queue_head = (e.queue_head + 1) % chunk_queue;
        --e.queued;
        if (look_up_chunk(e, next.end, next.fingerprint)) return true;
    }
}

// advance: decides what the bytes taken so far allow, then gives out the literals
// no later decision can take back: those before the match in progress once it is
// long enough to be kept, and otherwise those more than back_reach before the chunk
// in progress (a later match grows backward no further than that).
void advance(DedupEncoder& e, std::vector<unsigned char>& literals, std::vector<DedupRef>& refs) {
    for (;;) {
        if (e.matching) {
            const uint64_t n = e.seen - e.match_end;
            const uint64_t k = equal_run(e, e.match_end, e.match_end - e.match_distance, n);
            e.match_end += k;
            if (k < n) {
                end_match(e, literals, refs);
                continue;
            }
            run_chunker(e, e.seen);  // indexes the chunks within the match
            break;
        }
        if (!run_chunker(e, e.seen)) break;
    }
    uint64_t upto = e.chunk_start > back_reach ? e.chunk_start - back_reach : 0;
    if (e.matching) upto = e.match_end - e.match_start >= dedup_min_match ? e.match_start : min_u64(upto, e.match_start);
    give_literals(e, upto, literals);
}

// forget_old: drops the pieces no reference can reach any more (their last byte
// more than the reach back).
void forget_old(DedupDecoder& d) {
    while (!d.pieces.empty()) {
        const WindowPiece& oldest = d.pieces.front();
        if (d.restored - (oldest.start + oldest.bytes.size()) < d.reach) break;
        d.pieces.pop_front();  // never the newest: it ends where the output does
    }
}

// give_out: n restored bytes, copied into the window (into the newest piece while
// it has room), then to `out` and to `whole`. Throws std::bad_alloc, having written
// nothing, when the window cannot hold them.
void give_out(DedupDecoder& d, const unsigned char* p, uint64_t n, ByteWriter& out, XXH3_state_t* whole) {
    for (uint64_t done = 0; done < n;) {
        if (!d.filling || d.pieces.back().bytes.size() == dedup_piece_bytes) {
            d.pieces.push_back({d.restored + done, {}});
            d.filling = true;
            d.pieces.back().bytes.reserve((size_t)dedup_piece_bytes);
        }
        std::vector<unsigned char>& piece = d.pieces.back().bytes;
        const uint64_t m = min_u64(n - done, dedup_piece_bytes - piece.size());
        piece.insert(piece.end(), p + done, p + done + m);
        done += m;
    }
    write_bytes(out, p, (size_t)n);
    if (whole != nullptr) XXH3_64bits_update(whole, p, (size_t)n);
    d.restored += n;
    forget_old(d);
}

// window_bytes: n restored bytes from `pos` on (all in the window) into `to`.
void window_bytes(const DedupDecoder& d, uint64_t pos, uint64_t n, unsigned char* to) {
    // The piece holding pos: the last one that starts at or before it.
    auto it = std::upper_bound(d.pieces.begin(), d.pieces.end(), pos,
                               [](uint64_t p, const WindowPiece& piece) { return p < piece.start; });
    --it;
    for (uint64_t done = 0; done < n; ++it) {
        const uint64_t at = pos + done - it->start;
        const uint64_t m = min_u64(n - done, it->bytes.size() - at);
        std::memcpy(to + done, it->bytes.data() + at, (size_t)m);
        done += m;
    }
}

}  // namespace

uint64_t dedup_index_bytes(uint32_t reach_log2) {
    return ((uint64_t)1 << reach_log2) / index_span * sizeof(IndexEntry);
}

DedupEncoder* create_dedup_encoder(uint32_t reach_log2) {
    if (reach_log2 < dedup_min_reach_log2 || reach_log2 > dedup_max_reach_log2) return nullptr;
    const uint64_t reach = (uint64_t)1 << reach_log2;
    const uint64_t entries = reach / index_span;
    if (reach + ring_slack > (uint64_t)SIZE_MAX || entries > (uint64_t)SIZE_MAX / sizeof(IndexEntry)) return nullptr;
    DedupEncoder* e = new (std::nothrow) DedupEncoder;
    if (e == nullptr) return nullptr;
    e->reach = reach;
    e->ring_cap = reach + ring_slack;
    e->bucket_mask = entries / bucket_entries - 1;
    // Both are mapped whole: their pages cost nothing until the input reaches them,
    // and the index starts empty (zero) without being written. The window is written
    // in order and read near its end, so it stays on small pages, which a fresh
    // process gets much sooner than huge ones; the index is probed at random, where
    // huge pages save a translation miss per probe.
    e->ring = (unsigned char*)obtain_store((size_t)e->ring_cap);
    e->index = (IndexEntry*)obtain_store((size_t)(entries * sizeof(IndexEntry)));
    if (e->ring != nullptr) {
        advise_small_pages(e->ring, (size_t)e->ring_cap);
        e->prefault = start_prefault(e->ring, (size_t)e->ring_cap);
    }
    e->scratch = (unsigned char*)std::malloc((size_t)max_chunk);
    if (e->ring == nullptr || e->index == nullptr || e->scratch == nullptr) {
        destroy_dedup_encoder(e);
        return nullptr;
    }
    return e;
}

void destroy_dedup_encoder(DedupEncoder* encoder) {
    if (encoder == nullptr) return;
    stop_prefault(encoder->prefault);
    release_store(encoder->ring);
    release_store(encoder->index);
    std::free(encoder->scratch);
    delete encoder;
}

void dedup_feed(DedupEncoder& encoder, const unsigned char* data, size_t size, std::vector<unsigned char>& literals,
                std::vector<DedupRef>& refs) {
    while (size > 0) {
        const uint64_t n = min_u64(size, slice_bytes);
        take_into_ring(encoder, data, n);
        advance(encoder, literals, refs);
        data += n;
        size -= (size_t)n;
    }
}

void dedup_finish(DedupEncoder& encoder, std::vector<unsigned char>& literals, std::vector<DedupRef>& refs) {
    if (encoder.matching) end_match(encoder, literals, refs);  // it reached the end of the input
    give_literals(encoder, encoder.seen, literals);
}

DedupDecoder* create_dedup_decoder(uint32_t reach_log2) {
    if (reach_log2 < dedup_min_reach_log2 || reach_log2 > dedup_max_reach_log2) return nullptr;
    DedupDecoder* d = new (std::nothrow) DedupDecoder;
    if (d == nullptr) return nullptr;
    d->reach = (uint64_t)1 << reach_log2;
    return d;
}

void destroy_dedup_decoder(DedupDecoder* decoder) { delete decoder; }

void dedup_literals(DedupDecoder& decoder, const unsigned char* data, size_t size, ByteWriter& out,
                    XXH3_state_t* whole) {
    if (size == 0) return;
    give_out(decoder, data, size, out, whole);
}

void dedup_keep(DedupDecoder& decoder, std::vector<unsigned char>& literals, ByteWriter& out, XXH3_state_t* whole) {
    if (literals.empty()) return;
    DedupDecoder& d = decoder;
    const uint64_t n = literals.size();
    d.pieces.push_back({d.restored, {}});
    d.pieces.back().bytes.swap(literals);
    d.filling = false;
    const std::vector<unsigned char>& kept = d.pieces.back().bytes;
    write_bytes(out, kept.data(), kept.size());
    if (whole != nullptr) XXH3_64bits_update(whole, kept.data(), kept.size());
    d.restored += n;
    forget_old(d);
}

bool dedup_copy(DedupDecoder& decoder, uint64_t distance, uint64_t length, ByteWriter& out, XXH3_state_t* whole) {
    DedupDecoder& d = decoder;
    if (distance == 0 || distance > d.restored || distance > d.reach || length < dedup_min_match ||
        length > UINT64_MAX - d.restored)
        return false;
    const uint64_t room = sizeof d.bounce;
    if (distance < room) {
        // The copy repeats its first `distance` bytes: lay out as many whole periods
        // as fit, and give them out from the start (each piece keeps the phase).
        window_bytes(d, d.restored - distance, distance, d.bounce);
        const uint64_t whole_periods = room / distance * distance;
        uint64_t filled = distance;
        while (filled < whole_periods) {
            const uint64_t more = min_u64(filled, whole_periods - filled);
            std::memcpy(d.bounce + filled, d.bounce, (size_t)more);
            filled += more;
        }
        for (uint64_t left = length; left > 0;) {
            const uint64_t m = min_u64(left, whole_periods);
            give_out(d, d.bounce, m, out, whole);
            left -= m;
        }
    } else {
        // Each piece is no longer than the distance: its source is all restored.
        for (uint64_t left = length; left > 0;) {
            const uint64_t m = min_u64(left, room);
            window_bytes(d, d.restored - distance, m, d.bounce);
            give_out(d, d.bounce, m, out, whole);
            left -= m;
        }
    }
    return true;
}
