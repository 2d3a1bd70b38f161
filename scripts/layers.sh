#!/usr/bin/env bash
# Checks the layer rule of HACKING.md: a folder includes only from the folders below it.
# Reads every rooted include ("#include "<folder>/..."") of the tracked sources outside
# tests/, bench/ and fuzz/ and fails on an edge the table below does not allow. Also checks
# that the root CMakeLists.txt adds the folders in an order where every folder comes after
# those it may include.
#
# The table is HACKING.md's, folder by folder; keep the two the same. An entry with a file
# name (scheduler/sha256.h) allows that one header only.
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
cd "$src" || exit 1

declare -A allowed=(
    [common]=""
    [common/classes/utility_classes]="common"
    [runner]="common"
    [scheduler]="common"
    [tools]="common scheduler/sha256.h"
    [devconf]="common"
    [cfgcompare]="common devconf"
    [refresh]="common devconf"
    [parts]="common devconf"
    [modules]="common runner"
    [logscan]="common runner modules"
    [trend]="common modules"
    [agentpoll]="common common/classes/utility_classes"
    [testprog]="common"
    [patrol]="common runner devconf parts testprog"
    [diag]="common runner devconf parts testprog"
    [inventory]="common common/classes/utility_classes runner devconf parts testprog"
    [monitor]="common runner devconf parts"
    [snapshot]="common runner devconf parts"
)

# The layer folder of a path: the longest folder of the table it lies in.
folder_of() {
    local path=$1 best="" f
    for f in "${!allowed[@]}"; do
        case "$path" in
        "$f"/*) [ ${#f} -gt ${#best} ] && best=$f ;;
        esac
    done
    printf '%s' "$best"
}

may_include() {
    local from=$1 inc=$2 to=$3 a
    [ "$from" = "$to" ] && return 0
    for a in ${allowed[$from]}; do
        [ "$a" = "$to" ] && return 0
        [ "$a" = "$inc" ] && return 0
    done
    return 1
}

failed=0
files=$(git ls-files '*.cpp' '*.h' '*.c' '*.cc' | grep -vE '^(tests|bench|fuzz)/')
for file in $files; do
    from=$(folder_of "$file")
    if [ -z "$from" ]; then
        echo "layers: $file is in no folder of the layer table" >&2
        failed=1
        continue
    fi
    while IFS= read -r inc; do
        top=${inc%%/*}
        [ "$top" = "$inc" ] && continue # not rooted: a system or library header
        to=$(folder_of "$inc")
        [ -n "$to" ] || [ -e "$inc" ] || continue # <folder>/x.h of some library
        if [ -z "$to" ] || ! may_include "$from" "$inc" "$to"; then
            echo "layers: $file includes \"$inc\": ${from}/ may not include ${to:-$top}/" >&2
            failed=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done

# The root CMakeLists.txt's folder loop: every folder after the folders it may include.
order=$(sed -n '/^foreach(dir /,/)$/p' CMakeLists.txt | tr -d '()' | sed 's/foreach//' |
    tr -s ' \n' '\n' | grep -v '^dir$' | grep -v '^$')
declare -A position=()
i=0
for d in $order; do
    position[$d]=$i
    i=$((i + 1))
done
for f in "${!allowed[@]}"; do
    case "$f" in common/*) continue ;; esac
    if [ -z "${position[$f]:-}" ]; then
        echo "layers: the root CMakeLists.txt does not add $f/" >&2
        failed=1
        continue
    fi
    for a in ${allowed[$f]}; do
        a=${a%%/*}
        if [ "${position[$a]}" -ge "${position[$f]}" ]; then
            echo "layers: the root CMakeLists.txt adds $f/ before $a/, which it may include" >&2
            failed=1
        fi
    done
done

if [ "$failed" -ne 0 ]; then
    echo "layers: FAILED (the table is in scripts/layers.sh and HACKING.md)" >&2
    exit 1
fi
echo "layers: every include follows the layer table"
