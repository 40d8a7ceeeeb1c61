// The block container's records listed without restoring: the record reader of the
// decoder, and the stored bytes skipped.
#include "container/container.h"

// skip_bytes: reads and drops up to `n` bytes of `in` through its own buffer;
// returns how many there were (fewer at the end of the input or after a read error).
static uint64_t skip_bytes(ByteReader& in, uint64_t n, uint64_t& consumed) {
    uint64_t done = 0;
    while (done < n) {
        if (in.pos == in.fill && !refill(in)) break;
        const uint64_t left = n - done, here = in.fill - in.pos;
        const size_t take = (size_t)(here < left ? here : left);
        in.pos += take;
        done += take;
    }
    consumed += done;
    return done;
}

// list_one: the records of one container after its header, up to and with its end
// record.
static tarvik_status list_one(const BlockFormat& format, ByteReader& in, ContainerListing& listing) {
    const uint32_t block_size = 1u << format.block_log2;
    bool short_seen = false;  // a block shorter than the block size: the end must follow
    for (;;) {
        BlockRecord record;
        const RecordKind kind = read_record(in, format, record, listing.packed);
        if (in.failed) return TARVIK_READ_ERROR;
        if (kind == RecordKind::damaged || (kind == RecordKind::block && short_seen)) return TARVIK_DAMAGED;
        // Layout 1's extra bytes: a block's (before its stored bytes), or the end's.
        const uint64_t skip = (uint64_t)record.extra_length + (kind == RecordKind::block ? record.stored_length : 0);
        if (skip_bytes(in, skip, listing.packed) < skip) return in.failed ? TARVIK_READ_ERROR : TARVIK_DAMAGED;
        if (kind == RecordKind::end) break;
        short_seen = record.original < block_size;
        ++listing.blocks;
        if (record.stored) ++listing.stored_blocks;
    }
    EndRecord end;
    if (!read_end_record(in, end, listing.packed)) return in.failed ? TARVIK_READ_ERROR : TARVIK_DAMAGED;
    listing.plain += end.total;
    return TARVIK_OK;
}

tarvik_status list_containers(const BlockFormat& format, ByteReader& in, ContainerListing& listing) {
    listing.format = format;
    listing.packed += block_header_bytes;
    BlockFormat next = format;
    for (;;) {
        ++listing.containers;
        listing.ended = false;
        const tarvik_status status = list_one(next, in, listing);
        if (status != TARVIK_OK) return status;
        listing.ended = true;
        if (at_end(in)) return in.failed ? TARVIK_READ_ERROR : TARVIK_OK;
        unsigned char header[block_header_bytes];
        const size_t got = read_bytes(in, header, sizeof header);
        listing.packed += got;
        if (in.failed) return TARVIK_READ_ERROR;
        if (!parse_block_header(header, got, next)) return TARVIK_DAMAGED;
    }
}
