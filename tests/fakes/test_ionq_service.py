"""The fake IonQ service driven by the real vendor kits, end to end.

These tests also pin down what the installed cirq-ionq and qiskit-ionq hand back (result classes, key
orders, error classes), which is what the IonQ adapters have to understand.
"""

import json
import threading
import time
import urllib.error
import urllib.request

import pytest

from fakes.ionq_service import (
    API_VERSION,
    VALID_KEY,
    JobPlan,
    canceled,
    completed,
    completed_counts,
    failed,
    histogram,
    rejected,
)

cirq = pytest.importorskip("cirq")
cirq_ionq = pytest.importorskip("cirq_ionq")
qiskit = pytest.importorskip("qiskit")
qiskit_ionq = pytest.importorskip("qiskit_ionq")

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def test_histogram_uses_ionq_little_endian_state_index():
    assert histogram({"10": 0.25, "01": 0.5, "011": 0.25}) == {"1": 0.25, "2": 0.5, "6": 0.25}


# -- cirq-ionq -------------------------------------------------------------------------------------------


@pytest.fixture
def cirq_service(ionq_service):
    return cirq_ionq.Service(remote_host=ionq_service.url, api_key=VALID_KEY, max_retry_seconds=0)


def bell_cirq():
    q = cirq.LineQubit.range(2)
    return cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.measure(*q, key="result"))


def test_cirq_simulator_job_round_trip(ionq_service, cirq_service):
    ionq_service.plan(completed({"00": 0.5, "11": 0.5}))
    job = cirq_service.create_job(circuit=bell_cirq(), repetitions=1000, target="simulator", name="bell")
    result = job.results()

    body = ionq_service.submissions[0]
    assert body["backend"] == "simulator" and body["name"] == "bell"
    assert body["shots"] == "1000" and body["metadata"]["shots"] == "1000"
    assert body["input"] == {
        "gateset": "qis",
        "qubits": 2,
        "circuit": [{"gate": "h", "targets": [0]}, {"gate": "cnot", "control": 0, "target": 1}],
    }
    assert body["metadata"]["measurement0"] == "result\x1f0,1"
    assert ionq_service.requests[0].headers["authorization"] == f"apiKey {VALID_KEY}"

    # A simulator job gives probabilities keyed by the integer state index, line qubit 0 most significant.
    assert type(result) is cirq_ionq.SimulatorResult
    assert result.probabilities() == {0: 0.5, 3: 0.5}
    assert result.measurement_dict() == {"result": [0, 1]}
    assert result.repetitions() == 1000 and result.num_qubits() == 2
    assert not hasattr(result, "counts")


def test_cirq_integer_keys_put_qubit_zero_first(ionq_service, cirq_service):
    q = cirq.LineQubit.range(3)
    circuit = cirq.Circuit(cirq.X(q[0]), cirq.measure(*q, key="result"))
    ionq_service.plan(completed({"100": 1.0}))
    result = cirq_service.create_job(circuit=circuit, repetitions=10, target="simulator").results()
    assert result.probabilities() == {0b100: 1.0}
    assert "name" not in ionq_service.submissions[0]


def test_plans_leave_fields_out_and_give_outcomes_beyond_the_qubits(ionq_service, cirq_service):
    # cirq-ionq reads a field the answer lacks as a bare KeyError ...
    ionq_service.plan(completed(omit=("backend", "metadata.shots")))
    job = cirq_service.create_job(circuit=bell_cirq(), repetitions=10, target="simulator")
    assert "backend" not in job._job and "shots" not in job._job["metadata"]
    assert ionq_service.submissions[0]["metadata"]["shots"] == "10"  # the submission itself stays whole
    with pytest.raises(KeyError, match="backend"):
        job.results()
    # ... and folds an outcome beyond the job's two qubits into range.
    ionq_service.plan(JobPlan(probabilities={"7": 1.0}))
    result = cirq_service.create_job(circuit=bell_cirq(), repetitions=10, target="simulator").results()
    assert result.probabilities() == {3: 1.0}


def test_cirq_qpu_job_gives_counts(ionq_service, cirq_service):
    ionq_service.plan(completed_counts({"10": 700, "01": 300}))
    job = cirq_service.create_job(circuit=bell_cirq(), repetitions=1000, target="qpu.aria-1")
    result = job.results()
    assert ionq_service.submissions[0]["backend"] == "qpu.aria-1"
    assert type(result) is cirq_ionq.QPUResult
    assert dict(result.counts()) == {0b10: 700, 0b01: 300}
    assert dict(result.counts("result")) == {0b10: 700, 0b01: 300}
    assert callable(result.measurement_dict) and not hasattr(result, "probabilities")


def test_cirq_job_status_follows_the_plan(ionq_service, cirq_service):
    job_id = ionq_service.add_job(completed(pending=["ready", "started"]))
    job = cirq_service.get_job(job_id)  # reads "ready"; each status() of a live job reads again
    assert [job.status(), job.status(), job.status()] == ["started", "completed", "completed"]
    assert len(ionq_service.requests_to("GET", rf"/jobs/{job_id}")) == 3
    assert job.repetitions() == 1000


@pytest.mark.parametrize(
    "plan, message",
    [
        (failed("too many qubits"), "Job failed. Error message: too many qubits"),
        (canceled(), "Instead had status: canceled"),
    ],
)
def test_cirq_unsuccessful_jobs_raise_from_results(ionq_service, cirq_service, plan, message):
    ionq_service.plan(plan)
    job = cirq_service.create_job(circuit=bell_cirq(), repetitions=10, target="simulator")
    with pytest.raises(RuntimeError, match=message):
        job.results()


def test_cirq_cancel_and_unknown_job(ionq_service, cirq_service):
    job_id = ionq_service.add_job(status="started")
    job = cirq_service.get_job(job_id)
    job.cancel()
    assert job.status() == "canceled"
    assert ionq_service.requests_to("PUT", rf"/jobs/{job_id}/status/cancel")
    with pytest.raises(cirq_ionq.IonQNotFoundException):
        cirq_service.get_job("no-such-job")


def test_cirq_errors_are_4xx_and_not_retried(ionq_service):
    wrong = cirq_ionq.Service(remote_host=ionq_service.url, api_key="wrong-key")
    start = time.monotonic()
    with pytest.raises(cirq_ionq.IonQException, match="Not authorized") as info:
        wrong.create_job(circuit=bell_cirq(), repetitions=10, target="simulator")
    assert info.value.status_code == 401
    ionq_service.plan(rejected(400, "circuit too wide"))
    right = cirq_ionq.Service(remote_host=ionq_service.url, api_key=VALID_KEY)
    with pytest.raises(cirq_ionq.IonQException, match="circuit too wide") as info:
        right.create_job(circuit=bell_cirq(), repetitions=10, target="simulator")
    assert info.value.status_code == 400
    assert time.monotonic() - start < 1.0
    assert len(ionq_service.submissions) == 2 and not ionq_service.jobs


def test_cirq_takes_its_endpoint_from_the_environment(ionq_service):
    # The adapters pass only the key; the fixture's IONQ_REMOTE_HOST points the kit here.
    service = cirq_ionq.Service(api_key=VALID_KEY)
    service.create_job(circuit=bell_cirq(), repetitions=5, target="simulator").results()
    assert len(ionq_service.submissions) == 1


# -- qiskit-ionq -----------------------------------------------------------------------------------------


@pytest.fixture
def provider(ionq_service):
    return qiskit_ionq.IonQProvider(VALID_KEY, url=ionq_service.api_url)


def x_on_qubit_zero():
    qc = qiskit.QuantumCircuit(2, 2)
    qc.x(0)
    qc.measure([0, 1], [0, 1])
    return qc


def test_qiskit_simulator_job_round_trip(ionq_service, provider):
    backend = provider.get_backend("ionq_simulator")
    assert backend.num_qubits == 29  # asked of GET /backends/simulator
    ionq_service.plan(completed({"10": 1.0}))
    job = backend.run(x_on_qubit_zero(), shots=100)
    result = job.result()

    body = ionq_service.submissions[0]
    assert body["backend"] == "simulator" and body["shots"] == 100
    assert body["input"]["circuit"] == [{"gate": "x", "targets": [0]}] and body["input"]["qubits"] == 2
    assert body["name"].startswith("circuit-")  # without a name the kit sends the circuit's own
    assert body["noise"] == {"model": "ideal", "seed": None}
    assert ionq_service.requests_to("POST")[0].headers["authorization"] == f"apiKey {VALID_KEY}"

    # A Qiskit result: counts keyed by bitstrings with qubit 0 rightmost, and the job id as an attribute.
    assert type(result) is qiskit_ionq.ionq_result.IonQResult
    assert result.get_counts() == {"01": 100}
    assert result.job_id == job.job_id() and result.job_id in ionq_service.jobs


def test_qiskit_qpu_job_counts(ionq_service, provider):
    backend = provider.get_backend("ionq_qpu.aria-1")
    ionq_service.plan(completed_counts({"10": 700, "01": 300}))
    result = backend.run(x_on_qubit_zero(), shots=1000).result()
    assert ionq_service.submissions[0]["backend"] == "qpu.aria-1"
    assert result.get_counts() == {"01": 700, "10": 300}


def test_qiskit_blank_separated_registers(ionq_service, provider):
    registers = qiskit.QuantumRegister(2), qiskit.ClassicalRegister(1), qiskit.ClassicalRegister(1)
    qc = qiskit.QuantumCircuit(*registers)
    qc.x(0)
    qc.measure(0, 0)
    qc.measure(1, 1)
    ionq_service.plan(completed({"10": 1.0}))
    result = provider.get_backend("ionq_simulator").run(qc, shots=10).result()
    assert result.get_counts() == {"0 1": 10}


@pytest.mark.parametrize(
    "plan, error, message",
    [
        (failed("device fault", code="DeviceError"), "IonQJobFailureError", "DeviceError: device fault"),
        (canceled(), "IonQJobStateError", "canceled job"),
    ],
)
def test_qiskit_unsuccessful_jobs(ionq_service, provider, plan, error, message):
    ionq_service.plan(plan)
    job = provider.get_backend("ionq_simulator").run(x_on_qubit_zero(), shots=10)
    with pytest.raises(getattr(qiskit_ionq.exceptions, error), match=message):
        job.result()


def test_qiskit_bad_key_and_unknown_job(ionq_service):
    backend = qiskit_ionq.IonQProvider("wrong-key", url=ionq_service.api_url).get_backend("ionq_simulator")
    with pytest.raises(qiskit_ionq.exceptions.IonQAPIError) as info:
        backend.run(x_on_qubit_zero(), shots=10)
    assert info.value.status_code == 401
    good = qiskit_ionq.IonQProvider(VALID_KEY, url=ionq_service.api_url).get_backend("ionq_simulator")
    with pytest.raises(qiskit_ionq.exceptions.IonQAPIError) as info:
        good.retrieve_job("no-such-job")
    assert info.value.status_code == 404


# -- the service itself, as a plain REST client sees it -----------------------------------------------------


def call(ionq_service, method, path, body=None, key=VALID_KEY, scheme="Bearer"):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(
        ionq_service.api_url + path,
        data=data,
        method=method,
        headers={"Authorization": f"{scheme} {key}", "Content-Type": "application/json"},
    )
    try:
        with urllib.request.urlopen(request, timeout=5) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def test_rest_submission_status_and_deletion(ionq_service):
    ionq_service.plan(completed({"1": 1.0}, pending=["submitted", "running"]))
    circuit = {"qubits": 1, "circuit": [{"gate": "x", "targets": [0]}]}
    status, text = call(
        ionq_service, "POST", "/jobs", {"target": "simulator", "shots": 100, "name": "j_0", "input": circuit}
    )
    job_id = json.loads(text)["id"]
    assert status == 200 and ionq_service.submissions[0]["input"] is not None
    reads = [json.loads(call(ionq_service, "GET", f"/jobs/{job_id}")[1]) for _ in range(3)]
    assert [r["status"] for r in reads] == ["submitted", "running", "completed"]
    assert reads[-1]["data"] == {"histogram": {"1": 1.0}} and reads[-1]["execution_time"] == 7
    assert call(ionq_service, "DELETE", f"/jobs/{job_id}")[0] == 200
    assert call(ionq_service, "GET", f"/jobs/{job_id}")[0] == 404


def test_named_plans_go_by_name_whatever_the_arrival_order(ionq_service):
    ionq_service.plan_named(late=failed("late one"), early=canceled())
    ionq_service.plan(completed({"1": 1.0}))
    ids = {}
    for name in ("late", "unnamed", "early"):
        body = {"target": "simulator", "shots": 1, "name": name, "input": {}}
        ids[name] = json.loads(call(ionq_service, "POST", "/jobs", body)[1])["id"]
    statuses = {name: json.loads(call(ionq_service, "GET", f"/jobs/{i}")[1]) for name, i in ids.items()}
    assert statuses["late"]["failure"]["error"] == "late one" and statuses["early"]["status"] == "canceled"
    assert statuses["unnamed"]["data"] == {"histogram": {"1": 1.0}}


def test_rest_errors_and_injected_faults(ionq_service):
    assert call(ionq_service, "GET", "/jobs", key="wrong")[0] == 401
    assert call(ionq_service, "POST", "/jobs", {"shots": 1})[0] == 400
    ionq_service.fail_next("POST", "/jobs", 429, {"message": "slow down"}, times=2)
    ionq_service.fail_next("GET", "/jobs/", 200, raw="<html>", content_type="text/html")
    job = {"target": "simulator", "shots": 1, "input": {}}
    assert [call(ionq_service, "POST", "/jobs", job)[0] for _ in range(3)] == [429, 429, 200]
    assert call(ionq_service, "GET", "/jobs/anything") == (200, "<html>")
    with pytest.raises(ValueError):
        ionq_service.fail_next("POST", "/jobs", 500)


def test_responses_are_served_concurrently(ionq_service):
    # With every answer held back, eight requests can only be in flight together if they are served at once.
    ionq_service.hold()
    threads = [threading.Thread(target=call, args=(ionq_service, "GET", "/jobs")) for _ in range(8)]
    for t in threads:
        t.start()
    try:
        assert ionq_service.wait_in_flight(8)
    finally:
        ionq_service.release()
        for t in threads:
            t.join()


def test_server_errors_need_opting_in_and_carry_retry_after(ionq_service):
    with pytest.raises(ValueError, match="allow_5xx"):
        ionq_service.fail_next("POST", "/jobs", 503, retry_after=2)
    ionq_service.fail_next("POST", "/jobs", 503, {"message": "busy"}, retry_after=2, allow_5xx=True)
    ionq_service.fail_next("POST", "/jobs", 429, {"message": "slow down"}, retry_after=1, allow_5xx=True)
    request = urllib.request.Request(
        ionq_service.api_url + "/jobs", method="POST", data=b"{}", headers={"Authorization": f"Bearer {VALID_KEY}"}
    )
    for status, wait in [(503, "2"), (429, "1")]:
        with pytest.raises(urllib.error.HTTPError) as info:
            urllib.request.urlopen(request, timeout=5)
        assert info.value.code == status and info.value.headers["Retry-After"] == wait


@pytest.mark.parametrize(
    "body, raw, expected",
    [
        ({"id": None}, None, '{"id": null}'),
        (None, "not json", "not json"),
    ],
)
def test_scripted_success_bodies(ionq_service, body, raw, expected):
    ionq_service.fail_next("POST", "/jobs", 200, body, raw=raw, content_type="text/plain")
    assert call(ionq_service, "POST", "/jobs", {"target": "simulator", "shots": 1, "input": {}}) == (200, expected)


def test_dropped_connection_sends_no_answer_and_is_recorded(ionq_service):
    import http.client

    ionq_service.drop_next("GET", "/jobs")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        call(ionq_service, "GET", "/jobs")
    assert call(ionq_service, "GET", "/jobs")[0] == 200
    assert len(ionq_service.requests_to("GET", "/jobs")) == 2


def test_requests_in_flight_are_counted(ionq_service):
    ionq_service.hold()
    threads = [threading.Thread(target=call, args=(ionq_service, "GET", "/jobs")) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        assert ionq_service.wait_in_flight(4)
    finally:
        ionq_service.release()
        for t in threads:
            t.join()
    # A client has its answer a moment before the handler stops counting it.
    assert ionq_service.wait_idle()
    assert ionq_service.max_in_flight == 4 and ionq_service.in_flight == 0
    ionq_service.reset()
    assert ionq_service.max_in_flight == 0


def test_keep_alive_answers_are_not_held_back(ionq_service):
    # Headers and body go out in two writes; without TCP_NODELAY a keep-alive client would wait for the
    # delayed acknowledgement (about 40 ms) on every answer.
    import http.client

    host, port = ionq_service._server.server_address[:2]
    connection = http.client.HTTPConnection(host, port, timeout=5)
    headers = {"Authorization": f"Bearer {VALID_KEY}"}
    start = time.monotonic()
    for _ in range(20):
        connection.request("GET", f"/{API_VERSION}/jobs", headers=headers)
        response = connection.getresponse()
        response.read()
        assert response.status == 200
    connection.close()
    assert time.monotonic() - start < 0.4
