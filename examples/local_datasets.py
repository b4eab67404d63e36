"""Load local dataset files of every format, with every source_params key each format reads."""

import os
import tempfile

import h5py
import numpy as np
import pandas as pd
from korvane.data.loaders import DatasetConfig, DatasetLoader, DatasetSource
from PIL import Image

rng = np.random.default_rng(0)
x, y = rng.random((20, 4)), rng.integers(0, 2, 20)


def load(params: dict, split_config=None):
    config = DatasetConfig(
        name="demo", source=DatasetSource.LOCAL_FILES, source_params=params, split_config=split_config
    )
    return DatasetLoader.load(config)


def main() -> None:
    with tempfile.TemporaryDirectory() as d:
        path = lambda name: os.path.join(d, name)  # noqa: E731

        # numpy, one archive: "data_file" names a .npz with x_train, y_train and optionally x_val, y_val,
        # x_test, y_test.
        np.savez(path("data.npz"), x_train=x[:16], y_train=y[:16], x_test=x[16:], y_test=y[16:])
        archive = load({"format": "numpy", "data_file": path("data.npz")})
        # numpy, separate .npy files: train_data, train_labels, and optionally val_data, val_labels,
        # test_data, test_labels. split_config re-splits the training data when val or test is missing.
        for name, array in [("x", x), ("y", y)]:
            np.save(path(f"{name}.npy"), array)
        files = load(
            {"format": "numpy", "train_data": path("x.npy"), "train_labels": path("y.npy")},
            split_config={"train": 0.6, "val": 0.2, "test": 0.2},
        )

        # csv and parquet: train_file, label_column, and optionally feature_columns (default: every other
        # column), val_file, test_file; csv also reads sep (default ",") and header (default 0).
        frame = pd.DataFrame(x, columns=list("abcd")).assign(label=y)
        frame.to_csv(path("train.csv"), sep=";", index=False)
        frame.to_parquet(path("train.parquet"))
        csv = load(
            {
                "format": "csv",
                "train_file": path("train.csv"),
                "label_column": "label",
                "sep": ";",
                "header": 0,
                "feature_columns": ["a", "b", "c"],
            }
        )
        parquet = load({"format": "parquet", "train_file": path("train.parquet"), "label_column": "label"})

        # hdf5: hdf5_file, and the dataset names train_data_key / train_labels_key (defaults x_train, y_train),
        # val_data_key / val_labels_key (x_val, y_val) and test_data_key / test_labels_key (x_test, y_test).
        with h5py.File(path("data.h5"), "w") as f:
            f["features"], f["labels"] = x, y
        hdf5 = load(
            {"format": "hdf5", "hdf5_file": path("data.h5"), "train_data_key": "features", "train_labels_key": "labels"}
        )

        # images: image_dir, labels_file (a CSV with columns filename and label, names relative to
        # image_dir), and optionally image_size ((width, height) to resize to), color_mode ("rgb", the
        # default, "grayscale", or anything else to keep each file's mode) and allow_absolute_paths
        # (default False: every file must lie under image_dir).
        names = []
        for i in range(4):
            names.append(f"img{i}.png")
            Image.fromarray((rng.random((6, 6, 3)) * 255).astype("uint8")).save(path(names[-1]))
        pd.DataFrame({"filename": names, "label": [0, 1, 0, 1]}).to_csv(path("labels.csv"), index=False)
        images = load(
            {
                "format": "images",
                "image_dir": d,
                "labels_file": path("labels.csv"),
                "image_size": (4, 4),
                "color_mode": "grayscale",
                "allow_absolute_paths": False,
            }
        )

        for name, ds in [
            ("archive", archive),
            ("npy files", files),
            ("csv", csv),
            ("parquet", parquet),
            ("hdf5", hdf5),
            ("images", images),
        ]:
            sizes = [None if a is None else a.shape for a in (ds.x_train, ds.x_val, ds.x_test)]
            print(f"{name:9s} train/val/test features: {sizes}")
        assert csv.x_train.shape == (20, 3) and images.x_train.shape == (4, 4, 4)


if __name__ == "__main__":
    main()
