"""The data generator: epochs and batches, shuffles against NumPy's, hooks."""

import logging

import numpy as np
import pytest
from korvane.data.generators import (
    BalancedBatchGenerator,
    InfiniteDataGenerator,
    QuantumDataGenerator,
    StreamingDataGenerator,
    create_data_generator,
)

from korvane.data import generators as G


def rows(batches):
    return np.concatenate([b[1] for b in batches]) if batches else np.array([], dtype=int)


# ------------------------------------------------------------ QuantumDataGenerator


@pytest.fixture
def data100():
    return np.arange(200.0).reshape(100, 2), np.arange(100)


def test_batches_of_an_epoch_then_stop_until_rewound(data100, caplog):
    x, y = data100
    with caplog.at_level(logging.INFO, "korvane.data.generators"):
        g = QuantumDataGenerator(x, y, 32)
    assert caplog.messages == ["Initialized QuantumDataGenerator: 100 samples, 4 batches of size 32"]
    assert len(g) == 4 and iter(g) is g
    sizes = [len(next(g)[0]) for _ in range(4)]
    assert sizes == [32, 32, 32, 4]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(g)
    assert g.reset() is None
    assert len(next(g)[0]) == 32
    assert g.on_epoch_end() is None and g.current_index == 0


def test_first_for_order_is_two_numpy_shuffles(data100):
    x, y = data100
    ref = np.random.RandomState(42)
    idx = np.arange(100)
    ref.shuffle(idx)
    construction = idx.copy()
    ref.shuffle(idx)
    g = QuantumDataGenerator(x, y, 32)
    assert np.array_equal(g.indices, construction)
    batches = list(g)
    assert np.array_equal(rows(batches), idx)
    assert all(np.array_equal(bx, x[by]) for bx, by in batches)
    ref.shuffle(idx)
    assert np.array_equal(rows(list(g)), idx)


def test_without_shuffle_no_draws_and_array_order(data100):
    x, y = data100
    g = QuantumDataGenerator(x, y, 30, shuffle=0)
    before = g.rng.get_state()[1].copy()
    assert g.shuffle is False
    assert [b[1].tolist() for b in g][-1] == list(range(90, 100))
    assert np.array_equal(g.rng.get_state()[1], before)


def test_hooks_order_and_a_failing_hook_repeats_the_batch(data100):
    x, y = data100
    calls = []
    fail = [True]

    def augment(b):
        calls.append("aug")
        if fail[0]:
            fail[0] = False
            raise RuntimeError("once")
        return b + 1000

    def prep(b):
        calls.append("prep")
        return -b

    g = QuantumDataGenerator(x, y, 10, shuffle=False, augmentation=augment, preprocessing=prep)
    with pytest.raises(RuntimeError):
        next(g)
    bx, by = next(g)
    assert by.tolist() == list(range(10)) and np.array_equal(bx, -(x[:10] + 1000))
    assert calls == ["aug", "aug", "prep"]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"batch_size": None}, TypeError),
        ({"batch_size": "3"}, TypeError),
        ({"random_seed": None}, TypeError),
        ({"batch_size": 0}, ValueError),
        ({"batch_size": -2}, ValueError),
    ],
)
def test_argument_errors(data100, kwargs, error):
    x, y = data100
    with pytest.raises(error):
        QuantumDataGenerator(x, y, **kwargs)


def test_conversions_and_length_mismatch(data100):
    x, y = data100
    assert QuantumDataGenerator(x, y, 32.9).batch_size == 32
    with pytest.raises(ValueError, match=r"^x_data and y_data must have same length: 100 vs 99$"):
        QuantumDataGenerator(x, y[:99])
    g = QuantumDataGenerator(x[:0], y[:0])
    assert len(g) == 0
    with pytest.raises(StopIteration):
        next(g)


# ------------------------------------------------------------ InfiniteDataGenerator


class Undecided:
    """A value, callable as a hook, whose truth value raises."""

    def __call__(self, x):
        return x

    def __bool__(self):
        raise LookupError("no truth")


@pytest.mark.parametrize(
    "setup, call",
    [
        (lambda g: setattr(g, "shuffle", Undecided()), lambda g: g.reset()),
        (lambda g: setattr(g, "augmentation", Undecided()), next),
        (lambda g: setattr(g, "preprocessing", Undecided()), next),
    ],
    ids=["shuffle flag", "augmentation", "preprocessing"],
)
def test_a_truth_value_that_raises_propagates(data100, setup, call):
    g = QuantumDataGenerator(*data100, 32)
    setup(g)
    with pytest.raises(LookupError, match="no truth"):
        call(g)


def test_endless_wraps_around_without_stop():
    x, y = np.arange(10.0), np.arange(10)
    g = InfiniteDataGenerator(QuantumDataGenerator(x, y, 4, shuffle=False))
    assert [next(g)[1].tolist() for _ in range(4)] == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9], [0, 1, 2, 3]]
    assert iter(g) is g
    with pytest.raises(TypeError):
        len(g)


@pytest.mark.parametrize("shuffle, on_reset, per_restart", [(True, True, 2), (True, False, 1), (False, True, 0)])
def test_endless_restart_shuffle_counts(shuffle, on_reset, per_restart):
    x, y = np.arange(10.0), np.arange(10)
    base = QuantumDataGenerator(x, y, 10, shuffle=shuffle, random_seed=5)
    g = InfiniteDataGenerator(base, shuffle_on_reset=on_reset)
    ref, idx = np.random.RandomState(5), np.arange(10)
    for _ in range(2 if shuffle else 0):  # construction, then iter() in the endless constructor
        ref.shuffle(idx)
    assert next(g)[1].tolist() == idx.tolist()
    for _ in range(3):
        for _ in range(per_restart):
            ref.shuffle(idx)
        assert next(g)[1].tolist() == idx.tolist()


def test_endless_refuses_non_tuples_and_stops_on_empty():
    with pytest.raises(TypeError, match="tuple"):
        next(InfiniteDataGenerator([[1, 2]]))
    g = InfiniteDataGenerator(QuantumDataGenerator(np.zeros(0), np.zeros(0)))
    with pytest.raises(StopIteration):
        next(g)


def test_endless_restarts_a_half_used_generator():
    x, y = np.arange(10.0), np.arange(10)
    base = QuantumDataGenerator(x, y, 4, shuffle=False)
    next(base), next(base)
    assert next(InfiniteDataGenerator(base))[1].tolist() == [0, 1, 2, 3]


# ------------------------------------------------------------ StreamingDataGenerator


@pytest.fixture(scope="module")
def stream_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("stream")
    x = np.random.RandomState(0).rand(25000, 3).astype(np.float32)
    y = np.arange(25000)
    np.savez_compressed(d / "c.npz", x=x, y=y)
    np.savez(d / "s.npz", x=x, y=y)
    paths = {"compressed": str(d / "c.npz"), "stored": str(d / "s.npz")}
    try:
        import h5py

        with h5py.File(d / "f.h5", "w") as f:
            f["x"], f["y"] = x, y
        paths["hdf5"] = str(d / "f.h5")
    except ImportError:
        pass
    return x, y, paths


KINDS = ["compressed", "stored", "hdf5"]


def path_of(stream_files, kind):
    if kind not in stream_files[2]:
        pytest.skip("h5py not installed")
    return stream_files[2][kind]


@pytest.mark.parametrize("kind", KINDS)
def test_stream_pass_without_shuffle_equals_file(stream_files, kind, caplog):
    x, y, _ = stream_files
    with caplog.at_level(logging.INFO, "korvane.data.generators"):
        g = StreamingDataGenerator(path_of(stream_files, kind), shuffle=False)
    assert caplog.messages[-1] == "Initialized StreamingDataGenerator: 25000 samples, 3 chunks of size 10000"
    for _ in range(2):  # two for loops, two full passes
        batches = list(g)
        assert len(batches) == 783
        sizes = [len(b[0]) for b in batches]
        assert sizes[312] == 16 and sizes[625] == 16 and sizes[-1] == 8
        assert np.array_equal(np.concatenate([b[0] for b in batches]), x)
        assert np.array_equal(rows(batches), y)
    with pytest.raises(StopIteration):
        next(g)


@pytest.mark.parametrize("kind", KINDS)
def test_stream_shuffle_within_chunks_and_seed_repeats(stream_files, kind):
    x, y, _ = stream_files
    g = StreamingDataGenerator(path_of(stream_files, kind), chunk_size=10000, batch_size=32)
    np.random.seed(3)
    first = list(g)
    for i, (bx, by) in enumerate(first):  # batches never straddle chunks
        assert np.array_equal(bx, x[by]) and by.min() // 10000 == by.max() // 10000
    got = rows(first)
    for k in range(3):
        assert np.array_equal(np.sort(got[k * 10000 : (k + 1) * 10000]), y[k * 10000 : (k + 1) * 10000])
    np.random.seed(3)
    assert np.array_equal(rows(list(g)), got)
    # The chunk permutations are numpy.random.permutation of each chunk's length, in order.
    np.random.seed(3)
    expected = np.concatenate([np.random.permutation(n) + 10000 * k for k, n in enumerate([10000, 10000, 5000])])
    assert np.array_equal(got, expected)


def test_stream_formats_give_identical_batches(stream_files):
    kinds = [k for k in KINDS if k in stream_files[2]]
    results = []
    for kind in kinds:
        np.random.seed(11)
        results.append(list(StreamingDataGenerator(stream_files[2][kind], batch_size=100, chunk_size=3000)))
    for other in results[1:]:
        assert all(np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]) for a, b in zip(results[0], other))


def test_stream_out_of_order_chunks_read_right(stream_files):
    x, y, paths = stream_files
    g = StreamingDataGenerator(paths["compressed"], chunk_size=7000)
    for k in [2, 0, 3, 3, 1]:
        cx, cy = g._load_chunk(k)
        assert np.array_equal(cx, x[k * 7000 : (k + 1) * 7000]) and np.array_equal(cy, y[k * 7000 : (k + 1) * 7000])


@pytest.mark.parametrize("name", ["data.NPZ", "data.npy", "data.H5", "data.hdf"])
def test_stream_suffix_is_case_sensitive(tmp_path, name):
    with pytest.raises(ValueError, match=r"^Unsupported file format\. Use \.npz or \.hdf5: "):
        StreamingDataGenerator(str(tmp_path / name))


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"data_path": None}, TypeError),
        ({"data_key": None}, TypeError),
        ({"batch_size": None}, TypeError),
        ({"batch_size": 0}, ValueError),
        ({"chunk_size": 0}, ValueError),
    ],
)
def test_stream_argument_errors(stream_files, kwargs, error):
    args = {"data_path": stream_files[2]["stored"], **kwargs}
    with pytest.raises(error):
        StreamingDataGenerator(**args)


@pytest.mark.parametrize("save", [np.savez, np.savez_compressed])
def test_stream_missing_labels_short_labels_and_empty(tmp_path, save):
    save(tmp_path / "a.npz", x=np.zeros((10, 2)))
    g = StreamingDataGenerator(str(tmp_path / "a.npz"))
    with pytest.raises(KeyError):
        next(g)
    assert g.current_chunk is None and g.current_chunk_idx == 0
    save(tmp_path / "b.npz", x=np.zeros((10, 2)), y=np.zeros(7))
    with pytest.raises(ValueError, match="^Chunk 0 has 10 feature rows but 7 label rows$"):
        next(StreamingDataGenerator(str(tmp_path / "b.npz")))
    save(tmp_path / "e.npz", x=np.zeros((0, 2)), y=np.zeros(0))
    e = StreamingDataGenerator(str(tmp_path / "e.npz"))
    assert e.n_chunks == 0
    with pytest.raises(StopIteration):
        next(e)


def test_stream_refuses_pickled_members(tmp_path):
    np.savez(tmp_path / "o.npz", x=np.array([{"a": 1}, None], dtype=object), y=np.zeros(2))
    with pytest.raises(ValueError, match="allow_pickle=False"):
        StreamingDataGenerator(str(tmp_path / "o.npz"))


def test_stream_multidimensional_and_fortran_members(tmp_path):
    x = np.asfortranarray(np.arange(5 * 2 * 3).reshape(5, 2, 3))
    y = np.arange(5).astype("U3")
    np.savez_compressed(tmp_path / "m.npz", x=x, y=y)
    batches = list(StreamingDataGenerator(str(tmp_path / "m.npz"), batch_size=2, chunk_size=3, shuffle=False))
    assert np.array_equal(np.concatenate([b[0] for b in batches]), x)
    assert np.concatenate([b[1] for b in batches]).tolist() == y.tolist()


def test_stream_hdf5_group_keys(tmp_path):
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "g.hdf5", "w") as f:
        f["grp/feat"] = np.arange(12.0).reshape(6, 2)
        f["grp/lab"] = np.arange(6)
    g = StreamingDataGenerator(str(tmp_path / "g.hdf5"), 4, 5, False, "grp/feat", "grp/lab")
    assert g.file_format == "hdf5" and [len(b[0]) for b in g] == [4, 1, 1]


# ------------------------------------------------------------ BalancedBatchGenerator


@pytest.mark.parametrize(
    "counts, batch_size, n_batches, per_class",
    [
        ([50, 30], 10, 6, [5, 5]),
        ([100, 100, 100], 32, 9, [11, 11, 10]),
        ([17, 100], 11, 2, [6, 5]),
        ([23], 5, 4, [5]),
    ],
)
@pytest.mark.parametrize("shuffle", [True, False])
def test_balanced_len_equals_pass_and_full_batches(counts, batch_size, n_batches, per_class, shuffle):
    y = np.repeat(np.arange(len(counts)), counts)
    x = np.arange(len(y))[:, None] * 1.0
    g = BalancedBatchGenerator(x, y, batch_size, shuffle=shuffle)
    assert len(g) == n_batches
    for _ in range(2):
        batches = list(g)
        assert len(batches) == n_batches
        for bx, by in batches:
            assert len(by) == batch_size and np.array_equal(by, y[bx[:, 0].astype(int)])
            assert np.bincount(by, minlength=len(counts)).tolist() == per_class
        used = rows_of(batches, x)
        assert len(set(used)) == len(used)  # without replacement
    with pytest.raises(StopIteration):
        next(g)


def rows_of(batches, x):
    return [int(v) for bx, _ in batches for v in bx[:, 0]]


def test_balanced_draw_order_matches_numpy():
    y = np.array([1, 0, 1, 0, 1, 0, 0, 1, 1, 0])
    x = np.arange(10)
    g = BalancedBatchGenerator(x, y, 4, random_seed=9)
    ref = np.random.RandomState(9)
    lists = [np.where(y == c)[0] for c in (0, 1)]
    for l in lists:
        ref.shuffle(l)
    served = []
    for k in range(2):
        order = np.concatenate([l[2 * k : 2 * k + 2] for l in lists])
        ref.shuffle(order)
        served.append(order)
    assert [b[0].tolist() for b in g] == [o.tolist() for o in served]
    g.reset()
    for l in lists:
        ref.shuffle(l)
    assert [int(v) for v in g.class_indices[0]] == lists[0].tolist()


def test_balanced_unshuffled_blocks_and_string_labels(caplog):
    y = np.array(["b", "a", "c", "a", "b", "c", "a", "b", "c"])
    with caplog.at_level(logging.INFO, "korvane.data.generators"):
        g = BalancedBatchGenerator(np.arange(9), y, 4, shuffle=False)
    assert caplog.messages == ["Initialized BalancedBatchGenerator: 3 classes, 1 samples per class per batch"]
    assert g.classes.tolist() == ["a", "b", "c"]
    assert [b[1].tolist() for b in g] == [["a", "a", "b", "c"]]


@pytest.mark.parametrize(
    "y, batch_size, message",
    [
        (np.array([], dtype=int), 4, "^y_data must not be empty$"),
        (np.array([0, 1, 2]), 2, r"^batch_size \(2\) must be at least the number of classes \(3\)$"),
    ],
)
def test_balanced_refuses_impossible_shares(y, batch_size, message):
    with pytest.raises(ValueError, match=message):
        BalancedBatchGenerator(np.zeros(len(y)), y, batch_size)


# ------------------------------------------------------------ create_data_generator


def test_factory_kinds(data100):
    x, y = data100
    std = create_data_generator(x, y)
    ref = QuantumDataGenerator(x, y, 32)
    assert [b[1].tolist() for b in std] == [b[1].tolist() for b in ref]
    assert type(create_data_generator(x, y % 2, 8, "balanced")) is BalancedBatchGenerator
    inf = create_data_generator(x, y, 50, "infinite", shuffle=False)
    assert inf.shuffle_on_reset is True and inf.base_generator.shuffle is False
    assert [next(inf)[1][0] for _ in range(3)] == [0, 50, 0]
    with pytest.raises(
        ValueError, match=r"^Unsupported generator type: Balanced\. Use 'standard', 'balanced', or 'infinite'$"
    ):
        create_data_generator(x, y, generator_type="Balanced")
    with pytest.raises(TypeError):
        create_data_generator(x, y, generator_type=None)
    with pytest.raises(TypeError):
        create_data_generator(x, y, generator_type="infinite", shuffle_on_reset=False)


def test_module_surface():
    assert G.np is np and G.logger.name == "korvane.data.generators"
