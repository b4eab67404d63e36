"""One epoch of QuantumDataGenerator (batch 256) over 10^6 x 64 float32 against torch's DataLoader over a
TensorDataset (shuffle=True) and a plain NumPy fancy-index loop; then one StreamingDataGenerator pass
(chunk 10^4, batch 256) over the same data as compressed npz, stored npz and HDF5, each in a fresh process
beside reading the whole file once, with the process's peak RSS. Every side runs once to warm up, then the
sides take turns over rounds; prints minimum and median times and korvane's ratios (below 1 = korvane faster).
Peers at their defaults: DataLoader with num_workers=0, np.load and h5py reading whole arrays."""

import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
from sidebyside import compare, machine, ratios

N, D, BATCH, CHUNK, ROUNDS = 1_000_000, 64, 256, 10_000, 3


def data():
    rs = np.random.RandomState(0)
    return rs.rand(N, D).astype(np.float32), rs.randint(0, 10, size=N)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def in_memory():
    from korvane.data.generators import QuantumDataGenerator

    x, y = data()

    def korvane():
        for _ in QuantumDataGenerator(x, y, BATCH):
            pass

    def numpy_loop():
        idx = np.random.RandomState(42).permutation(N)
        for s in range(0, N, BATCH):
            b = idx[s : s + BATCH]
            x[b], y[b]

    sides = {"korvane": korvane, "numpy": numpy_loop}
    try:
        from torch.utils.data import DataLoader, TensorDataset

        import torch

        loader = DataLoader(TensorDataset(torch.from_numpy(x), torch.from_numpy(y)), batch_size=BATCH, shuffle=True)

        def torch_loop():
            for _ in loader:
                pass

        sides["torch"] = torch_loop
    except ImportError:
        print("  torch not installed: DataLoader skipped")
    times = compare(sides, ROUNDS)
    print(f"epoch, batch {BATCH}, {N} x {D} float32; {ROUNDS} rounds after a warm-up (min / median)")
    print(times.line("  QuantumDataGenerator", unit=1, suffix="s"))


def child(kind, path):
    """One pass in this process; prints seconds and peak RSS in MiB."""
    if kind == "stream":
        from korvane.data.generators import StreamingDataGenerator

        g = StreamingDataGenerator(path, batch_size=BATCH, chunk_size=CHUNK)
        np.random.seed(0)
        t = timed(lambda: [None for _ in g])
    elif path.endswith(".npz"):

        def whole():
            with np.load(path, allow_pickle=False) as f:
                f["x"], f["y"]

        t = timed(whole)
    else:
        import h5py

        def whole():
            with h5py.File(path, "r") as f:
                f["x"][:], f["y"][:]

        t = timed(whole)
    print(t, peak_rss())


def peak_rss():
    """This process's peak RSS in MiB (VmHWM starts afresh at exec, unlike ru_maxrss)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_child(kind, path):
    out = subprocess.run([sys.executable, __file__, "--child", kind, path], capture_output=True, text=True, check=True)
    t, rss = out.stdout.split()
    return float(t), float(rss)


def streaming():
    x, y = data()
    with tempfile.TemporaryDirectory() as d:
        files = {"compressed npz": os.path.join(d, "c.npz"), "stored npz": os.path.join(d, "s.npz")}
        np.savez_compressed(files["compressed npz"], x=x, y=y)
        np.savez(files["stored npz"], x=x, y=y)
        try:
            import h5py

            files["HDF5"] = os.path.join(d, "f.h5")
            with h5py.File(files["HDF5"], "w") as f:
                f["x"], f["y"] = x, y
        except ImportError:
            print("h5py not installed: HDF5 skipped")
        del x, y
        _, base_rss = run_child("none", "")
        print(f"streaming pass, chunk {CHUNK}, batch {BATCH} (idle process peak RSS {base_rss:.0f} MiB)")
        for name, path in files.items():
            runs = {"stream": [], "read": []}
            rss = {}
            for kind in ("stream", "read"):  # warm the page cache for both
                run_child(kind, path)
            for r in range(ROUNDS):
                for kind in ("stream", "read") if r % 2 == 0 else ("read", "stream"):
                    t, rss[kind] = run_child(kind, path)
                    runs[kind].append(t)
            lo, mid = ratios(runs["stream"], runs["read"])
            print(
                f"  {name:15s} pass {min(runs['stream']):7.3f} s, peak RSS {rss['stream']:6.0f} MiB | read whole file "
                f"{min(runs['read']):7.3f} s, peak RSS {rss['read']:6.0f} MiB | pass/read min {lo:.2f} median {mid:.2f}"
            )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if sys.argv[2] == "none":
            import korvane.data.generators  # noqa: F401

            print(0.0, peak_rss())
        else:
            child(sys.argv[2], sys.argv[3])
    else:
        print(machine())
        in_memory()
        streaming()
