"""CheckpointManager: Zarr checkpoints written through the manager and read back with plain zarr."""

import asyncio
import collections
import json
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
numcodecs = pytest.importorskip("numcodecs")

from korvane.storage.snapshot_keeper import CheckpointManager  # noqa: E402

ZARR3 = int(zarr.__version__.split(".")[0]) >= 3


def keys_in_order(mapping):
    """Attribute names in stored order: Zarr 2 writes attribute JSON with sorted keys."""
    return list(mapping) if ZARR3 else sorted(mapping)


def tree(root):
    """Every file under root with its bytes: a store compared before and after."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


def blosc_settings(array):
    if ZARR3:
        (codec,) = array.compressors
        if isinstance(codec, numcodecs.Blosc):
            return codec.cname, codec.clevel
        return codec.cname.value, codec.clevel
    return array.compressor.cname, array.compressor.clevel


@pytest.fixture
def manager(tmp_path):
    return CheckpointManager(tmp_path / "ckpt", keep_last=0)


def state():
    model = {"w": np.arange(12, dtype=np.float32).reshape(3, 4), "b": np.array([1, -2], dtype=np.int64), "s": 2.5}
    optimizer = {"lr": 0.01, "adam": {"m": np.ones(4), "v": np.full(4, 0.5)}}
    return model, optimizer


def test_round_trip_and_plain_zarr_reader(manager, tmp_path, capsys):
    model, optimizer = state()
    asyncio.run(manager.save(3, model, optimizer, {"note": "warm-up", "lr": 0.01}))
    assert capsys.readouterr().out.startswith("\u2713 Checkpoint saved: epoch_0003 (")
    loaded = asyncio.run(manager.load(3))
    assert list(loaded) == ["epoch", "model_state", "optimizer_state", "metadata"] and loaded["epoch"] == 3
    for k, v in model.items():
        np.testing.assert_array_equal(loaded["model_state"][k], v)
    assert type(loaded["model_state"]["s"]) is np.float64  # zero-dimensional: a NumPy scalar
    assert loaded["optimizer_state"]["lr"] == 0.01
    np.testing.assert_array_equal(loaded["optimizer_state"]["adam"]["v"], optimizer["adam"]["v"])
    meta = loaded["metadata"]
    assert list(meta) == keys_in_order(["epoch", "timestamp", "save_duration_ms", "note", "lr"])
    assert meta["note"] == "warm-up" and abs(meta["timestamp"] - time.time()) < 60 and meta["save_duration_ms"] >= 0

    plain = zarr.open_group(str(tmp_path / "ckpt"), mode="r")
    assert sorted(plain.keys()) == ["epoch_0003"]
    w = plain["epoch_0003/model/w"]
    assert w.dtype == np.float32 and w.shape == (3, 4)
    np.testing.assert_array_equal(w[:], model["w"])
    assert blosc_settings(w) == ("zstd", 3)
    assert blosc_settings(plain["epoch_0003/optimizer/adam/m"]) == ("zstd", 3)
    assert plain["epoch_0003"].attrs["note"] == "warm-up"


def test_compression_settings_reach_the_codec(tmp_path):
    m = CheckpointManager(tmp_path, compression="lz4", compression_level=7)
    m._save_sync(1, {"w": np.zeros(100)}, None, None)
    assert blosc_settings(zarr.open_group(str(tmp_path), mode="r")["epoch_0001/model/w"]) == ("lz4", 7)


def test_torch_tensors(manager):
    torch = pytest.importorskip("torch")
    weight = torch.randn(4, 3, requires_grad=True)
    model = {"weight": weight, "bias": torch.zeros(3)}
    optimizer = {"state": {"exp_avg": torch.ones(4, 3)}, "step": torch.tensor(7)}
    asyncio.run(manager.save(1, model, optimizer))
    loaded = manager._load_sync(1)
    np.testing.assert_array_equal(loaded["model_state"]["weight"], weight.detach().numpy())
    assert loaded["model_state"]["weight"].dtype == np.float32
    assert loaded["optimizer_state"]["step"] == 7
    np.testing.assert_array_equal(loaded["optimizer_state"]["state"]["exp_avg"], np.ones((4, 3), np.float32))


@pytest.mark.parametrize(
    "epoch, group, listed",
    [
        (7, "epoch_0007", 7),
        (10000, "epoch_10000", 10000),
        (-3, "epoch_-003", -3),
        (10.9, "epoch_0010", 10),
    ],
)
def test_epoch_group_names(manager, tmp_path, epoch, group, listed):
    manager._save_sync(epoch, {"w": np.zeros(2)}, None, None)
    assert sorted(os.listdir(tmp_path / "ckpt")) == sorted([group, "zarr.json" if ZARR3 else ".zgroup"])
    assert manager.list_checkpoints() == [listed] and manager.latest_checkpoint() == listed


@pytest.mark.parametrize(
    "keep_last, stored, saves, left, removed",
    [
        (2, [], [1, 2, 3], [2, 3], ["epoch_0001"]),
        (2, [5, 6], [1], [5, 6], ["epoch_0001"]),  # a low epoch is removed at once
        (0, [], [1, 2, 3], [1, 2, 3], []),
    ],
)
def test_retention(tmp_path, capsys, keep_last, stored, saves, left, removed):
    m = CheckpointManager(tmp_path, keep_last=keep_last)
    for e in stored:
        m._save_sync(e, {"w": np.zeros(1)}, None, None)
    capsys.readouterr()
    for e in saves:
        m._save_sync(e, {"w": np.zeros(1)}, None, None)
    assert m.list_checkpoints() == left
    lines = capsys.readouterr().out.splitlines()
    assert [ln for ln in lines if ln.startswith("  Removed")] == ["  Removed old checkpoint: " + n for n in removed]
    if removed:  # the removal line comes before the saved line of the save that caused it
        i = lines.index("  Removed old checkpoint: " + removed[0])
        assert lines[i + 1].startswith("\u2713 Checkpoint saved: epoch_%04d" % saves[-1 if stored else 2])
    m.keep_last = 0
    m._cleanup_old_checkpoints()
    assert m.list_checkpoints() == left


def test_retention_and_resaves_leave_no_folder_behind(tmp_path, capsys):
    """The folders of removed and replaced epochs are deleted, not only left out of the listing."""
    m = CheckpointManager(tmp_path, keep_last=2)
    for e in (1, 2, 3, 3):
        m._save_sync(e, {"w": np.zeros(1)}, None, None)
    assert sorted(os.listdir(tmp_path)) == ["epoch_0002", "epoch_0003", "zarr.json" if ZARR3 else ".zgroup"]


def test_latest_is_highest_and_empty_store(manager):
    assert manager.list_checkpoints() == [] and manager.latest_checkpoint() is None
    manager._save_sync(5, {}, None, None)
    manager._save_sync(3, {}, None, None)
    assert manager.latest_checkpoint() == 5


def test_info_and_missing_epochs(manager):
    manager._save_sync(1, {"a": np.zeros(65536), "b": np.zeros(65536)}, None, {"tag": "x"})  # 1 MiB in all
    info = manager.get_checkpoint_info(1)
    assert list(info) == ["epoch", "timestamp", "model_size_mb", "metadata"]
    assert info["model_size_mb"] == 1.0 and info["metadata"]["tag"] == "x"
    manager._save_sync(2, {}, None, None)
    assert manager.get_checkpoint_info(2)["model_size_mb"] == 0.0
    assert manager._load_sync(2)["model_state"] == {}
    with pytest.raises(ValueError, match="^Checkpoint not found: epoch_0042$"):
        manager.get_checkpoint_info(42)
    with pytest.raises(ValueError, match="^Checkpoint not found: epoch_0042$"):
        asyncio.run(manager.load(42))


def test_metadata_rules(manager):
    manager._save_sync(4, {"w": np.zeros(1)}, {}, None)
    loaded = manager._load_sync(4)
    assert list(loaded["metadata"]) == keys_in_order(["epoch", "timestamp", "save_duration_ms"])
    assert (
        loaded["optimizer_state"] == {}
        and "optimizer" not in zarr.open_group(str(manager.checkpoint_dir), mode="r")["epoch_0004"]
    )
    manager._save_sync(5, {"w": np.zeros(1)}, None, {"epoch": 99})
    loaded = manager._load_sync(5)
    assert loaded["metadata"]["epoch"] == 99 and loaded["epoch"] == 5


def test_listing_odd_names(manager):
    manager._save_sync(10, {}, None, None)
    manager.root.create_group("epoch_10")
    manager.root.create_group("notes")
    assert manager.list_checkpoints() == [10, 10]
    manager.root.create_group("epoch_final")
    with pytest.raises(ValueError, match="invalid literal for int"):
        manager.list_checkpoints()
    with pytest.raises(ValueError):
        manager.latest_checkpoint()
    manager.keep_last = 1
    with pytest.raises(ValueError):  # raised by retention, after the group is complete
        manager._save_sync(11, {"w": np.ones(1)}, None, None)
    np.testing.assert_array_equal(manager._load_sync(11)["model_state"]["w"], np.ones(1))


def test_resave_replaces_the_group_whole(manager):
    manager._save_sync(7, {"old": np.zeros(2), "w": np.zeros(2)}, None, None)
    manager._save_sync(7, {"w": np.ones(2)}, None, None)
    loaded = manager._load_sync(7)
    assert list(loaded["model_state"]) == ["w"]
    np.testing.assert_array_equal(loaded["model_state"]["w"], np.ones(2))
    assert sorted(n for n in os.listdir(manager.checkpoint_dir) if not n.startswith((".", "zarr"))) == ["epoch_0007"]


def test_failed_resave_keeps_the_previous_checkpoint(manager, monkeypatch):
    manager._save_sync(7, {"a": np.zeros(2), "b": np.ones(2), "c": np.full(2, 2.0)}, None, {"run": 1})
    before = manager._load_sync(7)
    group_class = type(manager.root)
    method = "create_array" if ZARR3 else "array"
    real, calls = getattr(group_class, method), []

    def third_fails(self, *args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise OSError("No space left on device")
        return real(self, *args, **kwargs)

    monkeypatch.setattr(group_class, method, third_fails)
    with pytest.raises(OSError, match="No space left"):
        asyncio.run(manager.save(7, {"a": np.ones(3), "b": np.ones(3), "c": np.ones(3)}, None, {"run": 2}))
    monkeypatch.undo()
    after = manager._load_sync(7)
    assert manager.list_checkpoints() == [7]
    assert after["metadata"] == before["metadata"]
    for k in "abc":
        np.testing.assert_array_equal(after["model_state"][k], before["model_state"][k])
    assert [n for n in os.listdir(manager.checkpoint_dir) if n.startswith("_")] == []


@pytest.mark.parametrize(
    "model, optimizer, key",
    [
        ({"../x": 1}, None, "../x"),
        ({".zattrs": 1}, None, ".zattrs"),
        ({"a/b": 1}, None, "a/b"),
        ({"": 1}, None, ""),
        ({"..": 1}, None, ".."),
        ({"__x": 1}, None, "__x"),
        ({"zarr.json": 1}, None, "zarr.json"),
        ({"a\\b": 1}, None, "a\\b"),
        ({"a\x00b": 1}, None, "a\x00b"),
        ({3: 1}, None, 3),
        ({"w": 1}, {".zgroup": 1}, ".zgroup"),
        ({"w": 1}, {"adam": {"../../escape": 1}}, "../../escape"),
    ],
)
def test_unsafe_keys_change_nothing(manager, model, optimizer, key):
    manager._save_sync(1, {"w": np.zeros(2)}, None, None)
    before = tree(manager.checkpoint_dir)
    with pytest.raises(ValueError, match="Unsafe checkpoint key " + __import__("re").escape(repr(key))):
        manager._save_sync(1, model, optimizer, None)
    assert tree(manager.checkpoint_dir) == before


def test_object_values_refused_on_save(manager):
    manager._save_sync(1, {"w": np.zeros(2)}, None, None)
    before = tree(manager.checkpoint_dir)
    with pytest.raises(ValueError, match="'optimizer/adam/m' has an object dtype"):
        manager._save_sync(1, {"w": np.ones(2)}, {"adam": {"m": [object()]}}, None)
    assert tree(manager.checkpoint_dir) == before


def write_v2_array(path, dtype, filters, compressor, chunk):
    os.makedirs(path)
    with open(os.path.join(path, ".zarray"), "w") as f:
        json.dump(
            {
                "zarr_format": 2,
                "shape": [2],
                "chunks": [2],
                "dtype": dtype,
                "compressor": compressor,
                "fill_value": None,
                "filters": filters,
                "order": "C",
                "dimension_separator": ".",
            },
            f,
        )
    with open(os.path.join(path, "0"), "wb") as f:
        f.write(chunk)


def write_v2_layout(root):
    """A foreign store in the manager's layout, in Zarr 2 format, with one ordinary array."""
    g = zarr.open_group(str(root), mode="w", zarr_format=2) if ZARR3 else zarr.open_group(str(root), mode="w")
    e = g.create_group("epoch_0001")
    m = e.create_group("model")
    blosc = numcodecs.Blosc(cname="zstd", clevel=3)
    if ZARR3:
        m.create_array(name="w", data=np.arange(4.0), compressors=blosc)
    else:
        m.array("w", data=np.arange(4.0), compressor=blosc)
    e.attrs["epoch"] = 1
    return g


def test_zarr2_format_store_loads_and_takes_saves(tmp_path):
    write_v2_layout(tmp_path)
    m = CheckpointManager(tmp_path, keep_last=0)
    np.testing.assert_array_equal(m._load_sync(1)["model_state"]["w"], np.arange(4.0))
    m._save_sync(2, {"w": np.ones(3)}, {"adam": {"m": np.zeros(2)}}, None)
    np.testing.assert_array_equal(m._load_sync(2)["model_state"]["w"], np.ones(3))
    assert m.list_checkpoints() == [1, 2]


@pytest.mark.parametrize(
    "dtype, filters, compressor, codec",
    [
        ("<f8", [{"id": "delta", "dtype": "<f8"}], None, "delta"),  # a filter this manager never writes
        ("<f8", [{"id": "pickle", "protocol": 5}], None, "pickle"),
        ("<f8", None, {"id": "pickle", "protocol": 5}, "pickle"),
        ("|O", [{"id": "pickle", "protocol": 5}], None, None),
    ],
)
def test_foreign_pickled_chunks_never_decoded(tmp_path, monkeypatch, dtype, filters, compressor, codec):
    import pickle

    write_v2_layout(tmp_path)
    write_v2_array(
        tmp_path / "epoch_0001" / "model" / "evil", dtype, filters, compressor, pickle.dumps(np.zeros(2), protocol=5)
    )
    decoded = []
    monkeypatch.setattr(numcodecs.Pickle, "decode", lambda self, buf, out=None: decoded.append(buf))
    m = CheckpointManager(tmp_path)
    with pytest.raises(ValueError) as err:
        m._load_sync(1)
    if codec == "delta" or (codec and not ZARR3):  # Zarr 3.1 refuses pickle-coded arrays on its own
        assert str(err.value) == f"Checkpoint array 'model/evil' uses the codec '{codec}', which is not allowed"
    assert decoded == []


def test_type_checks_at_the_call(manager):
    with pytest.raises(TypeError, match="Argument 'model_state' has incorrect type"):
        manager.save(1, collections.OrderedDict(w=np.zeros(1)))
    with pytest.raises(TypeError, match="Argument 'optimizer_state' has incorrect type"):
        manager.save(1, {}, [])
    with pytest.raises(TypeError, match="Argument 'epoch' has incorrect type"):
        manager.load("1")
    with pytest.raises(TypeError, match="Argument 'compression' has incorrect type"):
        CheckpointManager(manager.checkpoint_dir, compression=b"zstd")


def test_constructor_creates_an_empty_store(tmp_path):
    m = CheckpointManager(tmp_path / "a" / "b")
    assert m.checkpoint_dir == tmp_path / "a" / "b" and m.keep_last == 5 and m.is_zarr_v3 == ZARR3
    assert (m.compression, m.compression_level) == ("zstd", 3)
    assert list(zarr.open_group(str(tmp_path / "a" / "b"), mode="r").keys()) == []


def test_event_loop_keeps_running_during_a_large_save(manager):
    rng = np.random.default_rng(0)
    model = {f"layer{i}": rng.standard_normal(655360).astype(np.float32) for i in range(20)}  # 50 MiB

    async def main():
        ticks = []

        async def heartbeat():
            while True:
                ticks.append(time.perf_counter())
                await asyncio.sleep(0.01)

        beat = asyncio.create_task(heartbeat())
        await asyncio.sleep(0.02)
        start = time.perf_counter()
        await manager.save(1, model)
        took = time.perf_counter() - start
        beat.cancel()
        gaps = np.diff([t for t in ticks if t >= start - 0.02])
        return took, gaps

    took, gaps = asyncio.run(main())
    # A save that held the loop would leave one gap as long as the save itself.
    assert len(gaps) >= 5 and gaps.max() < took / 4, f"longest gap {gaps.max():.3f}s in a {took:.2f}s save"


def metadata_file(node_dir):
    """The metadata file that makes a directory a Zarr node, in either format."""
    (found,) = [node_dir / n for n in ("zarr.json", ".zarray", ".zgroup") if (node_dir / n).exists()]
    return found


@pytest.mark.filterwarnings("ignore:Object at")  # Zarr's own warning about the damaged member
@pytest.mark.parametrize("member", ["model/w", "model", "optimizer/adam/v", "optimizer/lr", "optimizer"])
def test_load_refuses_an_epoch_with_an_unreadable_member(manager, member):
    model, optimizer = state()
    manager._save_sync(3, model, optimizer, None)
    os.remove(metadata_file(manager.checkpoint_dir / "epoch_0003" / member))  # as an interrupted deletion leaves it
    message = f"Checkpoint epoch_0003 is incomplete: '{member}' is not a readable array or group"
    with pytest.raises(ValueError, match=re.escape(message)):
        asyncio.run(manager.load(3))


# Saves epochs in a loop with keep_last=2 in a forked child, which is killed with SIGKILL a random time
# after it starts; one line on stdin asks for one such round, "killed" answers it. The child's removals
# are slowed (every file 2 ms, as on a slow file system) so that kills often land inside one. The server
# touches no store itself: the forked child starts Zarr's I/O afresh.
KILL_SERVER = """
import os, random, shutil, signal, sys, time
import numpy as np
from korvane.storage.snapshot_keeper import CheckpointManager

def slow_rmtree(path, ignore_errors=False, onerror=None):
    for top, _, files in os.walk(path, topdown=False):
        for name in files:
            os.unlink(os.path.join(top, name))
            time.sleep(0.002)
        os.rmdir(top)

def rotate(directory):
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    shutil.rmtree = slow_rmtree
    m = CheckpointManager(directory, keep_last=2)
    epoch = (m.latest_checkpoint() or 0) + 1
    while True:
        m._save_sync(epoch, {f"w{i}": np.full(20000, epoch + i / 10) for i in range(4)}, None, None)
        epoch += 1

rng = random.Random(int(sys.argv[2]))
for _ in sys.stdin:
    pid = os.fork()
    if pid == 0:
        try:
            rotate(sys.argv[1])
        finally:
            os._exit(1)
    time.sleep(rng.uniform(0.0, 0.5))
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print("killed", flush=True)
"""


def test_rotation_killed_at_any_moment_leaves_every_listed_epoch_whole(tmp_path):
    directory, seed = tmp_path / "ckpt", time.time_ns() % 10**6
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    server = subprocess.Popen(
        [sys.executable, "-c", KILL_SERVER, str(directory), str(seed)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    kills = rotations = 0
    try:
        while (kills < 15 or rotations < 30) and kills < 200:
            server.stdin.write("go\n")
            server.stdin.flush()
            assert server.stdout.readline() == "killed\n", f"seed {seed}"
            kills += 1
            m = CheckpointManager(directory, keep_last=2)
            for epoch in m.list_checkpoints():
                state = m._load_sync(epoch)["model_state"]
                assert sorted(state) == ["w0", "w1", "w2", "w3"], f"epoch {epoch} after kill {kills}, seed {seed}"
                for i in range(4):
                    np.testing.assert_array_equal(state[f"w{i}"], np.full(20000, epoch + i / 10))
            rotations = m.latest_checkpoint() or 0
    finally:
        server.stdin.close()
        server.wait(timeout=30)
    assert rotations >= 30, f"{rotations} rotations in {kills} kills"


def save_concurrently_in_tasks(m, epochs):
    async def main():
        return await asyncio.gather(*[m.save(e, {"w": np.full(64, e)}, {"lr": e / 10}) for e in epochs])

    asyncio.run(main())


def save_concurrently_in_threads(m, epochs):
    errors, together = [], threading.Barrier(2)

    def work(mine):
        try:
            for e in mine:
                together.wait(10)
                m._save_sync(e, {"w": np.full(64, e)}, {"lr": e / 10}, None)
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=work, args=(epochs[k::2],)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# Concurrent saves on one manager, retention included: each runs whole, in turn, so every save succeeds and
# the listing is what the saves leave one after another.
@pytest.mark.parametrize("run", [save_concurrently_in_tasks, save_concurrently_in_threads])
@pytest.mark.parametrize(
    "epochs, keep_last, left",
    [
        (list(range(8)), 3, [5, 6, 7]),
        ([1, 2, 1, 2, 1, 2, 3, 3], 0, [1, 2, 3]),  # re-saves of one epoch replace each other
    ],
)
def test_concurrent_saves_run_one_at_a_time(tmp_path, capsys, run, epochs, keep_last, left):
    m = CheckpointManager(tmp_path / "ckpt", keep_last=keep_last)
    run(m, epochs)
    assert m.list_checkpoints() == left
    for e in left:
        loaded = m._load_sync(e)
        np.testing.assert_array_equal(loaded["model_state"]["w"], np.full(64, e))
        assert loaded["optimizer_state"]["lr"] == e / 10
    assert sorted(n for n in os.listdir(tmp_path / "ckpt") if not n.startswith(("epoch_", ".z", "zarr"))) == []
    assert capsys.readouterr().out.count("\u2713 Checkpoint saved: ") == len(epochs)


def declare_shape(array_dir, shape):
    """Rewrites the shape in an array's metadata (either format), leaving its chunks as they are."""
    name = "zarr.json" if os.path.exists(os.path.join(array_dir, "zarr.json")) else ".zarray"
    with open(os.path.join(array_dir, name)) as f:
        meta = json.load(f)
    meta["shape"] = list(shape)
    with open(os.path.join(array_dir, name), "w") as f:
        json.dump(meta, f)


# An array whose metadata declares a huge shape is refused from the metadata alone, before any output array is
# allocated or a chunk read: the message names the array, the declared size and the limit.
@pytest.mark.parametrize(
    "store, shape, limit",
    [
        ("own", (4 * 10**8,), 10**9),
        ("own", (50_000, 25_000), None),  # 10 GB, past the default limit
        ("zarr 2 format", (4 * 10**8,), 10**9),
    ],
)
def test_load_refuses_an_array_declaring_more_than_the_limit(tmp_path, monkeypatch, store, shape, limit):
    from korvane.storage import snapshot_keeper

    if limit is not None:
        monkeypatch.setattr(snapshot_keeper, "MAX_ARRAY_BYTES", limit)
    if store == "own":
        m = CheckpointManager(tmp_path, keep_last=0)
        m._save_sync(1, {"w": np.zeros((2,) * len(shape))}, None, None)
    else:
        write_v2_layout(tmp_path)
        m = CheckpointManager(tmp_path, keep_last=0)
    declare_shape(tmp_path / "epoch_0001" / "model" / "w", shape)
    with pytest.raises(ValueError) as err:
        m._load_sync(1)
    assert str(err.value) == (
        f"Checkpoint array 'model/w' declares {int(np.prod(shape)) * 8} bytes, above the "
        f"limit of {snapshot_keeper.MAX_ARRAY_BYTES} bytes"
    )
    assert snapshot_keeper.MAX_ARRAY_BYTES == (limit or 8 << 30)


def rewrite_metadata(array_dir, shape=None, chunks=None, dtype=None):
    """Rewrites an array's metadata (either format): shape, chunk shape, dtype as given, the rest kept."""
    v3 = os.path.exists(os.path.join(array_dir, "zarr.json"))
    name = os.path.join(array_dir, "zarr.json" if v3 else ".zarray")
    with open(name) as f:
        meta = json.load(f)
    if shape is not None:
        meta["shape"] = list(shape)
    if chunks is not None:
        if v3:
            meta["chunk_grid"]["configuration"]["chunk_shape"] = list(chunks)
        else:
            meta["chunks"] = list(chunks)
    if dtype is not None:
        meta["data_type" if v3 else "dtype"] = dtype
    with open(name, "w") as f:
        json.dump(meta, f)


# Each case saves a small epoch, forges its arrays' metadata (a few KB on disk), sets the limit and loads it in
# a process of its own under an address-space cap: a load that pays for what the metadata declares runs out of
# memory or time there, instead of in the test session. (arrays, forged metadata, limit, error, message)
FORGED_CHECKPOINTS = {
    # twelve arrays of 30 MB each, 360 MB together, each alone under a limit of 260 MB
    "an epoch's arrays held together": (
        12,
        dict(shape=[3_750_000], chunks=[3_750_000]),
        260 * 10**6,
        "ValueError: Checkpoint epoch_0001 declares 270000000 bytes in all, above the limit of 260000000 bytes",
    ),
    "4e5 doubles in chunks of ten": (
        1,
        dict(shape=[400_000], chunks=[10]),
        None,
        "ValueError: Checkpoint array 'model/w0' declares 40000 chunks for 3200000 bytes, above the limit of 1219 "
        "chunks for that size",
    ),
    "2**67 bytes": (
        1,
        dict(shape=[2**64], chunks=[2**20]),
        None,
        "ValueError: Checkpoint array 'model/w0' declares the shape [18446744073709551616], which no array has",
    ),
    "a negative extent": (
        1,
        dict(shape=[4, -5], chunks=[4, 4]),
        None,
        "ValueError: Checkpoint array 'model/w0' declares the shape [4, -5], which no array has",
    ),
    "[0, 2**62]": (
        1,
        dict(shape=[0, 2**62], chunks=[1, 2**20]),
        None,
        "ValueError: Checkpoint array 'model/w0' declares the shape [0, 4611686018427387904], which no array has",
    ),
    "a chunk past any array": (
        1,
        dict(shape=[4], chunks=[2**62]),
        None,
        "ValueError: Checkpoint array 'model/w0' declares the chunk shape [4611686018427387904] for the shape [4], "
        "which no array has",
    ),
    "a '<U1000000' data type": (
        1,
        dict(dtype="<U1000000"),
        None,
        "ValueError: Checkpoint array 'model/w0' has the dtype '<U1000000', which is not allowed",
    ),
    "variable-length text": (
        1,
        dict(dtype="string"),
        None,
        "ValueError: Checkpoint array 'model/w0' has the dtype 'string', which is not allowed",
    ),
    **{
        f"a limit of {limit!r}": (
            1,
            {},
            limit,
            "TypeError: MAX_ARRAY_BYTES must be a non-negative integer number of bytes, got "
            f"{limit!r} ({type(limit).__name__})",
        )
        for limit in ("8000", -1, 2.5, True)
    },
}


@pytest.mark.skipif(not ZARR3, reason="the forged metadata is in the Zarr 3 format")
@pytest.mark.parametrize("case", FORGED_CHECKPOINTS)
def test_load_refuses_forged_metadata_before_reading(tmp_path, case):
    from builders.isolated import run_isolated

    arrays, forged, limit, message = FORGED_CHECKPOINTS[case]
    m = CheckpointManager(tmp_path, keep_last=0)
    m._save_sync(1, {f"w{i}": np.zeros(4) for i in range(arrays)}, None, None)
    for i in range(arrays):
        rewrite_metadata(tmp_path / "epoch_0001" / "model" / f"w{i}", **forged)
    assert sum(len(v) for v in tree(tmp_path).values()) < 65536
    outcome = run_isolated(
        f"""
        from korvane.storage import snapshot_keeper
        if {limit!r} is not None:
            snapshot_keeper.MAX_ARRAY_BYTES = {limit!r}
        try:
            snapshot_keeper.CheckpointManager({str(tmp_path)!r}, keep_last=0)._load_sync(1)
            print("loaded")
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
        """,
        timeout=30,
        memory=1 << 30,
        setup="import numpy, zarr, numcodecs",
    )
    assert outcome.returncode == 0, outcome.describe()
    assert outcome.stdout.strip() == message


def test_load_takes_an_epoch_at_the_limit(tmp_path, monkeypatch):
    from korvane.storage import snapshot_keeper

    m = CheckpointManager(tmp_path, keep_last=0)
    m._save_sync(1, {"a": np.ones(100), "b": np.ones(100)}, {"adam": {"m": np.ones(50)}}, None)
    monkeypatch.setattr(snapshot_keeper, "MAX_ARRAY_BYTES", np.int64(2000))  # an integer type other than int
    assert m._load_sync(1)["optimizer_state"]["adam"]["m"].sum() == 50
    monkeypatch.setattr(snapshot_keeper, "MAX_ARRAY_BYTES", 1999)
    with pytest.raises(ValueError, match="^Checkpoint epoch_0001 declares 2000 bytes in all, above the limit of 1999"):
        m._load_sync(1)
