"""The local dataset service itself: what the client tests rely on beyond its endpoints."""

import json
import shutil
import ssl
import threading
import time
import urllib.request

import pytest

from fakes import dataset_service as fake


def test_stop_ends_a_delayed_answer_at_once():
    service = fake.FakeDatasetService().start()
    service.delay("GET", "/health", 60)
    answers = []
    reader = threading.Thread(
        target=lambda: answers.append(urllib.request.urlopen(f"{service.url}/health", timeout=30).status)
    )
    reader.start()
    deadline = time.monotonic() + 10
    while not service.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    started = time.monotonic()
    service.stop()
    reader.join(10)
    assert time.monotonic() - started < 2 and answers == [200]


def test_openssl_certificate_when_cryptography_is_missing(tmp_path, monkeypatch):
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command")

    def missing(*args):
        raise ImportError("cryptography")

    monkeypatch.setattr(fake, "_certificate_with_cryptography", missing)
    certificate = fake.self_signed_certificate(tmp_path)
    service = fake.FakeDatasetService(certificate).start()
    try:
        context = ssl.create_default_context(cafile=str(certificate[0]))
        with urllib.request.urlopen(f"{service.url}/health", timeout=10, context=context) as answer:
            assert json.load(answer) == {"status": "ok"}
    finally:
        service.stop()
