#!/usr/bin/env bash
# layout.sh - the block container's layout 1 against the build before it.
#
# Two builds of tarvik are compared on data sets that this script makes
# itself, in one directory made by mktemp under ${TMPDIR:-/tmp} and removed
# when it exits, however it exits (nothing is written elsewhere but the -o
# file):
#
#   1  media across blocks: a speech WAV (espeak-ng, 16-bit mono, a plain
#      44-byte PCM header) and a photo-like 24-bit BMP (ImageMagick's plasma,
#      BMP3, a 54-byte header), about 40 MB each.  Per file and setting
#      (-s0, -s1, -s2): the single stream and the container (tarvik -sN -p,
#      default blocks, every processor), both builds; the container's size
#      above the single stream's, in percent.
#   2  a repeated tree: tar A of about 16 MB of /usr/include, tar B of the
#      same files in reverse order, A+B = cat A B.  Per setting (-s0..-s3,
#      container): A's size, A+B's size and (A+B - A) / A in percent.
#   3  a mixed tar of about 120 MB: documents (/usr/share/doc texts, man
#      pages uncompressed), headers, ELF programs and libraries, speech WAVs,
#      BMP and PGM images, and one tree of about 12 MB tarred in twice at
#      different places.  Per setting (-s0..-s3, container, every
#      processor): size, compression and restore speed (MB = 10^6 original
#      bytes per wall second), peak RSS (GNU time %M), both builds; and the
#      peers lrzip -z, xz -9e -T0, zstd -19 --long=27 -T0, zpaq -m5 and
#      bzip3 -b511 on the same tar.
#   4  files without repeats: 64 MiB of random bytes (AES-CTR of zeros, or
#      /dev/urandom without openssl), the first 10 MB of /usr/bin/gdb (or of
#      the largest shared library if there is no gdb) and 10 MB of
#      /usr/include text.  Per file and setting (-s1, -s3, container): both
#      builds' sizes, and the median wall time of compression and of restore
#      over -r rounds, the builds alternating (old first in odd rounds, new
#      first in even ones).
#
# Sets 1 and 2 give sizes only; their runs go -j at a time in the background
# (timing them would mean nothing).  Sets 3 and 4 run one process at a time
# under GNU time.  Every restore is compared with the original by cmp; a
# step that fails or a restore that differs stops the script with status 1
# (the tables done so far are printed first).  A wrong command line or a
# missing tool exits with status 2 before anything is measured; a missing
# peer is skipped with a note.  Each set's table is followed by its goals,
# each marked met or missed with the numbers.
#
# With -o FILE.tsv every table is also written as tab-separated values: a
# line "# title", the column names, the rows (set 3 with seconds beside the
# speeds, set 4 with every round's seconds), a blank line.

set -u

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$script_dir/.." && pwd)
# shellcheck source=bench/lib.sh
. "$script_dir/lib.sh"

new="$repo_root/build/tarvik"
old=""
sets="1 2 3 4"
rounds=3
rounds3=1
jobs=6
peers="lrzip xz zstd zpaq bzip3"
pin=""
markdown=0
tsv=""

usage() {
    cat >&2 <<EOF
Usage: bench/layout.sh -b OLD [-n NEW] [-d "1 2 3 4"] [-r N] [-R N] [-j N]
           [-p "lrzip xz zstd zpaq bzip3"] [-c CPULIST] [-M] [-o FILE.tsv]
  -b PATH  the build before the new layout (required)
  -n PATH  the build with it (default: <repo>/build/tarvik)
  -d LIST  data sets to run (default: "1 2 3 4")
  -r N     rounds of each pair in set 4 (default: 3)
  -R N     runs of each step in set 3: best time, max memory (default: 1)
  -j N     runs at once in sets 1 and 2 (default: 6)
  -p LIST  peers in set 3 (default: "lrzip xz zstd zpaq bzip3"; "" for none)
  -c LIST  run every timed process (sets 3, 4) under taskset -c LIST
  -M       also print the tables in Markdown
  -o FILE  also write the tables as tab-separated values to FILE
EOF
    exit 2
}

die() { echo "layout.sh: $*" >&2; exit 2; }

# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------

fsize() { stat -c %s "$1"; }

# pct A B: (A / B - 1) in percent, signed, two decimals.
pct() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%+.2f", (a / b - 1) * 100 }'; }

# median N...: the median of the numbers.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# growth A AB: (AB - A) / A in percent, two decimals.
growth() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / a * 100 }'; }

# ratio A B: A / B, three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.3f", a / b }'; }

# le A B: true if A <= B (numbers).
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }'; }

commas() { printf "%'d" "$1" 2>/dev/null || echo "$1"; }

# busy: per cent of all processors busy over one second (anyone's work),
# and the load averages, for the machine note.
busy() {
    local a b
    read -r -a a < <(head -n 1 /proc/stat)
    sleep 1
    read -r -a b < <(head -n 1 /proc/stat)
    awk -v t0="$(( a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7] ))" -v i0="$(( a[4] + a[5] ))" \
        -v t1="$(( b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + b[7] ))" -v i1="$(( b[4] + b[5] ))" \
        -v la="$(cut -d' ' -f1-3 /proc/loadavg)" \
        'BEGIN { printf "%.0f%% of the processors busy, load average %s", 100 * (1 - (i1 - i0) / (t1 - t0)), la }'
}

machine_note() { echo "machine: $(nproc) processors ($(uname -m)), before this set: $(busy)"; }

# ---------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------

# show TITLE ALIGN: print the table in header/rows (and Markdown with -M),
# and append it to the TSV (the raw rows if raw is set, else rows).
show() {
    local title=$1 align=$2 line
    echo
    echo "$title"
    echo
    print_plain
    if (( markdown )); then
        echo
        print_markdown "$align"
    fi
    if [[ -n $tsv ]]; then
        {
            echo "# $title"
            if [[ -n ${raw_header[*]+x} ]]; then (IFS=$'\t'; echo "${raw_header[*]}")
            else (IFS=$'\t'; echo "${header[*]}"); fi
            if (( ${#raw[@]} )); then for line in "${raw[@]}"; do echo "$line"; done
            else for line in "${rows[@]+"${rows[@]}"}"; do echo "$line"; done; fi
            echo
        } >>"$tsv"
    fi
    unset raw_header
    raw=()
}

header=() rows=() raw=()
goals=()
goal() { goals+=("$1"); echo "goal: $1"; }

fail() { echo "layout.sh: FAIL: $*" >&2; exit 1; }

# ---------------------------------------------------------------------------
# Making the data
# ---------------------------------------------------------------------------

# The real ImageMagick (or GraphicsMagick); a stand-in named convert that
# says neither is not used.
find_convert() {
    local c
    for c in /usr/bin/convert /usr/bin/convert-im6.q16 "$(command -v convert 2>/dev/null)"; do
        [[ -x $c ]] && "$c" -version 2>/dev/null | grep -q ImageMagick && { convert_cmd=("$c"); return 0; }
    done
    command -v gm >/dev/null && gm version 2>/dev/null | grep -q GraphicsMagick && { convert_cmd=(gm convert); return 0; }
    return 1
}

u32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
u16() { od -An -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }
tag() { dd if="$1" bs=1 skip="$2" count="$3" status=none; }

# check_wav FILE: a plain 44-byte PCM header, 16-bit mono, data to the end.
check_wav() {
    [[ $(tag "$1" 0 4) == RIFF && $(tag "$1" 8 8) == "WAVEfmt " && $(u32 "$1" 16) == 16 &&
       $(u16 "$1" 20) == 1 && $(u16 "$1" 22) == 1 && $(u16 "$1" 34) == 16 &&
       $(tag "$1" 36 4) == data && $(u32 "$1" 40) == $(( $(fsize "$1") - 44 )) ]]
}

# check_bmp FILE: BM, pixels at 54, a 40-byte info header, 24 bits, no
# compression, the file exactly header and rows.
check_bmp() {
    local w h
    w=$(u32 "$1" 18) h=$(u32 "$1" 22)
    [[ $(tag "$1" 0 2) == BM && $(u32 "$1" 10) == 54 && $(u32 "$1" 14) == 40 &&
       $(u16 "$1" 28) == 24 && $(u32 "$1" 30) == 0 &&
       $(fsize "$1") == $(( 54 + (w * 3 + 3) / 4 * 4 * h )) ]]
}

# The speech's text: the license texts, in pieces of about 3,000 characters
# at line ends, spoken in turn by four voices at varied speed and pitch, so
# that no two pieces sound alike (and a second pass over the text, with
# other speeds and pitches, differs from the first).
make_text_pieces() {
    mkdir -p "$work/text"
    find /usr/share/common-licenses -type f -print0 | LC_ALL=C sort -z | xargs -0 cat |
        awk -v dir="$work/text" 'BEGIN { n = 0; f = sprintf("%s/%04d.txt", dir, n) }
            { print > f; len += length($0) + 1
              if (len >= 3000) { close(f); n++; len = 0; f = sprintf("%s/%04d.txt", dir, n) } }'
    mapfile -t pieces < <(find "$work/text" -name '*.txt' -size +0 | LC_ALL=C sort)
    (( ${#pieces[@]} > 0 )) || die "no text in /usr/share/common-licenses for the speech"
    next_piece=0
}

# make_speech OUT BYTES: a WAV of exactly BYTES bytes (44-byte header).
make_speech() {
    local out=$1 bytes=$2 total=0 i k=0 voices=(en en-us en-gb-scotland en-gb-x-rp) dir="$work/speech.$$"
    mkdir -p "$dir"
    while (( total < bytes )); do
        i=$next_piece
        espeak-ng -v "${voices[i % 4]}" -s $(( 140 + (i * 37) % 60 )) -p $(( 30 + (i * 23) % 45 )) \
            -f "${pieces[i % ${#pieces[@]}]}" -w "$dir/$(printf %05d $k).wav" 2>/dev/null ||
            die "espeak-ng failed"
        total=$(( total + $(fsize "$dir/$(printf %05d $k).wav") - 44 ))
        next_piece=$(( i + 1 )) k=$(( k + 1 ))
    done
    # sox joins the pieces and cuts the whole to length as 16-bit PCM.
    sox "$dir"/*.wav -t wav -e signed-integer -b 16 "$out" trim 0 "$(( (bytes - 44) / 2 ))s" ||
        die "sox failed"
    rm -rf "$dir"
    check_wav "$out" || die "$out: not a plain 44-byte 16-bit PCM WAV header"
}

# make_photo FORMAT W H SEED OUT: a blurred plasma, 24-bit BMP3 or 8-bit PGM.
make_photo() {
    local fmt=$1 w=$2 h=$3 seed=$4 out=$5
    case $fmt in
        bmp) "${convert_cmd[@]}" -seed "$seed" -size "${w}x$h" plasma:fractal -blur 0x1 \
                 -type TrueColor "BMP3:$out" || die "convert failed"
             check_bmp "$out" || die "$out: not an uncompressed 24-bit BMP with a 54-byte header" ;;
        pgm) "${convert_cmd[@]}" -seed "$seed" -size "${w}x$h" plasma:fractal -blur 0x1 \
                 -colorspace Gray -depth 8 "PGM:$out" || die "convert failed"
             [[ $(tag "$out" 0 2) == P5 ]] || die "$out: not a binary PGM" ;;
    esac
}

# pick BYTES: of the "size<TAB>path" lines on stdin, in that order, the paths
# that fit: each one whose tar space (a 512-byte header, the data in 512-byte
# records, one more header for a long name) keeps the sum within BYTES.
pick() {
    awk -F'\t' -v max="$1" '{ t = 512 + int(($1 + 511) / 512) * 512 + (length($2) > 99 ? 1024 : 0)
        if (sum + t > max) next; sum += t; print $2 }'
}

# files ROOT FIND-ARGS...: "size<TAB>path" of the regular files, by path.
files() {
    local root=$1; shift
    find "$root" "$@" -type f -printf '%s\t%p\n' 2>/dev/null | LC_ALL=C sort -t$'\t' -k2
}

tar_opts=(--format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 --mode=u+rw)

# copy_list DEST: copy the paths on stdin under DEST, keeping their paths.
copy_list() { mkdir -p "$1"; xargs -r -d '\n' cp --parents -t "$1"; }

make_set1() {
    echo "making set 1 (speech WAV, BMP) ..." >&2
    make_speech "$work/speech.wav" 40000044
    make_photo bmp 3700 3600 1 "$work/photo.bmp"
}

make_set2() {
    echo "making set 2 (a tree tarred twice) ..." >&2
    files /usr/include | pick 15990000 | sed 's,^/,,' >"$work/tree.list"
    tac "$work/tree.list" >"$work/tree.rlist"
    tar -cf "$work/A.tar" "${tar_opts[@]}" --no-recursion -C / -T "$work/tree.list" ||
        die "tar failed"
    tar -cf "$work/B.tar" "${tar_opts[@]}" --no-recursion -C / -T "$work/tree.rlist" ||
        die "tar failed"
    cat "$work/A.tar" "$work/B.tar" >"$work/AB.tar"
    rm -f "$work/B.tar"
}

# Is it an ELF file?  (its first four bytes, read by the shell itself)
is_elf() { local m; LC_ALL=C IFS= read -r -n 4 m <"$1" 2>/dev/null; [[ $m == $'\x7f'ELF ]]; }

make_set3() {
    echo "making set 3 (a mixed tar) ..." >&2
    local st="$work/stage" f n total=0
    mkdir -p "$st"
    # Documents: the text files of /usr/share/doc, then man pages.
    files /usr/share/doc ! -name '*.gz' ! -name '*.png' ! -name '*.jpg' ! -name '*.gif' \
            ! -name '*.svg' ! -name '*.pdf' ! -name '*.woff*' ! -name '*.ttf' ! -name '*.bz2' ! -name '*.xz' |
        while IFS=$'\t' read -r n f; do grep -Iq . "$f" 2>/dev/null && printf '%s\t%s\n' "$n" "$f"; done |
        pick 16000000 | copy_list "$st/docs"
    mkdir -p "$st/man"
    while read -r f; do
        n=$(zcat "$f" 2>/dev/null | tee "$st/man/$(basename "${f%.gz}")" | wc -c)
        total=$(( total + 512 + (n + 511) / 512 * 512 ))
        (( total < 12000000 )) || break
    done < <(find /usr/share/man/man[1-8] -name '*.gz' -type f | LC_ALL=C sort)
    # Headers: the end of /usr/include (set 2 takes its start).
    files /usr/include | tac | pick 22000000 | copy_list "$st/include"
    # ELF programs and libraries (at most 8 MB each).
    { files /usr/bin -size -8000k; files /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*' -size -8000k; } |
        while IFS=$'\t' read -r n f; do is_elf "$f" && printf '%s\t%s\n' "$n" "$f"; done >"$work/elf.list"
    grep -P '\t/usr/bin/' "$work/elf.list" | pick 16000000 | copy_list "$st/elf"
    grep -vP '\t/usr/bin/' "$work/elf.list" | pick 16000000 | copy_list "$st/elf"
    # Speech and images.
    mkdir -p "$st/media"
    make_speech "$st/media/reading-1.wav" 3000044
    make_speech "$st/media/reading-2.wav" 3000044
    make_photo bmp 1400 1000 3 "$st/media/photo-1.bmp"
    make_photo pgm 2000 1600 4 "$st/media/photo-2.pgm"
    make_photo bmp 1000 800 5 "$st/media/photo-3.bmp"
    # The tree that is in twice: /usr/share/perl (else /usr/lib/python3).
    local tree=/usr/share/perl
    [[ -d $tree ]] || tree=/usr/lib/python3
    files "$tree" | pick 12000000 >"$work/dup.list"
    copy_list "$st/dup-first" <"$work/dup.list"
    copy_list "$st/dup-again" <"$work/dup.list"
    tar -cf "$work/mixed.tar" "${tar_opts[@]}" --sort=name -C "$st" \
        dup-first docs include elf media man dup-again || die "tar failed"
    rm -rf "$st"
}

make_set4() {
    echo "making set 4 (files without repeats) ..." >&2
    if command -v openssl >/dev/null; then
        openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:tarvik -in /dev/zero 2>/dev/null |
            head -c 67108864 >"$work/random.bin"
    else
        head -c 67108864 /dev/urandom >"$work/random.bin"
    fi
    local exe=/usr/bin/gdb
    [[ -f $exe ]] || exe=$(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*' -type f -printf '%s %p\n' |
                           sort -n | tail -n 1 | cut -d' ' -f2)
    head -c 10000000 "$exe" >"$work/exe.bin"
    exe_name="$(basename "$exe"), first 10 MB"
    find /usr/include -type f -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null |
        head -c 10000000 >"$work/headers.txt"
    [[ $(fsize "$work/random.bin") == 67108864 && $(fsize "$work/exe.bin") == 10000000 &&
       $(fsize "$work/headers.txt") == 10000000 ]] || die "could not make set 4's files"
}

# ---------------------------------------------------------------------------
# Sizes only, in the background (sets 1 and 2)
# ---------------------------------------------------------------------------

# size_job KEY BIN IN ARGS...: compress IN, restore, cmp; the size (or FAIL
# and why) goes to $work/res/KEY.
size_job() {
    local key=$1 bin=$2 in=$3 d="$work/job/$1"
    shift 3
    mkdir -p "$d"
    if ! "$bin" "$@" "$in" "$d/c" >"$d/msg" 2>&1; then
        echo "FAIL $bin $* $in: compression failed: $(tr '\r' '\n' <"$d/msg" | tail -n 1)" >"$work/res/$key"
    elif ! "$bin" -d "$d/c" "$d/back" >"$d/msg" 2>&1; then
        echo "FAIL $bin $* $in: restore failed: $(tr '\r' '\n' <"$d/msg" | tail -n 1)" >"$work/res/$key"
    elif ! cmp -s "$in" "$d/back"; then
        echo "FAIL $bin $* $in: the restored file differs" >"$work/res/$key"
    else
        fsize "$d/c" >"$work/res/$key"
    fi
    rm -rf "$d"
}

queue=()
enqueue() { queue+=("$(IFS=$'\x1f'; echo "$*")"); }

run_pool() {
    local e n=0 i=0 total=${#queue[@]}
    local -a a
    mkdir -p "$work/res" "$work/job"
    for e in "${queue[@]}"; do
        IFS=$'\x1f' read -r -a a <<<"$e"
        size_job "${a[@]}" &
        n=$(( n + 1 )) i=$(( i + 1 ))
        if (( n >= jobs )); then wait -n; n=$(( n - 1 )); fi
        echo "  started $i of $total" >&2
    done
    wait
    queue=()
}

res() {
    local r
    r=$(cat "$work/res/$1" 2>/dev/null) || fail "no result for $1"
    [[ $r =~ ^[0-9]+$ ]] || fail "$r"
    echo "$r"
}

# The exit trap: this shell's background runs still going (each one's
# tarvik first, then the run), then lib.sh's cleanup.
stop_all() {
    local p
    for p in $(jobs -pr); do
        pkill -TERM -P "$p" 2>/dev/null
        kill -TERM "$p" 2>/dev/null
    done
    wait 2>/dev/null
    cleanup
}

set1_names=(speech.wav photo.bmp)
set1_speeds=(0 1 2)
queue_set1() {
    local f s b
    for s in "${set1_speeds[@]}"; do
        for f in "${set1_names[@]}"; do
            for b in old new; do
                enqueue "1-$f-$s-$b-single" "${!b}" "$work/$f" "-s$s"
                enqueue "1-$f-$s-$b-box" "${!b}" "$work/$f" "-s$s" -p
            done
        done
    done
}

report_set1() {
    local f s b os oc ns nc
    header=(file setting original "old single" "old container" "old +%" "new single" "new container" "new +%")
    rows=()
    for f in "${set1_names[@]}"; do
        for s in "${set1_speeds[@]}"; do
            os=$(res "1-$f-$s-old-single") || exit 1; oc=$(res "1-$f-$s-old-box") || exit 1
            ns=$(res "1-$f-$s-new-single") || exit 1; nc=$(res "1-$f-$s-new-box") || exit 1
            rows+=("$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s' "$f" "-s$s" "$(fsize "$work/$f")" \
                "$os" "$oc" "$(pct "$oc" "$os")" "$ns" "$nc" "$(pct "$nc" "$ns")")")
        done
    done
    show "set 1: media across blocks, single stream against the container (-p, 2^24-byte blocks, every processor); sizes in bytes, +% = container above the single stream" \
        "|---|---|---:|---:|---:|---:|---:|---:|---:|"
    for f in "${set1_names[@]}"; do
        for s in "${set1_speeds[@]}"; do
            ns=$(res "1-$f-$s-new-single"); nc=$(res "1-$f-$s-new-box")
            if le "$(pct "$nc" "$ns")" 0.5; then b=met; else b=missed; fi
            goal "set 1, $f -s$s: new container within 0.5% of the single stream: $b ($(pct "$nc" "$ns")%)"
        done
    done
}

set2_speeds=(0 1 2 3)
queue_set2() {
    local s b
    for s in "${set2_speeds[@]}"; do
        for b in old new; do
            enqueue "2-A-$s-$b" "${!b}" "$work/A.tar" "-s$s" -p
            enqueue "2-AB-$s-$b" "${!b}" "$work/AB.tar" "-s$s" -p
        done
    done
}

report_set2() {
    local s b oa oab na nab g
    header=(setting "A bytes" "A+B bytes" "old A" "old A+B" "old (A+B-A)/A" "new A" "new A+B" "new (A+B-A)/A")
    rows=()
    for s in "${set2_speeds[@]}"; do
        oa=$(res "2-A-$s-old") || exit 1; oab=$(res "2-AB-$s-old") || exit 1
        na=$(res "2-A-$s-new") || exit 1; nab=$(res "2-AB-$s-new") || exit 1
        rows+=("$(printf '%s\t%s\t%s\t%s\t%s\t%s%%\t%s\t%s\t%s%%' "-s$s" "$(fsize "$work/A.tar")" "$(fsize "$work/AB.tar")" \
            "$oa" "$oab" "$(growth "$oa" "$oab")" "$na" "$nab" "$(growth "$na" "$nab")")")
    done
    show "set 2: tar A ($(wc -l <"$work/tree.list") files of /usr/include) and A+B (B: the same files in reverse order), container (-p); sizes in bytes" \
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    for s in "${set2_speeds[@]}"; do
        na=$(res "2-A-$s-new"); nab=$(res "2-AB-$s-new")
        g=$(growth "$na" "$nab")
        if le "$g" 2; then b=met; else b=missed; fi
        goal "set 2, -s$s: new (A+B - A)/A at most 2%: $b ($g%)"
    done
}

# ---------------------------------------------------------------------------
# Timed runs (sets 3 and 4), one process at a time
# ---------------------------------------------------------------------------

# A program: "tarvik:BUILD:S" (container, every processor) or a peer's name.
label() {
    case $1 in
        tarvik:*) local b s; IFS=: read -r _ b s <<<"$1"; echo "tarvik -s$s -p ($b build)" ;;
        lrzip) echo "lrzip -z" ;;
        xz)    echo "xz -9e -T0" ;;
        zstd)  echo "zstd -19 --long=27 -T0" ;;
        zpaq)  echo "zpaq -m5" ;;
        bzip3) echo "bzip3 -b511" ;;
    esac
}

# lrzip runs at nice 19 unless told: -N 0 (the bytes are the same).
compress() {
    local prog=$1 in=$2 out=$3 b s
    rm -f "$out"
    case $prog in
        tarvik:*) IFS=: read -r _ b s <<<"$prog"
                  timed /dev/null msg "${!b}" "-s$s" -p "$in" "$out" ;;
        lrzip) timed /dev/null msg lrzip -q -N 0 -z -o "$out" "$in" ;;
        xz)    timed "$in" "$out" xz -9e -T0 -c ;;
        zstd)  timed "$in" "$out" zstd -q -19 --long=27 -T0 -c ;;
        zpaq)  timed_in "$(dirname "$in")" /dev/null msg zpaq a "$out" "$(basename "$in")" -m5 ;;
        bzip3) timed "$in" "$out" bzip3 -e -b 511 -c ;;
    esac
}

decompress() {
    local prog=$1 in=$2 out=$3 b x="$work/extract"
    rm -rf "$out" "$x"
    case $prog in
        tarvik:*) IFS=: read -r _ b _ <<<"$prog"
                  timed /dev/null msg "${!b}" -d "$in" "$out" ;;
        lrzip) timed /dev/null msg lrzip -q -N 0 -d -o "$out" "$in" ;;
        xz)    timed "$in" "$out" xz -d -T0 -c ;;
        zstd)  timed "$in" "$out" zstd -q -d --long=27 -c ;;
        zpaq)  mkdir "$x" && timed /dev/null msg zpaq x "$in" -to "$x" && take_extracted "$x" "$out" ;;
        bzip3) timed "$in" "$out" bzip3 -d -c ;;
    esac
}

# measure PROG FILE: compress and restore once, cmp; sets M_SIZE, M_C, M_D
# (wall seconds), M_CK, M_DK (peak RSS, KiB).
measure() {
    local prog=$1 file=$2 comp="$work/comp" back="$work/back" rc
    [[ $prog == zpaq ]] && comp="$work/comp.zpaq"
    compress "$prog" "$file" "$comp"; rc=$?
    (( rc == 0 )) && [[ -f $comp ]] || fail "$(label "$prog") on $file: compression failed ($rc): $(last_message)"
    M_SIZE=$(fsize "$comp") M_C=$T_SEC M_CK=$T_KIB
    decompress "$prog" "$comp" "$back"; rc=$?
    (( rc == 0 )) && [[ -f $back ]] || fail "$(label "$prog") on $file: restore failed ($rc): $(last_message)"
    M_D=$T_SEC M_DK=$T_KIB
    cmp -s "$file" "$back" || fail "$(label "$prog") on $file: the restored file differs"
    rm -f "$comp" "$back"
}

set3_speeds=(0 1 2 3)
declare -A r3size r3c r3d r3ck r3dk
run3_one() {
    local prog=$1 file="$work/mixed.tar"
    echo "  $(label "$prog")" >&2
    measure "$prog" "$file"
    if [[ -n ${r3size[$prog]+x} ]]; then
        [[ ${r3size[$prog]} == "$M_SIZE" ]] || fail "$(label "$prog"): the size changed between runs"
        r3c[$prog]=$(min_sec "${r3c[$prog]}" "$M_C"); r3d[$prog]=$(min_sec "${r3d[$prog]}" "$M_D")
        r3ck[$prog]=$(max_int "${r3ck[$prog]}" "$M_CK"); r3dk[$prog]=$(max_int "${r3dk[$prog]}" "$M_DK")
    else
        r3size[$prog]=$M_SIZE r3c[$prog]=$M_C r3d[$prog]=$M_D r3ck[$prog]=$M_CK r3dk[$prog]=$M_DK
    fi
}

run_set3() {
    local s i p b orig first second
    local -a progs3 avail=()
    orig=$(fsize "$work/mixed.tar")
    for p in $peers; do
        case $p in
            lrzip | xz | zstd | zpaq | bzip3)
                if command -v "$p" >/dev/null 2>&1; then avail+=("$p")
                else set3_notes+=("note: $p is not installed, skipped"); fi ;;
            *) set3_notes+=("note: unknown peer '$p', skipped") ;;
        esac
    done
    for s in "${set3_speeds[@]}"; do
        for ((i = 1; i <= rounds3; i++)); do
            if (( i % 2 )); then first=old second=new; else first=new second=old; fi
            run3_one "tarvik:$first:$s"
            run3_one "tarvik:$second:$s"
        done
    done
    for p in "${avail[@]+"${avail[@]}"}"; do
        for ((i = 1; i <= rounds3; i++)); do run3_one "$p"; done
    done

    header=(program setting size ratio "comp MB/s" "dec MB/s" "comp RSS MB" "dec RSS MB")
    raw_header=("${header[@]}" "comp s" "dec s")
    rows=() raw=()
    progs3=()
    for s in "${set3_speeds[@]}"; do progs3+=("tarvik:old:$s" "tarvik:new:$s"); done
    progs3+=("${avail[@]+"${avail[@]}"}")
    for p in "${progs3[@]}"; do
        local name set
        case $p in
            tarvik:*) IFS=: read -r _ b s <<<"$p"; name="tarvik ($b build)"; set="-s$s -p" ;;
            *) name=$p; set=$(label "$p"); set=${set#"$p"}; set=${set# } ;;
        esac
        local row
        row=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s' "$name" "$set" "${r3size[$p]}" \
            "$(ratio "${r3size[$p]}" "$orig")" "$(rate "$orig" "${r3c[$p]}")" "$(rate "$orig" "${r3d[$p]}")" \
            "$(kib_to_mb "${r3ck[$p]}")" "$(kib_to_mb "${r3dk[$p]}")")
        rows+=("$row")
        raw+=("$row"$'\t'"${r3c[$p]}"$'\t'"${r3d[$p]}")
    done
    show "set 3: mixed tar, $(commas "$orig") bytes; MB/s = 10^6 original bytes per wall second, RSS in MB of 10^6 bytes (best of $rounds3 run(s), every processor)" \
        "|---|---|---:|---:|---:|---:|---:|---:|"
    for p in "${set3_notes[@]+"${set3_notes[@]}"}"; do echo "$p"; done
    local n0=${r3size[tarvik:new:0]:-} n1=${r3size[tarvik:new:1]:-}
    [[ -n $n0 && -n $n1 ]] || return 0
    for p in lrzip xz; do
        [[ -n ${r3size[$p]+x} ]] || { goal "set 3: new -s0 smaller than $(label "$p"): not measured ($p not run)"; continue; }
        if (( n0 < r3size[$p] )); then b=met; else b=missed; fi
        goal "set 3: new -s0 smaller than $(label "$p"): $b ($(commas "$n0") against $(commas "${r3size[$p]}"), $(pct "$n0" "${r3size[$p]}")%)"
    done
    if [[ -n ${r3size[xz]+x} ]]; then
        if (( n1 < r3size[xz] )); then b=met; else b=missed; fi
        goal "set 3: new -s1 smaller than xz -9e -T0: $b ($(commas "$n1") against $(commas "${r3size[xz]}"), $(pct "$n1" "${r3size[xz]}")%)"
    else
        goal "set 3: new -s1 smaller than xz -9e -T0: not measured (xz not run)"
    fi
}

set4_files=(random.bin exe.bin headers.txt)
exe_name="/usr/bin/gdb, first 10 MB"
set4_speeds=(1 3)
run_set4() {
    local f s i b orig key
    local -A size4 c4 d4
    for f in "${set4_files[@]}"; do
        for s in "${set4_speeds[@]}"; do
            for ((i = 1; i <= rounds; i++)); do
                local order
                if (( i % 2 )); then order="old new"; else order="new old"; fi
                for b in $order; do
                    echo "  $f -s$s round $i: $b build" >&2
                    measure "tarvik:$b:$s" "$work/$f"
                    key="$f:$s:$b"
                    if [[ -n ${size4[$key]+x} ]]; then
                        [[ ${size4[$key]} == "$M_SIZE" ]] || fail "$f -s$s $b build: the size changed between runs"
                    fi
                    size4[$key]=$M_SIZE
                    c4[$key]="${c4[$key]:-} $M_C"
                    d4[$key]="${d4[$key]:-} $M_D"
                done
            done
        done
    done
    header=(file setting original "old size" "new size" "size +%" "old comp s" "new comp s" "comp new/old"
            "old dec s" "new dec s" "dec new/old")
    raw_header=("${header[@]}" "old comp s, each" "new comp s, each" "old dec s, each" "new dec s, each")
    rows=() raw=()
    local oc nc od nd row name
    for f in "${set4_files[@]}"; do
        for s in "${set4_speeds[@]}"; do
            oc=$(median ${c4[$f:$s:old]}) nc=$(median ${c4[$f:$s:new]})
            od=$(median ${d4[$f:$s:old]}) nd=$(median ${d4[$f:$s:new]})
            case $f in random.bin) name="random.bin (64 MiB)" ;; exe.bin) name="exe.bin ($exe_name)" ;;
                       *) name="headers.txt (/usr/include, 10 MB)" ;; esac
            row=$(printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s' "$name" "-s$s -p" "$(fsize "$work/$f")" \
                "${size4[$f:$s:old]}" "${size4[$f:$s:new]}" "$(pct "${size4[$f:$s:new]}" "${size4[$f:$s:old]}")" \
                "$oc" "$nc" "$(ratio "$nc" "$oc")" "$od" "$nd" "$(ratio "$nd" "$od")")
            rows+=("$row")
            raw+=("$row"$'\t'"${c4[$f:$s:old]# }"$'\t'"${c4[$f:$s:new]# }"$'\t'"${d4[$f:$s:old]# }"$'\t'"${d4[$f:$s:new]# }")
            set4_res+=("$f:$s:$(pct "${size4[$f:$s:new]}" "${size4[$f:$s:old]}"):$(ratio "$nc" "$oc"):$(ratio "$nd" "$od")")
        done
    done
    show "set 4: files without repeats, container (-p, every processor); seconds are medians of $rounds runs each, the builds alternating" \
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    local e sp cr dr
    for e in "${set4_res[@]}"; do
        IFS=: read -r f s sp cr dr <<<"$e"
        if le "$sp" 0.1; then b=met; else b=missed; fi
        goal "set 4, $f -s$s: new no more than 0.1% larger: $b ($sp%)"
        if le "$cr" 1.03 && le "$dr" 1.03; then b=met; else b=missed; fi
        goal "set 4, $f -s$s: new no more than 3% slower: $b (compressing $cr, restoring $dr of the old build's time)"
    done
}

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

while getopts "b:n:d:r:R:j:p:c:Mo:h" opt; do
    case $opt in
        b) old=$(abspath "$OPTARG") ;;
        n) new=$(abspath "$OPTARG") ;;
        d) sets=$OPTARG ;;
        r) rounds=$OPTARG ;;
        R) rounds3=$OPTARG ;;
        j) jobs=$OPTARG ;;
        p) peers=$OPTARG ;;
        c) pin="taskset -c $OPTARG" ;;
        M) markdown=1 ;;
        o) tsv=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
(( $# == 0 )) || usage

[[ -n $old ]] || usage
[[ -x $old ]] || die "old build not found or not executable: $old"
[[ -x $new ]] || die "new build not found or not executable: $new"
[[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time) is required"
for v in rounds rounds3 jobs; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || die "-${v} needs a positive integer"
done
for s in $sets; do [[ $s =~ ^[1-4]$ ]] || die "data sets are 1..4, got '$s'"; done
[[ -n ${sets// /} ]] || die "-d needs at least one data set"
want() { [[ " $sets " == *" $1 "* ]]; }
if want 1 || want 3; then
    for t in espeak-ng sox; do command -v $t >/dev/null || die "$t is required for sets 1 and 3"; done
    find_convert || die "ImageMagick or GraphicsMagick is required for sets 1 and 3"
fi
command -v tar >/dev/null || die "tar is required"
if [[ -n $pin ]]; then
    command -v taskset >/dev/null || die "-c needs taskset (util-linux)"
    $pin true 2>/dev/null || die "-c ${pin#taskset -c }: taskset refuses this processor list"
fi
if [[ -n $tsv ]]; then
    : >"$tsv" 2>/dev/null || die "cannot write $tsv"
    tsv=$(abspath "$tsv")
fi

start_work tarvik-layout
trap stop_all EXIT

echo "tarvik container layouts  $(date '+%Y-%m-%d %H:%M:%S %z')"
echo "old build: $old"
echo "new build: $new"
echo "data sets: $sets${pin:+; timed runs on processors ${pin#taskset -c }}"

if want 1 || want 3; then make_text_pieces; fi
want 1 && make_set1
want 2 && make_set2
want 3 && make_set3
want 4 && make_set4

if want 1 || want 2; then
    echo
    echo "sizes (sets 1, 2 as asked), $jobs runs at once; $(machine_note)"
    want 1 && queue_set1
    want 2 && queue_set2
    t0=$SECONDS
    run_pool
    echo "(sizes only; $(( SECONDS - t0 )) s)"
    want 1 && report_set1
    want 2 && report_set2
fi
if want 3; then
    echo
    echo "set 3: $(machine_note)"
    set3_notes=()
    t0=$SECONDS
    run_set3
    echo "(set 3 took $(( SECONDS - t0 )) s; after it: $(busy))"
fi
if want 4; then
    echo
    echo "set 4: $(machine_note)"
    set4_res=()
    t0=$SECONDS
    run_set4
    echo "(set 4 took $(( SECONDS - t0 )) s; after it: $(busy))"
fi

echo
echo "goals: $(printf '%s\n' "${goals[@]+"${goals[@]}"}" | grep -c ': met') met, $(printf '%s\n' "${goals[@]+"${goals[@]}"}" | grep -c ': missed') missed"
[[ -n $tsv ]] && echo "tables written to $tsv"
exit 0
