#!/usr/bin/env bash
# Two builds of tarvik side by side: every speed setting on every file, the two
# binaries run in turn so that a drift of the machine's speed hits both alike, the
# order changing from one round to the next (old first, then new first: on a shared
# machine the second of two runs can be the slower one, whichever build it is); the
# best of N runs of each step, and the ratio new / old of
# the times (below 1: the new build is faster). Both builds must write the same
# compressed bytes, and the new one must restore them; any difference is an error.
# Peak memory is the largest resident set (GNU time's %M) of each step over its runs.
# Last, for each setting, the geometric mean of the ratios over the files.
#
#   bench/compare.sh [-s "3 2 1 0"] [-r N] [-c CPU] OLD_BINARY NEW_BINARY FILE...
#
# An emulated cross build compares the same way, through the script its build tree
# holds (cmake/aarch64-linux-gnu.cmake; README, Portability), for the emulator's scale:
#   bench/compare.sh -r 1 -c 3 build/tarvik build-arm/tarvik-emulated FILE...
#
# -c CPU pins every measured process to that processor with taskset. Scratch files
# live in a directory made by mktemp under ${TMPDIR:-/tmp}, removed at the end.
set -euo pipefail

speeds="3 2 1 0"
reps=3
pin=()
die() { echo "compare.sh: $*" >&2; exit 1; }
while getopts "s:r:c:" opt; do
    case $opt in
        s) speeds=$OPTARG ;;
        r) reps=$OPTARG ;;
        c) pin=(taskset -c "$OPTARG") ;;
        *) die "usage: bench/compare.sh [-s LIST] [-r N] [-c CPU] OLD NEW FILE..." ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 3 ] || die "usage: bench/compare.sh [-s LIST] [-r N] [-c CPU] OLD NEW FILE..."
old=$1 new=$2
shift 2
[ -x "$old" ] && [ -x "$new" ] || die "both binaries must be executable"
[ -x /usr/bin/time ] || die "GNU time (/usr/bin/time) is needed for the peak memory"
if [ ${#pin[@]} -gt 0 ]; then "${pin[@]}" true 2>/dev/null || die "cannot pin to processor ${pin[2]}"; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-compare.XXXXXX") || die "mktemp failed"
trap 'rm -rf "$work"' EXIT

# seconds of one run of "$@" after the step's name, its output thrown away; the
# run's peak memory in KiB goes to the step's file of peaks
seconds() {
    local step=$1 start end
    shift
    start=$(date +%s%N)
    "${pin[@]}" /usr/bin/time -f %M -a -o "$work/peak.$step" "$@" >/dev/null || die "failed: $*"
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))"   # microseconds
}
# the largest peak of a step in MB (10^6 bytes), and the step's file emptied
peak() { sort -n "$work/peak.$1" | tail -1 | awk '{ printf "%.1f", $1 * 1024 / 1e6 }'; rm -f "$work/peak.$1"; }
best() { printf '%s\n' "$@" | sort -n | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mbs() { awk -v n="$1" -v us="$2" 'BEGIN { printf "%.2f", n / us }'; }

printf '%-22s %-4s %10s %10s %7s %10s %10s %7s %9s %9s %9s %9s\n' file set "old c MB/s" "new c MB/s" "c new/old" \
    "old d MB/s" "new d MB/s" "d new/old" "old c MB" "new c MB" "old d MB" "new d MB"
declare -A sum_c sum_d  # per setting: the sums of log(new / old) over the files
for file in "$@"; do
    size=$(stat -c %s "$file")
    for s in $speeds; do
        oc=() nc=() od=() nd=()
        for ((i = 0; i < reps; ++i)); do
            if ((i % 2 == 0)); then
                oc+=("$(seconds oc "$old" "-s$s" "$file" "$work/old.trv")")
                nc+=("$(seconds nc "$new" "-s$s" "$file" "$work/new.trv")")
            else
                nc+=("$(seconds nc "$new" "-s$s" "$file" "$work/new.trv")")
                oc+=("$(seconds oc "$old" "-s$s" "$file" "$work/old.trv")")
            fi
            cmp -s "$work/old.trv" "$work/new.trv" || die "$file -s$s: the compressed bytes differ"
            if ((i % 2 == 0)); then
                od+=("$(seconds od "$old" -d "$work/old.trv" "$work/old.out")")
                nd+=("$(seconds nd "$new" -d "$work/new.trv" "$work/new.out")")
            else
                nd+=("$(seconds nd "$new" -d "$work/new.trv" "$work/new.out")")
                od+=("$(seconds od "$old" -d "$work/old.trv" "$work/old.out")")
            fi
            cmp -s "$file" "$work/new.out" || die "$file -s$s: the new build did not restore the file"
        done
        boc=$(best "${oc[@]}") bnc=$(best "${nc[@]}") bod=$(best "${od[@]}") bnd=$(best "${nd[@]}")
        printf '%-22s %-4s %10s %10s %7s %10s %10s %7s %9s %9s %9s %9s\n' "$(basename "$file")" "-s$s" \
            "$(mbs "$size" "$boc")" "$(mbs "$size" "$bnc")" "$(ratio "$bnc" "$boc")" \
            "$(mbs "$size" "$bod")" "$(mbs "$size" "$bnd")" "$(ratio "$bnd" "$bod")" \
            "$(peak oc)" "$(peak nc)" "$(peak od)" "$(peak nd)"
        sum_c[$s]=$(awk -v t="${sum_c[$s]:-0}" -v a="$bnc" -v b="$boc" 'BEGIN { printf "%.9f", t + log(a / b) }')
        sum_d[$s]=$(awk -v t="${sum_d[$s]:-0}" -v a="$bnd" -v b="$bod" 'BEGIN { printf "%.9f", t + log(a / b) }')
    done
done
# The geometric mean over the files of each setting's ratios, and its inverse (old /
# new: how many times faster the new build is; against a reference build as OLD,
# the measure of the speed goals).
for s in $speeds; do
    awk -v s="$s" -v c="${sum_c[$s]}" -v d="${sum_d[$s]}" -v n="$#" 'BEGIN {
        printf "geometric mean -s%s over %d files: new/old %.3f compressing, %.3f restoring (old/new %.2fx / %.2fx)\n",
            s, n, exp(c / n), exp(d / n), exp(-c / n), exp(-d / n) }'
done
