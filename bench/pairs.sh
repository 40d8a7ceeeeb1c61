#!/usr/bin/env bash
# Two builds of tarvik in pairs: each round runs both builds on a file in one speed
# setting, compressing and then restoring, the order changing from one round to the
# next; each run's processor time (user + system, perf's task-clock), and for each
# file the median of the rounds and the ratio new / old (below 1: the new build is
# faster). Processor time rather than wall time, and medians rather than the best of
# a few runs, for differences of a few percent: on a shared or virtual machine a
# single run can wait for reasons of its own. Both builds must write the same
# compressed bytes and restore them; any difference is an error.
#
#   bench/pairs.sh [-s SPEED] [-n ROUNDS] [-c CPU] OLD_BINARY NEW_BINARY FILE...
#
# -s the speed setting (0 to 3, or x; default 1), -n the rounds (default 7), -c the
# processor every run is pinned to (default 3). Needs perf (linux-perf). Scratch
# files live in a directory made by mktemp under ${TMPDIR:-/tmp}, removed at the end.
set -euo pipefail

speed=1 rounds=7 cpu=3
die() { echo "pairs.sh: $*" >&2; exit 1; }
while getopts "s:n:c:" opt; do
    case $opt in
        s) speed=$OPTARG ;;
        n) rounds=$OPTARG ;;
        c) cpu=$OPTARG ;;
        *) die "usage: bench/pairs.sh [-s SPEED] [-n ROUNDS] [-c CPU] OLD NEW FILE..." ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 3 ] || die "usage: bench/pairs.sh [-s SPEED] [-n ROUNDS] [-c CPU] OLD NEW FILE..."
old=$1 new=$2
shift 2
[ -x "$old" ] && [ -x "$new" ] || die "both binaries must be executable"
command -v perf >/dev/null || die "perf is needed for the processor time"
taskset -c "$cpu" true 2>/dev/null || die "cannot pin to processor $cpu"
case $speed in x) setting=-x ;; [0-3]) setting=-s$speed ;; *) die "speed setting 0 to 3 or x" ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-pairs.XXXXXX") || die "mktemp failed"
trap 'rm -rf "$work"' EXIT

# milliseconds of processor time of one pinned run of "$@", its output thrown away
ms() {
    perf stat -x, -e task-clock -o "$work/stat" taskset -c "$cpu" "$@" >/dev/null 2>&1 || die "failed: $*"
    awk -F, '/task-clock/ { print $1 }' "$work/stat"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-22s %-4s %10s %10s %9s %10s %10s %9s\n' file set "old c ms" "new c ms" "c new/old" "old d ms" "new d ms" \
    "d new/old"
for file in "$@"; do
    oc=() nc=() od=() nd=()
    for ((i = 0; i < rounds; ++i)); do
        for build in old new; do
            if ((i % 2 == 1)); then build=$([ $build = old ] && echo new || echo old); fi
            binary=$old
            [ $build = new ] && binary=$new
            t=$(ms "$binary" "$setting" "$file" "$work/$build.trv")
            if [ $build = old ]; then oc+=("$t"); else nc+=("$t"); fi
        done
        cmp -s "$work/old.trv" "$work/new.trv" || die "$file $setting: the compressed bytes differ"
        for build in old new; do
            if ((i % 2 == 1)); then build=$([ $build = old ] && echo new || echo old); fi
            binary=$old
            [ $build = new ] && binary=$new
            t=$(ms "$binary" -d "$work/$build.trv" "$work/$build.out")
            if [ $build = old ]; then od+=("$t"); else nd+=("$t"); fi
            cmp -s "$file" "$work/$build.out" || die "$file $setting: the $build build did not restore the file"
        done
    done
    moc=$(median "${oc[@]}") mnc=$(median "${nc[@]}") mod=$(median "${od[@]}") mnd=$(median "${nd[@]}")
    awk -v f="$(basename "$file")" -v s="$setting" -v a="$moc" -v b="$mnc" -v c="$mod" -v d="$mnd" \
        'BEGIN { printf "%-22s %-4s %10.1f %10.1f %9.3f %10.1f %10.1f %9.3f\n", f, s, a, b, b / a, c, d, d / c }'
done
