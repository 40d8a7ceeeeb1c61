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

abspath() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# ---------------------------------------------------------------------------
# Measuring one process
# ---------------------------------------------------------------------------

# timed_in DIR CMD...: run CMD once under GNU time in directory DIR, stdin
# from /dev/null, its messages (stdout and stderr) to "$work/msg".  Sets
# T_SEC (wall seconds) and T_KIB (max RSS in KiB); returns the exit status
# of CMD, and 1 if GNU time measured nothing.  In the background, so that a
# signal to this script is handled at once and the exit trap can stop it.
timed_in() {
    local dir=$1 rc
    shift
    : >"$work/time"
    ( cd "$dir" && exec /usr/bin/time -f '%e %M' -o "$work/time" $pin "$@" \
          </dev/null >"$work/msg" 2>&1 ) &
    timed_pid=$!
    wait "$timed_pid"
    rc=$?
    timed_pid=""
    T_SEC="" T_KIB=""
    read -r T_SEC T_KIB < <(tail -n 1 "$work/time")
    [[ $T_SEC =~ ^[0-9.]+$ && $T_KIB =~ ^[0-9]+$ ]] || return 1
    return $rc
}

# timed_io IN OUT CMD...: the same for a filter, stdin IN, stdout OUT.
timed_io() {
    local in=$1 out=$2 rc
    shift 2
    : >"$work/time"
    ( exec /usr/bin/time -f '%e %M' -o "$work/time" $pin "$@" \
          <"$in" >"$out" 2>"$work/msg" ) &
    timed_pid=$!
    wait "$timed_pid"
    rc=$?
    timed_pid=""
    T_SEC="" T_KIB=""
    read -r T_SEC T_KIB < <(tail -n 1 "$work/time")
    [[ $T_SEC =~ ^[0-9.]+$ && $T_KIB =~ ^[0-9]+$ ]] || return 1
    return $rc
}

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
                timed_in . "$tarvik" "-s$s" "$in" "$out"
            else
                timed_in . "$tarvik" "-s$s" "-p$w" ${blockexp:+"-b$blockexp"} "$in" "$out"
            fi ;;
        xz)   timed_io "$in" "$out" xz -9 -T0 -c ;;
        zpaq) timed_in "$(dirname "$in")" zpaq a "$out" "$(basename "$in")" -m5 ;;
    esac
}

decompress() {
    local prog=$1 in=$2 out=$3 s w x="$work/extract"
    local -a found
    rm -rf "$out" "$x"
    case $prog in
        tarvik:*)
            IFS=: read -r _ s w <<<"$prog"
            if (( w == 0 )); then timed_in . "$tarvik" -d "$in" "$out"
            else                  timed_in . "$tarvik" -d "-p$w" "$in" "$out"
            fi ;;
        xz)   timed_io "$in" "$out" xz -d -T0 -c ;;
        zpaq)
            mkdir "$x" && timed_in . zpaq x "$in" -to "$x" || return 1
            mapfile -t found < <(find "$x" -type f)
            if (( ${#found[@]} != 1 )); then
                echo "extraction left ${#found[@]} files, not one" >"$work/msg"
                return 1
            fi
            mv "${found[0]}" "$out" ;;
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

min_sec() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 <= b + 0) ? a : b }'; }
max_int() { echo $(( $1 > $2 ? $1 : $2 )); }

# rate BYTES SECONDS: MB/s of the original size; ">x" below timer resolution.
rate() {
    awk -v n="$1" -v s="$2" 'BEGIN {
        if (s + 0 < 0.01) printf ">%.1f", n / 1e6 / 0.01
        else              printf "%.2f", n / 1e6 / s }'
}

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

kib_to_mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }'; }

last_message() {
    tr '\r' '\n' <"$work/msg" | awk 'NF { l = $0 } END { print substr(l, 1, 200) }'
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

print_plain() {
    local -a width f
    local line i n=${#header[@]} out
    for ((i = 0; i < n; i++)); do width[i]=${#header[i]}; done
    for line in "${rows[@]+"${rows[@]}"}"; do
        IFS=$'\t' read -r -a f <<<"$line"
        for ((i = 0; i < n; i++)); do
            (( ${#f[i]} > width[i] )) && width[i]=${#f[i]}
        done
    done
    for line in "$(IFS=$'\t'; echo "${header[*]}")" "${rows[@]+"${rows[@]}"}"; do
        IFS=$'\t' read -r -a f <<<"$line"
        out=""
        for ((i = 0; i < n; i++)); do
            if (( i < 2 )); then out+=$(printf '%-*s  ' "${width[i]}" "${f[i]}")
            else                 out+=$(printf '%*s  ' "${width[i]}" "${f[i]}")
            fi
        done
        echo "${out%  }"
    done
}

md_line() {
    local out="|" v
    for v in "$@"; do out+=" $v |"; done
    echo "$out"
}

print_markdown() {
    local line f
    md_line "${header[@]}"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    for line in "${rows[@]+"${rows[@]}"}"; do
        IFS=$'\t' read -r -a f <<<"$line"
        md_line "${f[@]}"
    done
}

write_tsv() {
    local IFS=$'\t' line
    {
        echo "${header[*]}"$'\t'"comp s"$'\t'"dec s"
        for line in "${raw[@]+"${raw[@]}"}"; do echo "$line"; done
    } >"$1"
}

print_all() {
    echo "$title"
    for n in "${notes[@]+"${notes[@]}"}"; do echo "$n"; done
    echo
    print_plain
    if (( markdown )); then
        echo
        echo "**$title**"
        echo
        print_markdown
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

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-container.XXXXXX") || die "mktemp failed"
timed_pid=""
cleanup() {
    if [[ -n $timed_pid ]]; then
        pkill -TERM -P "$timed_pid" 2>/dev/null
        kill -TERM "$timed_pid" 2>/dev/null
        wait "$timed_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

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
