"""One epoch of QuantumDataGenerator (batch 256) over 10^6 x 64 float32 against torch's DataLoader over a
TensorDataset (shuffle=True) and a plain NumPy fancy-index loop; then one StreamingDataGenerator pass
(chunk 10^4, batch 256) over the same data as compressed npz, stored npz and HDF5, each in a fresh process
beside reading the whole file once, with the process's peak RSS. Prints times and ratios."""

import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

N, D, BATCH, CHUNK = 1_000_000, 64, 256, 10_000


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

    t_k, t_np = timed(korvane), timed(numpy_loop)
    print(f"epoch, batch {BATCH}, {N} x {D} float32")
    print(f"  korvane QuantumDataGenerator  {t_k:8.3f} s")
    print(f"  NumPy fancy-index loop        {t_np:8.3f} s   ({t_k / t_np:.2f}x of it)")
    try:
        import torch
        from torch.utils.data import DataLoader, TensorDataset
    except ImportError:
        print("  torch not installed: DataLoader skipped")
        return
    loader = DataLoader(TensorDataset(torch.from_numpy(x), torch.from_numpy(y)), batch_size=BATCH, shuffle=True)

    def torch_loop():
        for _ in loader:
            pass

    t_t = timed(torch_loop)
    print(f"  torch DataLoader              {t_t:8.3f} s   (korvane {t_t / t_k:.1f}x ahead)")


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
            t_s, rss_s = run_child("stream", path)
            t_r, rss_r = run_child("read", path)
            print(
                f"  {name:15s} pass {t_s:7.3f} s, peak RSS {rss_s:6.0f} MiB | read whole file {t_r:7.3f} s, "
                f"peak RSS {rss_r:6.0f} MiB | pass/read {t_s / t_r:.2f}x"
            )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if sys.argv[2] == "none":
            import korvane.data.generators  # noqa: F401

            print(0.0, peak_rss())
        else:
            child(sys.argv[2], sys.argv[3])
    else:
        in_memory()
        streaming()
