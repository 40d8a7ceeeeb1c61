#!/usr/bin/env bash
# bench.sh - compare tarvik with common compressors on a set of files.
#
# For every FILE, every tarvik speed setting (-sN, or x for -x; always with -m0) and every
# peer compressor (xz -9, bzip2 -9, zstd -19, brotli -q 11, 7-Zip's PPMd at
# -mx=9, zpaq -m5) this measures:
#   - the compressed size in bytes and the ratio compressed/original;
#   - compression and decompression speed in MB/s, where MB = 10^6 bytes of
#     the ORIGINAL file and the time is the wall-clock time of the process;
#   - peak memory (max resident set size) of compression and of
#     decompression, in MB (10^6 bytes).
# Every compression and every decompression is one process, measured by GNU
# time: `/usr/bin/time -f '%e %M'` gives wall seconds (1/100 s resolution)
# and max RSS in KiB.  A run faster than that resolution is reported as a
# lower bound, e.g. ">52.3".  With -r N each step runs N times; speed comes
# from the fastest run, memory from the largest of the same runs.
#
# The archivers (7-Zip, zpaq) are measured the same way: one `7z a` or
# `zpaq a` process makes an archive holding just the file, and one `7z e` or
# `zpaq x` process extracts it into an empty directory.  Their sizes are the
# whole archive, headers and stored file name included; they run in the
# file's directory so only its base name is stored.  The wrapper script
# /usr/bin/7z execs the real binary, so GNU time still sees one process.
#
# With -c CPU every measured process (each compression, each
# decompression) is pinned with `taskset -c CPU` to that one processor.  On a
# shared machine a process that the scheduler moves between processors, or
# that shares one with other work, takes longer by varying amounts; pinned to
# one processor, and with the other work kept off that processor where
# possible, the times move less from run to run.  A processor that does not
# exist or that this process may not use is refused before anything runs.
#
# Every decompressed output is compared byte for byte with the original
# (cmp).  A mismatch, or a command that exits with an error, shows FAIL in
# the last column; after the table the reason of every failure is written to
# standard error and the script exits with status 1.  A wrong command line
# or a missing tool exits with status 2 before anything is measured.  The
# script only reports numbers; it judges nothing else.  It never uses the
# network: a peer that is not installed is skipped with a one-line note.
#
# Its scratch files (compressed and restored copies, timings, the peers'
# messages) live in one directory made by mktemp under ${TMPDIR:-/tmp} and
# removed when the script exits, however it exits; nothing is written beside
# the measured files or in the work tree but the -o file.
#
# With -o FILE.tsv the raw rows are also written as tab-separated values,
# one line per FILE x program, with a header line.  After the columns of the
# table come the best wall seconds of compression and of decompression
# ("comp s", "dec s"), so bench/chart.sh can add up times over many files.

set -u

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$script_dir/.." && pwd)
# shellcheck source=bench/lib.sh
. "$script_dir/lib.sh"

tarvik="$repo_root/build/tarvik"
speeds="3 2 1 0"
peers="xz bzip2 zstd brotli ppmd zpaq"
reps=1
pin=""
markdown=0
tsv=""
sevenzip=""    # 7z, 7za or 7zz, whichever is installed

usage() {
    cat >&2 <<EOF
Usage: bench/bench.sh [-b tarvik] [-s "3 2 1 0"]
           [-p "xz bzip2 zstd brotli ppmd zpaq"] [-r N] [-c CPU] [-M] [-o FILE.tsv] FILE...
  -b PATH  tarvik binary to test (default: <repo>/build/tarvik)
  -s LIST  tarvik speed settings, each run with -m0 (default: "3 2 1 0"); x is
           the strongest setting (-x, the block container with every processor)
  -p LIST  peers to compare with: xz, bzip2, zstd, brotli, ppmd (7-Zip),
           zpaq (default: all of them; missing ones are skipped)
  -r N     run each step N times; best time, max memory (default: 1)
  -c CPU   pin every measured process with taskset to the one processor
           numbered CPU (counted from 0), so that the scheduler does not move
           it between processors: steadier times on a shared machine; a
           processor that does not exist or may not be used is an error
  -M       also print the table in Markdown
  -o FILE  also write the raw rows as tab-separated values to FILE
EOF
    exit 2
}

die() { echo "bench.sh: $*" >&2; exit 2; }

# ---------------------------------------------------------------------------
# Measuring one process
# ---------------------------------------------------------------------------

# comp_name PROG: the compressed file of PROG in the work directory.  7z and
# zpaq append their extension to an archive name without one, so use it.
comp_name() {
    case $1 in
        ppmd) echo "$work/comp.7z" ;;
        zpaq) echo "$work/comp.zpaq" ;;
        *)    echo "$work/comp" ;;
    esac
}

# compress PROG IN OUT / decompress PROG IN OUT: one timed process each.
# PROG is "tarvik-sN" or a peer name.
# IN and OUT are absolute paths (the archivers run in IN's directory).
compress() {
    local prog=$1 in=$2 out=$3
    local dir base
    dir=$(dirname "$in") base=$(basename "$in")
    rm -f "$out"
    case $prog in
        tarvik-*) timed /dev/null msg "$tarvik" "-${prog#tarvik-}" -m0 "$in" "$out" ;;
        xz)        timed "$in" "$out" xz -9 -c ;;
        bzip2)     timed "$in" "$out" bzip2 -9 -c ;;
        zstd)      timed "$in" "$out" zstd -19 -c -q ;;
        brotli)    timed "$in" "$out" brotli -q 11 -c ;;
        ppmd)      timed_in "$dir" /dev/null msg \
                       "$sevenzip" a -m0=PPMd -mx=9 "$out" "$base" ;;
        zpaq)      timed_in "$dir" /dev/null msg \
                       zpaq a "$out" "$base" -m5 ;;
    esac
}

decompress() {
    local prog=$1 in=$2 out=$3
    local x="$work/extract"
    rm -rf "$out" "$x"
    case $prog in
        tarvik-*) timed /dev/null msg "$tarvik" -d "$in" "$out" ;;
        xz)        timed "$in" "$out" xz -d -c ;;
        bzip2)     timed "$in" "$out" bzip2 -d -c ;;
        zstd)      timed "$in" "$out" zstd -d -c -q ;;
        brotli)    timed "$in" "$out" brotli -d -c ;;
        ppmd)      mkdir "$x" &&
                   timed /dev/null msg "$sevenzip" e "$in" -o"$x" -y &&
                   take_extracted "$x" "$out" ;;
        zpaq)      mkdir "$x" &&
                   timed /dev/null msg zpaq x "$in" -to "$x" &&
                   take_extracted "$x" "$out" ;;
    esac
}

# Label shown in the table for PROG.
label() {
    case $1 in
        tarvik-*) echo "tarvik -${1#tarvik-} -m0" ;;
        xz)        echo "xz -9" ;;
        bzip2)     echo "bzip2 -9" ;;
        zstd)      echo "zstd -19" ;;
        brotli)    echo "brotli -q 11" ;;
        ppmd)      echo "7z PPMd -mx=9" ;;
        zpaq)      echo "zpaq -m5" ;;
    esac
}

# ---------------------------------------------------------------------------
# Arithmetic helpers (bash has no floating point; use awk)
# ---------------------------------------------------------------------------

# ratio COMPRESSED ORIGINAL
ratio() {
    awk -v c="$1" -v o="$2" 'BEGIN {
        if (o + 0 == 0) print "-"; else printf "%.4f", c / o }'
}

# ---------------------------------------------------------------------------
# One benchmark row: FILE x PROG
# ---------------------------------------------------------------------------

rows=()      # tab-separated table rows
raw=()       # the same rows plus the best seconds, for -o
failures=()  # one line per failed row: file, program, what went wrong

# step_failed WHAT RC: the reason of a failed compression or decompression.
step_failed() {
    local what=$1 rc=$2 msg
    msg=$(last_message)
    if [[ -z $T_SEC ]]; then what+=" could not be measured"
    else what+=" failed"; fi
    echo "$what (exit status $rc)${msg:+: $msg}"
}

bench_one() {
    local file=$1 prog=$2
    local orig comp back="$work/back"
    local c_sec="" d_sec="" c_kib=0 d_kib=0 status=ok size="-" i rc why=""
    orig=$(stat -c %s "$file")
    comp=$(comp_name "$prog")

    echo "  $(basename "$file"): $(label "$prog")" >&2
    for ((i = 1; i <= reps; i++)); do
        compress "$prog" "$file" "$comp"; rc=$?
        if (( rc != 0 )); then why=$(step_failed compression $rc); break; fi
        if [[ ! -f $comp ]]; then why="compression wrote no compressed file"; break; fi
        c_sec=${c_sec:-$T_SEC}; c_sec=$(min_sec "$c_sec" "$T_SEC")
        c_kib=$(max_int "$c_kib" "$T_KIB")
        size=$(stat -c %s "$comp")

        decompress "$prog" "$comp" "$back"; rc=$?
        if (( rc != 0 )); then why=$(step_failed decompression $rc); break; fi
        d_sec=${d_sec:-$T_SEC}; d_sec=$(min_sec "$d_sec" "$T_SEC")
        d_kib=$(max_int "$d_kib" "$T_KIB")

        # The restored file must be identical to the original.
        if [[ ! -f $back ]]; then why="decompression wrote no restored file"; break; fi
        if ! cmp -s "$file" "$back"; then
            why="the restored file differs from the original"; break
        fi
    done
    if [[ -n $why ]]; then
        status=FAIL
        failures+=("$(basename "$file"), $(label "$prog"): $why")
    fi

    local r="-" cs="-" ds="-" cm="-" dm="-"
    [[ $size != "-" ]] && r=$(ratio "$size" "$orig")
    [[ -n $c_sec ]] && { cs=$(rate "$orig" "$c_sec"); cm=$(kib_to_mb "$c_kib"); }
    [[ -n $d_sec ]] && { ds=$(rate "$orig" "$d_sec"); dm=$(kib_to_mb "$d_kib"); }

    local IFS=$'\t'
    local row=("$(basename "$file")" "$(label "$prog")" "$orig" "$size" "$r" \
               "$cs" "$ds" "$cm" "$dm" "$status")
    rows+=("${row[*]}")
    row+=("${c_sec:--}" "${d_sec:--}")
    raw+=("${row[*]}")
}

# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

header=(file program original compressed ratio "comp MB/s" "dec MB/s"
        "comp RSS MB" "dec RSS MB" check)

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

while getopts "b:s:p:r:c:Mo:h" opt; do
    case $opt in
        b) tarvik=$(abspath "$OPTARG") ;;
        s) speeds=$OPTARG ;;
        p) peers=$OPTARG ;;
        r) reps=$OPTARG ;;
        c) pin="taskset -c $OPTARG" ;;
        M) markdown=1 ;;
        o) tsv=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
(( $# > 0 )) || usage

[[ -x $tarvik ]] || die "tarvik binary not found or not executable: $tarvik"
[[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time) is required"
[[ $reps =~ ^[1-9][0-9]*$ ]] || die "-r needs a positive integer"
if [[ -n $pin ]]; then
    command -v taskset >/dev/null || die "-c needs taskset (util-linux)"
    [[ ${pin#taskset -c } =~ ^[0-9]+$ ]] || die "-c needs one processor number"
    # taskset refuses a processor that does not exist or is not ours.
    $pin true 2>/dev/null ||
        die "-c ${pin#taskset -c }: no such processor here (this process may use $(taskset -cp $$ | sed 's/.*: //'))"
fi
for s in $speeds; do
    [[ $s =~ ^[0-3x]$ ]] || die "speed setting must be 0..3 or x, got '$s'"
done
for f in "$@"; do
    [[ -f $f && -r $f ]] || die "not a readable file: $f"
done
if [[ -n $tsv ]]; then
    : >"$tsv" 2>/dev/null || die "cannot write $tsv"
fi

start_work tarvik-bench

title="tarvik benchmark  $(date '+%Y-%m-%d %H:%M:%S %z')  $(uname -m)  $tarvik  (runs: $reps${pin:+, on processor ${pin#taskset -c }})"
notes=()

# Programs to run, in table order.  Missing or unknown peers are skipped.
progs=()
for s in $speeds; do
    if [[ $s == x ]]; then progs+=("tarvik-x"); else progs+=("tarvik-s$s"); fi
done
for p in $peers; do
    case $p in
        xz | bzip2 | zstd | brotli | zpaq)
            if command -v "$p" >/dev/null 2>&1; then progs+=("$p")
            else notes+=("note: $p is not installed, skipped"); fi ;;
        ppmd)
            for z in 7z 7za 7zz; do
                if command -v "$z" >/dev/null 2>&1; then sevenzip=$z; break; fi
            done
            if [[ -n $sevenzip ]]; then progs+=("$p")
            else notes+=("note: ppmd needs 7z, 7za or 7zz, none is installed, skipped"); fi ;;
        *) notes+=("note: unknown peer '$p', skipped") ;;
    esac
done

for f in "$@"; do
    f=$(abspath "$f")
    for prog in "${progs[@]}"; do
        bench_one "$f" "$prog"
    done
done

echo "$title"
for n in "${notes[@]+"${notes[@]}"}"; do echo "$n"; done
echo
print_plain
if (( markdown )); then
    echo
    echo "**$title**"
    echo
    print_markdown "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"
fi
if [[ -n $tsv ]]; then
    write_tsv "$tsv"
    echo
    echo "raw results written to $tsv"
fi
if (( ${#failures[@]} > 0 )); then
    for f in "${failures[@]}"; do echo "bench.sh: FAIL: $f" >&2; done
    echo "bench.sh: ${#failures[@]} of ${#rows[@]} rows failed" >&2
    exit 1
fi
