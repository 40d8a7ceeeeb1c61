#!/usr/bin/env bash
# chart.sh - draw the size/speed chart from the raw results of bench.sh -o.
#
# Usage: bench/chart.sh RESULTS.tsv [MORE.tsv...] OUT.png
#
# OUT.png is written where it names, relative to the current directory or
# absolute, in a directory that must exist; any file there is replaced.
# Scratch files live in a directory made by mktemp under ${TMPDIR:-/tmp},
# removed on exit.
#
# The rows of all inputs (any number of files each) are added up per
# program and setting:
#   size ratio = total compressed bytes / total original bytes
#   speed      = total original bytes / total compression seconds, in MB/s
#                (MB = 10^6 bytes)
# and drawn with gnuplot as one labelled point per program: size ratio on the
# y axis, compression speed on a log x axis.  Lower and further right is
# better.  The same numbers are printed as a small table.
#
# A run that GNU time measured as 0.00 s counts as 0.01 s, its resolution;
# a program with such a run gets a "*" and its speed is a lower bound.  A
# program that failed on any file (check is not "ok") is left out, with a
# note, since a total over fewer files would not compare with the others.
# Columns are found by their names in the header line, so older result
# files without the "comp s" column still work: the seconds are then
# derived from "comp MB/s".

set -u

die() { echo "chart.sh: $*" >&2; exit 2; }

(( $# >= 2 )) || { echo "Usage: bench/chart.sh RESULTS.tsv [MORE.tsv...] OUT.png" >&2; exit 2; }
out=${!#}
inputs=("${@:1:$#-1}")
for f in "${inputs[@]}"; do
    [[ -f $f && -r $f ]] || die "not a readable file: $f"
done
[[ $out == *.png ]] || die "output should be a .png file: $out"
[[ -d $(dirname -- "$out") ]] || die "no such directory: $(dirname -- "$out")"
[[ ! -d $out ]] || die "the output is a directory: $out"
command -v gnuplot >/dev/null 2>&1 || die "gnuplot is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-chart.XXXXXX") || die "mktemp failed"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Aggregate.  Output lines (tab-separated), in order of first appearance:
#   label  MB/s  ratio  group  files  original  compressed  seconds
# group is 1 for tarvik, 2 for the peers (it picks the point colour).
awk -F'\t' -v OFS='\t' -v notes="$work/notes" '
    BEGIN { split("file program original compressed check", n, " ")
            for (i in n) need[n[i]] = 1 }
    # A header line (one per input file) names the columns.
    $1 == "file" && $2 == "program" {
        delete col
        for (i = 1; i <= NF; i++) col[$i] = i
        for (k in need) if (!(k in col)) {
            print "chart.sh: " FILENAME ": no column \"" k "\"" > "/dev/stderr"
            bad = 1; exit 2
        }
        next
    }
    NF == 0 { next }
    {
        if (!("file" in col)) {
            print "chart.sh: " FILENAME ": no header line" > "/dev/stderr"
            bad = 1; exit 2
        }
        p = $col["program"]
        if (!(p in seen)) { seen[p] = 1; order[++np] = p }
        files[p]++
        if ($col["check"] != "ok") { failed[p] = failed[p] " " $col["file"]; next }
        o = $col["original"] + 0
        if (("comp s" in col) && $col["comp s"] ~ /^[0-9.]+$/) {
            s = $col["comp s"] + 0
        } else {
            r = $col["comp MB/s"]
            if (r ~ /^>/) { sub(/^>/, "", r); s = 0 }       # below resolution
            else          s = (r + 0 > 0) ? o / 1e6 / r : 0
        }
        if (s < 0.01) { s = 0.01; lower[p] = 1 }
        orig[p] += o; comp[p] += $col["compressed"]; sec[p] += s
    }
    END {
        if (bad) exit 2
        for (i = 1; i <= np; i++) {
            p = order[i]
            if (p in failed) {
                print "note: " p " failed on" failed[p] ", left out" > notes
                continue
            }
            if (orig[p] <= 0) {
                print "note: " p " has no bytes to measure, left out" > notes
                continue
            }
            label = p (p in lower ? " *" : "")
            print label, orig[p] / 1e6 / sec[p], comp[p] / orig[p],
                  (p ~ /^tarvik/ ? 1 : 2), files[p], orig[p], comp[p], sec[p]
        }
    }' "${inputs[@]}" >"$work/data" || exit 2

[[ -s $work/data ]] || die "no successful measurements in the input"
[[ -f $work/notes ]] && cat "$work/notes" >&2

# All programs should have been run on the same set of files.
nfiles=$(cut -f5 "$work/data" | sort -u)
[[ $(wc -l <<<"$nfiles") == 1 ]] ||
    echo "note: the programs were not all run on the same number of files" >&2
total_mb=$(awk -F'\t' 'NR == 1 { printf "%.2f", $6 / 1e6 }' "$work/data")

# Table of what is drawn.
awk -F'\t' 'BEGIN { printf "%-18s %10s %12s %10s\n", "program", "ratio", "comp MB/s", "comp s" }
            { printf "%-18s %10.4f %12.3f %10.2f\n", $1, $3, $2, $8 }' "$work/data"

# Ranges with room for the labels: log x from a half of the slowest to four
# times the fastest; y padded by a tenth of its span.
read -r xmin xmax ymin ymax < <(awk -F'\t' '
    NR == 1 { a = b = $2; c = d = $3 }
    { if ($2 < a) a = $2; if ($2 > b) b = $2; if ($3 < c) c = $3; if ($3 > d) d = $3 }
    END { pad = (d - c) * 0.1; if (pad < 0.01) pad = 0.01
          print a / 2, b * 4, c - pad, d + pad }' "$work/data")

lower_note=""
awk -F'\t' '$1 ~ / [*]$/ { f = 1 } END { exit !f }' "$work/data" &&
    lower_note='\n* some runs were below the 0.01 s timer resolution: speed is a lower bound'

cat >"$work/plot.gp" <<EOF
set terminal pngcairo size 1200,800 enhanced font "DejaVu Sans,11"
set output "chart.png"
set datafile separator "\t"
set title "Compressed size against compression speed ($nfiles file(s), $total_mb MB in total)\nlower right is better$lower_note" noenhanced
set xlabel "compression speed, MB/s (total original bytes / total seconds, log scale)"
set ylabel "size ratio (total compressed / total original)"
set logscale x
set xrange [$xmin:$xmax]
set yrange [$ymin:$ymax]
set grid xtics mxtics ytics
set key off
set style line 1 pt 7 ps 1.6 lc rgb "#c0392b"
set style line 2 pt 5 ps 1.3 lc rgb "#2c3e80"
plot "data" using 2:(\$4 == 1 ? \$3 : 1/0) with points ls 1, \
     "data" using 2:(\$4 == 2 ? \$3 : 1/0) with points ls 2, \
     "data" using 2:3:1 with labels left offset char 1,0.4 font ",10" noenhanced
EOF
# gnuplot runs in the scratch directory and names only its own files there,
# so no path has to survive gnuplot's string quoting; the chart is then
# moved to the output path as given.
(cd "$work" && gnuplot plot.gp) 2>"$work/gp.err" ||
    { cat "$work/gp.err" >&2; die "gnuplot failed"; }
[[ -s $work/chart.png ]] || die "gnuplot wrote no chart"
mv -f -- "$work/chart.png" "$out" || die "cannot write $out"
echo "chart written to $out"
