/* tarvik.h: the Tarvik compression library.
 *
 * Tarvik compresses a byte stream losslessly: every bit is arithmetic-coded under a
 * probability from Dynamic Markov Coding graphs, hashed bit-context counters, a
 * MATCH model and a score-driven final stage, and restored bit for bit. A compressed
 * stream begins with an 8-byte header that records the speed and memory settings,
 * so decompression needs no settings. It is the format of the `tarvik` program.
 *
 * Each call codes one stream with models of its own: calls on different threads at
 * the same time are independent, and give the bytes that separate runs give. The
 * library never prints, and every outcome of any input is the returned status; it
 * ends the process (abort) only where an internal invariant, which no input can
 * break, fails (a MATCH index out of room). A call obtains the model stores of its settings (64 to 900 MB plus about
 * 30 MB for the counters in speed settings 0 and 1) and releases them before it
 * returns.
 */
#ifndef TARVIK_H
#define TARVIK_H

#include <stddef.h>
#include <stdint.h>

#if defined(TARVIK_BUILDING_LIBRARY) && defined(__GNUC__)
#define TARVIK_API __attribute__((visibility("default")))
#else
#define TARVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TARVIK_VERSION_MAJOR 1
#define TARVIK_VERSION_MINOR 65

typedef enum tarvik_status {
    TARVIK_OK = 0,              /* the whole stream was coded or restored */
    TARVIK_DAMAGED = 1,         /* decompression: the stream did not end as a complete one
                                   does, or bytes follow its end; what was restored has been
                                   written to the sink */
    TARVIK_UNKNOWN_FORMAT = 2,  /* decompression: no valid header */
    TARVIK_NO_MEMORY = 3,       /* the model stores could not be obtained */
    TARVIK_READ_ERROR = 4,      /* the source reported an error */
    TARVIK_WRITE_ERROR = 5,     /* the sink reported an error */
    TARVIK_BAD_ARGUMENT = 6,    /* a speed outside 0..3 (TARVIK_STRONGEST: only for the
                                   block container), a memory level outside 0..9, or a
                                   missing pointer */
    TARVIK_CANCELLED = 7        /* the progress callback of tarvik_options asked to stop; what
                                   was written to the sink is an unfinished output */
} tarvik_status;

/* Where the bytes come from: read() fills up to `size` bytes of `buffer` and returns
 * how many (at least 1), 0 at the end of the stream, or a negative value on an error.
 * It is called again after a short read. */
typedef struct tarvik_source {
    void* context;
    ptrdiff_t (*read)(void* context, unsigned char* buffer, size_t size);
} tarvik_source;

/* Where the bytes go: write() takes all `size` bytes and returns 0, or nonzero on an
 * error (no further call is made then). */
typedef struct tarvik_sink {
    void* context;
    int (*write)(void* context, const unsigned char* data, size_t size);
} tarvik_sink;

/* Progress, if wanted: report() is called once when the models are ready
 * (TARVIK_STARTED) and then every 65,536 coded symbols (TARVIK_RUNNING), with the
 * original bytes and the compressed bytes (header included) so far. */
enum { TARVIK_STARTED = 0, TARVIK_RUNNING = 1 };
typedef struct tarvik_progress {
    void* context;
    void (*report)(void* context, int event, uint64_t plain_bytes, uint64_t packed_bytes);
} tarvik_progress;

/* The sizes of a finished run: original bytes, and compressed bytes with the header.
 * The block container's calls also give the number of workers they used and, after
 * TARVIK_DAMAGED, the first damaged block (counted from 0) and the range
 * [damaged_from, damaged_to) of the restored output that it covers; everything
 * before damaged_from has been written to the sink. Otherwise damaged_block is
 * TARVIK_NO_BLOCK. */
#define TARVIK_NO_BLOCK UINT64_MAX
typedef struct tarvik_totals {
    uint64_t plain_bytes;
    uint64_t packed_bytes;
    int workers;
    uint64_t damaged_block;
    uint64_t damaged_from, damaged_to;
} tarvik_totals;

/* Compresses everything `source` gives into `sink`. speed: 0 (strongest, slowest) to
 * 3 (fastest, the program's default); memory: 0 (64 MB, the default) to 9 (900 MB).
 * progress and totals may be NULL. */
TARVIK_API tarvik_status tarvik_compress(int speed, int memory, tarvik_source source, tarvik_sink sink,
                              const tarvik_progress* progress, tarvik_totals* totals);

/* Restores a compressed stream (either format) from `source` into `sink`; the
 * settings come from its header. A block container is restored by one worker.
 * progress and totals may be NULL. */
TARVIK_API tarvik_status tarvik_decompress(tarvik_source source, tarvik_sink sink, const tarvik_progress* progress,
                                           tarvik_totals* totals);

/* The block container: long-range duplicates replaced by references, the rest cut
 * into blocks of 2^block_log2 bytes (0: the default, TARVIK_DEFAULT_BLOCK_LOG2), each
 * coded as a stream of its own with fresh models and a check, by up to `workers`
 * threads at once (0: one per processor). The output depends on the input, the
 * settings and the block size only, never on the number of workers. When the
 * workers' memory would exceed the memory the process can obtain, fewer are used
 * (totals->workers says how many). Progress is reported once at the start and after
 * each block. */
#define TARVIK_DEFAULT_BLOCK_LOG2 24
#define TARVIK_MIN_BLOCK_LOG2 16
#define TARVIK_MAX_BLOCK_LOG2 30
/* The strongest setting, beyond the single stream's four: as `speed` of the block
 * container only (tarvik_compress_blocks, tarvik_compress_with with container 1,
 * tarvik_memory_needed with workers >= 0; the single-stream calls refuse it with
 * TARVIK_BAD_ARGUMENT). Each block is coded by a context-mixing model, and media
 * (WAV, BMP, PGM/PPM) also by the stream of speed setting 0, the shorter kept; the
 * file is the container's layout 2. Its memory per worker: see
 * tarvik_memory_needed. */
#define TARVIK_STRONGEST 4
TARVIK_API tarvik_status tarvik_compress_blocks(int speed, int memory, int block_log2, int workers,
                                                tarvik_source source, tarvik_sink sink,
                                                const tarvik_progress* progress, tarvik_totals* totals);

/* Restores either format with up to `workers` threads (0: one per processor; a
 * single stream always takes one). Every block's lengths and checksum and the
 * whole's are checked; the restored bytes go to the sink in order, up to the first
 * damaged block. Containers that follow one another restore to the concatenation of
 * their contents. */
TARVIK_API tarvik_status tarvik_decompress_workers(int workers, tarvik_source source, tarvik_sink sink,
                                                   const tarvik_progress* progress, tarvik_totals* totals);

/* The same for whole buffers: *out receives a block from malloc() (free it with
 * tarvik_free()) of *out_size bytes. After TARVIK_DAMAGED it holds what was restored;
 * after any other failure *out is NULL. */
TARVIK_API tarvik_status tarvik_compress_buffer(int speed, int memory, const void* data, size_t size, unsigned char** out,
                                     size_t* out_size);
TARVIK_API tarvik_status tarvik_decompress_buffer(const void* data, size_t size, unsigned char** out, size_t* out_size);
TARVIK_API void tarvik_free(void* block);

/* The number of processors this process may use: the default number of workers. */
TARVIK_API int tarvik_processors(void);

/* The program's message for a status ("Unknown Input File Format.", ...). */
TARVIK_API const char* tarvik_status_message(tarvik_status status);

/* ---- Since version 1.65 of January 2027 ---------------------------------------
 * Records that may gain fields carry their own size as their first field, set by
 * their init function; the library reads and writes only the fields that size
 * covers, so a program built against an older tarvik.h keeps working with a newer
 * library (a field beyond the size takes its init value). A size that does not
 * cover the first fields (tarvik_options and tarvik_listing: up to memory;
 * tarvik_result: up to packed_bytes) is TARVIK_BAD_ARGUMENT. */

/* The library's version, "MAJOR.MINOR" (the same as TARVIK_VERSION_MAJOR/MINOR of
 * the header it was built with). */
TARVIK_API const char* tarvik_version(void);

/* The most memory, in bytes, that compressing or restoring with the settings takes.
 * The single stream (workers < 0): the memory level's megabytes (the history, the
 * DMC stores and the fixed tables), the counters' 24 MiB in speed settings 0 and 1,
 * the stream object and the reader's and writer's buffers (0 for TARVIK_STRONGEST,
 * which has no single stream). The block container with `workers` workers (0: one
 * per processor, as tarvik_processors() says): that for each worker (with
 * TARVIK_STRONGEST the larger of the context-mixing model's stores and the stream
 * of speed setting 0, which a worker runs one at a time) plus six blocks of the
 * default block size (two blocks in flight with their input, output and growing
 * output buffer) and its thread's stack and heap arena (72 MB of address space),
 * and the calling thread's references' window (2^27 bytes) and index, a block of
 * literals, a MiB of input and the detection's history. It is memory obtained, not
 * all of it touched: the resident memory of a run is at most this, often much
 * less. Compressing takes the most; restoring takes no more. 0 for settings out of
 * range. */
TARVIK_API uint64_t tarvik_memory_needed(int speed, int memory, int workers);

/* A size for a buffer that holds the compressed form of `size` original bytes in
 * either format: the larger of the block container's exact worst case (every block
 * stored as it is, in blocks of 2^16 bytes, with their records and the end record)
 * and the single stream's size + size/8 + 64. The single stream has no stored
 * form: incompressible data (random bytes) expands by at most 3% (measured from 0
 * bytes to megabytes in every speed setting), and the bound allows four times that;
 * only input made against the models could go beyond it. */
TARVIK_API uint64_t tarvik_compress_bound(uint64_t size);

/* What the progress callback is told (the sizes count from the start of the whole
 * input, all the containers of a concatenation included). */
typedef struct tarvik_progress_info {
    size_t size;            /* sizeof(tarvik_progress_info) as the library fills it */
    int event;              /* TARVIK_STARTED, TARVIK_RUNNING */
    uint64_t plain_bytes;   /* original bytes read (compressing) or restored so far */
    uint64_t packed_bytes;  /* compressed bytes written or read so far */
} tarvik_progress_info;

/* What a run is told: tarvik_options_init sets every field to the program's
 * defaults (speed 3, memory 0, the single stream). Restoring reads workers and the
 * progress only. */
typedef struct tarvik_options {
    size_t size;        /* sizeof(tarvik_options), set by tarvik_options_init */
    int speed;          /* 0..3, or TARVIK_STRONGEST with container 1 */
    int memory;         /* 0..9 */
    int container;      /* compressing: 1 for the block container, 0 for the single stream */
    int block_log2;     /* the container's blocks: 0 (the default) or 16..30 */
    int workers;        /* the container's workers: 0 for one per processor */
    /* Called at the start and then at least every 65,536 symbols of every worker
     * (from the calling thread or a worker's, never two at once); a nonzero return
     * stops the run at the next report of every worker, which then returns
     * TARVIK_CANCELLED (the callback is not called again; the output written so
     * far stays in the sink). May be NULL. */
    int (*progress)(void* context, const tarvik_progress_info* info);
    void* progress_context;
} tarvik_options;
TARVIK_API void tarvik_options_init(tarvik_options* options);

/* What a run did: as tarvik_totals, in a record that may grow. */
typedef struct tarvik_result {
    size_t size;        /* sizeof(tarvik_result), set by tarvik_result_init */
    uint64_t plain_bytes;
    uint64_t packed_bytes;
    int workers;
    uint64_t damaged_block;
    uint64_t damaged_from, damaged_to;
} tarvik_result;
TARVIK_API void tarvik_result_init(tarvik_result* result);

/* Compresses or restores (either format; containers that follow one another restore
 * to the concatenation of their contents) with `options`;
 * result may be NULL. */
TARVIK_API tarvik_status tarvik_compress_with(const tarvik_options* options, tarvik_source source, tarvik_sink sink,
                                              tarvik_result* result);
TARVIK_API tarvik_status tarvik_decompress_with(const tarvik_options* options, tarvik_source source,
                                                tarvik_sink sink, tarvik_result* result);

/* A listing of a compressed file without restoring it: its header and, for the
 * block container, every record read alone (the stored bytes skipped). */
typedef struct tarvik_listing {
    size_t size;              /* sizeof(tarvik_listing), set by tarvik_listing_init */
    int container;            /* 1: block container, 0: single stream */
    int layout;               /* the container's layout (0, 1; 2 for TARVIK_STRONGEST) */
    int speed;                /* the speed setting, 0..3 or TARVIK_STRONGEST */
    int memory;               /* the memory level, 0..9 */
    int block_log2;           /* the container's block size */
    int reach_log2;           /* the container's references' reach, 0: none */
    int containers;           /* containers one after another */
    uint64_t blocks;          /* blocks of all the containers */
    uint64_t stored_blocks;   /* of them, kept as they were */
    uint64_t plain_bytes;     /* the original length (containers); 0 for a single stream */
    int plain_known;          /* 0 for a single stream: its length is known only by restoring it */
    uint64_t packed_bytes;    /* the compressed bytes read */
    int version;              /* layout 2: the version of its context-mixing model; 0 otherwise */
} tarvik_listing;
TARVIK_API void tarvik_listing_init(tarvik_listing* listing);

/* Lists `source`: TARVIK_OK, TARVIK_UNKNOWN_FORMAT, TARVIK_DAMAGED (the records do
 * not end as an intact container does; the listing holds what was read) or
 * TARVIK_READ_ERROR. The checks of the blocks' bytes are not verified: that takes
 * restoring (tarvik -t). */
TARVIK_API tarvik_status tarvik_list(tarvik_source source, tarvik_listing* listing);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_H */
