# lib.sh - what the benchmark scripts share: measuring one process, the
# arithmetic of the figures, the table output and the scratch directory.
# Sourced by bench.sh and container.sh; it expects $pin (a taskset prefix or
# empty) and, once start_work has run, uses $work.  The tables come from the
# caller's arrays: header (column names), rows (tab-separated, the shown
# columns) and raw (rows plus the best seconds of compression and
# decompression).

abspath() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# ---------------------------------------------------------------------------
# Measuring one process
# ---------------------------------------------------------------------------

# timed_in DIR STDIN STDOUT CMD...: run CMD once under GNU time, in
# directory DIR, with the given stdin and stdout; STDOUT "msg" sends it to
# the message file with stderr (tarvik writes its messages to stdout).  The
# messages of each step replace those of the one before in "$work/msg" and
# are kept in "$work/log".  Sets T_SEC (wall seconds) and T_KIB (max RSS in
# KiB); returns the exit status of CMD, and 1 if GNU time measured nothing.
# The subshell only changes directory and execs GNU time, which measures
# CMD alone (taskset execs CMD, so that is still one process).
timed_in() {
    local dir=$1 in=$2 out=$3 rc
    shift 3
    : >"$work/time"
    # In the background, so that a signal to this script is handled at once
    # (bash waits for a foreground process before it runs a trap) and the
    # exit trap can stop the measured process.
    if [[ $out == msg ]]; then
        ( cd "$dir" && exec /usr/bin/time -f '%e %M' -o "$work/time" $pin "$@" \
              <"$in" >"$work/msg" 2>&1 ) &
    else
        ( cd "$dir" && exec /usr/bin/time -f '%e %M' -o "$work/time" $pin "$@" \
              <"$in" >"$out" 2>"$work/msg" ) &
    fi
    timed_pid=$!
    wait "$timed_pid"
    rc=$?
    timed_pid=""
    cat "$work/msg" >>"$work/log"
    # On failure GNU time writes a status line first; the numbers come last.
    T_SEC="" T_KIB=""
    read -r T_SEC T_KIB < <(tail -n 1 "$work/time")
    [[ $T_SEC =~ ^[0-9.]+$ && $T_KIB =~ ^[0-9]+$ ]] || return 1
    return $rc
}

# timed STDIN STDOUT CMD...: timed_in the current directory.
timed() { timed_in . "$@"; }

# take_extracted DIR OUT: the archivers extract into the empty DIR; it must
# now hold exactly one regular file, which becomes OUT.
take_extracted() {
    local dir=$1 out=$2
    local -a found
    mapfile -t found < <(find "$dir" -type f)
    if (( ${#found[@]} != 1 )); then
        echo "extraction left ${#found[@]} files, not one" >>"$work/msg"
        return 1
    fi
    mv "${found[0]}" "$out"
}

# last_message: the last line the step before wrote (progress lines end in
# carriage returns), at most 200 characters; empty if it wrote nothing.
last_message() {
    tr '\r' '\n' <"$work/msg" | awk 'NF { l = $0 } END { print substr(l, 1, 200) }'
}

# ---------------------------------------------------------------------------
# Arithmetic helpers (bash has no floating point; use awk)
# ---------------------------------------------------------------------------

# min_sec A B / max_int A B
min_sec() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 <= b + 0) ? a : b }'; }
max_int() { echo $(( $1 > $2 ? $1 : $2 )); }

# rate BYTES SECONDS: MB/s of the original size; ">x" if below timer resolution.
rate() {
    awk -v n="$1" -v s="$2" 'BEGIN {
        if (s + 0 < 0.01) printf ">%.1f", n / 1e6 / 0.01
        else              printf "%.2f", n / 1e6 / s }'
}

kib_to_mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }'; }

# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

# print_plain: aligned columns; the first two (text) left, the rest right.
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

# md_line FIELD...: one Markdown table line.
md_line() {
    local out="|" v
    for v in "$@"; do out+=" $v |"; done
    echo "$out"
}

# print_markdown ALIGNMENT: the table as a Markdown pipe table under the
# given alignment line.
print_markdown() {
    local line f
    md_line "${header[@]}"
    echo "$1"
    for line in "${rows[@]+"${rows[@]}"}"; do
        IFS=$'\t' read -r -a f <<<"$line"
        md_line "${f[@]}"
    done
}

# write_tsv FILE: header and raw rows, tab-separated.
write_tsv() {
    local IFS=$'\t' line
    {
        echo "${header[*]}"$'\t'"comp s"$'\t'"dec s"
        for line in "${raw[@]+"${raw[@]}"}"; do echo "$line"; done
    } >"$1"
}

# ---------------------------------------------------------------------------
# Scratch directory
# ---------------------------------------------------------------------------

# start_work NAME: the scratch directory $work, made by mktemp under
# ${TMPDIR:-/tmp}; on the way out a measured process still running is stopped
# (GNU time's child, then GNU time) and the directory removed, however the
# script exits.
start_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || die "mktemp failed"
    timed_pid=""    # GNU time while it measures a process
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}
cleanup() {
    if [[ -n $timed_pid ]]; then
        pkill -TERM -P "$timed_pid" 2>/dev/null
        kill -TERM "$timed_pid" 2>/dev/null
        wait "$timed_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
