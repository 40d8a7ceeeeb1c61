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
    TARVIK_BAD_ARGUMENT = 6     /* a speed outside 0..3, a memory level outside 0..9, or a
                                   missing pointer */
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

/* The block container: the input cut into blocks of 2^block_log2 bytes (0: the
 * default, TARVIK_DEFAULT_BLOCK_LOG2), each coded as a stream of its own with fresh
 * models and a checksum, by up to `workers` threads at once (0: one per processor).
 * The output depends on the settings and the block size only, never on the number
 * of workers. When the workers' memory would exceed the memory the machine has
 * available, fewer are used (totals->workers says how many). Progress is reported
 * once at the start and after each block. */
#define TARVIK_DEFAULT_BLOCK_LOG2 24
#define TARVIK_MIN_BLOCK_LOG2 16
#define TARVIK_MAX_BLOCK_LOG2 30
TARVIK_API tarvik_status tarvik_compress_blocks(int speed, int memory, int block_log2, int workers,
                                                tarvik_source source, tarvik_sink sink,
                                                const tarvik_progress* progress, tarvik_totals* totals);

/* Restores either format with up to `workers` threads (0: one per processor; a
 * single stream always takes one). Every block's lengths and checksum and the
 * whole's are checked; the restored bytes go to the sink in order, up to the first
 * damaged block. */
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

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_H */
