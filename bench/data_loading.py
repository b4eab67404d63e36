"""Local image folders and dataset files: korvane.data.loaders against plain Pillow/NumPy/h5py and Keras.

1. 5,000 generated 28x28 grayscale PNGs listed by a labels CSV, read through LocalFilesSourceAdapter's
   "images" route, against a plain Pillow-and-NumPy loop over the same CSV and against
   keras.utils.image_dataset_from_directory over the same images in class folders (materialised to NumPy).
   Each runs in its own process, so its peak RSS is its own. Goal: ahead of both.
2. Dataset.save/Dataset.load of 60,000 x 784 uint8 against np.savez_compressed/np.load and plain h5py (gzip).
   Goal: within 1.1x despite the temporary file.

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

N_IMAGES, CLASSES = 5000, 10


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
    config = DatasetConfig("bench", DatasetSource.LOCAL_FILES,
                           {"format": "images", "image_dir": os.path.join(root, "flat"),
                            "labels_file": os.path.join(root, "labels.csv"), "color_mode": "grayscale"})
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
    ds = keras.utils.image_dataset_from_directory(os.path.join(root, "classes"), color_mode="grayscale",
                                                  image_size=(28, 28), batch_size=256, shuffle=False, verbose=False)
    xs, ys = zip(*[(np.asarray(x), np.asarray(y)) for x, y in ds])
    x = np.concatenate(xs)
    return time.perf_counter() - start, x.shape


def child(name, root):
    seconds, shape = {"korvane": run_korvane, "pillow": run_pillow, "keras": run_keras}[name](root)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{seconds} {peak_mib} {shape}")


def images_bench(root):
    make_images(root)
    results = {}
    for name in ("korvane", "pillow", "keras"):
        best, peak = None, None
        for _ in range(3):
            out = subprocess.run([sys.executable, __file__, "--child", name, root], capture_output=True, text=True)
            if out.returncode:
                print(f"{name}: skipped ({out.stderr.strip().splitlines()[-1] if out.stderr.strip() else 'failed'})")
                break
            seconds, mib, *_ = out.stdout.split()
            best = float(seconds) if best is None else min(best, float(seconds))
            peak = float(mib)
        if best is not None:
            results[name] = (best, peak)
            print(f"{name:8s} {N_IMAGES / best:9.0f} images/s   peak RSS {peak:7.1f} MiB")
    if "korvane" in results:
        for other in ("pillow", "keras"):
            if other in results:
                print(f"korvane vs {other}: {results[other][0] / results['korvane'][0]:.2f}x faster")


def best_of(fn, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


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
        a, b = best_of(ours), best_of(theirs)
        print(f"{label:10s} korvane {a * 1e3:8.1f} ms   plain {b * 1e3:8.1f} ms   ratio {a / b:.3f}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    with tempfile.TemporaryDirectory() as root:
        print(f"# {N_IMAGES} PNG images 28x28 through the images route")
        images_bench(root)
        print("# Dataset.save/load of 60,000 x 784 uint8")
        files_bench(root)


if __name__ == "__main__":
    main()
