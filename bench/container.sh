#!/usr/bin/env bash
# container.sh - measure tarvik's block container against the single stream.
#
# For one FILE, every tarvik speed setting (-sN) and every worker count W
# this measures `tarvik -sN -pW [-b<N>] FILE OUT` (the block container) and
# `tarvik -d -pW OUT BACK`, and once per speed setting the single stream
# (`tarvik -sN FILE OUT`, `tarvik -d OUT BACK`) for reference:
#   - the compressed size in bytes and how much larger it is than the single
#     stream of the same speed setting, in percent;
#   - compression and decompression speed in MB/s, where MB = 10^6 bytes of
#     the ORIGINAL file and the time is the wall-clock time of the process;
#   - the speed-up of compression and of decompression against the single
#     stream of the same speed setting (its wall time / this wall time);
#   - peak memory (max resident set size) of compression and of
#     decompression, in MB (10^6 bytes).
# The peers `xz -9 -T0` and `zpaq -m5` (both use every processor they may)
# are measured the same way, for comparison; a peer that is not installed
# is skipped with a one-line note.  zpaq makes an archive holding just the
# file (run in the file's directory, so only its base name is stored) and
# extracts it into an empty directory.
#
# Every compression and every decompression is one process, measured by GNU
# time: `/usr/bin/time -f '%e %M'` gives wall seconds (1/100 s resolution)
# and max RSS in KiB.  With -r N each step runs N times; speed comes from
# the fastest run, memory from the largest of the same runs.  With -c LIST
# every measured process runs under `taskset -c LIST`, e.g. -c 4-14; the
# worker counts are not limited by it, so say -w "1 2 4 8 11" for eleven
# processors.
#
# Every restored file is compared byte for byte with the original (cmp).
# A step that exits with an error, or a restore that differs, stops the
# script at once with the reason on standard error and exit status 1 (the
# rows measured so far are printed first).  A wrong command line or a
# missing tool exits with status 2 before anything is measured.
#
# Its scratch files live in one directory made by mktemp under
# ${TMPDIR:-/tmp}, removed when the script exits, however it exits; nothing
# is written beside FILE or in the work tree but the -o file.
#
# With -o FILE.tsv the raw rows are also written as tab-separated values,
# with a header line; after the columns of the table come the best wall
# seconds of compression and of decompression ("comp s", "dec s").

set -u

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$script_dir/.." && pwd)
# shellcheck source=bench/lib.sh
. "$script_dir/lib.sh"

tarvik="$repo_root/build/tarvik"
speeds="3 2"
workers="1 2 4 8 11"
peers="xz zpaq"
blockexp=""
reps=1
pin=""
markdown=0
single=1
tsv=""

usage() {
    cat >&2 <<EOF
Usage: bench/container.sh [-b tarvik] [-s "3 2"] [-w "1 2 4 8 11"] [-B N]
           [-p "xz zpaq"] [-r N] [-c CPULIST] [-S] [-M] [-o FILE.tsv] FILE
  -b PATH  tarvik binary to test (default: <repo>/build/tarvik)
  -s LIST  tarvik speed settings (default: "3 2")
  -w LIST  worker counts for the container, -pW (default: "1 2 4 8 11")
  -B N     block size 2^N bytes, passed as -bN (16..30; default: tarvik's)
  -p LIST  peers to compare with: xz (-9 -T0), zpaq (-m5); "" for none
           (default: "xz zpaq"; missing ones are skipped)
  -r N     run each step N times; best time, max memory (default: 1)
  -c LIST  run every measured process under taskset -c LIST (e.g. 4-14)
  -S       skip the single stream (for a run split over several calls:
           its size and speed-up columns then read "-")
  -M       also print the table in Markdown
  -o FILE  also write the raw rows as tab-separated values to FILE
EOF
    exit 2
}

die() { echo "container.sh: $*" >&2; exit 2; }

# ---------------------------------------------------------------------------
# Measuring one process
# ---------------------------------------------------------------------------

# A program is "tarvik:S:W" (W = 0: the single stream), "xz" or "zpaq".
comp_name() {
    case $1 in
        zpaq) echo "$work/comp.zpaq" ;;
        *)    echo "$work/comp" ;;
    esac
}

compress() {
    local prog=$1 in=$2 out=$3 s w
    rm -f "$out"
    case $prog in
        tarvik:*)
            IFS=: read -r _ s w <<<"$prog"
            if (( w == 0 )); then
                timed /dev/null msg "$tarvik" "-s$s" "$in" "$out"
            else
                timed /dev/null msg "$tarvik" "-s$s" "-p$w" ${blockexp:+"-b$blockexp"} "$in" "$out"
            fi ;;
        xz)   timed "$in" "$out" xz -9 -T0 -c ;;
        zpaq) timed_in "$(dirname "$in")" /dev/null msg zpaq a "$out" "$(basename "$in")" -m5 ;;
    esac
}

decompress() {
    local prog=$1 in=$2 out=$3 s w x="$work/extract"
    rm -rf "$out" "$x"
    case $prog in
        tarvik:*)
            IFS=: read -r _ s w <<<"$prog"
            if (( w == 0 )); then timed /dev/null msg "$tarvik" -d "$in" "$out"
            else                  timed /dev/null msg "$tarvik" -d "-p$w" "$in" "$out"
            fi ;;
        xz)   timed "$in" "$out" xz -d -T0 -c ;;
        zpaq)
            mkdir "$x" && timed /dev/null msg zpaq x "$in" -to "$x" &&
                take_extracted "$x" "$out" ;;
    esac
}

label() {
    local s w
    case $1 in
        tarvik:*)
            IFS=: read -r _ s w <<<"$1"
            if (( w == 0 )); then echo "tarvik -s$s (single stream)"
            else echo "tarvik -s$s -p$w${blockexp:+ -b$blockexp}"; fi ;;
        xz)   echo "xz -9 -T0" ;;
        zpaq) echo "zpaq -m5" ;;
    esac
}

# ---------------------------------------------------------------------------
# Arithmetic helpers (awk)
# ---------------------------------------------------------------------------

# above SIZE REF: percent SIZE is above REF, signed.
above() {
    awk -v c="$1" -v r="$2" 'BEGIN {
        if (r + 0 == 0) print "-"; else printf "%+.2f%%", (c / r - 1) * 100 }'
}

# speedup REF_SEC SEC
speedup() {
    awk -v r="$1" -v s="$2" 'BEGIN {
        if (s + 0 < 0.01 || r + 0 < 0.01) print "-"; else printf "%.2fx", r / s }'
}

# ---------------------------------------------------------------------------
# One row
# ---------------------------------------------------------------------------

rows=() raw=()
ref_size="" ref_csec="" ref_dsec=""   # single stream of the current speed

# fail WHAT RC: print what was measured so far, the reason, exit 1.
fail() {
    local msg=""
    [[ -n ${2:-} ]] && msg=$(last_message)   # the tool's own words, if it failed
    print_all
    echo "container.sh: FAIL: $1${2:+ (exit status $2)}${msg:+: $msg}" >&2
    exit 1
}

bench_one() {
    local prog=$1 file=$2
    local orig comp back="$work/back" c_sec="" d_sec="" c_kib=0 d_kib=0 size i rc
    orig=$(stat -c %s "$file")
    comp=$(comp_name "$prog")
    echo "  $(label "$prog")" >&2
    for ((i = 1; i <= reps; i++)); do
        compress "$prog" "$file" "$comp"; rc=$?
        (( rc == 0 )) || fail "$(label "$prog"): compression failed" $rc
        [[ -f $comp ]] || fail "$(label "$prog"): compression wrote no file"
        c_sec=$(min_sec "${c_sec:-$T_SEC}" "$T_SEC")
        c_kib=$(max_int "$c_kib" "$T_KIB")
        size=$(stat -c %s "$comp")

        decompress "$prog" "$comp" "$back"; rc=$?
        (( rc == 0 )) || fail "$(label "$prog"): decompression failed" $rc
        d_sec=$(min_sec "${d_sec:-$T_SEC}" "$T_SEC")
        d_kib=$(max_int "$d_kib" "$T_KIB")
        [[ -f $back ]] || fail "$(label "$prog"): decompression wrote no file"
        cmp -s "$file" "$back" ||
            fail "$(label "$prog"): the restored file differs from the original"
        rm -f "$back"
    done

    local w="-" vs="-" cx="-" dx="-"
    case $prog in
        tarvik:*)
            w=${prog##*:}; (( w == 0 )) && w=1
            if [[ ${prog##*:} == 0 ]]; then
                ref_size=$size ref_csec=$c_sec ref_dsec=$d_sec
            fi
            vs=$(above "$size" "$ref_size")
            cx=$(speedup "$ref_csec" "$c_sec")
            dx=$(speedup "$ref_dsec" "$d_sec") ;;
    esac

    local IFS=$'\t'
    local row=("$(basename "$file")" "$(label "$prog")" "$w" "$orig" "$size" "$vs"
               "$(rate "$orig" "$c_sec")" "$(rate "$orig" "$d_sec")" "$cx" "$dx"
               "$(kib_to_mb "$c_kib")" "$(kib_to_mb "$d_kib")" ok)
    rows+=("${row[*]}")
    row+=("$c_sec" "$d_sec")
    raw+=("${row[*]}")
}

# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

header=(file program workers original compressed "vs single" "comp MB/s"
        "dec MB/s" "comp x" "dec x" "comp RSS MB" "dec RSS MB" check)

print_all() {
    echo "$title"
    for n in "${notes[@]+"${notes[@]}"}"; do echo "$n"; done
    echo
    print_plain
    if (( markdown )); then
        echo
        echo "**$title**"
        echo
        print_markdown "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    fi
    if [[ -n $tsv ]]; then
        write_tsv "$tsv"
        echo
        echo "raw results written to $tsv"
    fi
}

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

while getopts "b:s:w:B:p:r:c:SMo:h" opt; do
    case $opt in
        b) tarvik=$(abspath "$OPTARG") ;;
        s) speeds=$OPTARG ;;
        w) workers=$OPTARG ;;
        B) blockexp=$OPTARG ;;
        p) peers=$OPTARG ;;
        r) reps=$OPTARG ;;
        c) pin="taskset -c $OPTARG" ;;
        S) single=0 ;;
        M) markdown=1 ;;
        o) tsv=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
(( $# == 1 )) || usage
file=$1

[[ -x $tarvik ]] || die "tarvik binary not found or not executable: $tarvik"
[[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time) is required"
[[ $reps =~ ^[1-9][0-9]*$ ]] || die "-r needs a positive integer"
[[ -z $blockexp || ( $blockexp =~ ^[0-9]+$ && $blockexp -ge 16 && $blockexp -le 30 ) ]] ||
    die "-B needs a block size exponent 16..30, got '$blockexp'"
for s in $speeds; do
    [[ $s =~ ^[0-3]$ ]] || die "speed setting must be 0..3, got '$s'"
done
[[ -n ${speeds// /} ]] || die "-s needs at least one speed setting"
for w in $workers; do
    [[ $w =~ ^[1-9][0-9]*$ ]] || die "worker count must be a positive integer, got '$w'"
done
if [[ -n $pin ]]; then
    command -v taskset >/dev/null || die "-c needs taskset (util-linux)"
    $pin true 2>/dev/null || die "-c ${pin#taskset -c }: taskset refuses this processor list"
fi
[[ -f $file && -r $file ]] || die "not a readable file: $file"
file=$(abspath "$file")
if [[ -n $tsv ]]; then
    : >"$tsv" 2>/dev/null || die "cannot write $tsv"
fi

start_work tarvik-container

title="tarvik block container  $(date '+%Y-%m-%d %H:%M:%S %z')  $(uname -m)  $tarvik  (runs: $reps${pin:+, processors ${pin#taskset -c }}${blockexp:+, block 2^$blockexp})"
notes=()
progs=()
for s in $speeds; do
    (( single )) && progs+=("tarvik:$s:0")
    for w in $workers; do progs+=("tarvik:$s:$w"); done
done
for p in $peers; do
    case $p in
        xz | zpaq)
            if command -v "$p" >/dev/null 2>&1; then progs+=("$p")
            else notes+=("note: $p is not installed, skipped"); fi ;;
        *) notes+=("note: unknown peer '$p', skipped") ;;
    esac
done

echo "$(basename "$file"):" >&2
for prog in "${progs[@]}"; do
    bench_one "$prog" "$file"
done
print_all
