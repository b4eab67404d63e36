"""One pyglue runtime per process: every module shares its function and coroutine types."""
import asyncio

import korvane._testing.pyglue_core as core_toolkit
import korvane._testing.pyglue_coroutine as coroutine_toolkit
from korvane.backends.backend_hub import BackendManager, MockQuantumBackend
from korvane.core import UnifiedCircuit


def test_function_type_is_shared_by_every_module():
    assert type(UnifiedCircuit.add_gate) is type(BackendManager.__init__) is type(core_toolkit.take_int)
    assert core_toolkit.is_function(UnifiedCircuit.add_gate)
    assert core_toolkit.is_function(BackendManager.__init__)
    assert not core_toolkit.is_function(len)


def test_coroutine_type_is_shared_by_every_module():
    backend_coro = MockQuantumBackend().initialize()
    toolkit_coro = coroutine_toolkit.echo(1)
    try:
        assert type(backend_coro) is type(toolkit_coro)
        assert type(backend_coro).__name__ == "coroutine"
    finally:
        backend_coro.close()
        toolkit_coro.close()


def test_coroutines_of_two_modules_await_each_other():
    backend = MockQuantumBackend()
    expected = asyncio.run(backend.initialize())
    assert asyncio.run(coroutine_toolkit.await_each([backend.initialize()])) == [expected]
