#!/usr/bin/env bash
# The per-bit path of the built program keeps its prefetch instructions.
#
#   tests/stream/per_bit_prefetch_check.sh PROGRAM
#
# The counter table and the clone stores are far larger than the caches, so the
# per-bit path asks for the next bit's counter slots and DMC states ahead of time. A
# compiler may delete a prefetch hint that it takes for a call without effects, and
# nothing else would notice: the bytes stay the same and only the speed drops. So
# this reads the program's machine code (objdump -d) and fails unless
#   - every copy of update_contexts (the counter slots for the next bit), and
#   - the DMC step of both kinds of coding loop (learn_bit_mixed; speed mode 2's
#     encoder and decoder loops, into which its step is inlined)
# contain a prefetch instruction. Where the compiler has inlined update_contexts
# into the loops, the mixed encoder's and decoder's loops are checked instead.
# Exit 77 (skipped) without objdump or on a processor whose prefetch it does not know.
set -euo pipefail

program=${1:?usage: per_bit_prefetch_check.sh PROGRAM}
command -v objdump >/dev/null || { echo "objdump not found: check skipped"; exit 77; }
case $(uname -m) in
    x86_64 | i?86) pattern='prefetch(t0|t1|t2|nta|w)' ;;
    aarch64) pattern='prfm' ;;
    *) echo "no prefetch pattern for $(uname -m): check skipped"; exit 77 ;;
esac

# One line per function: the number of prefetch instructions, a tab, its demangled name.
counts=$(objdump -d --no-show-raw-insn -C "$program" | awk -v pattern="$pattern" '
    /^[0-9a-f]+ <.*>:$/ {
        if (name != "") print n "\t" name
        name = substr($0, index($0, "<") + 1); sub(/>:$/, "", name); n = 0; next
    }
    $0 ~ ("\t" pattern "[ \t]") { ++n }
    END { if (name != "") print n "\t" name }')

failed=0
# require LABEL REGEX: at least one function matches REGEX and each one that matches
# has a prefetch. A function's cold part (the rarely taken branches the compiler
# moves out of line) is not its per-bit path and is left out.
require() {
    local label=$1 regex=$2 found
    found=$(awk -F '\t' -v regex="$regex" '$2 ~ regex && $2 !~ /\[clone \.cold\]/' <<<"$counts") || true
    if [ -z "$found" ]; then
        echo "FAIL: $label: no function matching /$regex/ in $program"
        failed=1
        return
    fi
    while IFS=$'\t' read -r n name; do
        if [ "$n" -eq 0 ]; then
            echo "FAIL: $label: $name has no prefetch instruction"
            failed=1
        else
            echo "ok: $label: $name: $n prefetch instructions"
        fi
    done <<<"$found"
}

# (grep reads a here-string, not a pipe: grep -q stops at its first match, and with
# pipefail the writer's broken pipe would fail the test.)
if grep -q $'\tupdate_contexts(' <<<"$counts"; then
    require "counter slots" '^update_contexts\('
else
    require "counter slots (encoder)" '^int encode_symbol<true, false>\('
    require "counter slots (decoder)" 'decode_symbols<true, false>\('
fi
require "DMC states, speed modes 0 and 1" '^learn_bit_mixed\('
# Speed mode 2's step is inlined into its loops, one pair without HITCACHE and one
# with (the decoders, in some builds, into decode_stream).
has() { grep -q "$1" <<<"$counts"; }
require "DMC states, speed mode 2 (encoders)" '^int encode_symbol<false, (false|true)>\('
if has 'decode_symbols<false, '; then
    require "DMC states, speed mode 2 (decoders)" 'decode_symbols<false, (false|true)>\('
else
    require "DMC states, speed mode 2 (decoder)" 'decode_stream\('
fi
exit $failed
