"""Storage of training output: a bounded buffer, a background Parquet metrics writer and Zarr checkpoints.

The modules are imported on their own (``korvane.storage.ring_queue``, ``korvane.storage.parquet_flusher``,
``korvane.storage.snapshot_keeper``); this package imports none of them, so pandas and zarr load only when
their module is used.
"""
