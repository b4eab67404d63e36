"""The enhanced backend manager: records, registration, loading, health probes, the monitor thread,
execution statistics, selection, listing and shutdown, over test backends and the real mock and qsim
backends."""

import asyncio
import dataclasses
import datetime
import gc
import itertools
import logging
import sys
import threading
import time
import traceback
import types
import uuid
import warnings

import pytest
from korvane.backends.backend_supervisor import (
    BackendHealth,
    BackendRegistry,
    BackendStatus,
    EnhancedBackendManager,
    create_backend_supervisor,
)

LOGGER = "korvane.backends.backend_supervisor"
S = BackendStatus
OLD_CHECK = datetime.datetime(2000, 1, 2, 3, 4, 5)


@pytest.fixture(autouse=True)
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def wait_for(predicate, timeout=3.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def never_awaited(caught):
    gc.collect()
    return [str(w.message) for w in caught if "never awaited" in str(w.message)]


class Plain:
    """A backend with none of the optional operations."""


class Closing:
    def __init__(self, **config):
        self.config = config
        self.closed = 0

    def close(self):
        self.closed += 1


class CountingLock:
    """Stands in for `_lock`: a real lock that counts the acquisitions made through it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.acquired = 0

    def acquire(self, *args):
        self.acquired += 1
        return self.lock.acquire(*args)

    def release(self):
        self.lock.release()


def entry(name, backend, status=S.UNKNOWN, message="old", response_time=7.0):
    health = BackendHealth(status, OLD_CHECK, response_time, 1.0, 0, 0, message)
    return BackendRegistry(name, backend_instance=backend, health=health)


def manager_with(backend, name="b", **fields):
    m = EnhancedBackendManager()
    m.registry[name] = entry(name, backend, **fields)
    return m, m.registry[name].health


# ------------------------------------------------------------------------------------------ records


def test_status_members_in_order():
    assert [(s.name, s.value) for s in BackendStatus] == [
        ("UNKNOWN", "unknown"),
        ("INITIALIZING", "initializing"),
        ("HEALTHY", "healthy"),
        ("DEGRADED", "degraded"),
        ("UNHEALTHY", "unhealthy"),
        ("OFFLINE", "offline"),
    ]
    assert BackendStatus("degraded") is S.DEGRADED


@pytest.mark.parametrize("status", list(BackendStatus))
def test_health_record_is_available_only_when_healthy_or_degraded(status):
    h = BackendHealth(status, OLD_CHECK, 0.5, 0.9, 1, 2)
    assert h.is_available() is (status in (S.HEALTHY, S.DEGRADED))
    assert h.message == ""


def test_record_fields_and_defaults():
    assert [f.name for f in dataclasses.fields(BackendHealth)] == [
        "status",
        "last_check",
        "response_time",
        "success_rate",
        "error_count",
        "total_requests",
        "message",
    ]
    assert [f.name for f in dataclasses.fields(BackendRegistry)] == [
        "name",
        "backend_class",
        "backend_instance",
        "module_path",
        "factory_function",
        "config",
        "metadata",
        "health",
        "auto_load",
        "priority",
    ]
    with pytest.raises(TypeError):
        BackendHealth(S.HEALTHY, OLD_CHECK, 0.0, 1.0, 0)  # only message has a default
    a, b = BackendRegistry("a"), BackendRegistry("b")
    assert (a.backend_class, a.backend_instance, a.module_path, a.factory_function, a.health) == (None,) * 5
    assert (a.auto_load, a.priority, a.config, a.metadata) == (True, 100, {}, {})
    a.config["x"] = 1
    a.metadata["y"] = 2
    assert b.config == {} and b.metadata == {}


@pytest.mark.parametrize("instance, loaded", [(None, False), (0, True), ([], True), ("", True), (Plain(), True)])
def test_is_loaded_tests_none_only(instance, loaded):
    assert BackendRegistry("a", backend_instance=instance).is_loaded() is loaded


# ------------------------------------------------------------------------------------ construction


def test_new_manager(logs):
    m = EnhancedBackendManager()
    assert (m.health_check_interval, m.registry, m._health_monitor_thread, m._monitoring_active) == (
        60,
        {},
        None,
        False,
    )
    assert type(m._lock) is type(threading.Lock())
    assert messages(logs) == ["EnhancedBackendManager initialized"]


@pytest.mark.parametrize("given, stored", [(2.9, 2), (-1.5, -1), (True, 1), (30, 30)])
def test_interval_by_the_int_conversion(given, stored):
    assert EnhancedBackendManager(given).health_check_interval == stored


@pytest.mark.parametrize("given", [None, "2", [60]])
def test_interval_refused(given):
    with pytest.raises(TypeError, match=r"^Argument 'health_check_interval' has incorrect type \(expected int, got "):
        EnhancedBackendManager(health_check_interval=given)


# ------------------------------------------------------------------------------------ registration


def test_class_registration_fills_the_entry(logs):
    m = EnhancedBackendManager()
    config, metadata = {"num_threads": 4}, {"team": "lab"}
    before = datetime.datetime.now()
    m.register_backend_class("q", Closing, config, metadata, auto_load=0, priority=2.9)
    e = m.registry["q"]
    assert (e.name, e.backend_class, e.backend_instance, e.module_path, e.factory_function) == (
        "q",
        Closing,
        None,
        None,
        None,
    )
    assert e.config is config and e.metadata is metadata
    assert (e.auto_load, e.priority) == (False, 2)
    h = e.health
    assert (h.status, h.response_time, h.success_rate, h.error_count, h.total_requests, h.message) == (
        S.UNKNOWN,
        0.0,
        1.0,
        0,
        0,
        "",
    )
    assert before <= h.last_check <= datetime.datetime.now() and h.last_check.tzinfo is None
    assert messages(logs) == ["EnhancedBackendManager initialized", "Registered backend class: q (priority=2)"]


@pytest.mark.parametrize("given", [None, {}])
def test_missing_or_empty_dictionaries_become_new_ones(given):
    m = EnhancedBackendManager()
    m.register_backend_class("a", Closing, config=given, metadata=given)
    m.register_backend_class("b", Closing, config=given, metadata=given)
    a, b = m.registry["a"], m.registry["b"]
    assert a.config == {} and a.config is not given and a.config is not b.config
    assert a.metadata == {} and a.metadata is not given and a.metadata is not b.metadata


@pytest.mark.parametrize("given, stored", [(2.9, 2), (-1.5, -1), (True, 1), (7, 7)])
def test_priority_by_the_int_conversion(logs, given, stored):
    m = EnhancedBackendManager()
    m.register_backend_class("c", Closing, priority=given)
    m.register_backend_instance("i", Plain(), priority=given)
    assert m.registry["c"].priority == m.registry["i"].priority == stored
    assert f"Registered backend class: c (priority={stored})" in messages(logs)


@pytest.mark.parametrize("given, stored", [(0, False), ("", False), (None, False), ("no", True), (1, True)])
def test_auto_load_by_truth_value(given, stored):
    m = EnhancedBackendManager()
    m.register_backend_class("c", Closing, auto_load=given)
    assert m.registry["c"].auto_load is stored


class StrName(str):
    pass


@pytest.mark.parametrize(
    "call, argument, expected, got",
    [
        (lambda m: m.register_backend_class(StrName("a"), Closing), "name", "str", "StrName"),
        (lambda m: m.register_backend_class(1, Closing), "name", "str", "int"),
        (lambda m: m.register_backend_class("a", Closing, priority="2"), "priority", "int", "str"),
        (lambda m: m.register_backend_class("a", Closing, priority=None), "priority", "int", "NoneType"),
        (lambda m: m.register_backend_class("a", Closing, config=[("x", 1)]), "config", "dict", "list"),
        (lambda m: m.register_backend_instance("a", Plain(), metadata="m"), "metadata", "dict", "str"),
        (lambda m: m.register_backend_module("a", 5), "module_path", "str", "int"),
        (lambda m: m.register_backend_module("a", "x", None), "factory_function", "str", "NoneType"),
        (lambda m: m.unregister_backend(None), "name", "str", "NoneType"),
    ],
)
def test_refused_arguments_change_nothing_and_take_no_lock(call, argument, expected, got):
    m = EnhancedBackendManager()
    m._lock = CountingLock()
    with pytest.raises(TypeError) as info:
        call(m)
    assert str(info.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"
    assert m.registry == {} and m._lock.acquired == 0


def test_instance_registration_probes_at_once_inside_the_lock(logs):
    m = EnhancedBackendManager()
    seen = []

    class Probed:
        def health_check(self):
            seen.append(m._lock.locked())
            return False

    backend = Probed()
    m.register_backend_instance("i", backend, {"site": "lab"})
    e = m.registry["i"]
    assert e.backend_instance is backend and e.is_loaded() and e.metadata == {"site": "lab"}
    assert (e.health.status, e.health.message, seen) == (S.UNHEALTHY, "Health check failed", [True])
    assert messages(logs)[-1] == "Registered backend instance: i"
    assert not m._lock.locked()


def test_reregistration_replaces_in_place_and_unregistration_moves_to_the_end(logs):
    m = EnhancedBackendManager()
    for name in "abc":
        m.register_backend_class(name, Closing)
    loaded = m.load_backend("a")
    m.registry["a"].health.total_requests = 5
    replacement = Plain()
    m.register_backend_instance("a", replacement)
    assert list(m.registry) == ["a", "b", "c"]
    assert m.registry["a"].backend_instance is replacement and m.registry["a"].backend_class is None
    assert m.registry["a"].health.total_requests == 0 and loaded.closed == 0  # dropped unclosed
    m.unregister_backend("b")
    m.register_backend_class("b", Closing)
    assert list(m.registry) == ["a", "c", "b"]


def test_unregister_unloads_and_removes_in_one_critical_section(logs):
    m = EnhancedBackendManager()
    m.register_backend_class("a", Closing)
    backend = m.load_backend("a")
    m._lock = CountingLock()
    logs.clear()
    assert m.unregister_backend("a") is None
    assert backend.closed == 1 and "a" not in m.registry and m._lock.acquired == 1
    assert messages(logs) == ["Unloaded backend: a", "Unregistered backend: a"]
    logs.clear()
    m.unregister_backend("never")
    assert messages(logs) == [] and m._lock.acquired == 2


def test_factory_registers_classes_and_instances_in_order(logs):
    instance = Plain()
    m = create_backend_supervisor({"cls": Closing, "inst": instance}, health_check_interval=30)
    assert m.health_check_interval == 30 and list(m.registry) == ["cls", "inst"]
    assert m.registry["cls"].backend_class is Closing and not m.registry["cls"].is_loaded()
    assert m.registry["cls"].health.status is S.UNKNOWN
    assert m.registry["inst"].backend_instance is instance and m.registry["inst"].health.status is S.HEALTHY
    assert m._health_monitor_thread is None and not m._monitoring_active
    assert messages(logs)[1:] == ["Registered backend class: cls (priority=100)", "Registered backend instance: inst"]
    empty = create_backend_supervisor()
    assert (empty.registry, empty.health_check_interval) == ({}, 60)


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "backends, text",
    [
        ([("a", Closing)], "'backends' has incorrect type (expected dict, got list)"),
        (DictSub(a=Closing), "'backends' has incorrect type (expected dict, got DictSub)"),
    ],
)
def test_factory_refuses_other_containers_before_building(logs, backends, text):
    with pytest.raises(TypeError) as info:
        create_backend_supervisor(backends)
    assert str(info.value) == "Argument " + text
    assert messages(logs) == []


# ---------------------------------------------------------------------------------- module factories


@pytest.fixture
def backend_module(tmp_path, monkeypatch):
    """A real module on sys.path whose factories record the keyword arguments they get."""
    name = f"supervised_backend_{uuid.uuid4().hex[:8]}"
    (tmp_path / f"{name}.py").write_text(
        "CALLS = []\n"
        "class Backend:\n"
        "    def __init__(self, **config):\n"
        "        self.config = config\n"
        "    def is_available(self):\n"
        "        return True\n"
        "def create_backend(**config):\n"
        "    CALLS.append(config)\n"
        "    return Backend(**config)\n"
        "def build_other():\n"
        "    CALLS.append('other')\n"
        "    return Backend()\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    sys.modules.pop(name, None)


def test_module_entry_loads_through_its_factory(logs, backend_module):
    m = EnhancedBackendManager()
    m.register_backend_module("plain", backend_module)
    e = m.registry["plain"]
    assert e.module_path == backend_module and callable(e.factory_function) and e.backend_class is None
    assert messages(logs)[-1] == f"Registered backend module: plain from {backend_module}"
    assert backend_module not in sys.modules  # nothing imported at registration
    backend = m.get_backend("plain")
    module = sys.modules[backend_module]
    assert module.CALLS == [{}] and backend.config == {} and e.health.status is S.HEALTHY
    m.register_backend_module("other", backend_module, "build_other")
    m.load_backend("other")
    assert module.CALLS[-1] == "other"


def test_module_configuration_arrives_as_keywords_and_later_changes_reach_it(backend_module):
    m = EnhancedBackendManager()
    m.register_backend_module("four", backend_module, config={"num_threads": 4})
    assert m.load_backend("four").config == {"num_threads": 4}
    config = {}
    m.register_backend_module("late", backend_module, config=config)
    assert m.registry["late"].config == {} and m.registry["late"].config is not config
    config["seed"] = 7
    assert m.load_backend("late").config == {"seed": 7}


@pytest.mark.parametrize(
    "path, factory, context, error",
    [
        (
            "no_such_backend_module_x",
            "create_backend",
            ModuleNotFoundError,
            "No module named 'no_such_backend_module_x'",
        ),
        (None, "missing_factory", AttributeError, "module '{module}' has no attribute 'missing_factory'"),
    ],
)
def test_failed_module_load(logs, backend_module, path, factory, context, error):
    path = path or backend_module
    error = error.format(module=backend_module)
    m = EnhancedBackendManager()
    m.register_backend_module("x", path, factory)
    logs.clear()
    with pytest.raises(RuntimeError) as info:
        m.get_backend("x")
    assert str(info.value) == f"Failed to load backend x: {error}"
    assert type(info.value.__context__) is context and info.value.__cause__ is None
    assert messages(logs, logging.ERROR) == [
        f"Failed to load backend from {path}.{factory}: {error}",
        f"Failed to load backend x: {error}",
    ]
    e = m.registry["x"]
    assert not e.is_loaded() and (e.health.status, e.health.message) == (S.OFFLINE, error)


@pytest.mark.parametrize(
    "path, factory",
    [
        ("os; import shutil", "create_backend"),
        ("../backends", "create_backend"),
        (".relative", "create_backend"),
        ("a..b", "create_backend"),
        ("a.", "create_backend"),
        ("", "create_backend"),
        ("1abc", "create_backend"),
        ("os", "system()"),
        ("os", "path.join"),
        ("os", ""),
    ],
)
def test_module_paths_and_factory_names_are_checked_before_the_lock(path, factory):
    m = EnhancedBackendManager()
    m._lock = CountingLock()
    with pytest.raises(ValueError):
        m.register_backend_module("x", path, factory)
    assert m.registry == {} and m._lock.acquired == 0


# ------------------------------------------------------------------------------------------ loading


def test_loading_builds_once_with_the_configuration(logs):
    m = EnhancedBackendManager()
    statuses = []

    class Recording(Closing):
        def __init__(self, **config):
            super().__init__(**config)
            statuses.append((m.registry["q"].health.status, m._lock.locked()))

    m.register_backend_class("q", Recording, {"num_threads": 4}, auto_load=False)
    logs.clear()
    backend = m.get_backend("q")  # the entry's auto_load flag plays no part
    assert backend.config == {"num_threads": 4} and statuses == [(S.INITIALIZING, True)]
    assert m.registry["q"].health.status is S.HEALTHY  # probed once loaded
    assert messages(logs) == ["Loading backend: q", "Successfully loaded backend: q"]
    logs.clear()
    assert m.load_backend("q") is backend and m.get_backend("q", auto_load=False) is backend
    assert len(statuses) == 1 and messages(logs) == []


def test_lookup_errors():
    m = EnhancedBackendManager()
    m.register_backend_class("q", Closing)
    with pytest.raises(RuntimeError, match=r"^Backend 'q' not loaded$"):
        m.get_backend("q", auto_load=False)
    assert not m.registry["q"].is_loaded()
    for call in (m.get_backend, m.load_backend):
        with pytest.raises(ValueError, match=r"^Backend 'zz' not registered$"):
            call("zz")


def test_failed_load_keeps_the_caught_error_as_context_and_can_be_retried(logs):
    class Broken(Closing):
        fail = True

        def __init__(self, **config):
            if Broken.fail:
                raise ValueError("bad config")
            super().__init__(**config)

    m = EnhancedBackendManager()
    m.register_backend_class("x", Broken, {"a": 1})
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(RuntimeError) as info:
            m.load_backend("x")
    assert str(info.value) == "Failed to load backend x: bad config"
    assert type(info.value.__context__) is ValueError and info.value.__cause__ is None
    assert not info.value.__suppress_context__
    assert messages(logs, logging.ERROR) == ["Failed to load backend x: bad config"]
    e = m.registry["x"]
    assert (e.health.status, e.health.message, e.is_loaded()) == (S.OFFLINE, "bad config", False)
    Broken.fail = False
    assert m.load_backend("x").config == {"a": 1} and e.health.status is S.HEALTHY


def test_failing_probe_does_not_fail_the_load():
    class Sick:
        def health_check(self):
            raise OSError("no device")

    m = EnhancedBackendManager()
    m.register_backend_class("s", Sick)
    assert isinstance(m.load_backend("s"), Sick)
    assert (m.registry["s"].health.status, m.registry["s"].health.message) == (S.UNHEALTHY, "no device")


def test_interrupt_in_a_constructor_passes_through_and_releases_the_lock():
    class Interrupted:
        def __init__(self):
            raise KeyboardInterrupt

    m = EnhancedBackendManager()
    m.register_backend_class("k", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        m.load_backend("k")
    assert not m._lock.locked() and m.registry["k"].health.status is S.INITIALIZING


def test_instance_entry_cannot_be_loaded_again_after_an_unload():
    m = EnhancedBackendManager()
    m.register_backend_instance("i", Closing())
    m.unload_backend("i")
    with pytest.raises(RuntimeError, match=r"^Failed to load backend i: No backend_class or factory_function for i$"):
        m.get_backend("i")
    assert m.registry["i"].health.status is S.OFFLINE


KEY = "sk-live-123456"
# configurations holding the key the backend refuses under a secret name, at some depth
SECRET_CONFIGS = {
    "a key": {"api_key": KEY, "region": "eu"},
    "a nested key": {"ionq": {"token": KEY}, "region": "eu"},
    "all a secret name holds": {"credentials": [{"id": "old"}, {"id": "live", "value": KEY}], "region": "eu"},
    "a header pair": {"headers": [("X-Api-Key", KEY)], "region": "eu"},
}


@pytest.mark.parametrize("entry", ["class", "module"])
@pytest.mark.parametrize("case", SECRET_CONFIGS)
def test_secret_configuration_values_never_reach_the_logs_or_the_error(logs, monkeypatch, case, entry):
    def refusing(**config):
        raise PermissionError(f"key {KEY} refused in {config['region']}")

    m = EnhancedBackendManager()
    if entry == "class":
        m.register_backend_class("cloud", refusing, SECRET_CONFIGS[case])
    else:
        module = types.ModuleType("refusing_backends")
        module.create = refusing
        monkeypatch.setitem(sys.modules, module.__name__, module)
        m.register_backend_module("cloud", module.__name__, "create", SECRET_CONFIGS[case])
    with pytest.raises(RuntimeError) as info:
        m.load_backend("cloud")
    assert str(info.value) == "Failed to load backend cloud: key *** refused in eu"
    assert type(info.value.__context__) is PermissionError  # the error as caught, its key masked
    assert KEY not in "".join(traceback.format_exception(info.value))
    assert m.registry["cloud"].health.message == "key *** refused in eu"
    assert not any(KEY in line for line in messages(logs))
    assert messages(logs, logging.ERROR)[-1] == "Failed to load backend cloud: key *** refused in eu"
    assert KEY not in repr(m.list_backends())


def test_slow_construction_holds_the_lock_but_not_the_interpreter():
    m = EnhancedBackendManager()
    entered, release = threading.Event(), threading.Event()

    class Slow:
        def __init__(self):
            entered.set()
            release.wait(5)

    m.register_backend_class("slow", Slow)
    loader = threading.Thread(target=m.load_backend, args=("slow",))
    loader.start()
    try:
        assert entered.wait(5)
        registrar = threading.Thread(target=m.register_backend_instance, args=("other", Plain()))
        registrar.start()
        registrar.join(0.2)
        assert registrar.is_alive()  # waits for the lock
        # This thread still runs, and listing takes no lock.
        assert [(d["name"], d["health"]["status"]) for d in m.list_backends()] == [("slow", "initializing")]
    finally:
        release.set()
        loader.join(5)
    registrar.join(5)
    assert list(m.registry) == ["slow", "other"] and m.registry["slow"].health.status is S.HEALTHY


# ---------------------------------------------------------------------------------------- unloading


class AsyncClosing(Closing):
    async def close(self):
        await asyncio.sleep(0)
        self.closed += 1


class FailingClose(Closing):
    def __init__(self, message="stuck"):
        super().__init__()
        self.message = message

    def close(self):
        raise OSError(self.message)


class FailingAsyncClose(Closing):
    async def close(self):
        raise OSError("late")


class Falsy(Closing):
    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "backend, closes, warning",
    [
        (Closing(), 1, None),
        (AsyncClosing(), 1, None),
        (Falsy(), 1, None),
        (FailingClose(), 0, "Error closing backend b: stuck"),
        (FailingAsyncClose(), 0, "Error closing backend b: late"),
        (FailingClose("token=S3cr3t expired"), 0, "Error closing backend b: token=*** expired"),
        (Plain(), None, None),
    ],
    ids=["sync", "async", "falsy", "raising", "async raising", "raising a secret", "no close"],
)
def test_unload_closes_whatever_it_holds(logs, backend, closes, warning):
    m = EnhancedBackendManager()
    m.register_backend_instance("b", backend)
    h = m.registry["b"].health
    h.total_requests, h.message = 3, "kept"
    logs.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.unload_backend("b")
        assert never_awaited(caught) == []
    assert getattr(backend, "closed", None) == closes
    e = m.registry["b"]
    assert (e.backend_instance, h.status, h.total_requests, h.message) == (None, S.OFFLINE, 3, "kept")
    assert messages(logs, logging.WARNING) == ([warning] if warning else [])
    assert messages(logs)[-1] == "Unloaded backend: b"
    logs.clear()
    m.unload_backend("b")
    m.unload_backend("never registered")
    assert messages(logs) == []


@pytest.mark.timeout(20)
def test_close_runs_outside_the_lock_and_may_call_back(logs):
    m = EnhancedBackendManager()

    class Handing(Closing):
        def close(self):
            super().close()
            self.lock_held = m._lock.locked()
            m.register_backend_instance("successor", Plain())  # would deadlock under the lock

    old = Handing()
    m.register_backend_instance("old", old)
    m.unregister_backend("old")
    assert old.closed == 1 and old.lock_held is False and list(m.registry) == ["successor"]
    assert messages(logs)[-3:] == [
        "Registered backend instance: successor",
        "Unloaded backend: old",
        "Unregistered backend: old",
    ]


@pytest.mark.asyncio
async def test_inside_a_running_loop_awaitables_are_scheduled_on_it(logs):
    class AsyncBackend(AsyncClosing):
        async def health_check(self):
            await asyncio.sleep(0)
            return False

    m = EnhancedBackendManager()
    m.register_backend_instance("a", AsyncBackend())
    backend = m.registry["a"].backend_instance
    h = m.registry["a"].health
    assert h.status is S.UNKNOWN  # the probe's coroutine is never taken as a true answer
    assert await asyncio.to_thread(wait_for, lambda: h.status is S.UNHEALTHY)
    assert h.message == "Health check failed" and h.last_check > OLD_CHECK
    m.unload_backend("a")
    assert h.status is S.OFFLINE and not m.registry["a"].is_loaded()
    for _ in range(5):
        await asyncio.sleep(0)
    assert backend.closed == 1
    assert len(messages(logs, logging.DEBUG)) == 2  # one line for each scheduled awaitable


class Veiled(BaseException):
    """An error whose isinstance checks raise: reading its __class__ fails."""

    @property
    def __class__(self):
        raise LookupError("no class")


@pytest.mark.asyncio
async def test_a_scheduled_probe_error_whose_isinstance_check_raises_records_that_error(logs):
    class VeiledProbe(Closing):
        async def health_check(self):
            raise Veiled()

    m = EnhancedBackendManager()
    m.register_backend_instance("v", VeiledProbe())
    h = m.registry["v"].health
    assert await asyncio.to_thread(wait_for, lambda: h.status is S.UNHEALTHY)
    assert h.message == "no class"


# ------------------------------------------------------------------------------------------- probes


def raising(error):
    def probe():
        raise error

    return probe


def async_result(value):
    async def probe():
        await asyncio.sleep(0)
        if isinstance(value, Exception):
            raise value
        return value

    return probe


NEW, OLD = 0.25, 7.0
PROBES = [
    ("health_check true", {"health_check": lambda: True}, S.HEALTHY, "Health check passed", NEW, None),
    ("health_check false", {"health_check": lambda: False}, S.UNHEALTHY, "Health check failed", OLD, None),
    ("health_check raises", {"health_check": raising(ValueError("boom"))}, S.UNHEALTHY, "boom", OLD, "boom"),
    ("async true", {"health_check": async_result(1)}, S.HEALTHY, "Health check passed", NEW, None),
    ("async false", {"health_check": async_result(0)}, S.UNHEALTHY, "Health check failed", OLD, None),
    ("async raises", {"health_check": async_result(OSError("down"))}, S.UNHEALTHY, "down", OLD, "down"),
    ("async None", {"health_check": async_result(None)}, S.UNHEALTHY, "Health check failed", OLD, None),
    (
        "health_check None",
        {"health_check": None},
        S.UNHEALTHY,
        "'NoneType' object is not callable",
        OLD,
        "'NoneType' object is not callable",
    ),
    (
        "health_check wins",
        {"health_check": lambda: False, "is_available": lambda: True},
        S.UNHEALTHY,
        "Health check failed",
        OLD,
        None,
    ),
    ("is_available true", {"is_available": lambda: True}, S.HEALTHY, "old", NEW, None),
    ("is_available false", {"is_available": lambda: False}, S.OFFLINE, "old", OLD, None),
    ("capabilities return", {"get_capabilities": lambda: None}, S.HEALTHY, "old", NEW, None),
    ("capabilities raise", {"get_capabilities": raising(KeyError("caps"))}, S.UNHEALTHY, "'caps'", OLD, "'caps'"),
    (
        "raises showing a secret",
        {"health_check": raising(ConnectionError("https://u:S3cr3t@ionq.local/v0.3 refused"))},
        S.UNHEALTHY,
        "https://***@ionq.local/v0.3 refused",
        OLD,
        "https://***@ionq.local/v0.3 refused",
    ),
    ("no probe", {}, S.HEALTHY, "old", 0.0, None),
]


@pytest.mark.parametrize(
    "attrs, status, message, response_time, warning", [p[1:] for p in PROBES], ids=[p[0] for p in PROBES]
)
def test_probe_table(logs, monkeypatch, attrs, status, message, response_time, warning):
    clock = itertools.count(100.0, 0.25)
    monkeypatch.setattr(time, "time", lambda: next(clock))
    m, h = manager_with(types.SimpleNamespace(**attrs))
    logs.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert m._check_backend_health("b") is None
        assert never_awaited(caught) == []
    assert (h.status, h.message, h.response_time) == (status, message, response_time)
    assert h.last_check > OLD_CHECK and (h.error_count, h.total_requests, h.success_rate) == (0, 0, 1.0)
    assert messages(logs, logging.WARNING) == ([f"Health check failed for b: {warning}"] if warning else [])


def test_probe_of_unloaded_and_unknown_entries(logs):
    m, h = manager_with(None, status=S.HEALTHY)
    logs.clear()
    m._check_backend_health("b")
    assert (h.status, h.last_check, h.message, h.response_time) == (S.OFFLINE, OLD_CHECK, "old", 7.0)
    assert m._check_backend_health("nobody") is None and m.update_backend_stats("nobody", False) is None
    assert messages(logs) == []


def test_check_all_health_probes_loaded_entries_through_the_override():
    class Recording(EnhancedBackendManager):
        def _check_backend_health(self, name):
            self.probed.append(name)
            super()._check_backend_health(name)

    m = Recording()
    m.probed = []
    m.register_backend_class("unloaded", Closing)
    m.register_backend_instance("i", Plain())
    m.register_backend_class("c", Closing)
    m.load_backend("c")
    assert m.probed == ["i", "c"]  # registration and loading probe through the override too
    m.check_all_health()
    assert m.probed == ["i", "c", "i", "c"] and m.registry["unloaded"].health.status is S.UNKNOWN


# --------------------------------------------------------------------------------------- statistics


def test_success_rate_moving_average_lowers_the_status():
    m, h = manager_with(Plain())
    rates, statuses = [], []
    for success in [False] * 8 + [True] * 12:
        m.update_backend_stats("b", success)
        rates.append(h.success_rate)
        statuses.append(h.status)
    assert rates[:8] == pytest.approx([0.9**k for k in range(1, 9)])
    assert rates[2] == pytest.approx(0.729) and rates[6] == pytest.approx(0.478, abs=5e-4)
    assert rates[8:10] == pytest.approx([0.487, 0.539], abs=5e-4)
    assert statuses[:8] == [S.UNKNOWN, S.UNKNOWN] + [S.DEGRADED] * 4 + [S.UNHEALTHY] * 2
    assert statuses[8:10] == [S.UNHEALTHY, S.DEGRADED]
    first_past = next(i for i, r in enumerate(rates) if i >= 8 and r >= 0.8)
    assert first_past == 17 and statuses[-1] is S.DEGRADED  # the tenth success; never HEALTHY again
    assert (h.total_requests, h.error_count, h.response_time) == (20, 8, 7.0)


def test_response_time_moving_average():
    m, h = manager_with(Plain(), response_time=0.0, status=S.OFFLINE)
    times = []
    for t in (2.0, 2, None):
        m.update_backend_stats("b", True, execution_time=t)
        times.append(h.response_time)
    assert times == pytest.approx([0.2, 0.38, 0.38])
    m.update_backend_stats("b", 1, 2.0)
    assert h.response_time == pytest.approx(0.542) and h.status is S.OFFLINE  # rate >= 0.8 keeps any status
    with pytest.raises(TypeError, match=r"^Argument 'execution_time' has incorrect type \(expected float, got str\)$"):
        m.update_backend_stats("b", True, "fast")
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type"):
        m.update_backend_stats(b"b", True)
    assert h.total_requests == 4


def test_concurrent_reports_add_up_exactly():
    m, h = manager_with(Plain())
    barrier = threading.Barrier(8)

    def report():
        barrier.wait()
        for k in range(2000):
            m.update_backend_stats("b", k % 4 != 0, 0.01)

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=report) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    assert (h.total_requests, h.error_count) == (16000, 4000)


# ------------------------------------------------------------------------------------------ monitor


@pytest.mark.parametrize(
    "configured, given, line",
    [
        (60, None, "Health monitoring started (interval=60s)"),
        (60, 0, "Health monitoring started (interval=60s)"),
        (60, 7.9, "Health monitoring started (interval=7s)"),
        (60, -5, "Health monitoring disabled (interval <= 0)"),
        (0, None, "Health monitoring disabled (interval <= 0)"),
        (-3, 0, "Health monitoring disabled (interval <= 0)"),
    ],
)
def test_monitor_interval(logs, configured, given, line):
    m = EnhancedBackendManager(configured)
    m.start_health_monitoring(given)
    try:
        assert wait_for(lambda: line in messages(logs))
        assert m._monitoring_active is ("started" in line)
        assert (m._health_monitor_thread is None) is ("disabled" in line)
    finally:
        m.stop_health_monitoring()


def test_monitor_thread_runs_a_pass_at_once_and_stops_at_once(logs):
    probes = []
    m = EnhancedBackendManager()
    m.register_backend_instance("b", types.SimpleNamespace(health_check=lambda: probes.append(1) or True))
    m.start_health_monitoring()
    thread = m._health_monitor_thread
    try:
        assert isinstance(thread, threading.Thread) and thread.daemon and thread.name.startswith("Thread-")
        assert wait_for(lambda: len(probes) == 2)  # the registration's probe, then the first pass
        logs.clear()
        m.start_health_monitoring()
        assert messages(logs) == ["Health monitoring already active"] and m._health_monitor_thread is thread
    finally:
        started = time.monotonic()
        m.stop_health_monitoring()
    assert time.monotonic() - started < 1.0 and not thread.is_alive()
    assert messages(logs).count("Health monitoring stopped") == 2
    assert m._health_monitor_thread is thread and not m._monitoring_active
    logs.clear()
    m.stop_health_monitoring()
    assert messages(logs) == []


def test_stop_then_start_leaves_one_monitor_thread():
    m = EnhancedBackendManager(10)
    threads = []
    for _ in range(3):
        m.start_health_monitoring()
        threads.append(m._health_monitor_thread)
        started = time.monotonic()
        m.stop_health_monitoring()
        assert time.monotonic() - started < 1.0
    m.start_health_monitoring()
    try:
        assert len({id(t) for t in threads + [m._health_monitor_thread]}) == 4
        assert not any(t.is_alive() for t in threads) and m._health_monitor_thread.is_alive()
    finally:
        m.stop_health_monitoring()


def test_monitor_survives_a_failing_pass_and_uses_the_override(logs):
    class Flaky(EnhancedBackendManager):
        passes = 0

        def check_all_health(self):
            Flaky.passes += 1
            if Flaky.passes == 1:
                raise RuntimeError("registry gone")

    m = Flaky(1)
    m.start_health_monitoring()
    try:
        assert wait_for(lambda: Flaky.passes >= 2)
    finally:
        m.stop_health_monitoring()
    assert messages(logs, logging.ERROR) == ["Error in health monitoring: registry gone"]


class Flipping:
    def __init__(self):
        self.up = True

    def is_available(self):
        return self.up


class Hanging:
    def health_check(self):
        time.sleep(0.05)
        return True


def test_monitor_over_real_backends():
    from korvane.backends.backend_hub import MockQuantumBackend

    m = EnhancedBackendManager(1)
    backends = {
        "mock": MockQuantumBackend(),
        "failing": types.SimpleNamespace(health_check=lambda: False),
        "raising": types.SimpleNamespace(health_check=raising(OSError("gone"))),
        "hanging": Hanging(),
        "flipping": Flipping(),
    }
    try:
        from korvane.backends.qsim_simulator import HAS_QSIM, QsimBackend

        if HAS_QSIM:
            backends["qsim"] = QsimBackend(num_threads=1)
    except ImportError:
        pass
    for name, backend in backends.items():
        m.register_backend_instance(name, backend)
    health = {name: e.health for name, e in m.registry.items()}
    backends["flipping"].up = False
    for h in health.values():
        h.last_check = OLD_CHECK
    m.start_health_monitoring()
    try:
        assert wait_for(lambda: all(h.last_check > OLD_CHECK for h in health.values()))
        want = {
            "mock": S.HEALTHY,
            "qsim": S.HEALTHY,
            "failing": S.UNHEALTHY,
            "raising": S.UNHEALTHY,
            "hanging": S.HEALTHY,
            "flipping": S.OFFLINE,
        }
        assert {n: h.status for n, h in health.items()} == {n: want[n] for n in health}
        assert health["hanging"].response_time >= 0.05 and health["raising"].message == "gone"
        backends["flipping"].up = True
        assert wait_for(lambda: health["flipping"].status is S.HEALTHY)  # the next pass, an interval later
    finally:
        m.stop_health_monitoring()


# ---------------------------------------------------------------------------------------- selection


def selection(*entries):
    m = EnhancedBackendManager()
    for name, status, rate, priority in entries:
        m.register_backend_instance(name, Plain(), priority=priority)
        h = m.registry[name].health
        h.status, h.success_rate = status, rate
    return m


H, D = S.HEALTHY, S.DEGRADED


@pytest.mark.parametrize(
    "entries, threshold, chosen",
    [
        ([("a", H, 1.0, 100), ("b", H, 0.85, 50)], 0.8, "b"),
        ([("a", H, 0.9, 100), ("b", H, 0.95, 100)], 0.8, "b"),
        ([("a", H, 0.9, 100), ("b", H, 0.9, 100)], 0.8, "a"),
        ([("a", D, 0.8, 100)], 0.8, "a"),
        ([("a", D, 0.1, 5), ("b", H, 1.0, 9)], 0, "a"),
        (
            [
                ("a", D, 0.79, 100),
                ("b", S.UNHEALTHY, 1.0, 1),
                ("c", S.OFFLINE, 1.0, 1),
                ("d", S.UNKNOWN, 1.0, 1),
                ("e", S.INITIALIZING, 1.0, 1),
            ],
            0.8,
            None,
        ),
        ([("a", H, 1.0, 100)], 1.01, None),
        ([], 0.8, None),
    ],
)
@pytest.mark.parametrize("name", [None, ""])
def test_best_available_selection(logs, entries, threshold, chosen, name):
    m = selection(*entries)
    logs.clear()
    if chosen is None:
        with pytest.raises(RuntimeError, match=r"^No healthy backends available$"):
            m.get_healthy_backend(name, threshold)
        return
    assert m.get_healthy_backend(name, min_success_rate=threshold) is m.registry[chosen].backend_instance
    e = m.registry[chosen]
    assert messages(logs) == [
        f"Selected healthy backend: {chosen} (priority={e.priority}, success_rate={e.health.success_rate:.2f})"
    ]


def test_selection_log_line_format(logs):
    m = selection(("a", H, 1.0, 10))
    m.get_healthy_backend()
    assert messages(logs)[-1] == "Selected healthy backend: a (priority=10, success_rate=1.00)"


def test_named_selection():
    m = selection(("sick", S.UNHEALTHY, 1.0, 100), ("slow", D, 0.79, 100), ("ok", D, 0.8, 100))
    with pytest.raises(RuntimeError, match=r"^Backend 'sick' is not healthy \(status=unhealthy\)$"):
        m.get_healthy_backend("sick")
    assert m.registry["sick"].is_loaded()
    with pytest.raises(RuntimeError, match=r"^Backend 'slow' success rate too low: 0.79$"):
        m.get_healthy_backend("slow")
    assert m.get_healthy_backend("ok") is m.registry["ok"].backend_instance
    with pytest.raises(ValueError, match=r"^Backend 'zz' not registered$"):
        m.get_healthy_backend("zz")
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got StrName\)$"):
        m.get_healthy_backend(StrName("ok"))
    with pytest.raises(TypeError, match=r"^Argument 'min_success_rate' has incorrect type \(expected float, got str"):
        m.get_healthy_backend("ok", "0.5")


def test_never_loaded_classes_are_found_only_by_name():
    m = EnhancedBackendManager()
    m.register_backend_class("q", Closing)
    with pytest.raises(RuntimeError, match="^No healthy backends available$"):
        m.get_healthy_backend()
    assert not m.registry["q"].is_loaded()
    assert isinstance(m.get_healthy_backend("q"), Closing) and m.registry["q"].health.status is S.HEALTHY


# ------------------------------------------------------------------------------------------ listing


class Kind:
    value = "qpu"


BASE_KEYS = ["name", "loaded", "priority", "auto_load", "metadata", "health"]


@pytest.mark.parametrize(
    "backend, extra",
    [
        (Plain(), {}),
        (types.SimpleNamespace(get_capabilities=raising(RuntimeError("no caps"))), {}),
        (types.SimpleNamespace(get_capabilities=lambda: types.SimpleNamespace(max_qubits=5)), {"max_qubits": 5}),
        (
            types.SimpleNamespace(get_capabilities=lambda: types.SimpleNamespace(max_qubits=3, backend_type="gpu")),
            {"max_qubits": 3, "backend_type": "gpu"},
        ),
        (
            types.SimpleNamespace(get_capabilities=lambda: types.SimpleNamespace(max_qubits=9, backend_type=Kind())),
            {"max_qubits": 9, "backend_type": "qpu"},
        ),
    ],
    ids=["no capabilities", "raising", "no backend_type", "plain backend_type", "backend_type value"],
)
def test_listing_of_a_loaded_backend(backend, extra):
    m = EnhancedBackendManager()
    m.register_backend_instance("b", backend, metadata={"site": "lab"}, priority=3)
    [listing] = m.list_backends()
    assert list(listing) == BASE_KEYS + list(extra)
    assert {k: listing[k] for k in extra} == extra
    assert (listing["name"], listing["loaded"], listing["priority"], listing["auto_load"]) == ("b", True, 3, True)
    assert listing["metadata"] is m.registry["b"].metadata


def test_listing_of_unloaded_entries_and_the_health_dictionary():
    m = EnhancedBackendManager()
    m.register_backend_class("q", Closing, auto_load=False)
    m.registry["bare"] = BackendRegistry("bare")
    h = m.registry["q"].health
    h.last_check, h.message = datetime.datetime(2026, 1, 2, 3, 4, 5), "fine"
    q, bare = m.list_backends()
    assert list(q) == BASE_KEYS and list(bare) == BASE_KEYS[:-1]
    assert (q["loaded"], q["auto_load"]) == (False, False)
    assert q["health"] == {
        "status": "unknown",
        "last_check": "2026-01-02T03:04:05",
        "response_time": 0.0,
        "success_rate": 1.0,
        "error_count": 0,
        "total_requests": 0,
        "message": "fine",
    }
    assert list(q["health"]) == [
        "status",
        "last_check",
        "response_time",
        "success_rate",
        "error_count",
        "total_requests",
        "message",
    ]
    h.last_check = datetime.datetime(2026, 1, 2, 3, 4, 5, 120)
    assert m.list_backends()[0]["health"]["last_check"] == "2026-01-02T03:04:05.000120"
    assert not m.registry["q"].is_loaded() and EnhancedBackendManager().list_backends() == []


def test_walks_survive_a_registry_changing_underneath():
    class Yielding:
        def is_available(self):
            time.sleep(0)
            return True

        def get_capabilities(self):
            time.sleep(0)
            return types.SimpleNamespace(max_qubits=3, backend_type="x")

    m = EnhancedBackendManager()
    for i in range(10):
        m.register_backend_instance(f"b{i}", Yielding())
    stop = threading.Event()

    def churn():
        for i in itertools.count():
            if stop.is_set():
                return
            m.register_backend_instance(f"n{i % 10}", Yielding())
            m.unregister_backend(f"n{(i + 5) % 10}")

    t = threading.Thread(target=churn)
    t.start()
    try:
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            assert len(m.list_backends()) >= 10
            m.check_all_health()
            assert m.get_healthy_backend() is m.registry["b0"].backend_instance
    finally:
        stop.set()
        t.join()


# ----------------------------------------------------------------------------------------- shutdown


def test_shutdown_closes_every_backend_it_loaded(logs):
    from korvane.backends.backend_hub import MockQuantumBackend

    mock = MockQuantumBackend(name="lab")
    asyncio.run(mock.initialize())
    m = EnhancedBackendManager(10)
    m.register_backend_instance("mock", mock)
    m.register_backend_instance("async", AsyncClosing())
    m.register_backend_instance("falsy", Falsy())
    m.register_backend_instance("stuck", FailingClose())
    m.register_backend_class("never", Closing)
    qsim = None
    try:
        from korvane.backends.qsim_simulator import HAS_QSIM, QsimBackend

        if HAS_QSIM:
            m.register_backend_class("qsim", QsimBackend, {"num_threads": 1})
            qsim = m.get_backend("qsim")
            [q] = [d for d in m.list_backends() if d["name"] == "qsim"]
            assert q["backend_type"] == "simulator" and q["max_qubits"] == qsim.get_capabilities().max_qubits
    except ImportError:
        pass
    loaded = {name: e.backend_instance for name, e in m.registry.items() if e.is_loaded()}
    m.start_health_monitoring()
    assert wait_for(lambda: "Health monitoring started (interval=10s)" in messages(logs))
    logs.set_level(logging.INFO, logger="korvane.backends.backend_hub")
    logs.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        started = time.monotonic()
        m.shutdown()
        assert time.monotonic() - started < 2.0
        assert never_awaited(caught) == []
    lines = messages(logs)
    assert lines[0] == "Shutting down EnhancedBackendManager" and not m._health_monitor_thread.is_alive()
    assert "Mock backend 'lab' closed" in [r.getMessage() for r in logs.records]
    assert mock._initialized is False and (qsim is None or qsim._initialized is False)
    assert loaded["async"].closed == loaded["falsy"].closed == 1
    assert "Error closing backend stuck: stuck" in messages(logs, logging.WARNING)
    assert [line for line in lines if line.startswith("Unloaded")] == [f"Unloaded backend: {n}" for n in loaded]
    assert [(d["name"], d["loaded"], d["health"]["status"]) for d in m.list_backends()] == [
        (name, False, "unknown" if name == "never" else "offline") for name in m.registry
    ]
    with pytest.raises(RuntimeError, match="^No healthy backends available$"):
        m.get_healthy_backend()
    logs.clear()
    m.shutdown()
    assert messages(logs) == ["Shutting down EnhancedBackendManager"]
    if qsim is not None:
        assert m.get_backend("qsim") is not qsim  # a class entry loads again after a shutdown
