"""The training thread's cost of logging metric rows: AsyncBuffer + AsyncMetricsWriter (a background thread
that rewrites the Parquet file every 10,000 rows) against writing the same rows inline every 10,000 rows,
with pandas to_parquet (the same read-back-and-rewrite file) and with pyarrow's ParquetWriter (row groups
appended). Prints the producer's time per row, its 99.9th-percentile push and the rows in the file."""

import os
import tempfile
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from korvane.storage.parquet_flusher import AsyncMetricsWriter
from korvane.storage.ring_queue import AsyncBuffer

N_ROWS = 200_000
EVERY = 10_000


def row(i):
    return {"step": i, "loss": 1.0 / (i + 1), "acc": 0.5, "lr": 1e-3, "grad_norm": 0.1 * i, "time": 0.01}


def produce(log):
    """The training loop: one row per step; returns (seconds, per-push latencies)."""
    lat = np.empty(N_ROWS)
    clock = time.perf_counter
    start = clock()
    for i in range(N_ROWS):
        t = clock()
        log(row(i))
        lat[i] = clock() - t
    return clock() - start, lat


def korvane(path):
    buffer = AsyncBuffer(maxsize=N_ROWS)
    writer = AsyncMetricsWriter(buffer, path, flush_interval=EVERY)
    writer.start()
    start = time.perf_counter()
    took, lat = produce(buffer.push)
    while len(buffer):
        time.sleep(0.01)
    writer.stop()
    print(f"  (writer thread finished {time.perf_counter() - start - took:.2f} s after the producer)")
    assert buffer.stats()["dropped"] == 0
    return took, lat


def inline_pandas(path):
    pending = []

    def log(r):
        pending.append(r)
        if len(pending) >= EVERY:
            table = pd.DataFrame(pending)
            if os.path.exists(path):
                table = pd.concat([pd.read_parquet(path), table], ignore_index=True)
            table.to_parquet(path, compression="gzip", engine="pyarrow", index=False)
            pending.clear()

    return produce(log)


def inline_arrow(path):
    pending, state = [], {}

    def log(r):
        pending.append(r)
        if len(pending) >= EVERY:
            table = pa.Table.from_pylist(pending)
            if "w" not in state:
                state["w"] = pq.ParquetWriter(path, table.schema, compression="gzip")
            state["w"].write_table(table)
            pending.clear()

    took, lat = produce(log)
    state["w"].close()
    return took, lat


def main():
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    results = {}
    with tempfile.TemporaryDirectory() as d:
        for name, fn in [("korvane AsyncBuffer + writer", korvane), ("inline pandas to_parquet", inline_pandas),
                         ("inline pyarrow ParquetWriter", inline_arrow)]:
            path = os.path.join(d, name.split()[0] + name.split()[1] + ".parquet")
            took, lat = fn(path)
            results[name] = (took, lat, pq.read_metadata(path).num_rows)
    print(f"{N_ROWS} rows of six numbers, a write every {EVERY} rows")
    for name, (took, lat, rows) in results.items():
        print(f"  {name:30s} {took / N_ROWS * 1e6:6.2f} us/row   p99.9 push {np.quantile(lat, 0.999) * 1e6:8.1f} us"
              f"   max {lat.max() * 1e3:6.1f} ms   rows in file {rows}")
    base = results["korvane AsyncBuffer + writer"][0]
    for name in list(results)[1:]:
        print(f"  producer cost vs {name}: {base / results[name][0]:.2f}x")


if __name__ == "__main__":
    main()
