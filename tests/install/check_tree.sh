#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks an installed Corvanta tree as a user gets it, from `cmake --install --prefix PREFIX` or
# from the Debian package unpacked with `dpkg-deb -x` (PREFIX is then ROOT/usr):
#   check_tree.sh PREFIX BUILD_BIN_DIR MODELS_SOURCE_DIR [BASE_DIR]
# (BASE_DIR: the base directory below PREFIX, libexec/corvanta unless given)
# - every file of the base directory, the commands, the documentation, the desktop entry, the
#   icons, the metainfo and the manual pages is where it belongs;
# - the base directory holds exactly the programs' files, and no file that the build makes for
#   its tests (everything else in BUILD_BIN_DIR: test programs, fixtures, stub libraries,
#   benchmarks) is installed anywhere;
# - the commands in PREFIX/bin run from there and find their base directory through the link:
#   `qex --verify`, `qex-ultra --benchmark` over a few frames, `corvanta --help`.
# Prints one line per failed check and ends with status 1 when any failed.
set -uo pipefail

prefix=$(cd "$1" && pwd -P)
build_bin=$2
models_src=$3
base_relative=${4:-libexec/corvanta}
base="$prefix/$base_relative"
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# is_base_file NAME: NAME is one of base_files. (A loop, not printf | grep -q: under pipefail
# grep's early exit can end printf with SIGPIPE and fail a match at random.)
is_base_file() {
  local file
  for file in "${base_files[@]}"; do [ "$file" = "$1" ] && return 0; done
  return 1
}

models=()
for model in "$models_src"/*.onnx; do models+=("models/$(basename "$model")"); done

# The base directory: exactly these files.
base_files=(
  corvanta qex qex-ultra performance_benchmark corvanta_test_suite
  libqex_turbo_core.so libonnxruntime.so.1 "${models[@]}"
)
executables=(corvanta qex qex-ultra performance_benchmark corvanta_test_suite)
commands=(corvanta qex qex-ultra)
icon_sizes=(16 22 24 32 48 64 128 256)
other_files=(
  share/doc/corvanta/README.md.gz share/doc/corvanta/model-card.md.gz share/doc/corvanta/copyright
  share/doc/corvanta/onnxruntime-ThirdPartyNotices.txt.gz share/doc/corvanta/changelog.gz
  share/applications/org.corvanta.Corvanta.desktop
  share/metainfo/org.corvanta.Corvanta.metainfo.xml
  share/icons/hicolor/scalable/apps/org.corvanta.Corvanta.svg
)
for size in "${icon_sizes[@]}"; do other_files+=("share/icons/hicolor/${size}x${size}/apps/org.corvanta.Corvanta.png"); done
for command in "${commands[@]}"; do other_files+=("share/man/man1/$command.1.gz"); done

for file in "${base_files[@]}"; do
  [ -f "$base/$file" ] || fail "$base_relative/$file is missing"
done
for program in "${executables[@]}"; do
  [ -x "$base/$program" ] || fail "$base_relative/$program is not executable"
done
for file in "${other_files[@]}"; do
  [ -s "$prefix/$file" ] || fail "$file is missing or empty"
done
for command in "${commands[@]}"; do
  link="$prefix/bin/$command"
  if [ ! -L "$link" ]; then
    fail "bin/$command is not a symbolic link"
  elif [ "$(readlink -f "$link")" != "$(readlink -f "$base/$command")" ]; then
    fail "bin/$command leads to $(readlink -f "$link"), not to $base_relative/$command"
  elif [ "$(readlink "$link" | cut -c1)" = "/" ]; then
    fail "bin/$command is an absolute link; the tree could not be moved"
  fi
done

# Nothing else in the base directory.
while IFS= read -r found; do
  relative=${found#"$base/"}
  is_base_file "$relative" || fail "$base_relative/$relative is not one of the program's files"
done < <(find "$base" -type f -o -type l)

# No file the build makes for its tests, wherever it would be.
for built in "$build_bin"/*; do
  name=$(basename "$built")
  [ "$name" = models ] && continue
  is_base_file "$name" && continue
  stray=$(find "$prefix" -name "$name" | head -n 1)
  [ -z "$stray" ] || fail "${stray#"$prefix/"} is installed but belongs to the tests"
done

# The commands run from the installed tree, from another working directory.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {  # run NAME COMMAND...: status and output in $work/NAME.{out,status}
  local name=$1
  shift
  (cd "$work" && "$@" >"$work/$name.out" 2>&1)
  echo $? >"$work/$name.status"
}
expect_output() {  # expect_output NAME TEXT: the run ended with status 0 and printed TEXT
  local name=$1 text=$2
  if [ "$(cat "$work/$name.status")" != 0 ]; then
    fail "$name ended with status $(cat "$work/$name.status"):"
    sed 's/^/    /' "$work/$name.out"
  elif ! grep -qF -- "$text" "$work/$name.out"; then
    fail "$name did not print '$text':"
    sed 's/^/    /' "$work/$name.out"
  fi
}
run verify "$prefix/bin/qex" --verify
expect_output verify "[TurboCore] Loaded $base/libqex_turbo_core.so"
expect_output verify "ESPCN: OK"
expect_output verify "RIFE:  OK"
run ultra "$prefix/bin/qex-ultra" --benchmark --frames 3
expect_output ultra "QEX v5 ULTRA BENCHMARK RESULTS (3 frames)"
run help "$prefix/bin/corvanta" --help
expect_output help "Corvanta - Main Entry Point"

# The packaging files are valid where they lie.
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/org.corvanta.Corvanta.desktop" >"$work/desktop.out" 2>&1 ||
    { fail "desktop-file-validate refuses the desktop entry:"; sed 's/^/    /' "$work/desktop.out"; }
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$prefix/share/metainfo/org.corvanta.Corvanta.metainfo.xml" >"$work/metainfo.out" 2>&1 ||
    { fail "appstreamcli refuses the metainfo:"; sed 's/^/    /' "$work/metainfo.out"; }
fi
# The copyright file: machine-readable, every file pattern of it names installed files (paths of
# the package, usr/..., which lie below PREFIX's parent), every licence it names has its text.
copyright="$prefix/share/doc/corvanta/copyright"
if [ -s "$copyright" ]; then
  head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "share/doc/corvanta/copyright is not in the machine-readable format"
  while read -r pattern; do
    [ "$pattern" = "*" ] && continue
    # shellcheck disable=SC2086  # the pattern is a glob on purpose
    matches=$(compgen -G "$prefix/${pattern#usr/}" | head -n 1)
    [ -n "$matches" ] || fail "copyright names $pattern, which is not installed"
  done < <(sed -n 's/^Files: //p' "$copyright" | tr ' ' '\n')
  while read -r license; do
    grep -qx "License: $license" "$copyright" || fail "copyright names the licence $license without its text"
  done < <(sed -n 's/^License: //p' "$copyright" | tr -d '()' | sed 's/ and /\n/g; s/ or /\n/g' | sort -u)
  grep -qx 'License: GPL-3.0-or-later' "$copyright" || fail "copyright does not give the programs' licence"
fi
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$prefix/share/metainfo/org.corvanta.Corvanta.metainfo.xml" ||
  fail "the metainfo does not give the project's licence GPL-3.0-or-later"

for command in "${commands[@]}"; do
  page="$prefix/share/man/man1/$command.1.gz"
  [ -s "$page" ] || continue
  text=$(zcat "$page")
  grep -q "^\.SH DESCRIPTION" <<<"$text" || fail "the manual page of $command has no DESCRIPTION"
  grep -qF -- '\-\-help' <<<"$text" || fail "the manual page of $command does not list its options"
  ! grep -q 'Excludes:\|Needs:' <<<"$text" || fail "the manual page of $command has CLI11's Excludes:/Needs: in its option lines"
  ! grep -q 'Main Entry Point\|^QEX v[0-9]' <<<"$text" || fail "the manual page of $command carries the program's title line"
done

if [ $failures -gt 0 ]; then
  echo "$failures check(s) of the tree under $prefix failed"
  exit 1
fi
echo "the tree under $prefix passed every check"
