#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Speed of the shipped model files as a target PC sees it: ONNX Runtime (CPU provider) on 1 and 2
intra-op threads, with the machine's AVX-512 visible and hidden from the runtime (hide_avx512.c),
medians of interleaved rounds; and each model's gap to the arithmetic limit, its
multiply-accumulates over the measured AVX2 FMA throughput of the same cores (fma_peak.c).

    /usr/bin/python3 tools/models/speed.py [--rounds N] [--cores 0,1] [--files A.onnx B.onnx ...]

With --files, the given model files instead of the shipped ones (candidates of a trade-off curve).

Take the cores exclusively while it runs (e.g. flock /tmp/qex-cores01.lock ...)."""

import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

MODELS = [("upscaler", "espcn_x2_apex.onnx"), ("upscaler phases", "espcn_x2_apex_phases.onnx"),
          ("flow", "rife_nano_s_flow_320x192.onnx"), ("flow refinement", "flow_refine_320x192.onnx")]


def build(name, flags):
    exe = os.path.join(common.WORK, name)
    src = os.path.join(common.TOOLS, name.replace(".so", "") + ".c")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        os.makedirs(common.WORK, exist_ok=True)
        subprocess.check_call(["gcc", "-O2", "-Wall", "-Wextra"] + flags + ["-o", exe, src])
    return exe


def conv_macs(path):
    """Multiply-accumulates of the file's Conv nodes (from the shapes the runtime infers)."""
    import onnx
    from onnx import numpy_helper, shape_inference
    m = shape_inference.infer_shapes(onnx.load(path))
    shapes = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
              for v in list(m.graph.value_info) + list(m.graph.output)}
    inits = {i.name: numpy_helper.to_array(i).shape for i in m.graph.initializer}
    total = 0
    for n in m.graph.node:
        if n.op_type == "Conv" and n.output[0] in shapes and n.input[1] in inits:
            w = inits[n.input[1]]
            total += int(np.prod(shapes[n.output[0]])) * int(np.prod(w[1:]))
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--files", nargs="+", default=[], help="model files to time instead of the shipped ones")
    a = ap.parse_args()
    models = [(os.path.basename(f), os.path.abspath(f)) for f in a.files] or \
        [(label, os.path.join(common.MODELS, f)) for label, f in MODELS]
    runner = common.ort_runner()
    hide = build("hide_avx512.so", ["-shared", "-fPIC"])
    peak = build("fma_peak", ["-mavx2", "-mfma", "-pthread"])
    gmacs = float(subprocess.check_output(["taskset", "-c", a.cores, peak, "2"], text=True)
                  .split("gmac_per_s=")[1].split()[0])
    times = {}
    for _ in range(a.rounds):  # interleaved: every configuration once per round
        for label, f in models:
            for threads in (1, 2):
                for hidden in (False, True):
                    env = dict(os.environ)
                    if hidden:
                        env["LD_PRELOAD"] = hide
                    out = subprocess.check_output(["taskset", "-c", a.cores, runner, "bench",
                                                   f, str(threads), "30"],
                                                  text=True, env=env)
                    ms = float(out.split("median_ms=")[1].split()[0])
                    times.setdefault((label, threads, hidden), []).append(ms)
    print("Speed, ONNX Runtime CPU provider, median ms of %d interleaved rounds of 30 runs (cores %s)"
          % (a.rounds, a.cores))
    print("| model | MAC | 1 thread | 2 threads | 1 thread, AVX-512 hidden | 2 threads, AVX-512 hidden "
          "| arithmetic limit (2 cores) | gap |")
    print("|---|---|---|---|---|---|---|---|")
    total = 0.0  # the pair the program runs: the phase form (when shipped) and the flow model
    hybrid = 0.0  # the phase form and the hybrid flow's refinement (its DIS part not included)
    for label, f in models:
        macs = conv_macs(f)
        med = {k: float(np.median(v)) for k, v in times.items() if k[0] == label}
        limit = macs / (gmacs * 1e9) * 1e3
        t2h = med[(label, 2, True)]
        if label in ("upscaler phases", "flow"):
            total += t2h
        if label in ("upscaler phases", "flow refinement"):
            hybrid += t2h
        print("| %s | %.0f M | %.2f | %.2f | %.2f | %.2f | %.2f ms | %.1fx |"
              % (label, macs / 1e6, med[(label, 1, False)], med[(label, 2, False)],
                 med[(label, 1, True)], t2h, limit, t2h / limit))
    if a.files:
        print("AVX2 FMA throughput of 2 cores: %.1f GMAC/s" % gmacs)
        return
    print("AVX2 FMA throughput of 2 cores: %.1f GMAC/s; the pair the program runs (phase-form "
          "upscaler and flow model), 2 threads, AVX-512 hidden: %.2f ms; phase-form upscaler and the "
          "hybrid flow's refinement network (without its DIS part): %.2f ms" % (gmacs, total, hybrid))


if __name__ == "__main__":
    main()
