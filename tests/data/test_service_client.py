"""The dataset service client against the local dataset service (tests/fakes/dataset_service.py)."""

import dataclasses
import io
import logging
import os
import re
import subprocess
import sys
import textwrap
import time
import traceback
import uuid
import zipfile
from urllib.parse import quote

import numpy as np
import pytest
import requests
from korvane.data.service_client import BackendAPIClient, BackendDatasetInfo, create_service_client

from fakes.dataset_service import PICKLE_TRIPWIRE, npz_bytes, pickled_archive, unused_url
from korvane.data import service_client as sc

LOGGER = "korvane.data.service_client"
REQUESTS_HINT = "requests library is required for BackendAPIClient. Install it with: pip install requests"


@pytest.fixture
def log(caplog):
    """The client's log lines as (level name, message), recorded from INFO up."""
    caplog.set_level(logging.INFO, logger=LOGGER)

    def lines(level=logging.INFO):
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno >= level]

    lines.clear = caplog.clear
    return lines


@pytest.fixture
def client(dataset_service, log):
    c = BackendAPIClient(dataset_service.url)
    log.clear()
    yield c
    c.close()


def host_port(url):
    return url.split("://", 1)[1]


# -- the record -------------------------------------------------------------------------------------------


def test_dataset_info_is_an_unhashable_dataclass_with_its_own_text():
    fields = [(f.name, f.default) for f in dataclasses.fields(BackendDatasetInfo)]
    assert fields == [
        ("id", dataclasses.MISSING),
        ("name", dataclasses.MISSING),
        ("source", dataclasses.MISSING),
        ("description", None),
        ("num_samples", None),
        ("num_classes", None),
        ("splits", None),
        ("metadata", None),
    ]
    info = BackendDatasetInfo("d1", "mnist", "keras")
    assert repr(info) == "BackendDatasetInfo(id='d1', name='mnist', source='keras', samples=None, classes=None)"
    full = BackendDatasetInfo("d1", "mnist", "keras", "digits", 70000, 10, ["train"], {"k": 1})
    assert repr(full) == "BackendDatasetInfo(id='d1', name='mnist', source='keras', samples=70000, classes=10)"
    assert info == BackendDatasetInfo(id="d1", name="mnist", source="keras") and info != full
    with pytest.raises(TypeError, match="unhashable"):
        hash(info)


# -- construction ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, attribute, value",
    [
        ({"timeout": 2.9}, "timeout", 2),
        ({"timeout": 1.99}, "timeout", 1),
        ({"verify_ssl": 1}, "verify_ssl", True),
        ({"verify_ssl": []}, "verify_ssl", False),
        ({}, "timeout", 30),
        ({"base_url": "http://127.0.0.1:9/api///"}, "base_url", "http://127.0.0.1:9/api"),
    ],
)
def test_constructor_converts_arguments(kwargs, attribute, value):
    with BackendAPIClient(**kwargs) as c:
        got = getattr(c, attribute)
        assert got == value and type(got) is type(value)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"timeout": None}, TypeError, "Argument 'timeout' has incorrect type (expected int, got NoneType)"),
        ({"timeout": "5"}, TypeError, "Argument 'timeout' has incorrect type (expected int, got str)"),
        ({"timeout": 0.5}, ValueError, "timeout must be at least 1 second after truncation to whole seconds, got 0.5"),
        ({"timeout": -3}, ValueError, "timeout must be at least 1 second after truncation to whole seconds, got -3"),
        ({"base_url": None}, TypeError, "Argument 'base_url' has incorrect type (expected str, got NoneType)"),
        ({"api_key": 5}, TypeError, "Argument 'api_key' has incorrect type (expected str, got int)"),
        ({"jwt_token": b"t"}, TypeError, "Argument 'jwt_token' has incorrect type (expected str, got bytes)"),
        ({"retries": 3}, TypeError, "got an unexpected keyword argument 'retries'"),
    ],
)
def test_constructor_refuses_bad_arguments(kwargs, error, text):
    with pytest.raises(error) as info:
        BackendAPIClient(**kwargs)
    assert text in str(info.value)


def test_factory_uses_the_default_time_out_and_checks():
    c = create_service_client(api_key="k")
    assert (c.base_url, c.api_key, c.jwt_token, c.timeout, c.verify_ssl) == (
        "http://localhost:8000",
        "k",
        None,
        30,
        True,
    )
    assert type(c.session).__mro__[1] is requests.Session
    c.close()
    with pytest.raises(TypeError, match="Argument 'jwt_token'"):
        create_service_client(jwt_token=1)


@pytest.mark.parametrize(
    "missing, message",
    [
        ({"REQUESTS_AVAILABLE"}, REQUESTS_HINT),
        ({"NUMPY_AVAILABLE"}, "numpy library is required for BackendAPIClient. Install it with: pip install numpy"),
        ({"REQUESTS_AVAILABLE", "NUMPY_AVAILABLE"}, REQUESTS_HINT),
    ],
)
def test_flags_are_read_at_construction(monkeypatch, missing, message):
    for flag in missing:
        monkeypatch.setattr(sc, flag, False)
    with pytest.raises(ImportError) as info:
        create_service_client()
    assert str(info.value) == message


def test_module_imports_without_requests():
    script = textwrap.dedent("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "requests" or name.startswith("requests."):
                    raise ImportError("blocked")
        sys.meta_path.insert(0, Block())
        from korvane.data import service_client as sc
        assert sc.REQUESTS_AVAILABLE is False and sc.requests is None and sc.NUMPY_AVAILABLE is True
        try:
            sc.BackendAPIClient()
        except ImportError as e:
            print(e)
    """)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == REQUESTS_HINT


@pytest.mark.parametrize(
    "suffix, endpoint, path",
    [
        ("///", "/datasets", "/datasets"),
        ("/api/v1/", "/datasets", "/api/v1/datasets"),
        ("/api", "datasets", "/apidatasets"),
    ],
)
def test_url_is_base_url_followed_by_endpoint(dataset_service, suffix, endpoint, path):
    dataset_service.respond("GET", path, 200, {})
    with BackendAPIClient(dataset_service.url + suffix) as c:
        c._request("GET", endpoint)
    assert [r.path for r in dataset_service.requests] == [path]


@pytest.mark.parametrize(
    "api_key, jwt_token, sent, status",
    [
        ("key-1", None, {"x-api-key": "key-1"}, "authenticated"),
        (None, "tok-1", {"authorization": "Bearer tok-1"}, "authenticated"),
        ("key-1", "tok-1", {"authorization": "Bearer tok-1"}, "authenticated"),
        ("", None, {}, "unauthenticated"),
        ("key-1", "", {"x-api-key": "key-1"}, "authenticated"),
    ],
)
def test_one_credential_header_fixed_at_construction(dataset_service, api_key, jwt_token, sent, status):
    c = BackendAPIClient(dataset_service.url, api_key=api_key, jwt_token=jwt_token)
    assert repr(c) == f"BackendAPIClient(base_url='{dataset_service.url}', {status})"
    assert c.health_check() is True
    # Clearing the attributes changes the text form only.
    c.api_key = c.jwt_token = None
    assert repr(c) == f"BackendAPIClient(base_url='{dataset_service.url}', unauthenticated)"
    assert c.health_check() is True
    for request in dataset_service.requests:
        assert {k: v for k, v in request.headers.items() if k in ("authorization", "x-api-key")} == sent
        assert "content-type" not in request.headers
    c.close()


@pytest.mark.parametrize(
    "kwargs, shown, warnings",
    [
        ({"base_url": "http://127.0.0.1:8000", "api_key": "k"}, "http://127.0.0.1:8000", []),
        ({"base_url": "http://localhost:8000/", "jwt_token": "t"}, "http://localhost:8000", []),
        ({"base_url": "http://127.9.0.1:8000", "api_key": "k"}, "http://127.9.0.1:8000", []),
        ({"base_url": "http://[::1]:8000", "api_key": "k"}, "http://[::1]:8000", []),
        (
            {"base_url": "http://10.1.2.3:8000", "api_key": "k"},
            "http://10.1.2.3:8000",
            ["credentials will be sent unencrypted to http://10.1.2.3:8000"],
        ),
        (
            {"base_url": "HTTP://Data.Example:80", "jwt_token": "t"},
            "HTTP://Data.Example:80",
            ["credentials will be sent unencrypted to HTTP://Data.Example:80"],
        ),
        ({"base_url": "http://10.1.2.3:8000", "verify_ssl": False}, "http://10.1.2.3:8000", []),
        (
            {"base_url": "https://10.1.2.3", "api_key": "k", "verify_ssl": False},
            "https://10.1.2.3",
            ["TLS certificate verification is disabled for https://10.1.2.3"],
        ),
        (
            {"base_url": "http://user:secret@10.1.2.3/?sig=secret", "api_key": "k"},
            "http://***@10.1.2.3/?sig=***",
            ["credentials will be sent unencrypted to http://***@10.1.2.3/?sig=***"],
        ),
        ({"base_url": "user:secret@127.0.0.1:1/"}, "***@127.0.0.1:1", []),
    ],
)
def test_construction_log_lines(log, kwargs, shown, warnings):
    c = BackendAPIClient(**kwargs)
    assert log() == [("INFO", f"Initialized BackendAPIClient for {shown}"), *(("WARNING", w) for w in warnings)]
    assert repr(c).startswith(f"BackendAPIClient(base_url='{shown}', ")
    assert c.base_url == kwargs["base_url"].rstrip("/")  # only the text shown is redacted
    c.close()


# -- transport ------------------------------------------------------------------------------------------------


def http_404(service):
    service.respond("GET", "/datasets/x", 404, {"detail": "no"})
    return (
        BackendAPIClient(service.url),
        "/datasets/x",
        requests.exceptions.HTTPError,
        (
            lambda c, e: (
                f"HTTP error 404 for GET {c.base_url}/datasets/x: 404 Client Error: Not Found for url: "
                f"{c.base_url}/datasets/x"
            )
        ),
    )


def refused(service):
    return (
        BackendAPIClient(unused_url()),
        "/health",
        requests.exceptions.ConnectionError,
        (lambda c, e: f"Connection error for GET {c.base_url}/health: {e}"),
    )


def read_time_out(service):
    service.delay("GET", "/health", 2.0)
    c = BackendAPIClient(service.url)
    c.timeout = 0.2  # read afresh by every request
    return (
        c,
        "/health",
        requests.exceptions.ReadTimeout,
        (lambda c, e: f"Timeout error for GET {c.base_url}/health: {e}"),
    )


def time_out_past_the_deadline(service):
    """requests' own Timeout, raised after the client's deadline has passed, is re-raised as it is."""
    c = BackendAPIClient(service.url)
    c.timeout = 0.2

    def late_time_out(**kwargs):
        time.sleep(0.5)
        raise requests.exceptions.ReadTimeout("read timed out")

    c.session.request = late_time_out
    return (
        c,
        "/health",
        requests.exceptions.ReadTimeout,
        (lambda c, e: f"Timeout error for GET {c.base_url}/health: read timed out"),
    )


def no_scheme(service):
    return (
        BackendAPIClient(host_port(service.url)),
        "/health",
        requests.exceptions.InvalidSchema,
        (
            lambda c, e: (
                f"Request error for GET {c.base_url}/health: No connection adapters were found for "
                f"'{c.base_url}/health'"
            )
        ),
    )


@pytest.mark.parametrize("scenario", [http_404, refused, read_time_out, time_out_past_the_deadline, no_scheme])
def test_transport_errors_are_logged_once_and_reraised(dataset_service, log, scenario):
    c, endpoint, error, line = scenario(dataset_service)
    log.clear()
    with pytest.raises(error) as info:
        c._request("GET", endpoint)
    assert log() == [("ERROR", line(c, info.value))]
    c.close()


TRICKLED_LISTING = [{"id": "d1", "name": "toy", "source": "local"}] * 3  # 144 bytes


def listing_on_a_kept_alive_connection(c, server):
    """A first answer at full speed leaves the connection open; the second request is sent on it."""
    delay, server.delay = server.delay, 0
    c.list_datasets()
    server.delay = delay
    return c.list_datasets()


@pytest.mark.parametrize("headers_too", [False, True], ids=["body", "headers"])
@pytest.mark.parametrize(
    "call",
    [
        lambda c, server: c.list_datasets(),
        lambda c, server: c.download_dataset_data("d1", "train"),  # the body read in chunks by the download's hook
        listing_on_a_kept_alive_connection,
    ],
    ids=["listing", "download", "kept-alive"],
)
def test_timeout_bounds_the_whole_request(trickle_server, log, call, headers_too):
    """An answer that arrives a byte every 0.1 s never trips a per-read time-out (14 s for this one); the
    client's timeout bounds the whole request and the failure is logged as a time-out."""
    server = trickle_server(TRICKLED_LISTING, delay=0.1, headers_too=headers_too)
    c = BackendAPIClient(server.url, timeout=1)
    log.clear()
    started = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout) as info:
        call(c, server)
    assert time.monotonic() - started < 2.5
    assert str(info.value) == "Request did not complete within the client's timeout of 1 s"
    assert isinstance(info.value.__cause__, requests.exceptions.RequestException)
    assert info.value.__context__ is info.value.__cause__
    [(level, line)] = log(logging.WARNING)
    assert level == "ERROR" and line.startswith(f"Timeout error for GET {server.url}/datasets")
    assert line.endswith(": Request did not complete within the client's timeout of 1 s")
    c.close()


def test_timeout_bounds_a_request_in_a_forked_child(trickle_server, dataset_service):
    """The deadlines' watchdog thread is not copied by fork: the child starts its own."""
    BackendAPIClient(dataset_service.url, timeout=1).health_check()  # the parent's watchdog runs
    server = trickle_server(TRICKLED_LISTING, delay=0.1)
    c = BackendAPIClient(server.url, timeout=1)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reports how the listing ended and how long it took
        try:
            started = time.monotonic()
            try:
                c.list_datasets()
                outcome = "returned"
            except BaseException as e:
                outcome = type(e).__name__
            os.write(write, f"{outcome} {time.monotonic() - started:.2f}".encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        outcome, seconds = pipe.read().split()
    os.waitpid(pid, 0)
    assert outcome == "ReadTimeout" and float(seconds) < 2.5


def test_client_stays_usable_after_an_error_status(client, dataset_service):
    dataset_service.respond("GET", "/health", 500, {})
    with pytest.raises(requests.exceptions.HTTPError):
        client._request("GET", "/health")
    assert client._request("GET", "/health").json() == {"status": "ok"}


def test_extra_keywords_reach_the_session(client, dataset_service):
    response = client._request("GET", "/datasets", params={"offset": 3}, headers={"X-Trace": "t-1"}, stream=True)
    assert response.json() == []
    (request,) = dataset_service.requests
    assert request.params == [("offset", "3")] and request.headers["x-trace"] == "t-1"


@pytest.mark.parametrize("keyword", ["url", "timeout", "verify"])
def test_colliding_keywords_fail_before_sending(client, dataset_service, log, keyword):
    with pytest.raises(TypeError) as info:
        client._request("GET", "/health", **{keyword: None})
    assert str(info.value) == (
        f"requests.sessions.Session.request() got multiple values for keyword argument '{keyword}'"
    )
    assert dataset_service.requests == [] and log() == []


@pytest.mark.parametrize(
    "args, name",
    [
        ((None, "/health"), "method"),
        (("GET", 7), "endpoint"),
        (("GET", "/health", [("a", 1)]), "params"),
        (("GET", "/health", None, "body"), "json"),
    ],
)
def test_request_argument_types(client, dataset_service, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        client._request(*args)
    assert dataset_service.requests == []


def test_health_check_outcomes(client, dataset_service, log):
    assert client.health_check() is True and log() == []
    dataset_service.respond("GET", "/health", 204)
    assert client.health_check() is False and log() == []
    dataset_service.respond("GET", "/health", 503, {"detail": "down"})
    assert client.health_check() is False
    error = f"503 Server Error: Service Unavailable for url: {client.base_url}/health"
    assert log() == [
        ("ERROR", f"HTTP error 503 for GET {client.base_url}/health: {error}"),
        ("ERROR", f"Health check failed: {error}"),
    ]


def test_health_check_of_an_unreachable_service(log):
    c = BackendAPIClient(unused_url())
    log.clear()
    assert c.health_check() is False
    (first, second) = log()
    assert first[1].startswith(f"Connection error for GET {c.base_url}/health: ")
    assert second == ("ERROR", "Health check failed: " + first[1].split(": ", 1)[1])


def test_with_statement_closes_the_session_and_propagates(dataset_service, log, monkeypatch):
    closed = []
    with pytest.raises(KeyError, match="body"):
        with BackendAPIClient(dataset_service.url) as c:
            monkeypatch.setattr(c.session, "close", lambda: closed.append(True))
            assert c.health_check()
            raise KeyError("body")
    assert closed == [True] and log()[-1] == ("INFO", "Closed BackendAPIClient session")
    c.close()  # no closed flag: closes and logs again
    assert closed == [True, True] and log()[-1] == ("INFO", "Closed BackendAPIClient session")


# -- listing and records -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, params",
    [
        ((), [("offset", "0")]),
        (("", 0), [("offset", "0")]),
        (("huggingface", 10, 20), [("offset", "20"), ("source", "huggingface"), ("limit", "10")]),
        ((None, 2.5, 1.9), [("offset", "1"), ("limit", "2")]),
    ],
)
def test_listing_query_order(client, dataset_service, log, args, params):
    assert client.list_datasets(*args) == []
    assert [r.params for r in dataset_service.requests] == [params]
    assert log() == [("INFO", "Listed 0 datasets from backend")]


def test_listing_reads_the_service_records(client, dataset_service, log):
    first = dataset_service.add_dataset("mnist", source="keras", num_classes=3, description="digits")
    dataset_service.add_dataset("imdb", source="huggingface")
    third = dataset_service.add_dataset("cifar", source="keras")
    records = client.list_datasets("keras")
    assert records == [BackendDatasetInfo(**dataset_service.datasets[i].resource()) for i in (first, third)]
    assert records[0].splits == ["train", "test"] and records[0].num_samples == 10
    assert [r.name for r in client.list_datasets(limit=1, offset=1)] == ["imdb"]
    assert log()[-1] == ("INFO", "Listed 1 datasets from backend")


def test_record_mapping_keeps_values_as_given(client, dataset_service):
    dataset_service.respond(
        "GET",
        "/datasets",
        200,
        [
            {"id": "a", "name": "A"},
            {"id": "b", "name": "B"},
            {"id": "c", "name": "C", "source": None, "num_samples": "7", "splits": None, "extra": 1},
            {"id": 5, "name": "N", "metadata": {"k": [1]}},
        ],
    )
    a, b, c, n = client.list_datasets()
    assert dataclasses.astuple(a) == ("a", "A", "unknown", None, None, None, [], {})
    assert a.splits is not b.splits and a.metadata is not b.metadata
    assert (c.source, c.num_samples, c.splits, c.metadata) == (None, "7", None, {})
    assert (n.id, n.metadata) == (5, {"k": [1]})


@pytest.mark.parametrize(
    "items, key",
    [
        ([{"id": "a", "name": "A"}, {"name": "B"}], "id"),
        ([{"id": "a"}], "name"),
        ([{}], "id"),
    ],
)
def test_listing_fails_whole_on_a_bad_element(client, dataset_service, log, items, key):
    dataset_service.respond("GET", "/datasets", 200, items)
    with pytest.raises(KeyError) as info:
        client.list_datasets()
    assert info.value.args == (key,) and log() == []


@pytest.mark.parametrize("body", [{"id": "a", "name": "A"}, "text", 3])
def test_listing_refuses_a_body_that_is_not_an_array(client, dataset_service, body):
    dataset_service.respond("GET", "/datasets", 200, body)
    with pytest.raises(TypeError):
        client.list_datasets()


def test_get_dataset(client, dataset_service, log):
    dataset_id = dataset_service.add_dataset("toy", num_classes=3, metadata={"origin": "unit"})
    info = client.get_dataset(dataset_id)
    assert info == BackendDatasetInfo(dataset_id, "toy", "local", None, 10, 3, ["train", "test"], {"origin": "unit"})
    assert log() == [
        (
            "INFO",
            f"Retrieved dataset: BackendDatasetInfo(id='{dataset_id}', name='toy', source='local', "
            "samples=10, classes=3)",
        )
    ]
    with pytest.raises(requests.exceptions.HTTPError):
        client.get_dataset(str(uuid.uuid4()))


def test_operations_send_through_the_instance_transport(client, dataset_service, monkeypatch):
    dataset_id = dataset_service.add_dataset()
    calls, transport = [], client._request
    monkeypatch.setattr(client, "_request", lambda *a, **kw: calls.append((a, kw)) or transport(*a, **kw))
    client.list_datasets()
    client.get_dataset(dataset_id)
    client.download_dataset_data(dataset_id, "test")
    client.get_dataset_statistics(dataset_id)
    client.create_augmentation_pipeline(dataset_id, [{"op": "flip"}])
    client.import_huggingface_dataset("imdb")
    client.delete_dataset(dataset_id)
    client.health_check()
    path = f"/datasets/{dataset_id}"
    assert calls == [
        (("GET", "/datasets"), {"params": {"offset": 0}}),
        (("GET", path), {}),
        (("GET", f"{path}/download"), {"params": {"split": "test", "format": "numpy"}}),
        (("GET", f"{path}/statistics"), {}),
        (
            ("POST", "/datasets/augmentation/pipeline"),
            {"json": {"dataset_id": dataset_id, "transformations": [{"op": "flip"}]}},
        ),
        (("POST", "/datasets/huggingface/import"), {"json": {"dataset_name": "imdb"}}),
        (("DELETE", path), {}),
        (("GET", "/health"), {}),
    ]


@pytest.mark.parametrize(
    "method, args, name",
    [
        ("get_dataset", (None,), "dataset_id"),
        ("download_dataset_data", ("d", None), "split"),
        ("download_dataset_data", ("d", "train", None), "format"),
        ("list_datasets", (5,), "source"),
        ("list_datasets", (None, "3"), "limit"),
        ("list_datasets", (None, None, None), "offset"),
        ("import_huggingface_dataset", (None,), "dataset_name"),
        ("import_huggingface_dataset", ("glue", 1), "dataset_config"),
        ("import_huggingface_dataset", ("glue", None, [("train", "train")]), "split_mapping"),
        ("delete_dataset", (5,), "dataset_id"),
        ("get_dataset_statistics", (None,), "dataset_id"),
        ("create_augmentation_pipeline", ("d", ({"op": "flip"},)), "transformations"),
    ],
)
def test_operation_arguments_are_checked_before_sending(client, dataset_service, method, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        getattr(client, method)(*args)
    assert dataset_service.requests == []


# -- downloads ------------------------------------------------------------------------------------------------


def archive_with_member(name, data):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr(name, data)
        z.writestr("y.npy", npz_member(np.zeros(1)))
    return buffer.getvalue()


def npz_member(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def declared_header(shape):
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, {"descr": "<f8", "fortran_order": False, "shape": shape})
    return buffer.getvalue()


@pytest.mark.parametrize("fmt", ["parquet", "NUMPY", ""])
def test_unsupported_formats_are_refused_without_a_request(client, dataset_service, fmt):
    with pytest.raises(ValueError) as info:
        client.download_dataset_data("d", format=fmt)
    assert str(info.value) == f"Unsupported format: {fmt}. Use 'numpy', 'json', or 'csv'"
    assert dataset_service.requests == []


def test_csv_is_sent_then_not_implemented(client, dataset_service):
    dataset_id = dataset_service.add_dataset()
    with pytest.raises(NotImplementedError, match="^CSV format support not yet implemented$"):
        client.download_dataset_data(dataset_id, format="csv")
    (request,) = dataset_service.requests
    assert request.path == f"/datasets/{dataset_id}/download"
    assert request.params == [("split", "train"), ("format", "csv")]


@pytest.mark.parametrize(
    "x, y",
    [
        (np.arange(24, dtype=np.uint8).reshape(3, 2, 4), np.array([1.5, -2.0, 0.25])),
        (np.array([[True, False]]), np.array(["cat"])),
        (np.zeros((0, 4), dtype=np.float32), np.zeros(0, dtype=np.int64)),
    ],
)
def test_numpy_download_matches_a_direct_read(client, dataset_service, log, x, y):
    dataset_id = dataset_service.add_dataset("d", {"val": (x, y)})
    got_x, got_y = client.download_dataset_data(dataset_id, "val")
    # Outside reference: the same body read with requests and numpy directly.
    body = requests.get(
        f"{dataset_service.url}/datasets/{dataset_id}/download", params={"split": "val", "format": "numpy"}, timeout=10
    ).content
    with np.load(io.BytesIO(body), allow_pickle=False) as direct:
        for got, ref in ((got_x, direct["x"]), (got_y, direct["y"])):
            assert got.dtype == ref.dtype and got.shape == ref.shape and np.array_equal(got, ref)
    assert log() == [("INFO", f"Downloaded val split for dataset {dataset_id}: {len(x)} samples")]
    assert dataset_service.requests[0].params == [("split", "val"), ("format", "numpy")]


def test_json_download_builds_arrays_from_the_lists(client, dataset_service, log):
    dataset_id = dataset_service.add_dataset("d", {"train": (np.arange(6).reshape(3, 2), np.array([0, 1, 0]))})
    x, y = client.download_dataset_data(dataset_id, format="json")
    assert x.tolist() == [[0, 1], [2, 3], [4, 5]] and x.dtype == np.array([1]).dtype and y.tolist() == [0, 1, 0]
    assert log() == []
    dataset_service.respond("GET", f"/datasets/{dataset_id}/download", 200, {"x": [1.5]})
    with pytest.raises(KeyError, match="'y'"):
        client.download_dataset_data(dataset_id, format="json")


@pytest.mark.parametrize(
    "body, error, text",
    [
        pytest.param(pickled_archive(), ValueError, "allow_pickle=False", id="pickled-objects"),
        pytest.param(b"plain text", ValueError, "Downloaded data for dataset d is not an .npz archive", id="not-zip"),
        pytest.param(
            npz_member(np.zeros(3)), ValueError, "Downloaded data for dataset d is not an .npz archive", id="bare-npy"
        ),
        pytest.param(
            archive_with_member("x.npy", b"not an array"),
            ValueError,
            "Member 'x.npy' of the downloaded archive is not a .npy array",
            id="member-not-npy",
        ),
        pytest.param(
            archive_with_member("x.npy", declared_header((2**31, 8))),
            ValueError,
            f"Member 'x.npy' of the downloaded archive declares {2**34 * 8} bytes, above the limit of {8 << 30} bytes",
            id="oversized-member",
        ),
        pytest.param(npz_bytes(x=np.zeros(2)), KeyError, "y is not a file in the archive", id="missing-y"),
    ],
)
def test_unsafe_or_broken_archives_are_refused(client, dataset_service, log, body, error, text):
    dataset_service.respond("GET", "/datasets/d/download", 200, raw=body)
    with pytest.raises(error, match=re.escape(text)):
        client.download_dataset_data("d")
    assert PICKLE_TRIPWIRE == [] and log() == []


def test_download_body_limit(client, dataset_service, monkeypatch):
    dataset_id = dataset_service.add_dataset()
    monkeypatch.setattr(sc, "MAX_DOWNLOAD_BYTES", 50)
    for fmt in ("numpy", "json"):
        with pytest.raises(ValueError, match=f"bytes for dataset {dataset_id} is above the limit of 50 bytes$"):
            client.download_dataset_data(dataset_id, format=fmt)
    x, y = dataset_service.datasets[dataset_id].splits["train"]
    monkeypatch.setattr(sc, "MAX_DOWNLOAD_BYTES", len(npz_bytes(x=x, y=y)))
    assert len(client.download_dataset_data(dataset_id)[0]) == 8


def two_member_archive(x, y):
    import zipfile

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, value in (("x.npy", x), ("y.npy", y)):
            z.writestr(name, value if isinstance(value, bytes) else npz_member(value))
    return buffer.getvalue()


# The download limit over the archive's members together, both measured before either is read (x declares
# data it does not hold, so a read of it would fail otherwise); a limit that is no byte count is refused before
# anything is sent.
@pytest.mark.parametrize(
    "body, limit, error, text",
    [
        pytest.param(
            two_member_archive(declared_header((375,)), np.zeros(375)),  # x's data never comes: it is not read
            4000,
            ValueError,
            "The downloaded archive declares 6000 bytes in all, above the limit of 4000 bytes",
            id="members-together",
        ),
        pytest.param(
            two_member_archive(np.zeros(2), declared_header((-1,))),
            4000,
            ValueError,
            "Member 'y.npy' of the downloaded archive declares the shape (-1,), which no array has",
            id="negative-extent",
        ),
        *[
            pytest.param(
                npz_bytes(x=np.zeros(2), y=np.zeros(2)),
                limit,
                TypeError,
                f"MAX_DOWNLOAD_BYTES must be a non-negative integer number of bytes, got {limit!r} "
                f"({type(limit).__name__})",
                id=f"limit-{limit!r}",
            )
            for limit in ("8000", -1, 2.5, True)
        ],
    ],
)
def test_download_limit_holds_the_members_together(client, dataset_service, monkeypatch, body, limit, error, text):
    dataset_service.respond("GET", "/datasets/d/download", 200, raw=body)
    monkeypatch.setattr(sc, "MAX_DOWNLOAD_BYTES", limit)
    with pytest.raises(error) as e:
        client.download_dataset_data("d")
    assert str(e.value) == text
    if error is TypeError:
        assert not [r for r in dataset_service.requests if "download" in r.path]


@pytest.mark.parametrize(
    "declared, text",
    [
        (16 << 30, f"Downloaded body of {16 << 30} bytes for dataset d is above the limit of 1048576 bytes"),
        (None, r"Downloaded body of at least \d+ bytes for dataset d is above the limit of 1048576 bytes"),
    ],
    ids=["declared-16GiB", "undeclared-stream"],
)
def test_oversized_bodies_are_refused_before_they_are_read(client, dataset_service, monkeypatch, declared, text):
    """A body declared above the limit is refused before any of it is read; one without a length stops being
    read at the limit. Either way the service wrote far less than its 64 MiB."""
    monkeypatch.setattr(sc, "MAX_DOWNLOAD_BYTES", 1 << 20)
    dataset_service.stream("GET", "/datasets/d/download", 64 << 20, declared_length=declared)
    with pytest.raises(ValueError, match=f"^{text}$"):
        client.download_dataset_data("d")
    assert dataset_service.streamed < 32 << 20
    assert client.health_check() and client.session.hooks["response"] == []


# -- the other operations -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, payload",
    [
        (("mnist",), {"dataset_name": "mnist"}),
        (("mnist", "", {}), {"dataset_name": "mnist"}),
        (
            ("glue", "cola", {"train": "train", "validation": "val"}),
            {
                "dataset_name": "glue",
                "dataset_config": "cola",
                "split_mapping": {"train": "train", "validation": "val"},
            },
        ),
    ],
)
def test_import_payload(client, dataset_service, log, args, payload):
    info = client.import_huggingface_dataset(*args)
    (request,) = dataset_service.requests_to("POST", "/datasets/huggingface/import")
    assert list(request.body.items()) == list(payload.items())
    assert request.headers["content-type"] == "application/json"
    assert info == BackendDatasetInfo(**dataset_service.datasets[info.id].resource())
    assert log() == [("INFO", f"Imported HuggingFace dataset: {info!r}")]


def test_import_always_records_huggingface_as_source(client, dataset_service):
    dataset_service.respond("POST", "/datasets/huggingface/import", 200, {"id": "h", "name": "x", "source": "custom"})
    assert client.import_huggingface_dataset("x").source == "huggingface"


def test_delete_dataset(client, dataset_service, log):
    dataset_id = dataset_service.add_dataset()
    assert client.delete_dataset(dataset_id) is True and dataset_id not in dataset_service.datasets
    assert log() == [("INFO", f"Deleted dataset {dataset_id}")]
    log.clear()
    with pytest.raises(requests.exceptions.HTTPError) as info:
        client.delete_dataset(dataset_id)
    assert info.value.response.status_code == 404
    assert [level for level, _ in log()] == ["ERROR"]


@pytest.mark.parametrize(
    "body, result, error",
    [
        (None, None, None),
        ({"mean": 0.5, "counts": None}, {"mean": 0.5, "counts": None}, None),
        ([1, 2], None, "Dataset statistics must be a dict or None, got list"),
        ("many", None, "Dataset statistics must be a dict or None, got str"),
    ],
)
def test_statistics_result_type(client, dataset_service, log, body, result, error):
    dataset_service.respond("GET", "/datasets/d/statistics", 200, body)
    if error:
        with pytest.raises(TypeError, match=f"^{error}$"):
            client.get_dataset_statistics("d")
    else:
        assert client.get_dataset_statistics("d") == result
    assert log() == [("INFO", "Retrieved statistics for dataset d")]


def test_statistics_from_the_service(client, dataset_service):
    dataset_id = dataset_service.add_dataset()
    stats = client.get_dataset_statistics(dataset_id)
    assert stats == {"num_samples": 10, "splits": {"train": 8, "test": 2}, "num_classes": 3, "feature_shape": [4]}


@pytest.mark.parametrize(
    "body, result, error, lines",
    [
        ({"pipeline_id": "p-1"}, "p-1", None, ["Created augmentation pipeline p-1 for dataset d"]),
        ({"pipeline_id": None}, None, None, ["Created augmentation pipeline None for dataset d"]),
        ({"id": "p-1"}, None, KeyError, []),
        ({"pipeline_id": 7}, None, TypeError, ["Created augmentation pipeline 7 for dataset d"]),
        (["p-1"], None, TypeError, []),
    ],
)
def test_pipeline_result(client, dataset_service, log, body, result, error, lines):
    dataset_service.respond("POST", "/datasets/augmentation/pipeline", 200, body)
    if error:
        with pytest.raises(error) as info:
            client.create_augmentation_pipeline("d", [])
        if error is TypeError and lines:
            assert str(info.value) == "Pipeline id must be a str or None, got int"
    else:
        assert client.create_augmentation_pipeline("d", []) == result
    assert log() == [("INFO", line) for line in lines]


def test_pipeline_payload_reaches_the_service(client, dataset_service):
    dataset_id = dataset_service.add_dataset()
    steps = [{"type": "flip", "p": 0.5}, {"type": "noise", "std": 0.1}]
    pipeline_id = client.create_augmentation_pipeline(dataset_id, steps)
    assert list(dataset_service.pipelines[pipeline_id].items()) == [
        ("dataset_id", dataset_id),
        ("transformations", steps),
    ]


# -- safety ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("dataset_id", ["a/b?c#d", "../admin", "x?format=json", "%2e%2e", str(uuid.uuid4())])
def test_identifiers_travel_as_one_path_segment(client, dataset_service, dataset_id):
    dataset_service.add_dataset("seg", dataset_id=dataset_id)
    assert client.get_dataset(dataset_id).id == dataset_id
    x, _ = client.download_dataset_data(dataset_id)
    assert len(x) == 8
    assert client.get_dataset_statistics(dataset_id)["num_samples"] == 10
    assert client.delete_dataset(dataset_id) is True
    segment = quote(dataset_id, safe="")
    assert [(r.method, r.path, r.params) for r in dataset_service.requests] == [
        ("GET", f"/datasets/{segment}", []),
        ("GET", f"/datasets/{segment}/download", [("split", "train"), ("format", "numpy")]),
        ("GET", f"/datasets/{segment}/statistics", []),
        ("DELETE", f"/datasets/{segment}", []),
    ]
    if "-" in dataset_id:
        assert segment == dataset_id


@pytest.mark.parametrize("credentials", [{"api_key": "key-1"}, {"jwt_token": "tok-1"}])
def test_redirects_to_another_server_carry_no_credentials(dataset_service, credentials):
    peer = dataset_service.peer
    dataset_service.redirect("GET", "/health", f"{peer.url}/health")
    dataset_service.redirect("GET", "/datasets", f"{dataset_service.url}/health")
    with BackendAPIClient(dataset_service.url, **credentials) as c:
        assert c.health_check() is True
        c._request("GET", "/datasets")  # a redirect on the same server keeps the header
    (away,) = peer.requests
    assert "authorization" not in away.headers and "x-api-key" not in away.headers
    header = "x-api-key" if "api_key" in credentials else "authorization"
    assert [header in r.headers for r in dataset_service.requests] == [True, True, True]


def userinfo_404(service):
    service.respond("GET", "/datasets/x", 404, {})
    return f"http://user:secret@{host_port(service.url)}", requests.exceptions.HTTPError


def userinfo_refused(service):
    return f"http://user:secret@{host_port(unused_url())}", requests.exceptions.ConnectionError


def userinfo_without_scheme(service):
    return f"user:secret@{host_port(service.url)}", requests.exceptions.RequestException


def query_secret(service):
    return f"{service.url}/?sig=secret&x=1", requests.exceptions.HTTPError


@pytest.mark.parametrize("scenario", [userinfo_404, userinfo_refused, userinfo_without_scheme, query_secret])
def test_no_password_or_query_credential_reaches_the_log_or_the_error(dataset_service, caplog, scenario):
    caplog.set_level(logging.DEBUG)
    base_url, error = scenario(dataset_service)
    c = BackendAPIClient(base_url, api_key="key-1")
    assert "secret" not in repr(c)
    with pytest.raises(error) as info:
        c.get_dataset("x")
    c.health_check()
    c.close()
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0].startswith("Initialized")
    assert any(m.startswith(("HTTP", "Connection", "Request")) for m in messages)
    assert [m for m in messages if "secret" in m or "key-1" in m] == []
    shown = "".join(traceback.format_exception(info.value))
    assert "secret" not in shown and "/datasets/x" in shown
    if scenario in (userinfo_404, query_secret):  # a masked copy of requests' error, its response kept
        assert info.value.response.status_code == 404
    if scenario is query_secret:
        assert "?sig=***&x=1" in shown  # the other parameters are kept


# -- TLS ------------------------------------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
@pytest.mark.parametrize(
    "verify, trusted, works, warning",
    [
        (True, False, False, False),
        (True, True, True, False),
        (False, False, True, True),
    ],
)
def test_certificate_checks(dataset_service_tls, log, monkeypatch, verify, trusted, works, warning):
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    if trusted:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(dataset_service_tls.certificate[0]))
    else:
        monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    dataset_id = dataset_service_tls.add_dataset()
    c = BackendAPIClient(dataset_service_tls.url, api_key="k", verify_ssl=verify)
    assert (("WARNING", f"TLS certificate verification is disabled for {c.base_url}") in log()) == warning
    if works:
        assert c.health_check() is True
        assert len(c.download_dataset_data(dataset_id)[0]) == 8
    else:
        with pytest.raises(requests.exceptions.SSLError):
            c.get_dataset(dataset_id)
        assert "CERTIFICATE_VERIFY_FAILED" in log()[-1][1] and log()[-1][1].startswith("Connection error for GET")
    c.close()
