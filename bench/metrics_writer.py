"""The training thread's cost of logging metric rows: AsyncBuffer + AsyncMetricsWriter (a background thread
that rewrites the Parquet file every 10,000 rows) against writing the same rows inline every 10,000 rows,
with pandas to_parquet (the same read-back-and-rewrite file) and with pyarrow's ParquetWriter (row groups
appended). Every form runs once to warm up, then the forms take turns over rounds, each on a fresh file; prints
the producer's time per row (minimum / median), its 99.9th-percentile push, the rows in the file and korvane's
ratios of producer time (below 1 = korvane faster). Peers at their defaults apart from gzip compression."""

import os
import tempfile
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
from korvane.storage.parquet_flusher import AsyncMetricsWriter
from korvane.storage.ring_queue import AsyncBuffer
from sidebyside import compare, machine, ratios

N_ROWS = 200_000
EVERY = 10_000
ROUNDS = 3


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
    lag = time.perf_counter() - start - took
    assert buffer.stats()["dropped"] == 0
    return took, lat, lag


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

    return (*produce(log), 0.0)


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
    return took, lat, 0.0


def main():
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    forms = {
        "korvane AsyncBuffer + writer": korvane,
        "inline pandas to_parquet": inline_pandas,
        "inline pyarrow ParquetWriter": inline_arrow,
    }
    producer = {name: [] for name in forms}
    last = {}
    with tempfile.TemporaryDirectory() as d:

        def side(name, fn):
            def run():
                path = os.path.join(d, f"{len(producer[name])}-{name.split()[1]}.parquet")
                if os.path.exists(path):
                    os.remove(path)
                took, lat, lag = fn(path)
                producer[name].append(took)
                last[name] = lat, lag, pq.read_metadata(path).num_rows

            return run

        # compare supplies warm-up and turns; the producer's own times (not the writer's drain) are kept.
        compare({name: side(name, fn) for name, fn in forms.items()}, ROUNDS)
    print(f"{machine()}; {N_ROWS} rows of six numbers, a write every {EVERY} rows; {ROUNDS} rounds after a warm-up")
    for name, (lat, lag, rows) in last.items():
        took = producer[name][1:]  # the first entry is the warm-up
        print(
            f"  {name:30s} {min(took) / N_ROWS * 1e6:6.2f} / {np.median(took) / N_ROWS * 1e6:6.2f} us/row"
            f"   p99.9 push {np.quantile(lat, 0.999) * 1e6:8.1f} us   max {lat.max() * 1e3:6.1f} ms"
            f"   rows in file {rows}" + (f"   (writer done {lag:.2f} s after the producer)" if lag else "")
        )
    base = producer["korvane AsyncBuffer + writer"][1:]
    for name in list(forms)[1:]:
        lo, mid = ratios(base, producer[name][1:])
        print(f"  producer cost ratio korvane / {name}: min {lo:.2f} median {mid:.2f}")


if __name__ == "__main__":
    main()
