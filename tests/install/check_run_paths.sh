#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# No program or library of ours looks for shared libraries in the current directory or in the
# build machine's folders:
#   check_run_paths.sh BUILD_DIR PLANTED_LIBRARY
# - every ELF file of the build tree and of a tree installed from it has a run path of $ORIGIN
#   entries only (an empty entry means the current directory; an absolute one, a folder of the
#   machine that built it);
# - a library planted in the current directory under the names of libraries the programs need
#   (its constructor leaves a marker file) is not loaded by `--help` of the programs, from the
#   build tree or the installed one.
# Prints one line per failed check and ends with status 1 when any failed.
set -uo pipefail
build=$(cd "$1" && pwd -P)
planted=$2
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

# check_tree DIR: the run path of every ELF file below DIR.
check_tree() {
  local file entry path count=0
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    count=$((count + 1))
    path=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    [ -n "$path" ] || continue
    # Entries are separated by colons; a leading, trailing or doubled colon is an empty entry.
    local rest="$path:"
    while [ -n "$rest" ]; do
      entry=${rest%%:*}
      rest=${rest#*:}
      case "$entry" in
        '') fail "$file: empty run path entry (the current directory) in [$path]" ;;
        '$ORIGIN' | '$ORIGIN/'*) ;;
        *) fail "$file: run path entry '$entry' in [$path]" ;;
      esac
    done
  done < <(find "$1" -path '*/CMakeFiles' -prune -o -type f -print0)
  [ "$count" -gt 0 ] || fail "no ELF file found below $1"
}
check_tree "$build"
check_tree "$work/prefix"

# The planted library under every name the programs need that the loader would look up.
cwd="$work/cwd"
mkdir -p "$cwd"
for name in libtomlplusplus.so.3 libX11.so.6 libopencv_core.so.406 libonnxruntime.so.1; do
  cp "$planted" "$cwd/$name"
done
for program in "$build/bin/qex" "$build/bin/qex-ultra" "$build/bin/corvanta" \
               "$work/prefix/bin/qex" "$work/prefix/bin/corvanta"; do
  rm -f "$work/marker"
  (cd "$cwd" && QEX_PLANTED_MARKER="$work/marker" QT_QPA_PLATFORM=offscreen "$program" --help >/dev/null 2>&1) \
    || fail "$program --help failed from a directory with planted libraries"
  [ ! -e "$work/marker" ] || fail "$program --help loaded a library from the current directory"
done

[ "$failures" -eq 0 ] || exit 1
echo "run paths: every ELF file below the build and the installed tree is \$ORIGIN-only"
