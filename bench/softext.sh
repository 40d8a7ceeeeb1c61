#!/usr/bin/env bash
# The software extended type against the x87 unit's long double: builds tarvik
# twice from this tree (Release, -DTARVIK_SOFT_EXTENDED=OFF and ON, without the
# tests) and runs bench/compare.sh on the two, the hardware type as "old" and the
# software type as "new": every speed setting on every file, compression and
# restoring, the two builds run in turn, the best of N runs, and the ratio
# software / hardware of the times. Both builds must write the same bytes.
#
#   bench/softext.sh [-s "3 2 1 0"] [-r N] [-c CPU] [-B PREFIX] [FILE...]
#
# -s, -r and -c are compare.sh's. The builds go to PREFIX-hw and PREFIX-soft
# (default build-bench-hw and build-bench-soft in the source tree). Without FILE
# the text, binary and 16-bit audio fixtures of the test suite are measured; the
# README gives the recipe for the larger text, executable and speech files.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
prefix="$root/build-bench"
pass=()
while getopts "s:r:c:B:" opt; do
    case $opt in
        s | r | c) pass+=("-$opt" "$OPTARG") ;;
        B) prefix=$OPTARG ;;
        *) echo "usage: bench/softext.sh [-s LIST] [-r N] [-c CPU] [-B PREFIX] [FILE...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- "$root/tests/fixtures/text.txt" "$root/tests/fixtures/binary.bin" "$root/tests/fixtures/audio16s.wav"

for kind in hw soft; do
    soft=OFF
    [ "$kind" = soft ] && soft=ON
    cmake -S "$root" -B "$prefix-$kind" -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_SOFT_EXTENDED=$soft >/dev/null
    cmake --build "$prefix-$kind" -j4 --target tarvik >/dev/null
done
echo "old = hardware long double ($prefix-hw), new = software Extended ($prefix-soft)"
exec "$here/compare.sh" "${pass[@]}" "$prefix-hw/tarvik" "$prefix-soft/tarvik" "$@"
