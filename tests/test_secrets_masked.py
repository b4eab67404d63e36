"""Secrets never shown in clear: errors that tracking calls raise carry a URL's password as "***" (in their
text, repr and traceback chain alike), and records holding configuration mask secrets in their repr while
their fields, equality and asdict keep the values."""

import collections
import dataclasses
import functools
import json
import logging
import sys
import traceback
import types

import pytest

from fakes.dataset_service import unused_url

SECRET = "hunter2-Pa55word"


def shown(error):
    """Everything a user or a log can see of a raised error: its text, its repr and the printed traceback."""
    return str(error) + repr(error) + "".join(traceback.format_exception(error))


def test_an_unreachable_tracking_uri_raises_without_its_password(monkeypatch):
    mlflow = pytest.importorskip("mlflow")
    from korvane.ml.callbacks import MLflowCallback
    from mlflow.tracking._tracking_service import utils as tracking_utils

    monkeypatch.setattr(tracking_utils, "_tracking_uri", tracking_utils._tracking_uri)
    url = unused_url().replace("http://", f"http://user:{SECRET}@")
    with pytest.raises(mlflow.exceptions.MlflowException) as info:
        MLflowCallback(url, experiment_name="x").on_train_begin()
    assert SECRET not in shown(info.value)
    assert url.replace(f"user:{SECRET}", "***") in str(info.value)  # the rest of MLflow's text is kept
    assert info.value.__cause__ is None and info.value.__context__ is None


class LibraryError(Exception):
    pass


class StrictError(LibraryError):
    def __init__(self, code, text):  # takes no single message: the masked copy is its base class
        super().__init__(f"{code}: {text}")


URL = f"https://user:{SECRET}@tracking.example/api"
MASKED_URL = "https://***@tracking.example/api"


def failing(make=LibraryError):
    """A library call that raises from a lower library error, both quoting the URL with its password."""

    def call(*args, **kwargs):
        try:
            raise ConnectionError(f"cannot reach {URL}")
        except ConnectionError as cause:
            raise make(f"request to {URL} failed") from cause

    return call


def library(**calls):
    return types.SimpleNamespace(
        **{
            name: lambda *a, **k: types.SimpleNamespace(info=types.SimpleNamespace(run_id="r", name="n"))
            for name in (
                "set_tracking_uri",
                "set_registry_uri",
                "set_experiment",
                "start_run",
                "log_params",
                "log_metrics",
                "end_run",
                "init",
                "log",
                "finish",
            )
        }
        | calls,
        run=types.SimpleNamespace(name="n"),
    )


def mlflow_hook(monkeypatch, name, hook):
    from korvane.ml.callbacks import MLflowCallback

    c = MLflowCallback("http://tracking.example")
    c.mlflow, c.mlflow_available, c.run = library(**{name: failing()}), True, object()
    return lambda: hook(c)


def wandb_hook(monkeypatch, name, hook):
    from korvane.ml.callbacks import WandBCallback

    c = WandBCallback("p")
    c.wandb, c.wandb_available = library(**{name: failing()}), True
    return lambda: hook(c)


def tracker(monkeypatch, name, _):
    from korvane.ml.tracking.mlflow_logging import MLflowConfig, MLflowTracker

    monkeypatch.setitem(sys.modules, "mlflow", library(**{name: failing()}))
    return lambda: MLflowTracker(MLflowConfig(tracking_uri=URL, registry_uri=URL))


HOOKS = {
    "MLflowCallback.on_train_begin": (mlflow_hook, "set_experiment", lambda c: c.on_train_begin()),
    "MLflowCallback.on_epoch_end": (mlflow_hook, "log_metrics", lambda c: c.on_epoch_end(1, {"loss": 0.5})),
    "MLflowCallback.on_train_end": (mlflow_hook, "end_run", lambda c: c.on_train_end()),
    "WandBCallback.on_train_begin": (wandb_hook, "init", lambda c: c.on_train_begin()),
    "WandBCallback.on_epoch_end": (wandb_hook, "log", lambda c: c.on_epoch_end(1, {"loss": 0.5})),
    "WandBCallback.on_train_end": (wandb_hook, "finish", lambda c: c.on_train_end()),
    "MLflowTracker, tracking URI": (tracker, "set_tracking_uri", None),
    "MLflowTracker, registry URI": (tracker, "set_registry_uri", None),
}


@pytest.mark.parametrize("case", HOOKS)
def test_a_library_error_is_raised_with_the_password_masked(monkeypatch, case):
    make, name, hook = HOOKS[case]
    call = make(monkeypatch, name, hook)
    with pytest.raises(LibraryError) as info:
        call()
    assert type(info.value) is LibraryError and str(info.value) == f"request to {MASKED_URL} failed"
    assert SECRET not in shown(info.value)
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert info.value.__traceback__ is not None  # where the library raised it is still shown


def test_an_error_taking_no_single_message_is_raised_as_its_nearest_base():
    from korvane.ml.callbacks import MLflowCallback

    c = MLflowCallback("http://tracking.example")
    c.mlflow, c.mlflow_available, c.run = library(end_run=failing(lambda text: StrictError(7, text))), True, object()
    with pytest.raises(LibraryError) as info:
        c.on_train_end()
    assert type(info.value) is LibraryError and SECRET not in shown(info.value)
    assert str(info.value) == f"7: request to {MASKED_URL} failed"


def test_an_error_whose_cause_alone_shows_the_password_is_raised_without_it():
    from korvane.ml.callbacks import WandBCallback

    def finish():
        try:
            raise ConnectionError(f"cannot reach {URL}")
        except ConnectionError:
            raise LibraryError("the run could not be finished")  # the cause is its __context__

    c = WandBCallback("p")
    c.wandb, c.wandb_available = library(finish=finish), True
    with pytest.raises(LibraryError, match="^the run could not be finished$") as info:
        c.on_train_end()
    assert SECRET not in shown(info.value) and info.value.__context__ is None


def test_an_error_without_a_password_is_raised_as_it_is(monkeypatch):
    from korvane.ml.callbacks import WandBCallback

    original = LibraryError("https://tracking.example/api?run=7 refused the run")

    def init(**kwargs):
        raise original

    c = WandBCallback("p")
    c.wandb, c.wandb_available = library(init=init), True
    with pytest.raises(LibraryError) as info:
        c.on_train_begin()
    assert info.value is original


# ------------------------------------------------------------------ records


def backend_registry(**fields):
    from korvane.backends.backend_supervisor import BackendRegistry

    return BackendRegistry(name="x", **fields)


def dataset_config(params):
    from korvane.data.loaders import DatasetConfig, DatasetSource

    return DatasetConfig("d", DatasetSource.BACKEND_API, params)


def optuna_config(storage):
    from korvane.ml.tuning.optuna_bridge import OptunaConfig

    return OptunaConfig(storage=storage)


def mlflow_config(uri):
    from korvane.ml.tracking.mlflow_logging import MLflowConfig

    return MLflowConfig(tracking_uri=uri, registry_uri=uri)


def loader(*args):
    return None


MODULE_LOADER = functools.partial(loader, "pkg.mod", "make", {"API_KEY": SECRET})  # partials equal by identity


RECORDS = {
    "BackendRegistry config": lambda: backend_registry(config={"api_key": SECRET, "qubits": 4}),
    "BackendRegistry nested config": lambda: backend_registry(
        config={"ionq": {"token": SECRET}, "accounts": [{"password": SECRET}]}
    ),
    "BackendRegistry metadata": lambda: backend_registry(metadata={"client_secret": SECRET}),
    "BackendRegistry module loader": lambda: backend_registry(factory_function=MODULE_LOADER),
    "DatasetConfig source_params": lambda: dataset_config({"api_key": SECRET, "jwt_token": SECRET}),
    "DatasetConfig URL with a password": lambda: dataset_config({"base_url": URL}),
    "OptunaConfig storage": lambda: optuna_config(f"postgresql://tuner:{SECRET}@db/studies"),
    "MLflowConfig URIs": lambda: mlflow_config(URL),
}


def dataclass_repr(record):
    """The repr dataclasses generate, for the record as it stands."""
    shown_fields = ", ".join(f"{f.name}={getattr(record, f.name)!r}" for f in dataclasses.fields(record) if f.repr)
    return f"{type(record).__qualname__}({shown_fields})"


@pytest.mark.parametrize("case", RECORDS)
def test_a_record_masks_its_secrets_in_its_repr_only(case):
    record, same = RECORDS[case](), RECORDS[case]()
    assert SECRET not in repr(record) and SECRET not in str(record) and "***" in repr(record)
    assert SECRET in dataclass_repr(record) and SECRET in repr(dataclasses.asdict(record))  # values kept
    assert record == same and dataclasses.replace(record) == record


def test_a_record_without_secrets_keeps_the_dataclass_repr():
    record = backend_registry(config={"qubits": 4, "api_key": None, "token": "", "url": "https://host/x"})
    assert repr(record) == dataclass_repr(record)
    record.metadata["me"] = record  # a record inside itself is shown as "...", as dataclasses do
    assert "metadata={'me': ...}" in repr(record)


# ------------------------------------------------------------------ every secret form, every place it could show

HOST = "host.example:8443"
URL_FORMS = {  # a secret as users write it, and the text shown for it
    "a token parameter": ("https://{host}/api?token={s}&page=2", "https://{host}/api?token=***&page=2"),
    "an access_token parameter": ("https://{host}/api?access_token={s}", "https://{host}/api?access_token=***"),
    "an api_key parameter": ("https://{host}/api?api_key={s}", "https://{host}/api?api_key=***"),
    "a fragment token": ("https://{host}/cb#token={s}&state=1", "https://{host}/cb#token=***&state=1"),
    "a signature parameter": ("https://{host}/c?sv=1&sig={s}", "https://{host}/c?sv=1&sig=***"),
    "a token as the user": ("https://{s}@{host}/api", "https://***@{host}/api"),
    "a password holding /": ("postgresql://u:Qw/{s}@{host}/x", "postgresql://***@{host}/x"),
    "a password holding @": ("postgresql://u:Qw7@{s}@{host}/x", "postgresql://***@{host}/x"),
    "a DSN text": ("host={host} user=u password={s}", "host={host} user=u password=***"),
}


def url_form(case, host=HOST):
    given, shown = URL_FORMS[case]
    return given.format(host=host, s=SECRET), shown.format(host=host, s=SECRET)


def tracker_texts(monkeypatch, caplog, url):
    """The tracker's log lines and its warning, for a store that refuses with the URI in its error."""
    from korvane.ml.tracking.mlflow_logging import MLflowConfig, MLflowTracker

    def refuse(name):
        raise LibraryError(f"cannot reach {url}")

    monkeypatch.setitem(sys.modules, "mlflow", library(get_experiment_by_name=refuse))
    with pytest.warns(RuntimeWarning) as warned:
        MLflowTracker(MLflowConfig(tracking_uri=url))
    return "\n".join(r.getMessage() for r in caplog.records) + "\n".join(str(w.message) for w in warned)


def hook_error(raised):
    """Everything shown of the error a callback hook raises when its library raises `raised()`."""
    from korvane.ml.callbacks import MLflowCallback

    def log_metrics(*args, **kwargs):
        raise raised()

    c = MLflowCallback("http://tracking.example")
    c.mlflow, c.mlflow_available, c.run = library(log_metrics=log_metrics), True, object()
    with pytest.raises(BaseException) as info:
        c.on_epoch_end(1, {"loss": 0.5})
    return shown(info.value)


def noted(url):
    error = LibraryError("request failed")
    error.add_note(f"while calling {url}")
    return error


SHOWN_PLACES = {
    "MLflowConfig repr": lambda mp, log, url: repr(mlflow_config(url)),
    "OptunaConfig repr": lambda mp, log, url: repr(optuna_config(url)),
    "DatasetConfig repr": lambda mp, log, url: repr(dataset_config({"base_url": url})),
    "BackendRegistry repr": lambda mp, log, url: repr(backend_registry(config={"url": url})),
    "MLflowTracker log and warning": tracker_texts,
    "a hook error's note": lambda mp, log, url: hook_error(lambda: noted(url)),
    "a hook error group's member": lambda mp, log, url: hook_error(
        lambda: ExceptionGroup("request failed", [LibraryError(f"at {url}")])
    ),
}


@pytest.mark.parametrize("place", SHOWN_PLACES)
@pytest.mark.parametrize("form", URL_FORMS)
def test_a_secret_in_any_url_form_never_shows(monkeypatch, caplog, form, place):
    url, masked = url_form(form)
    text = SHOWN_PLACES[place](monkeypatch, caplog, url)
    assert SECRET not in text and masked in text


def test_a_secret_only_in_an_explicit_cause_never_shows():
    def raised():  # `raise ... from` outside a handler: a cause and no context
        error = LibraryError("request failed")
        error.__cause__ = ConnectionError(f"cannot reach {url_form('a password holding @')[0]}")
        return error

    text = hook_error(raised)
    assert SECRET not in text and "LibraryError: request failed" in text


@dataclasses.dataclass
class Credentials:
    api_key: str
    region: str = "eu"


VALUE_FORMS = {
    "passphrase": {"passphrase": SECRET},
    "pwd": {"pwd": SECRET},
    "PWD": {"PWD": SECRET},
    "a key holding auth": {"x_auth_token": SECRET},
    "an Authorization key": {"Authorization": SECRET},
    "a cookie": {"cookie": SECRET},
    "a signature": {"signature": SECRET},
    "a Bearer value": {"header": f"Bearer {SECRET}"},
    "a Basic value": {"header": f"Basic {SECRET}"},
    "header pairs": {"headers": [("Authorization", f"Bearer {SECRET}")]},
    "key pairs": {"pairs": [("api_key", SECRET)]},
    "a bytes key": {b"api_key": SECRET},
    "a UserDict": {"inner": collections.UserDict(api_key=SECRET)},
    "a MappingProxyType": {"inner": types.MappingProxyType({"api_key": SECRET})},
    "a dataclass": {"inner": Credentials(SECRET)},
    "a JSON text": {"body": json.dumps({"api_key": SECRET})},
}

VALUE_PLACES = {
    "BackendRegistry config": lambda value: backend_registry(config=value),
    "BackendRegistry metadata": lambda value: backend_registry(metadata=value),
    "DatasetConfig source_params": dataset_config,
}


@pytest.mark.parametrize("place", VALUE_PLACES)
@pytest.mark.parametrize("form", VALUE_FORMS)
def test_a_secret_in_any_container_never_shows_in_a_repr(form, place):
    value = {**VALUE_FORMS[form], "region": "eu-west"}
    record = VALUE_PLACES[place](value)
    assert SECRET not in repr(record) and "'region': 'eu-west'" in repr(record)
    assert dataclasses.replace(record) == record and SECRET in dataclass_repr(record)  # the values are kept


CLIENT_FORMS = {
    "a token as the user": "http://{s}@{host}",
    "a password holding /": "http://u:Qw/{s}@{host}",
    "a password holding @": "http://u:Qw7@{s}@{host}",
    "a token parameter": "http://{host}/?token={s}&x=1",
    "an api_key parameter": "http://{host}/?api_key={s}",
    "a signature parameter": "http://{host}/?sv=1&sig={s}",
}


@pytest.mark.parametrize("form", CLIENT_FORMS)
def test_the_dataset_client_never_shows_a_secret_of_its_url(dataset_service, caplog, form):
    import requests
    from korvane.data.service_client import BackendAPIClient

    host = dataset_service.url.split("://", 1)[1]
    caplog.set_level(logging.DEBUG, "korvane.data.service_client")
    c = BackendAPIClient(CLIENT_FORMS[form].format(s=SECRET, host=host))
    with pytest.raises(requests.exceptions.RequestException) as info:
        c.get_dataset("x")
    text = repr(c) + shown(info.value) + "\n".join(r.getMessage() for r in caplog.records)
    c.close()
    assert SECRET not in text and "for GET http://" in text and host in text
