"""Draws made in C++ on NumPy's legacy generators: same values and same final state as NumPy's own calls.

The draws run through the test extension `korvane._testing.pyglue_random`. Of them, random() and randint(2) (the
mock backend's sampling) and choice's distribution (probabilistic error cancellation) have public callers, whose
tests compare them with NumPy too; uniform, normal, binomial and permutation are reached only here."""

import math
import threading

import korvane._testing.pyglue_random as t
import numpy as np
import pytest


@pytest.fixture(autouse=True)
def keep_global_generator():
    bit_generator = np.random.get_bit_generator()
    state = np.random.get_state()
    yield
    np.random.set_bit_generator(bit_generator)
    np.random.set_state(state)


def assert_same_state(got, want):
    assert got[0] == want[0] == "MT19937"
    np.testing.assert_array_equal(got[1], want[1])
    assert got[2:] == want[2:]  # pos, has_gauss, gauss


P3 = [0.1, 0.2, 0.7]
P_ZEROS = [0.0, 0.25, 0.0, 0.75, 0.0]

# (kind, args, the same draw as one NumPy call)
DRAWS = [
    ("random", [], lambda: np.random.random()),
    ("randint", [0, 2], lambda: np.random.randint(2)),
    ("randint", [0, 7], lambda: np.random.randint(0, 7)),
    ("randint", [-5, 1000], lambda: np.random.randint(-5, 1000)),
    ("randint", [0, 2**31 + 1], lambda: np.random.randint(0, 2**31 + 1)),  # about half the tries rejected
    ("randint", [0, 2**32], lambda: np.random.randint(0, 2**32)),  # exactly one word
    ("randint", [0, 2**32 + 1], lambda: np.random.randint(0, 2**32 + 1)),  # two words per try
    ("randint", [3, 2**40 + 3], lambda: np.random.randint(3, 2**40 + 3)),
    ("randint", [-(2**63), 2**63 - 1], lambda: np.random.randint(-(2**63), 2**63 - 1)),
    ("uniform", [-1.0, 1.0], lambda: np.random.uniform(-1, 1)),
    ("standard_normal", [], lambda: np.random.standard_normal()),
    ("normal", [0.5, 2.0], lambda: np.random.normal(0.5, 2.0)),
    ("choice", [P3], lambda: np.random.choice(3, p=P3)),
    ("choice", [P_ZEROS], lambda: np.random.choice(5, p=P_ZEROS)),
    ("binomial", [10, 0.3], lambda: np.random.binomial(10, 0.3)),  # inversion
    ("binomial", [25, 0.9], lambda: np.random.binomial(25, 0.9)),  # inversion on 1 - p
    ("binomial", [60, 0.5], lambda: np.random.binomial(60, 0.5)),  # inversion up to n p = 30 exactly
    ("binomial", [120, 0.25], lambda: np.random.binomial(120, 0.25)),
    ("binomial", [120, 0.75], lambda: np.random.binomial(120, 0.75)),  # and n (1 - p) = 30 on 1 - p
    ("binomial", [1000, 0.4], lambda: np.random.binomial(1000, 0.4)),  # BTPE
    ("binomial", [10**6, 0.7], lambda: np.random.binomial(10**6, 0.7)),  # BTPE on 1 - p
    ("binomial", [0, 0.5], lambda: np.random.binomial(0, 0.5)),  # still consumes a uniform
    ("permutation", [9], lambda: np.random.permutation(9)),
]


@pytest.mark.parametrize("seed", [0, 2024, 2**32 - 1])
@pytest.mark.parametrize("kind, args, numpy_draw", DRAWS, ids=[f"{k}{a}"[:40] for k, a, _ in DRAWS])
def test_cpp_draws_equal_numpy_calls(seed, kind, args, numpy_draw):
    count = 301 if kind == "permutation" else 3001  # odd: a normal stays cached
    np.random.seed(seed)
    got = t.draw(kind, count, args)
    state_after_cpp = np.random.get_state()

    np.random.seed(seed)
    want = [numpy_draw() for _ in range(count)]
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want), strict=False)
    assert_same_state(state_after_cpp, np.random.get_state())


def test_cpp_and_numpy_draws_share_one_stream():
    def interleaved(cpp):
        np.random.seed(99)
        return [
            cpp("random", 5, [], lambda: np.random.random()),
            [np.random.random()],
            cpp("randint", 7, [0, 2], lambda: np.random.randint(2)),
            [np.random.standard_normal()],  # leaves a cached normal for C++ to take
            cpp("standard_normal", 2, [], lambda: np.random.standard_normal()),  # leaves one for NumPy
            [np.random.normal(1.0, 2.0)],
            cpp("choice", 3, [[0.5, 0.5]], lambda: np.random.choice(2, p=[0.5, 0.5])),
            [np.random.randint(10)],
        ], np.random.get_state()

    got, state = interleaved(lambda kind, n, args, _: t.draw(kind, n, args))
    want, numpy_state = interleaved(lambda kind, n, args, numpy_draw: [numpy_draw() for _ in range(n)])
    assert got == want
    assert_same_state(state, numpy_state)


def test_explicit_random_state_leaves_global_generator_alone():
    np.random.seed(5)
    global_before = np.random.get_state()
    rs = np.random.RandomState(7)
    got = t.draw("normal", 1001, [0.0, 3.0], rs)

    reference = np.random.RandomState(7)
    assert got == [reference.normal(0.0, 3.0) for _ in range(1001)]
    assert_same_state(rs.get_state(), reference.get_state())
    assert_same_state(np.random.get_state(), global_before)


def lock_is_free():
    """Whether another thread can take the global bit generator's lock (it is re-entrant for this one)."""
    lock = np.random.get_bit_generator().lock
    taken = []

    def try_lock():
        taken.append(lock.acquire(timeout=5))
        if taken[0]:
            lock.release()

    thread = threading.Thread(target=try_lock)
    thread.start()
    thread.join()
    return taken[0]


def test_failure_before_commit_leaves_state_untouched():
    np.random.seed(3)
    np.random.standard_normal()  # a cached normal must survive too
    before = np.random.get_state()
    with pytest.raises(RuntimeError, match="failed before commit"):
        t.draw_then_fail(5000)
    assert_same_state(np.random.get_state(), before)
    assert lock_is_free()

    reference = np.random.RandomState()
    reference.set_state(before)
    assert t.draw("standard_normal", 3) == [reference.standard_normal() for _ in range(3)]
    assert lock_is_free()


@pytest.mark.parametrize(
    "kind, args, numpy_call",
    [
        ("randint", [0, 0], lambda: np.random.randint(0)),
        ("randint", [5, 5], lambda: np.random.randint(5, 5)),
        ("uniform", [0.0, math.inf], lambda: np.random.uniform(0.0, math.inf)),
        ("normal", [0.0, -1.0], lambda: np.random.normal(0.0, -1.0)),
        ("normal", [0.0, -0.0], lambda: np.random.normal(0.0, -0.0)),
        ("binomial", [-1, 0.5], lambda: np.random.binomial(-1, 0.5)),
        ("binomial", [3, 1.5], lambda: np.random.binomial(3, 1.5)),
        ("binomial", [3, math.nan], lambda: np.random.binomial(3, math.nan)),
        ("choice", [[0.5, 0.6]], lambda: np.random.choice(2, p=[0.5, 0.6])),
        ("choice", [[1.5, -0.5]], lambda: np.random.choice(2, p=[1.5, -0.5])),
        ("choice", [[math.nan, 1.0]], lambda: np.random.choice(2, p=[math.nan, 1.0])),
    ],
)
def test_invalid_parameters_raise_numpys_errors(kind, args, numpy_call):
    np.random.seed(1)
    before = np.random.get_state()
    with pytest.raises(Exception) as numpy_error:
        numpy_call()
    with pytest.raises(type(numpy_error.value)) as error:
        t.draw(kind, 10, args)
    assert str(error.value) == str(numpy_error.value)
    assert_same_state(np.random.get_state(), before)
    assert lock_is_free()


def test_choice_tolerates_sums_within_numpys_tolerance():
    p = [0.3, 0.7 + 1e-9]  # accepted by NumPy, renormalised by the last cdf entry
    np.random.seed(8)
    got = t.draw("choice", 2000, [p])
    np.random.seed(8)
    assert got == [np.random.choice(2, p=p) for _ in range(2000)]


def test_generators_that_cannot_be_reproduced_are_refused():
    with pytest.raises(
        TypeError, match=r"^Argument 'random_state' has incorrect type \(expected RandomState, got int\)$"
    ):
        t.draw("random", 1, [], 5)
    with pytest.raises(ValueError, match="^the random state's bit generator is PCG64, not MT19937$"):
        t.draw("random", 1, [], np.random.RandomState(np.random.PCG64(1)))
    np.random.set_bit_generator(np.random.PCG64(1))
    with pytest.raises(ValueError, match="bit generator is PCG64, not MT19937"):
        t.draw("random", 1)


def test_out_of_range_position_is_rejected():
    # NumPy stores any position it is given; reading past the key would be out of bounds.
    state = np.random.get_state()
    np.random.set_state((state[0], state[1], 625, 0, 0.0))
    with pytest.raises(ValueError, match="position is outside 0 to 624"):
        t.draw("random", 1)


@pytest.mark.parametrize("seed", [0, 1, 2**32 - 1, [1, 2, 3], list(range(1000))])
def test_native_seeding_matches_random_state(seed):
    values, state = t.seeded(seed, 1000)
    reference = np.random.RandomState(seed)
    assert values == list(reference.random_sample(1000))
    assert_same_state(state, reference.get_state())


def test_numpy_draws_from_other_threads_wait_for_the_commit():
    # C++ draws with the GIL released while another thread keeps drawing through NumPy; no draw may be
    # lost, so the final state is the seed's state advanced by every uniform of both threads.
    count = 5_000_000
    np.random.seed(4)
    done = threading.Event()
    numpy_draws = 0

    def draw_through_numpy():
        nonlocal numpy_draws
        while not done.is_set():
            np.random.random()
            numpy_draws += 1

    worker = threading.Thread(target=draw_through_numpy)
    worker.start()
    try:
        t.sum_random(count)
    finally:
        done.set()
        worker.join()

    reference = np.random.RandomState(4)
    reference.random_sample(count + numpy_draws)
    assert_same_state(np.random.get_state(), reference.get_state())
