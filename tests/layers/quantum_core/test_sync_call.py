"""The blocking __call__ of the asynchronous core layers: refused inside a running loop, one loop per thread
otherwise."""

import asyncio
import threading

import numpy as np
import pytest
from korvane.layers.quantum_core.damping_activation import QuantumNonlinearity
from korvane.layers.quantum_core.feature_circuit_layer import QuantumFeatureExtractor
from korvane.layers.quantum_core.measurement_readout import QuantumReadout
from korvane.layers.quantum_core.qubit_pooling import QuantumPooling

SYNC_MESSAGE = "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."


LAYERS = {
    "readout": lambda: QuantumReadout(2, 2),
    "nonlinearity": lambda: QuantumNonlinearity(2),
    "pooling": lambda: QuantumPooling(2),
    "feature extractor": lambda: QuantumFeatureExtractor(1, depth=1, backend="simulator"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("make", LAYERS.values(), ids=LAYERS.keys())
async def test_blocking_call_refuses_a_running_loop(make):
    layer = make()
    loop = asyncio.get_running_loop()
    with pytest.raises(RuntimeError) as info:
        layer(np.ones((1, 2)))
    assert str(info.value) == SYNC_MESSAGE
    assert asyncio.get_event_loop() is loop and len(asyncio.all_tasks()) == 1


@pytest.mark.parametrize("make", LAYERS.values(), ids=LAYERS.keys())
def test_blocking_call_makes_one_loop_per_thread_and_keeps_it(make):
    seen = {}

    def worker():
        layer = make()
        first = layer(np.ones((1, 2)))
        loop = asyncio.get_event_loop()
        second = layer(np.ones((1, 2)))
        seen.update(first=first, second=second, loop=loop, again=asyncio.get_event_loop())
        loop.close()
        layer(np.ones((1, 2)))  # a closed loop is replaced
        seen["replaced"] = asyncio.get_event_loop()
        seen["replaced"].close()

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join(30)
    assert seen["loop"] is seen["again"] and not seen["replaced"] is seen["loop"]
    np.testing.assert_array_equal(seen["first"], seen["second"])


def test_blocking_call_passes_errors_through():
    def worker(box):
        try:
            QuantumReadout(2, 2, "bad")(np.ones((1, 2)))
        except ValueError as error:
            box.append(str(error))
        asyncio.get_event_loop().close()

    box = []
    thread = threading.Thread(target=worker, args=(box,))
    thread.start()
    thread.join(30)
    assert box == ["Unknown readout type: bad"]
