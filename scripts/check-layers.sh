#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer, or when the
# core (base/ to codecs/) includes Qt. The layers, lowest first:
#   base platform imaging imagelist io codecs widgets app
# tools/ sits beside app/; tests/, bench/ and fuzz/ may include anything.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

rank() {
    case "$1" in
        base) echo 0 ;;
        platform) echo 1 ;;
        imaging) echo 2 ;;
        imagelist) echo 3 ;;
        io) echo 4 ;;
        codecs) echo 5 ;;
        widgets) echo 6 ;;
        app | tools) echo 7 ;;
        *) echo "" ;;
    esac
}

status=0
while IFS= read -r file; do
    layer=${file%%/*}
    own=$(rank "$layer")
    [ -n "$own" ] || continue
    while IFS= read -r line; do
        lineno=${line%%:*}
        text=${line#*:}
        if [[ $text =~ \#[[:space:]]*include[[:space:]]*\"([^\"/]+)/ ]]; then
            target=${BASH_REMATCH[1]}
            theirs=$(rank "$target")
            if [ -n "$theirs" ] && [ "$theirs" -gt "$own" ]; then
                echo "$file:$lineno: $layer/ includes a header of $target/, a higher layer" >&2
                status=1
            fi
            if [ "$layer" = tools ] && { [ "$target" = app ] || [ "$target" = widgets ]; }; then
                echo "$file:$lineno: tools/ are built on the core alone" >&2
                status=1
            fi
        elif [ "$own" -le 5 ] && [[ $text =~ \#[[:space:]]*include[[:space:]]*\<Q[A-Za-z]*(/|\>) ]]; then
            echo "$file:$lineno: $layer/ is part of the core and must not include Qt" >&2
            status=1
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find base platform imaging imagelist io codecs widgets app tools \
              -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)

if [ "$status" -eq 0 ]; then
    echo "check-layers: every include points down"
fi
exit "$status"
