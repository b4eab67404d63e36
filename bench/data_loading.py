"""Local image folders and dataset files: korvane.data.loaders against plain Pillow/NumPy/h5py and Keras.

1. 5,000 generated 28x28 grayscale PNGs listed by a labels CSV, read through LocalFilesSourceAdapter's
   "images" route, against a plain Pillow-and-NumPy loop over the same CSV and against
   keras.utils.image_dataset_from_directory over the same images in class folders (materialised to NumPy).
   Each runs in its own process, so its peak RSS is its own. Goal: ahead of both.
2. Dataset.save/Dataset.load of 60,000 x 784 uint8 against np.savez_compressed/np.load and plain h5py (gzip).
   Goal: within 1.1x despite the temporary file.
Every side runs once to warm up (the page cache included), then the sides take turns over rounds; prints minimum
and median times and korvane's ratios (below 1 = korvane faster). Peers at their defaults (Keras with
shuffle=False, batch_size=256; h5py gzip level 4).

Run from a developer build: PYTHONPATH=src python bench/data_loading.py
"""

import csv
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
from sidebyside import compare, machine, ratios

N_IMAGES, CLASSES, ROUNDS = 5000, 10, 3


def make_images(root):
    from PIL import Image

    flat, by_class = os.path.join(root, "flat"), os.path.join(root, "classes")
    os.makedirs(flat)
    rs = np.random.RandomState(0)
    with open(os.path.join(root, "labels.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["filename", "label"])
        for i in range(N_IMAGES):
            label = i % CLASSES
            name = f"img{i:05d}.png"
            Image.fromarray(rs.randint(0, 256, (28, 28)).astype(np.uint8), "L").save(os.path.join(flat, name))
            os.makedirs(os.path.join(by_class, str(label)), exist_ok=True)
            os.link(os.path.join(flat, name), os.path.join(by_class, str(label), name))
            w.writerow([name, label])


def run_korvane(root):
    from korvane.data.loaders import DatasetConfig, DatasetSource, LocalFilesSourceAdapter

    config = DatasetConfig(
        "bench",
        DatasetSource.LOCAL_FILES,
        {
            "format": "images",
            "image_dir": os.path.join(root, "flat"),
            "labels_file": os.path.join(root, "labels.csv"),
            "color_mode": "grayscale",
        },
    )
    start = time.perf_counter()
    d = LocalFilesSourceAdapter().load(config)
    return time.perf_counter() - start, d.x_train.shape


def run_pillow(root):
    import pandas as pd
    from PIL import Image

    start = time.perf_counter()
    table = pd.read_csv(os.path.join(root, "labels.csv"))
    images, labels = [], []
    for name, label in zip(table["filename"], table["label"]):
        with Image.open(os.path.join(root, "flat", name)) as im:
            images.append(np.asarray(im.convert("L")))
        labels.append(label)
    x, _ = np.array(images), np.array(labels)
    return time.perf_counter() - start, x.shape


def run_keras(root):
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import keras

    start = time.perf_counter()
    ds = keras.utils.image_dataset_from_directory(
        os.path.join(root, "classes"),
        color_mode="grayscale",
        image_size=(28, 28),
        batch_size=256,
        shuffle=False,
        verbose=False,
    )
    xs, ys = zip(*[(np.asarray(x), np.asarray(y)) for x, y in ds])
    x = np.concatenate(xs)
    return time.perf_counter() - start, x.shape


def child(name, root):
    seconds, shape = {"korvane": run_korvane, "pillow": run_pillow, "keras": run_keras}[name](root)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{seconds} {peak_mib} {shape}")


def run_child(name, root):
    """(seconds, peak MiB) of one run in a fresh process, or None with the reason printed."""
    out = subprocess.run([sys.executable, __file__, "--child", name, root], capture_output=True, text=True)
    if out.returncode:
        print(f"{name}: skipped ({out.stderr.strip().splitlines()[-1] if out.stderr.strip() else 'failed'})")
        return None
    seconds, mib, *_ = out.stdout.split()
    return float(seconds), float(mib)


def images_bench(root):
    make_images(root)
    names = [name for name in ("korvane", "pillow", "keras") if run_child(name, root)]  # warm-up
    runs, peak = {name: [] for name in names}, {}
    for r in range(ROUNDS):
        for j in range(len(names)):
            name = names[(r + j) % len(names)]
            seconds, peak[name] = run_child(name, root)
            runs[name].append(seconds)
    for name in names:
        print(f"{name:8s} {N_IMAGES / min(runs[name]):9.0f} images/s (best)   peak RSS {peak[name]:7.1f} MiB")
    if "korvane" in runs:
        for other in ("pillow", "keras"):
            if other in runs:
                lo, mid = ratios(runs["korvane"], runs[other])
                print(f"ratio korvane / {other}: min {lo:.2f} median {mid:.2f}")


def files_bench(root):
    import h5py
    from korvane.data.loaders import Dataset

    rs = np.random.RandomState(1)
    x = (rs.rand(60_000, 784) < 0.2).astype(np.uint8) * rs.randint(0, 256, (60_000, 784)).astype(np.uint8)
    y = rs.randint(0, 10, 60_000).astype(np.uint8)
    d = Dataset("mnist", x, y)
    npz, plain_npz = os.path.join(root, "k.npz"), os.path.join(root, "p.npz")
    h5, plain_h5 = os.path.join(root, "k.h5"), os.path.join(root, "p.h5")

    def plain_h5_save():
        with h5py.File(plain_h5, "w") as f:
            f.create_dataset("x_train", data=x, compression="gzip")
            f.create_dataset("y_train", data=y, compression="gzip")

    def plain_h5_load():
        with h5py.File(plain_h5, "r") as f:
            return f["x_train"][()], f["y_train"][()]

    def plain_npz_load():
        with np.load(plain_npz) as a:
            return a["x_train"], a["y_train"]

    rows = [
        ("save npz", lambda: d.save(npz), lambda: np.savez_compressed(plain_npz, x_train=x, y_train=y)),
        ("load npz", lambda: Dataset.load(npz), plain_npz_load),
        ("save hdf5", lambda: d.save(h5, "hdf5"), plain_h5_save),
        ("load hdf5", lambda: Dataset.load(h5), plain_h5_load),
    ]
    for label, ours, theirs in rows:
        print(compare({"korvane": ours, "plain": theirs}, ROUNDS).line(label))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    print(f"{machine()}; {ROUNDS} rounds after a warm-up (min / median)")
    with tempfile.TemporaryDirectory() as root:
        print(f"# {N_IMAGES} PNG images 28x28 through the images route")
        images_bench(root)
        print("# Dataset.save/load of 60,000 x 784 uint8")
        files_bench(root)


if __name__ == "__main__":
    main()
