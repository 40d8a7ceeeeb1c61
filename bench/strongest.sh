#!/usr/bin/env bash
# strongest.sh - the strongest setting (-x) beside zpaq -m5 and tarvik -s0, in
# the same minutes, on files made from this machine's own:
#   text.1m        the first 10^6 bytes of the C++ headers (/usr/include/c++), in
#                  name order
#   exe.1m         the first 10^6 bytes of an executable (gdb, else cmake, else sh)
#   speech.1m.wav  the first 10^6 bytes of espeak-ng reading the GPL (if installed)
#   photo.ppm      a JPEG photograph found on the machine, as PPM (if ImageMagick's
#                  convert and a JPEG of at least 50 kB are there)
#   real.tar       about 24 MB: the C++ and Linux headers, libstdc++, 2 MB of the
#                  speech, the photo, a MB of zeros and a MB of seeded random bytes
#   big.tar        /usr/include and libstdc++ (more than 100 MB here)
# and the test fixtures (tests/fixtures/).
#
# 1. One processor: bench/bench.sh pinned to processor CPU, tarvik -s0 and -x
#    against zpaq -m5 (each process on that processor alone: tarvik's container
#    then takes one worker), on every file but big.tar: sizes, speeds, memory.
# 2. Every processor: big.tar by tarvik -x (a worker per processor) and zpaq -m5
#    (its threads), both directions, wall time and peak memory; each restored
#    file is compared with the original.
# 3. The models of -x: bench/ablation.cpp's table (build/tarvik_ablation) on the
#    1 MB files and the photo: what each model gains in bytes and costs in time
#    (one run at a time: runs side by side slow each other down unevenly).
#
#   bench/strongest.sh [-c CPU] [-r N] [-k DIR]
#     -c CPU  the processor of part 1 (default 3)
#     -r N    runs of each step in parts 1 and 2; best time, largest memory (default 1)
#     -k DIR  make the files in DIR and keep them (default: a scratch directory)
# Needs build/tarvik and build/tarvik_ablation (cmake --build build), zpaq, GNU time.
set -u
script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$script_dir/.." && pwd)
tarvik="$repo_root/build/tarvik"
ablation="$repo_root/build/tarvik_ablation"
cpu=3
reps=1
keep=""
while getopts "c:r:k:h" opt; do
    case $opt in
        c) cpu=$OPTARG ;;
        r) reps=$OPTARG ;;
        k) keep=$OPTARG ;;
        *) sed -n '2,28p' "$0" >&2; exit 2 ;;
    esac
done
die() { echo "strongest.sh: $*" >&2; exit 2; }
[[ -x $tarvik && -x $ablation ]] || die "build/tarvik and build/tarvik_ablation are needed (cmake --build build)"
command -v zpaq >/dev/null || die "zpaq is needed"
[[ -x /usr/bin/time ]] || die "GNU time (/usr/bin/time) is needed"
[[ $reps =~ ^[1-9][0-9]*$ ]] || die "-r needs a positive integer"

if [[ -n $keep ]]; then
    mkdir -p "$keep" || die "cannot make $keep"
    files=$(cd "$keep" && pwd)
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/strongest.XXXXXX")
else
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/strongest.XXXXXX")
    files="$scratch/files"
    mkdir -p "$files"
fi
trap 'rm -rf "$scratch"' EXIT

# ---- The files -------------------------------------------------------------------
tar_of() {  # tar_of OUT [-C DIR] PATH...: a tar of the paths, the same every time
    local out=$1
    shift
    tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$out" "$@" 2>/dev/null
}
(cd / && find usr/include/c++ -type f | LC_ALL=C sort | xargs cat 2>/dev/null) | head -c 1000000 >"$files/text.1m"
exe=$(command -v gdb || command -v cmake || command -v sh)
head -c 1000000 "$exe" >"$files/exe.1m"
media=()
if command -v espeak-ng >/dev/null && [[ -f /usr/share/common-licenses/GPL-3 ]]; then
    espeak-ng -w "$scratch/speech.wav" -f /usr/share/common-licenses/GPL-3
    head -c 1000000 "$scratch/speech.wav" >"$files/speech.1m.wav"
    head -c 2000000 "$scratch/speech.wav" >"$files/speech.2m.wav"
    media+=("$files/speech.1m.wav")
fi
jpeg=$(find /usr/share /root -xdev -name '*.jpg' -size +50k 2>/dev/null | LC_ALL=C sort | head -n 1)
if command -v convert >/dev/null && [[ -n $jpeg ]]; then
    convert "$jpeg" "$files/photo.ppm" && media+=("$files/photo.ppm")
fi
head -c 1000000 /dev/zero >"$files/zeros"
python3 -c 'import random, sys; random.seed(1); sys.stdout.buffer.write(random.randbytes(1000000))' >"$files/random"
lib=$(ls /usr/lib/x86_64-linux-gnu/libstdc++.so.6.* /usr/lib/*/libstdc++.so.6.* 2>/dev/null | head -n 1)
mkdir -p "$scratch/real"
cp "$lib" "$files/zeros" "$files/random" "$scratch/real/"
for m in "$files/speech.2m.wav" "$files/photo.ppm"; do [[ -f $m ]] && cp "$m" "$scratch/real/"; done
tar_of "$files/real.tar" -C / usr/include/c++ usr/include/linux -C "$scratch" real
tar_of "$files/big.tar" -C / usr/include "${lib#/}"
echo "files in $files (the executable: $exe; the photo: ${jpeg:-none})"
ls -l "$files"
fixtures=("$repo_root"/tests/fixtures/{text.txt,binary.bin,random.bin,image.pgm,image24.bmp,audio8m.wav,audio16s.wav})

# ---- 1. One processor --------------------------------------------------------------
echo
echo "== 1. One processor (processor $cpu): tarvik -s0 and -x against zpaq -m5"
"$script_dir/bench.sh" -c "$cpu" -r "$reps" -s "0 x" -p zpaq -M \
    "$files/text.1m" "$files/exe.1m" "${media[@]}" "${fixtures[@]}" "$files/real.tar"

# ---- 2. Every processor --------------------------------------------------------------
echo
echo "== 2. Every processor ($(nproc)): big.tar, $(stat -c %s "$files/big.tar") bytes"
best() {  # best CMD...: runs CMD reps times; sets SEC (best wall) and KIB (largest RSS)
    SEC="" KIB=0
    local r s k
    for ((r = 0; r < reps; ++r)); do
        /usr/bin/time -f '%e %M' -o "$scratch/time" "$@" >/dev/null 2>"$scratch/msg" || { cat "$scratch/msg" >&2; return 1; }
        read -r s k <"$scratch/time"
        [[ -z $SEC ]] || (($(echo "$s < $SEC" | bc))) && SEC=$s
        ((k > KIB)) && KIB=$k
    done
}
printf '| program | compressed | comp s | comp MB/s | comp RSS MB | dec s | dec MB/s | dec RSS MB | check |\n|---|---|---|---|---|---|---|---|---|\n'
size=$(stat -c %s "$files/big.tar")
row() {  # row NAME PACKED CSEC CKIB DSEC DKIB CHECK
    printf '| %s | %s | %s | %.2f | %.0f | %s | %.2f | %.0f | %s |\n' "$1" "$2" "$3" "$(echo "$size / $3 / 1000000" | bc -l)" \
        "$(echo "$4 * 1.024 / 1000" | bc -l)" "$5" "$(echo "$size / $5 / 1000000" | bc -l)" "$(echo "$6 * 1.024 / 1000" | bc -l)" "$7"
}
best bash -c "rm -f '$scratch/big.x' && '$tarvik' -x '$files/big.tar' '$scratch/big.x'" || die "tarvik -x failed"
csec=$SEC ckib=$KIB
best bash -c "rm -f '$scratch/big.back' && '$tarvik' -d '$scratch/big.x' '$scratch/big.back'" || die "tarvik -d failed"
dsec=$SEC dkib=$KIB
check=FAIL
cmp -s "$files/big.tar" "$scratch/big.back" && check=OK
row "tarvik -x" "$(stat -c %s "$scratch/big.x")" "$csec" "$ckib" "$dsec" "$dkib" "$check"
rm -f "$scratch"/big.back* "$scratch/big.x"
best bash -c "cd '$files' && rm -f '$scratch/big.zpaq' && zpaq a '$scratch/big.zpaq' big.tar -m5" || die "zpaq failed"
csec=$SEC ckib=$KIB
zsize=$(stat -c %s "$scratch/big.zpaq")
best bash -c "rm -rf '$scratch/zx' && mkdir '$scratch/zx' && zpaq x '$scratch/big.zpaq' -to '$scratch/zx'" || die "zpaq x failed"
dsec=$SEC dkib=$KIB
check=FAIL
cmp -s "$files/big.tar" "$scratch/zx/big.tar" && check=OK
row "zpaq -m5" "$zsize" "$csec" "$ckib" "$dsec" "$dkib" "$check"
rm -rf "$scratch/zx" "$scratch/big.zpaq"

# ---- 3. The models -----------------------------------------------------------------
echo
echo "== 3. The models of -x: the bytes each one saves, and its share of the time (thread CPU time, one run at a time)"
"$ablation" -j1 "$files/text.1m" "$files/exe.1m" "${media[@]}"
