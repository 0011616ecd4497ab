#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Start-up cost of one or more builds of qex, runs interleaved: the median wall time of
# `qex --help`, of `qex --verify` (the environment report: the runtime's providers, the models)
# and of `qex --upscale` of one 960 x 540 PNG (a whole run: models loaded, a frame read, upscaled
# and written), and how many shared libraries each loads (the dynamic loader's "calling init"
# lines, dlopen included).
#   bench/startup_figures.sh [-n RUNS] QEX...
# Measure on the target's two cores: flock /tmp/qex-cores01.lock taskset -c 0,1 bench/startup_figures.sh ...
set -euo pipefail
runs=15
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
[ $# -ge 1 ] || { echo "usage: $0 [-n RUNS] QEX..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 960x540 plasma:fractal "$work/in.png"
args_help=(--help)
args_verify=(--verify)
args_upscale=(--upscale "$work/in.png" "$work/out.png")

for ((i = 0; i < runs; i++)); do
  for ((p = 1; p <= $#; p++)); do
    qex=${!p}
    for what in help verify upscale; do
      declare -n args="args_$what"
      start=$(date +%s%N)
      "$qex" "${args[@]}" >/dev/null 2>&1 || true
      end=$(date +%s%N)
      echo $(((end - start) / 1000)) >>"$work/$p.$what"
    done
  done
done

median() { sort -n "$1" | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
libraries() { LD_DEBUG=libs "$@" 2>&1 >/dev/null | grep -c 'calling init:' || true; }
printf '%-28s %10s %5s %12s %5s %13s %5s\n' program "--help ms" libs "--verify ms" libs "--upscale ms" libs
for ((p = 1; p <= $#; p++)); do
  qex=${!p}
  line=$(printf '%-28s' "$qex")
  for what in help verify upscale; do
    declare -n args="args_$what"
    line+=$(printf ' %*.1f %5d' $((${#what} + 5)) "$(median "$work/$p.$what" | awk '{print $1 / 1000}')" "$(libraries "$qex" "${args[@]}")")
  done
  echo "$line"
done
