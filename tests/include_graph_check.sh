#!/usr/bin/env bash
# The folders of src/ depend one way only: no folder includes, directly or through
# others, a folder that includes it back. Reads every #include "folder/..." line and
# lets tsort look for a loop among the folders; prints each folder's dependencies.
#   tests/include_graph_check.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: include_graph_check.sh SOURCE_DIR}/src
edges=$(cd "$src" && grep -rHo '^#include "[a-z_]*/' -- */ |
  sed 's#^\([a-z_]*\)/[^:]*:\#include "\([a-z_]*\)/$#\1 \2#' | awk '$1 != $2' | sort -u)
if ! printf '%s\n' "$edges" | tsort >/dev/null; then
  echo "the include graph of src/ has a loop (above)"
  exit 1
fi
printf '%s\n' "$edges" | awk '{d[$1] = d[$1] " " $2} END {for (f in d) print f ":" d[f]}' | sort
