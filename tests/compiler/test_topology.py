"""Device topologies."""

import itertools

import pytest
from korvane.compiler.topology import DeviceTopology, create_topology

DEVICES = [
    ("all_to_all", dict(n_qubits=5)),
    ("linear", dict(n_qubits=6)),
    ("grid", dict(rows=3, cols=3)),
    ("grid", dict(rows=2, cols=4)),
    ("grid", dict(n_qubits=7)),
    ("grid", dict(n_qubits=10)),
    ("grid", dict(n_qubits=5, cols=2)),
    ("grid", dict(n_qubits=1)),
]


def distances(t):
    """Breadth-first distances over get_neighbors, as an outside reference."""
    out = {}
    for a in range(t.n_qubits):
        seen, frontier = {a: 0}, [a]
        while frontier:
            nxt = []
            for q in frontier:
                for b in t.get_neighbors(q):
                    if b not in seen:
                        seen[b] = seen[q] + 1
                        nxt.append(b)
            frontier = nxt
        out[a] = seen
    return out


@pytest.mark.parametrize("kind, sizes", DEVICES)
def test_topology_invariants(kind, sizes):
    t = create_topology(kind, **sizes)
    n = t.n_qubits
    for q in range(n):
        neighbours = t.get_neighbors(q)
        assert neighbours == sorted(neighbours) and q not in neighbours
        assert all(type(b) is int and 0 <= b < n for b in neighbours)
    for a, b in itertools.product(range(n), repeat=2):
        assert t.is_connected(a, b) == t.is_connected(b, a) == (b in t.get_neighbors(a))
    dist = distances(t)
    for a, b in itertools.product(range(n), repeat=2):
        path = t.shortest_path(a, b)
        assert path[0] == a and path[-1] == b and len(path) == dist[a][b] + 1
        assert all(t.is_connected(x, y) for x, y in zip(path, path[1:]))
        assert t.shortest_path(a, b) == path


@pytest.mark.parametrize(
    "kind, sizes, n, name",
    [
        ("grid", dict(n_qubits=7), 7, "grid_3x3_7"),
        ("grid", dict(rows=3, cols=3), 9, "grid_3x3"),
        ("grid", dict(n_qubits=6, rows=2, cols=3), 6, "grid_2x3"),
        ("linear", dict(n_qubits=4), 4, "linear_4"),
        ("all_to_all", dict(n_qubits=3), 3, "all_to_all_3"),
    ],
)
def test_sizes_and_names(kind, sizes, n, name):
    t = create_topology(kind, **sizes)
    assert isinstance(t, DeviceTopology) and t.n_qubits == n and t.name == name


def test_known_answers():
    line = create_topology("linear", n_qubits=5)
    assert line.shortest_path(4, 1) == [4, 3, 2, 1] and line.get_neighbors(0) == [1]
    grid = create_topology("grid", rows=3, cols=3)
    assert grid.get_neighbors(4) == [1, 3, 5, 7]
    assert grid.shortest_path(0, 8) == [0, 1, 2, 5, 8]  # columns first
    partial = create_topology("grid", n_qubits=7)
    assert partial.shortest_path(6, 2) == [6, 3, 0, 1, 2]  # from the partly filled row: rows first
    assert not partial.is_connected(2, 3) and not partial.is_connected(5, 6)
    everything = create_topology("all_to_all", n_qubits=4)
    assert everything.shortest_path(0, 3) == [0, 3] and everything.shortest_path(2, 2) == [2]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("ring",), dict(n_qubits=3), ValueError, "Unknown topology type: ring"),
        (("grid",), dict(n_qubits=8, rows=3, cols=3), ValueError, "3x3 has 9 qubits, not 8"),
        (("linear",), dict(), ValueError, "needs n_qubits"),
        (("grid",), dict(rows=2), ValueError, "needs n_qubits"),
        (("linear",), dict(n_qubits=-1), ValueError, "must not be negative"),
        ((3,), dict(n_qubits=3), TypeError, "topology_type"),
    ],
)
def test_create_topology_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        create_topology(*args, **kwargs)


@pytest.mark.parametrize(
    "call", [lambda t: t.get_neighbors(4), lambda t: t.is_connected(0, -1), lambda t: t.shortest_path(0, 9)]
)
def test_qubits_outside_the_device(call):
    with pytest.raises(ValueError, match="not on the device"):
        call(create_topology("linear", n_qubits=4))


def test_large_devices_are_implicit():
    t = create_topology("grid", n_qubits=10**12)
    assert t.cols == 10**6 and t.get_neighbors(0) == [1, 10**6]
    assert len(t.shortest_path(0, 3 * 10**6 + 2)) == 6
