"""A local dataset service for tests: a real HTTP (or HTTPS) server on 127.0.0.1.

It speaks the dataset service's REST interface as korvane's client uses it, from the server root:

    GET    /health                                  {"status": "ok"}
    GET    /datasets?offset=&source=&limit=         JSON array of dataset objects
    GET    /datasets/{id}                           one dataset object
    GET    /datasets/{id}/download?split=&format=   the split as an .npz archive ("numpy"), JSON or CSV
    GET    /datasets/{id}/statistics                sample and class counts
    DELETE /datasets/{id}                           delete a dataset
    POST   /datasets/huggingface/import             create a dataset from {"dataset_name", ...}
    POST   /datasets/augmentation/pipeline          create a pipeline from {"dataset_id", "transformations"}

Path segments are percent-decoded before lookup; the recorded path is the one sent. Unknown datasets and
splits give 404, malformed requests 400.

A test scripts the next answers with `respond` (any status and JSON or raw body, e.g. 404, 503, 204),
`delay` (the normal answer, late: past a client's time-out) and `redirect` (a 302 to any URL, such as a
second server's) and `stream` (a 200 of N zero bytes written in chunks, with any Content-Length or none:
`streamed` counts the bytes the client took before it hung up). Every request is recorded (`requests`). `self_signed_certificate` makes a certificate
for 127.0.0.1 for the TLS variant; `pickled_archive` is a hostile download body.

Every loop is bounded: idle keep-alive connections end after `IDLE_SECONDS`, request bodies are capped
at `MAX_BODY`, delays are capped at `MAX_DELAY` and end at once when the server stops.
"""

from __future__ import annotations

import dataclasses
import io
import json
import shutil
import socket
import ssl
import subprocess
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl, unquote, urlsplit

import numpy as np

IDLE_SECONDS = 5.0
MAX_BODY = 16 << 20
MAX_DELAY = 5.0


@dataclasses.dataclass
class StoredDataset:
    id: str
    name: str
    source: str
    splits: dict[str, tuple[np.ndarray, np.ndarray]]
    description: str | None = None
    num_classes: int | None = None
    metadata: dict[str, Any] = dataclasses.field(default_factory=dict)

    def resource(self) -> dict[str, Any]:
        return {
            "id": self.id,
            "name": self.name,
            "source": self.source,
            "description": self.description,
            "num_samples": sum(len(x) for x, _ in self.splits.values()),
            "num_classes": self.num_classes,
            "splits": list(self.splits),
            "metadata": dict(self.metadata),
        }


@dataclasses.dataclass
class RecordedRequest:
    method: str
    path: str  # as sent, still percent-encoded
    query: str  # the raw query string
    headers: dict[str, str]  # names in lower case
    body: Any  # parsed JSON, the raw text when it is not JSON, or None without a body

    @property
    def params(self) -> list[tuple[str, str]]:
        """The query as (name, value) pairs, in the order sent."""
        return parse_qsl(self.query, keep_blank_values=True)


@dataclasses.dataclass
class _Script:
    method: str
    path: str
    times: int
    status: int | None = None  # None: answer normally (after `delay`)
    body: Any = None
    raw: bytes | None = None
    content_type: str = "application/json"
    delay: float = 0.0
    location: str | None = None
    query: dict[str, str] | None = None  # only requests whose query holds these pairs
    stream: int | None = None  # bytes of zeros to write in chunks
    declared_length: int | None = None  # Content-Length sent with `stream`; None: none (close-delimited)


@dataclasses.dataclass
class _Answer:
    status: int
    payload: bytes = b""
    content_type: str = "application/json"
    delay: float = 0.0
    location: str | None = None
    stream: int | None = None
    declared_length: int | None = None


def npz_bytes(**arrays: np.ndarray) -> bytes:
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


# Unpickling the payload of `pickled_archive` appends to this list: a reader that stays clean never does.
PICKLE_TRIPWIRE: list[bool] = []


def _trip() -> None:
    PICKLE_TRIPWIRE.append(True)


class _Tripwire:
    def __reduce__(self):
        return (_trip, ())


def pickled_archive() -> bytes:
    """An .npz archive whose "x" member is an object array: reading it with pickles allowed trips
    PICKLE_TRIPWIRE."""
    return npz_bytes(x=np.array([_Tripwire()], dtype=object), y=np.zeros(1))


def unused_url() -> str:
    """A loopback URL on which nothing listens (connections are refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def self_signed_certificate(directory: Path) -> tuple[Path, Path] | None:
    """(certificate, key) files of a self-signed certificate for 127.0.0.1, made with the `cryptography`
    package or else the openssl command; None when neither is available."""
    cert, key = directory / "service-cert.pem", directory / "service-key.pem"
    try:
        _certificate_with_cryptography(cert, key)
        return cert, key
    except ImportError:
        pass
    openssl = shutil.which("openssl")
    if openssl is None:
        return None
    subprocess.run(
        [
            openssl,
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            str(key),
            "-out",
            str(cert),
            "-days",
            "2",
            "-subj",
            "/CN=127.0.0.1",
            "-addext",
            "subjectAltName=IP:127.0.0.1",
        ],
        check=True,
        capture_output=True,
        timeout=60,
    )
    return cert, key


def _certificate_with_cryptography(cert_path: Path, key_path: Path) -> None:
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                key_cert_sign=True,
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                crl_sign=False,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(ski, critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ski), critical=False)
        .sign(key, hashes.SHA256())
    )
    key_path.write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))


class FakeDatasetService:
    """The service state and the server that exposes it. Start with `start()`, stop with `stop()`.

    With `certificate` ((cert, key) files) it serves HTTPS.
    """

    def __init__(self, certificate: tuple[Path, Path] | None = None):
        self.certificate = certificate
        self.ssl_context: ssl.SSLContext | None = None
        if certificate is not None:
            self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl_context.load_cert_chain(str(certificate[0]), str(certificate[1]))
        self.datasets: dict[str, StoredDataset] = {}
        self.pipelines: dict[str, dict[str, Any]] = {}
        self.requests: list[RecordedRequest] = []
        self.streamed = 0  # bytes of `stream` bodies written so far
        # Credentials the service insists on; None accepts every request.
        self.required_key: str | None = None
        self.required_token: str | None = None
        self._scripts: list[_Script] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # -- addresses ---------------------------------------------------------------------------------------

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"{'https' if self.ssl_context else 'http'}://{host}:{port}"

    # -- state and scripting -------------------------------------------------------------------------------

    def reset(self) -> None:
        with self._lock:
            self.datasets.clear()
            self.pipelines.clear()
            self.requests.clear()
            self.streamed = 0
            self._scripts.clear()
            self.required_key = None
            self.required_token = None

    def add_dataset(
        self,
        name: str = "toy",
        splits: dict[str, tuple[Any, Any]] | None = None,
        *,
        source: str = "local",
        dataset_id: str | None = None,
        description: str | None = None,
        num_classes: int | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> str:
        """Store a dataset and return its id (a new UUID unless given). `splits` maps split names to (x, y);
        by default "train" holds 8 samples of 4 features and "test" 2, labels 0 to 2."""
        if splits is None:
            x = np.arange(40, dtype=np.float64).reshape(10, 4)
            y = np.arange(10, dtype=np.int64) % 3
            splits = {"train": (x[:8], y[:8]), "test": (x[8:], y[8:])}
        stored = StoredDataset(
            id=dataset_id or str(uuid.uuid4()),
            name=name,
            source=source,
            splits={k: (np.asarray(x), np.asarray(y)) for k, (x, y) in splits.items()},
            description=description,
            num_classes=num_classes,
            metadata=dict(metadata or {}),
        )
        with self._lock:
            self.datasets[stored.id] = stored
        return stored.id

    def respond(
        self,
        method: str,
        path: str,
        status: int = 200,
        body: Any = None,
        *,
        raw: bytes | str | None = None,
        content_type: str | None = None,
        query: dict[str, str] | None = None,
        times: int = 1,
    ) -> None:
        """Answer the next `times` requests with this method and path (as sent, percent-encoded) and, when
        given, these query pairs, with `status` and the JSON `body` (or the bytes `raw`)."""
        if isinstance(raw, str):
            raw = raw.encode("utf-8")
        ctype = content_type or ("application/octet-stream" if raw is not None else "application/json")
        self._script(
            _Script(method.upper(), path, times, status=status, body=body, raw=raw, content_type=ctype, query=query)
        )

    def delay(self, method: str, path: str, seconds: float, *, times: int = 1) -> None:
        """Give the next `times` matching requests their normal answer after `seconds` (at most MAX_DELAY)."""
        self._script(_Script(method.upper(), path, times, delay=min(seconds, MAX_DELAY)))

    def stream(self, method: str, path: str, size: int, *, declared_length: int | None = None, times: int = 1) -> None:
        """Answer the next `times` matching requests with 200 and `size` zero bytes written in 64 KiB chunks,
        declaring `declared_length` as Content-Length (None: no length, the body ends when the connection
        closes). Writing stops when the client hangs up."""
        self._script(_Script(method.upper(), path, times, stream=size, declared_length=declared_length))

    def redirect(self, method: str, path: str, location: str, *, status: int = 302, times: int = 1) -> None:
        """Answer the next `times` matching requests with a redirect to `location`."""
        self._script(_Script(method.upper(), path, times, status=status, location=location))

    def _script(self, script: _Script) -> None:
        with self._lock:
            self._scripts.append(script)

    # -- what was sent -------------------------------------------------------------------------------------

    def requests_to(self, method: str, path: str | None = None) -> list[RecordedRequest]:
        """Recorded requests with this method (and this path as sent, when given)."""
        with self._lock:
            return [r for r in self.requests if r.method == method.upper() and (path is None or r.path == path)]

    # -- server --------------------------------------------------------------------------------------------

    def start(self) -> FakeDatasetService:
        class Handler(_Handler):
            service = self

        self._stopping.clear()
        self._server = _Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(
            target=self._server.serve_forever, args=(0.05,), name="fake-dataset-service", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._stopping.set()
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    def wait(self, seconds: float) -> None:
        """Sleep up to `seconds`, ending early when the server stops."""
        self._stopping.wait(seconds)

    # -- request handling (called from the server's threads) ------------------------------------------------

    def handle(self, request: RecordedRequest) -> _Answer:
        with self._lock:
            self.requests.append(request)
            script = self._take_script(request)
        delay = 0.0
        if script is not None:
            delay = script.delay
            if script.location is not None:
                return _Answer(script.status, b"", "text/plain", delay, script.location)
            if script.stream is not None:
                return _Answer(
                    200,
                    b"",
                    "application/octet-stream",
                    delay,
                    stream=script.stream,
                    declared_length=script.declared_length,
                )
            if script.status is not None:
                payload = (
                    script.raw
                    if script.raw is not None
                    else (b"" if script.body is None and script.status == 204 else json.dumps(script.body).encode())
                )
                return _Answer(script.status, payload, script.content_type, delay)
        answer = self._route(request)
        answer.delay = delay
        return answer

    def _take_script(self, request: RecordedRequest) -> _Script | None:
        query = dict(request.params)
        for script in self._scripts:
            if (
                script.method == request.method
                and script.path == request.path
                and (script.query is None or all(query.get(k) == v for k, v in script.query.items()))
            ):
                script.times -= 1
                if script.times <= 0:
                    self._scripts.remove(script)
                return script
        return None

    def _authorized(self, headers: dict[str, str]) -> bool:
        if self.required_key is None and self.required_token is None:
            return True
        if self.required_token is not None and headers.get("authorization") == f"Bearer {self.required_token}":
            return True
        return self.required_key is not None and headers.get("x-api-key") == self.required_key

    def _route(self, request: RecordedRequest) -> _Answer:
        segments = [unquote(s) for s in request.path.split("/")[1:]]
        method = request.method
        if segments == ["health"] and method == "GET":
            return _json(200, {"status": "ok"})
        if not segments or segments[0] != "datasets":
            return _error(404, f"No route for {method} {request.path}")
        if not self._authorized(request.headers):
            return _error(401, "Invalid credentials")
        rest = segments[1:]
        if rest == [] and method == "GET":
            return self._list(request)
        if rest == ["huggingface", "import"] and method == "POST":
            return self._import(request.body)
        if rest == ["augmentation", "pipeline"] and method == "POST":
            return self._pipeline(request.body)
        if len(rest) in (1, 2):
            with self._lock:
                stored = self.datasets.get(rest[0])
            if stored is None:
                return _error(404, f"Dataset {rest[0]} not found")
            tail = rest[1] if len(rest) == 2 else None
            if tail is None and method == "GET":
                return _json(200, stored.resource())
            if tail is None and method == "DELETE":
                with self._lock:
                    self.datasets.pop(stored.id, None)
                return _json(200, {"id": stored.id, "deleted": True})
            if tail == "download" and method == "GET":
                return self._download(stored, dict(request.params))
            if tail == "statistics" and method == "GET":
                return _json(200, _statistics(stored))
        return _error(404, f"No route for {method} {request.path}")

    def _list(self, request: RecordedRequest) -> _Answer:
        params = dict(request.params)
        try:
            offset = int(params.get("offset", 0))
            limit = int(params["limit"]) if "limit" in params else None
        except ValueError:
            return _error(400, "offset and limit must be integers")
        with self._lock:
            listed = [
                d.resource() for d in self.datasets.values() if "source" not in params or d.source == params["source"]
            ]
        listed = listed[offset:]
        return _json(200, listed if limit is None else listed[:limit])

    def _download(self, stored: StoredDataset, params: dict[str, str]) -> _Answer:
        split, fmt = params.get("split", "train"), params.get("format", "numpy")
        if split not in stored.splits:
            return _error(404, f"Dataset {stored.id} has no split {split}")
        x, y = stored.splits[split]
        if fmt == "numpy":
            return _Answer(200, npz_bytes(x=x, y=y), "application/octet-stream")
        if fmt == "json":
            return _json(200, {"x": x.tolist(), "y": y.tolist()})
        if fmt == "csv":
            rows = [",".join(map(str, [*np.ravel(a), b])) for a, b in zip(x, y)]
            return _Answer(200, ("\n".join(rows) + "\n").encode(), "text/csv")
        return _error(400, f"Unknown format {fmt}")

    def _import(self, body: Any) -> _Answer:
        if not isinstance(body, dict) or not isinstance(body.get("dataset_name"), str):
            return _error(400, "An import needs a JSON body with a dataset_name")
        names = list(dict.fromkeys((body.get("split_mapping") or {"train": "train", "test": "test"}).values()))
        x = np.arange(12, dtype=np.float32).reshape(6, 2)
        y = np.arange(6, dtype=np.int64) % 2
        dataset_id = self.add_dataset(
            body["dataset_name"],
            {s: (x, y) for s in names},
            source="huggingface",
            num_classes=2,
            metadata={"dataset_config": body.get("dataset_config")},
        )
        with self._lock:
            return _json(200, self.datasets[dataset_id].resource())

    def _pipeline(self, body: Any) -> _Answer:
        if not isinstance(body, dict) or not isinstance(body.get("transformations"), list):
            return _error(400, "A pipeline needs a dataset_id and a list of transformations")
        with self._lock:
            if body.get("dataset_id") not in self.datasets:
                return _error(404, f"Dataset {body.get('dataset_id')} not found")
            pipeline_id = f"pipeline-{uuid.uuid4().hex[:12]}"
            self.pipelines[pipeline_id] = body
        return _json(
            200,
            {
                "pipeline_id": pipeline_id,
                "dataset_id": body["dataset_id"],
                "num_transformations": len(body["transformations"]),
            },
        )


def _statistics(stored: StoredDataset) -> dict[str, Any]:
    labels = [y for _, y in stored.splits.values() if len(y)]
    train = stored.splits.get("train")
    return {
        "num_samples": sum(len(x) for x, _ in stored.splits.values()),
        "splits": {name: len(x) for name, (x, _) in stored.splits.items()},
        "num_classes": int(len(np.unique(np.concatenate(labels)))) if labels else 0,
        "feature_shape": list(train[0].shape[1:]) if train is not None else None,
    }


def _json(status: int, body: Any) -> _Answer:
    return _Answer(status, json.dumps(body).encode())


def _error(status: int, message: str) -> _Answer:
    return _json(status, {"detail": message})


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:  # refused handshakes, dropped clients
        pass


class _Handler(BaseHTTPRequestHandler):
    service: FakeDatasetService
    protocol_version = "HTTP/1.1"
    timeout = IDLE_SECONDS  # bounds the wait for the next request on a kept-alive connection

    def setup(self) -> None:
        # Headers and body go out in separate writes: without this, Nagle's algorithm holds the body back
        # until the client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        context = self.service.ssl_context
        if context is not None:
            self.request.settimeout(self.timeout)
            self.request = context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format: str, *args: Any) -> None:  # keep test output quiet
        pass

    def _serve(self) -> None:
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.close_connection = True
            self._send(_error(413, "Request body too large"))
            return
        raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        try:
            body = json.loads(raw) if raw else None
        except json.JSONDecodeError:
            body = raw
        request = RecordedRequest(
            method=self.command,
            path=parts.path,
            query=parts.query,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body,
        )
        answer = self.service.handle(request)
        if answer.delay:
            self.service.wait(answer.delay)
        self._send(answer)

    def _send(self, answer: _Answer) -> None:
        try:
            self.send_response(answer.status)
            if answer.location is not None:
                self.send_header("Location", answer.location)
            self.send_header("Content-Type", answer.content_type)
            if answer.stream is None:
                self.send_header("Content-Length", str(len(answer.payload)))
                self.end_headers()
                self.wfile.write(answer.payload)
                return
            self.close_connection = True
            if answer.declared_length is not None:
                self.send_header("Content-Length", str(answer.declared_length))
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = bytes(1 << 16)
            left = answer.stream
            while left > 0 and not self.service._stopping.is_set():
                part = chunk[: min(left, len(chunk))]
                self.wfile.write(part)
                left -= len(part)
                with self.service._lock:
                    self.service.streamed += len(part)
        except OSError:  # the client gave up (a read time-out) or went away
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = _serve
