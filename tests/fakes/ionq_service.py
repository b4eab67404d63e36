"""A local IonQ jobs service for tests: a real HTTP server on 127.0.0.1.

It speaks the part of IonQ's REST interface (version path "/v0.4") that cirq-ionq, qiskit-ionq and our
own REST client call:

    POST   /v0.4/jobs                                   submit a job
    GET    /v0.4/jobs                                   list jobs
    GET    /v0.4/jobs/{id}                              job status and details
    GET    /v0.4/jobs/{id}/results/probabilities        histogram of a completed job
    PUT    /v0.4/jobs/{id}/status/cancel                cancel a job
    DELETE /v0.4/jobs/{id}                              delete a job
    GET    /v0.4/backends/{name}                        qubit count of a backend (no key needed)
    GET    /v0.4/backends/{name}/characterizations      empty characterization list

Every answer is JSON unless a test scripts another body. Scripted errors are 4xx unless a test opts in to
429 and 5xx answers (`allow_5xx=True`, optionally with a Retry-After header): the vendor kits retry those
for up to an hour, so their tests keep to 4xx.

Faults a test can script: an answer with a given status and body (`fail_next`: a 4xx, an opted-in 429/5xx
with Retry-After, a 200 with `{"id": null}` or a non-JSON body) and a connection closed without any answer
(`drop_next`). `delay` adds latency to every answer; `in_flight` and `max_in_flight` count the requests
being handled at once (from the request read to the answer written); `hold()` keeps every answer back until `release()`, and
`wait_in_flight(n)` / `wait_idle()` wait, bounded, for that many requests to be handled at once / for none.

With `certificate` ((cert, key) files) it serves HTTPS.

Histograms are keyed the way IonQ keys them: the decimal text of the state index, qubit 0 being the least
significant bit. `histogram` builds one from bitstrings written with qubit 0 leftmost.

Each job follows a `JobPlan` taken from a queue that a test fills with `plan(...)` (the default plan when
the queue is empty): a sequence of status words reported on successive status reads, then a final status,
its histogram or failure, an optional rejection of the submission itself and an optional delay. A plan may
also leave fields out of the job's resource (`omit`, dotted paths such as "stats.qubits"), and its
histogram may hold any keys, outcomes beyond the job's qubits included; it may report another qubit count
than the submitted circuit's (`qubits`).
Concurrent submissions arrive in no set order: `plan_named(...)` gives a plan to the submission with that
"name" instead, whatever its place.
"""

from __future__ import annotations

import dataclasses
import json
import re
import ssl
import sys
import threading
import time
import uuid
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlsplit

API_VERSION = "v0.4"
VALID_KEY = "fake-ionq-key-0123456789"

# Qubit counts reported by GET /backends/{name}.
BACKEND_QUBITS = {
    "simulator": 29,
    "qpu.aria-1": 25,
    "qpu.aria-2": 25,
    "qpu.forte-1": 36,
    "qpu.forte-enterprise-1": 36,
}


def histogram(by_bitstring: dict[str, float]) -> dict[str, float]:
    """IonQ histogram from bitstrings with qubit 0 leftmost: {"10": 1.0} gives {"1": 1.0}."""
    return {str(sum(int(bit) << i for i, bit in enumerate(bits))): p for bits, p in by_bitstring.items()}


@dataclasses.dataclass
class JobPlan:
    """What the service does with one submitted job."""

    status: str = "completed"
    # Status words reported by successive status reads before `status` is reached.
    pending: list[str] = dataclasses.field(default_factory=list)
    # Histogram of a completed job, IonQ keys (see `histogram`).
    probabilities: dict[str, float] = dataclasses.field(default_factory=lambda: {"0": 1.0})
    # "failure" member of a failed job.
    failure: dict[str, str] | None = None
    # Answer the submission itself with (status code, body) instead of creating a job.
    reject: tuple[int, dict[str, Any]] | None = None
    # Seconds to wait before answering any request about this job (its submission included).
    delay: float = 0.0
    # Fields left out of every answer describing the job, as dotted paths ("backend", "metadata.shots").
    omit: tuple[str, ...] = ()
    # The qubit count the answers report ("stats.qubits"); None reports the submitted circuit's.
    qubits: int | None = None


def completed(by_bitstring: dict[str, float] | None = None, **kw: Any) -> JobPlan:
    """A job that completes with the given outcome probabilities (bitstrings, qubit 0 leftmost)."""
    return JobPlan(probabilities=histogram(by_bitstring or {"0": 1.0}), **kw)


def completed_counts(counts: dict[str, int], **kw: Any) -> JobPlan:
    """A job that completes with the frequencies of `counts` (how a QPU reports its counts)."""
    total = sum(counts.values())
    return completed({bits: n / total for bits, n in counts.items()}, **kw)


def running(word: str = "started") -> JobPlan:
    """A job that never leaves the running state ("started" is IonQ's word for it)."""
    return JobPlan(status=word)


def failed(error: str = "Job failed on the device", code: str = "InternalError") -> JobPlan:
    return JobPlan(status="failed", failure={"code": code, "error": error})


def canceled() -> JobPlan:
    return JobPlan(status="canceled")


def rejected(status: int = 400, message: str = "Invalid circuit") -> JobPlan:
    return JobPlan(reject=(status, {"statusCode": status, "error": "Bad Request", "message": message}))


@dataclasses.dataclass
class RecordedRequest:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: Any  # parsed JSON, the raw text when it is not JSON, or None without a body


@dataclasses.dataclass
class Job:
    id: str
    body: dict[str, Any]
    plan: JobPlan
    status: str
    reads: int = 0
    created: float = dataclasses.field(default_factory=time.time)

    def read_status(self) -> str:
        """The status word of this read; each read advances through the plan's pending words."""
        if self.status in ("canceled", "deleted"):
            return self.status
        if self.reads < len(self.plan.pending):
            word = self.plan.pending[self.reads]
        else:
            word = self.plan.status
        self.reads += 1
        self.status = word
        return word

    def resource(self) -> dict[str, Any]:
        body = self.body
        target = body.get("backend", body.get("target"))
        circuit_input = body.get("input") or {}
        out: dict[str, Any] = {
            "id": self.id,
            "name": body.get("name"),
            "status": self.status,
            "type": body.get("type", "ionq.circuit.v1"),
            "backend": target,
            "target": target,
            "request": int(self.created),
            "shots": int(body["shots"]) if str(body.get("shots", "")).isdigit() else body.get("shots"),
            "metadata": body.get("metadata") or {},
            "noise": body.get("noise"),
            "dry_run": bool(body.get("dry_run", False)),
            "stats": {
                "qubits": circuit_input.get("qubits", 0) if self.plan.qubits is None else self.plan.qubits,
                "circuits": 1,
            },
        }
        if self.status == "completed":
            out["response"] = int(time.time())
            out["execution_time"] = 7
            out["execution_duration_ms"] = 7
            # A path from the host on, as IonQ gives it.
            url = f"/{API_VERSION}/jobs/{self.id}/results/probabilities"
            out["results"] = {"probabilities": {"url": url}}
            out["data"] = {"histogram": dict(self.plan.probabilities)}
        if self.status == "failed":
            out["failure"] = dict(self.plan.failure or {"code": "InternalError", "error": "Job failed"})
        for path in self.plan.omit:
            *parents, name = path.split(".")
            holder = out
            for parent in parents:  # copied on the way down: the submission's own dicts stay whole
                holder[parent] = holder = dict(holder.get(parent) or {})
            holder.pop(name, None)
        return out


class FakeIonQService:
    """The service state and the server that exposes it. Start with `start()`, stop with `stop()`."""

    def __init__(self, api_key: str = VALID_KEY, certificate: tuple[Path, Path] | None = None):
        self.api_key = api_key
        self.certificate = certificate
        self.ssl_context: ssl.SSLContext | None = None
        if certificate is not None:
            self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl_context.load_cert_chain(str(certificate[0]), str(certificate[1]))
        # Accepted forms of the Authorization header: the kits send "apiKey <key>", our client "Bearer <key>".
        self.auth_schemes = ("apiKey", "Bearer")
        self.default_plan = JobPlan()
        self.delay = 0.0  # seconds before every answer
        self.requests: list[RecordedRequest] = []
        self.jobs: dict[str, Job] = {}
        self._plans: deque[JobPlan] = deque()
        self._named_plans: dict[str, JobPlan] = {}
        self._faults: list[list[Any]] = []
        self.in_flight = 0  # requests being handled now
        self.max_in_flight = 0  # the most handled at once since the last reset
        self._lock = threading.Lock()
        self._counted = threading.Condition(self._lock)  # notified whenever in_flight changes
        self._gate = threading.Event()
        self._gate.set()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # -- addresses ---------------------------------------------------------------------------------------

    @property
    def url(self) -> str:
        """Scheme, host and port: what cirq-ionq takes as `remote_host`."""
        host, port = self._server.server_address[:2]
        return f"{'https' if self.ssl_context else 'http'}://{host}:{port}"

    @property
    def api_url(self) -> str:
        """`url` followed by the version path: what qiskit-ionq and our client take as their URL."""
        return f"{self.url}/{API_VERSION}"

    # -- scripting ---------------------------------------------------------------------------------------

    def reset(self) -> None:
        # Answers an earlier test left behind (a delayed one its client gave up on) must not count here.
        self.release()
        self.wait_idle()
        with self._lock:
            self.api_key = VALID_KEY
            self.default_plan = JobPlan()
            self.delay = 0.0
            self.requests.clear()
            self.jobs.clear()
            self._plans.clear()
            self._named_plans.clear()
            self._faults.clear()
            self.max_in_flight = 0

    def plan(self, *plans: JobPlan) -> None:
        """Plans for the next submissions, in order; later submissions follow `default_plan`."""
        with self._lock:
            self._plans.extend(plans)

    def plan_named(self, **plans: JobPlan) -> None:
        """Plans for the submissions whose body has that "name", whatever order they arrive in."""
        with self._lock:
            self._named_plans.update(plans)

    def hold(self) -> None:
        """Keep every answer back (each request still counts as in flight) until `release()`."""
        self._gate.clear()

    def release(self) -> None:
        self._gate.set()

    def wait_in_flight(self, count: int, timeout: float = 10.0) -> bool:
        """Wait until at least `count` requests are being handled at once; False if that took too long."""
        with self._counted:
            return self._counted.wait_for(lambda: self.in_flight >= count, timeout)

    def wait_idle(self, timeout: float = 10.0) -> bool:
        """Wait until no request is being handled (a client may read its answer before the handler has
        finished counting it); False if that took too long."""
        with self._counted:
            return self._counted.wait_for(lambda: self.in_flight == 0, timeout)

    def fail_next(
        self,
        method: str,
        path: str,
        status: int,
        body: Any = None,
        *,
        times: int = 1,
        raw: str | None = None,
        content_type: str = "application/json",
        retry_after: int | str | None = None,
        allow_5xx: bool = False,
    ) -> None:
        """Answer the next `times` requests whose method matches and whose path starts with `path`
        (relative to the version path, e.g. "/jobs") with `status` and `body` (or the raw text `raw`).

        429 and 5xx answers need `allow_5xx=True` (the vendor kits retry them for an hour); `retry_after`
        adds a Retry-After header with that value."""
        if (status >= 500 or status == 429 and retry_after is not None) and not allow_5xx:
            raise ValueError(
                "the fake answers errors with 4xx only unless the test passes allow_5xx=True; "
                "the kits retry 5xx for an hour"
            )
        headers = {} if retry_after is None else {"Retry-After": str(retry_after)}
        with self._lock:
            self._faults.append(_Fault(method.upper(), path, times, status, body, raw, content_type, headers))

    def drop_next(self, method: str, path: str, *, times: int = 1) -> None:
        """Close the connection of the next `times` matching requests without answering."""
        with self._lock:
            self._faults.append(_Fault(method.upper(), path, times, drop=True))

    def add_job(
        self,
        plan: JobPlan | None = None,
        *,
        status: str | None = None,
        target: str = "simulator",
        qubits: int = 2,
        shots: int = 1000,
        name: str | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> str:
        """Create a job without a submission (as if made elsewhere) and return its id."""
        plan = plan or JobPlan()
        if status is not None:
            plan = dataclasses.replace(plan, status=status)
        body = {
            "backend": target,
            "shots": shots,
            "name": name,
            "type": "ionq.circuit.v1",
            "input": {"gateset": "qis", "qubits": qubits, "circuit": []},
            "metadata": {"shots": str(shots), **(metadata or {})},
        }
        return self._create(body, plan).id

    def set_status(self, job_id: str, status: str) -> None:
        with self._lock:
            job = self.jobs[job_id]
            job.plan = dataclasses.replace(job.plan, status=status, pending=[])
            job.status = status

    # -- what was sent -------------------------------------------------------------------------------------

    @property
    def submissions(self) -> list[Any]:
        """Bodies of every job submission received, rejected ones included, in order."""
        return [r.body for r in self.requests if r.method == "POST" and r.path == f"/{API_VERSION}/jobs"]

    def requests_to(self, method: str, pattern: str = "") -> list[RecordedRequest]:
        """Recorded requests with this method whose path (after the version path) matches `pattern`."""
        prefix = f"/{API_VERSION}"
        return [
            r
            for r in self.requests
            if r.method == method.upper() and re.fullmatch(pattern or ".*", r.path.removeprefix(prefix))
        ]

    # -- server --------------------------------------------------------------------------------------------

    def start(self) -> FakeIonQService:
        service = self

        class Handler(_Handler):
            pass

        Handler.service = service
        self._server = _Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-ionq", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    # -- request handling (called from the server's threads) ------------------------------------------------

    def _create(self, body: dict[str, Any], plan: JobPlan) -> Job:
        with self._lock:
            job = Job(id=str(uuid.uuid4()), body=body, plan=plan, status="submitted")
            self.jobs[job.id] = job
            return job

    def _take_fault(self, method: str, path: str) -> _Fault | None:
        with self._lock:
            for fault in self._faults:
                if fault.method == method and path.startswith(fault.path):
                    fault.times -= 1
                    if fault.times <= 0:
                        self._faults.remove(fault)
                    return fault
        return None

    def _authorized(self, header: str | None) -> bool:
        if not header or " " not in header:
            return False
        scheme, _, key = header.partition(" ")
        return scheme in self.auth_schemes and key == self.api_key

    def handle(self, request: RecordedRequest) -> tuple[int, Any, float]:
        """(status, JSON body, delay) for one request; the body is `_DROP` to close without answering."""
        with self._lock:
            self.requests.append(request)
        prefix = f"/{API_VERSION}"
        if not request.path.startswith(prefix + "/"):
            return 404, _error(404, f"No route for {request.path}"), self.delay
        path = request.path[len(prefix) :]
        fault = self._take_fault(request.method, path)
        if fault is not None:
            if fault.drop:
                return 0, _DROP, self.delay
            answer = fault.body if fault.raw is None else _Raw(fault.raw, fault.content_type)
            if fault.headers:
                answer = _WithHeaders(answer, fault.headers)
            return fault.status, answer, self.delay

        backend = re.fullmatch(r"/backends/([^/]+)(/characterizations)?", path)
        if backend and request.method == "GET":
            name = backend.group(1)
            if backend.group(2):
                return 200, {"characterizations": []}, self.delay
            if name not in BACKEND_QUBITS:
                return 404, _error(404, f"Backend {name} not found"), self.delay
            return 200, {"backend": name, "qubits": BACKEND_QUBITS[name], "status": "available"}, self.delay

        if not self._authorized(request.headers.get("authorization")):
            return 401, _error(401, "Invalid API key"), self.delay

        if path == "/jobs":
            if request.method == "POST":
                return self._submit(request.body)
            if request.method == "GET":
                with self._lock:
                    listed = [j.resource() for j in self.jobs.values()]
                return 200, {"jobs": listed}, self.delay

        match = re.fullmatch(r"/jobs/([^/]+)(/results/probabilities|/status/cancel)?", path)
        if match is None:
            return 404, _error(404, f"No route for {request.path}"), self.delay
        with self._lock:
            job = self.jobs.get(match.group(1))
        if job is None:
            return 404, _error(404, f"Job {match.group(1)} not found"), self.delay
        delay = self.delay + job.plan.delay
        tail = match.group(2)
        with self._lock:
            if tail is None and request.method == "GET":
                job.read_status()
                return 200, job.resource(), delay
            if tail is None and request.method == "DELETE":
                job.status = "deleted"
                del self.jobs[job.id]
                return 200, {"id": job.id, "status": "deleted"}, delay
            if tail == "/status/cancel" and request.method == "PUT":
                job.status = "canceled"
                return 200, {"id": job.id, "status": "canceled"}, delay
            if tail == "/results/probabilities" and request.method == "GET":
                if job.status != "completed":
                    return 404, _error(404, f"Job {job.id} has no results (status {job.status})"), delay
                return 200, dict(job.plan.probabilities), delay
        return 404, _error(404, f"No route for {request.method} {request.path}"), delay

    def _submit(self, body: Any) -> tuple[int, Any, float]:
        if not isinstance(body, dict) or not ("backend" in body or "target" in body) or "input" not in body:
            return 400, _error(400, "A job needs a JSON body with a backend and an input"), self.delay
        with self._lock:
            name = body.get("name")
            if isinstance(name, str) and name in self._named_plans:
                plan = self._named_plans.pop(name)
            else:
                plan = self._plans.popleft() if self._plans else self.default_plan
        delay = self.delay + plan.delay
        if plan.reject is not None:
            return plan.reject[0], plan.reject[1], delay
        job = self._create(body, plan)
        return 200, {"id": job.id, "status": "submitted", "request": int(job.created)}, delay


@dataclasses.dataclass
class _Fault:
    method: str
    path: str
    times: int
    status: int = 0
    body: Any = None
    raw: str | None = None
    content_type: str = "application/json"
    headers: dict[str, str] = dataclasses.field(default_factory=dict)
    drop: bool = False


@dataclasses.dataclass
class _Raw:
    text: str
    content_type: str


@dataclasses.dataclass
class _WithHeaders:
    answer: Any
    headers: dict[str, str]


_DROP = object()


def _error(status: int, message: str) -> dict[str, Any]:
    reasons = {400: "Bad Request", 401: "Unauthorized", 404: "Not Found"}
    return {"statusCode": status, "error": reasons.get(status, "Error"), "message": message}


class _Server(ThreadingHTTPServer):
    def handle_error(self, request: Any, client_address: Any) -> None:
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):  # a refused handshake, a dropped client
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    service: FakeIonQService
    protocol_version = "HTTP/1.1"
    # Headers and body are written apart; with Nagle's algorithm on, a keep-alive client's delayed
    # acknowledgement would hold the body back some 40 ms on every answer.
    disable_nagle_algorithm = True

    def setup(self) -> None:
        context = self.service.ssl_context
        if context is not None:
            self.request.settimeout(10.0)  # bounds the handshake and every later read
            self.request = context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format: str, *args: Any) -> None:  # keep test output quiet
        pass

    def _serve(self) -> None:
        service = self.service
        with service._counted:
            service.in_flight += 1
            service.max_in_flight = max(service.max_in_flight, service.in_flight)
            service._counted.notify_all()
        try:
            self._answer()
        finally:
            with service._counted:
                service.in_flight -= 1
                service._counted.notify_all()

    def _answer(self) -> None:
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8") if length else ""
        try:
            body = json.loads(raw) if raw else None
        except json.JSONDecodeError:
            body = raw
        request = RecordedRequest(
            method=self.command,
            path=parts.path,
            query=parse_qs(parts.query),
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body,
        )
        status, answer, delay = self.service.handle(request)
        if delay:
            time.sleep(delay)
        # Bounded, so a test that forgets to release cannot hang the server.
        self.service._gate.wait(30.0)
        if answer is _DROP:
            self.close_connection = True
            return
        headers = {}
        if isinstance(answer, _WithHeaders):
            answer, headers = answer.answer, answer.headers
        if isinstance(answer, _Raw):
            payload, content_type = answer.text.encode("utf-8"), answer.content_type
        else:
            payload, content_type = json.dumps(answer).encode("utf-8"), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = _serve
