#!/usr/bin/env bash
# Fails when a file in server/src/ includes a folder above its own, or lies outside every folder.
# The order is the README's layout: app, then api and gateway side by side, voice, files, state,
# persist, base, net. A folder may include itself and what lies below it, never a neighbour on its
# level.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
    case "$1" in
        app/*) echo "1 app" ;;
        api/*) echo "2 api" ;;
        gateway/*) echo "2 gateway" ;;
        voice/*) echo "3 voice" ;;
        files/*) echo "4 files" ;;
        state/*) echo "5 state" ;;
        persist/*) echo "6 persist" ;;
        base/*) echo "7 base" ;;
        net/*) echo "8 net" ;;
        */*) echo "0 ${1%%/*}" ;;  # a folder the order does not know yet
        *) echo "0 -" ;;           # a file outside every folder
    esac
}

status=0
while IFS= read -r file; do
    rel=${file#server/src/}
    read -r from_rank from_folder <<<"$(rank "$rel")"
    if ((from_rank == 0)); then
        echo "outside the layer order: $file"
        status=1
        continue
    fi
    while IFS= read -r target; do
        read -r to_rank to_folder <<<"$(rank "$target")"
        if [[ $from_folder == "$to_folder" ]]; then continue; fi
        if ((to_rank == 0 || to_rank <= from_rank)); then
            echo "upward include: $file -> server/src/$target"
            status=1
        fi
    done < <(sed -n 's|^#include "server/src/\([^"]*\)".*|\1|p' "$file")
done < <(find server/src -name '*.hpp' -o -name '*.cpp' | sort)
exit $status
