#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# `cmake --install` into a temporary prefix gives a tree that passes check_tree.sh, and so does the
# same tree moved elsewhere (the programs find their files from where they run).
#   test_install_tree.sh BUILD_DIR BUILD_BIN_DIR MODELS_SOURCE_DIR BASE_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$1
build_bin=$2
models_src=$3
base_relative=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
bash "$here/check_tree.sh" "$work/prefix" "$build_bin" "$models_src" "$base_relative"
mv "$work/prefix" "$work/moved"
bash "$here/check_tree.sh" "$work/moved" "$build_bin" "$models_src" "$base_relative"
