"""The pyglue toolkit seen from Python: arguments, functions, records, enums, classes, logging, text."""

import abc
import dataclasses
import enum
import importlib
import inspect
import logging
import os
import pickle
import sys
import traceback
import typing

import korvane._testing.pyglue_core as t
import numpy as np
import pytest


@pytest.mark.parametrize(
    "fn, value, expected",
    [
        (t.take_int, 3, 3),
        (t.take_int, 3.9, 3),
        (t.take_int, -3.9, -3),
        (t.take_int, True, 1),
        (t.take_float, 2, 2.0),
        (t.take_float_arg, 2, 2.0),
        (t.take_str, "a", "a"),
        (t.take_list, [1], [1]),
        (t.take_dict, {}, {}),
    ],
)
def test_argument_conversion_accepts(fn, value, expected):
    out = fn(value)
    assert out == expected and type(out) is type(expected)


@pytest.mark.parametrize(
    "fn, value, expected_type",
    [
        (t.take_int, "0", "int"),
        (t.take_int, None, "int"),
        (t.take_str, None, "str"),
        (t.take_list, (1,), "list"),
        (t.take_dict, [], "dict"),
        (t.take_float_arg, "0.5", "float"),
        (t.take_float_arg, None, "float"),
    ],
)
def test_argument_conversion_refuses_with_exact_text(fn, value, expected_type):
    with pytest.raises(TypeError) as err:
        fn(value)
    assert str(err.value) == (
        f"Argument 'value' has incorrect type (expected {expected_type}, got {type(value).__name__})"
    )


SCALAR_KINDS = {"float": float, "int": int, "int32": int, "size": int, "bool": bool, "complex": complex}


@pytest.mark.parametrize(
    "kind, value",
    [
        ("float", 2),
        ("float", np.float32(0.5)),
        ("float", float("nan")),
        ("int", 3.9),
        ("int", -3.9),
        ("int", True),
        ("int", np.int64(-5)),
        ("int", np.float64(2.5)),
        ("int32", -(2**31)),
        ("size", 0),
        ("size", 7.9),
        ("bool", np.bool_(True)),
        ("bool", []),
        ("bool", 0.0),
        ("bool", "x"),
        ("complex", 1 + 2j),
        ("complex", 2),
        ("complex", np.complex64(1j)),
        ("complex", np.float64(0.5)),
    ],
)
def test_scalar_converts_as_python_does(kind, value):
    out, expected = t.take_scalar(value, kind), SCALAR_KINDS[kind](value)
    assert type(out) is type(expected) and (out == expected or out != out and expected != expected)


@pytest.mark.parametrize(
    "kind, value, error, message",
    [
        ("float", "0.5", TypeError, "Argument 'value' has incorrect type (expected float, got str)"),
        ("float", None, TypeError, "Argument 'value' has incorrect type (expected float, got NoneType)"),
        ("int", "3", TypeError, "Argument 'value' has incorrect type (expected int, got str)"),
        ("int", 1j, TypeError, "Argument 'value' has incorrect type (expected int, got complex)"),
        ("int", float("nan"), ValueError, "cannot convert float NaN to integer"),
        ("int", float("inf"), OverflowError, "cannot convert float infinity to integer"),
        ("int", 2**70, OverflowError, "int too big to convert"),
        ("int32", 2**31, OverflowError, "Argument 'value' is out of range: 2147483648"),
        ("size", -1, OverflowError, "Argument 'value' is out of range: -1"),
        ("complex", "1j", TypeError, "Argument 'value' has incorrect type (expected complex, got str)"),
        ("complex", None, TypeError, "Argument 'value' has incorrect type (expected complex, got NoneType)"),
    ],
)
def test_scalar_refusals_name_the_value(kind, value, error, message):
    with pytest.raises(error) as err:
        t.take_scalar(value, kind)
    assert str(err.value) == message


def test_str_subclass_is_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Name"):
        t.take_str(Name("x"))


def test_float_argument_raises_the_platform_error():
    with pytest.raises(TypeError, match="must be real number"):
        t.take_float("x")


def test_typed_parameters_convert_each_slot():
    obj, lst, dct = object(), [1], {}
    out = t.typed_probe(obj, obj, "s", lst, dct, 2**70, 3.9, 2, [], "text", 5, "r1", k=1)
    assert out == (obj, obj, "s", lst, dct, 2**70, 3, 2.0, False, "text", 5, ("r1",), {"k": 1})
    assert out[3] is lst and out[4] is dct
    assert [type(v) for v in out[5:8]] == [int, int, float]
    assert t.typed_probe(0, 0, "", [], {}, 0, 0, 0.0, 1, "")[8:] == (True, "", None, (), {})


@pytest.mark.parametrize(
    "slot, value, expected_type",
    [
        ("s", 1, "str"),
        ("l", (1,), "list"),
        ("d", [], "dict"),
        ("big", "1", "int"),
        ("i", None, "int"),
        ("f", "x", "float"),
        ("text", b"x", "str"),
        ("maybe", "x", "int"),
    ],
)
def test_typed_parameters_raise_the_argument_error(slot, value, expected_type):
    args = dict(h=0, o=0, s="", l=[], d={}, big=0, i=0, f=0.0, b=0, text="", maybe=None)
    args[slot] = value
    with pytest.raises(TypeError) as err:
        t.typed_probe(**args)
    assert str(err.value) == (
        f"Argument '{slot}' has incorrect type (expected {expected_type}, got {type(value).__name__})"
    )


def test_typed_parameters_convert_left_to_right():
    with pytest.raises(TypeError, match="Argument 's'"):
        t.typed_probe(0, 0, 1, (), {}, 0, 0, 0.0, 0, "")


def test_typed_results_and_methods():
    assert t.typed_none() is None
    assert (t.typed_bool(1), t.typed_bool(0)) == (True, False)
    assert t.typed_int(21) == 42 and t.typed_float(3) == 1.5 and t.typed_text("hi") == "hi!"
    assert (t.typed_optional(4), t.typed_optional(0)) == (4, None)
    c = t.Counter(5)
    c.add()
    c.add(n=3)
    assert c.count == 9
    assert str(inspect.signature(t.Counter.add)) == "(self, n=1)"


def test_typed_arity_mismatch_fails_when_the_function_is_made():
    with pytest.raises(TypeError) as err:
        t.mismatched_arity()
    assert (
        str(err.value) == "pyglue: the parameter list of two_slots has 2 slots but its C++ function takes 1 arguments"
    )


def test_module_state_facilities(monkeypatch):
    import collections
    import types

    assert t.read_value(types.SimpleNamespace(value=3)) == 3
    with pytest.raises(AttributeError):
        t.read_value(object())
    assert t.find_value(object()) == "<missing>"
    assert (t.remember("a", 1), t.remember("b", 2), t.remember("a", 3)) == (1, 2, 2)
    assert t.OrderedDict is collections.OrderedDict and t.deque is collections.deque
    monkeypatch.setattr(t, "SETTING", "patched", raising=False)
    assert t.module_setting("SETTING") == "patched"
    with pytest.raises(NameError, match="name 'NO_SUCH' is not defined"):
        t.module_setting("NO_SUCH")


def test_enum_member_index_by_identity():
    import enum

    many = enum.Enum("Many", [(f"M{i}", i) for i in range(40)] + [("ALIAS", 7)])
    assert [t.member_index(many, m) for m in many] == list(range(40))
    assert t.member_index(many, many.ALIAS) == 7
    assert t.member_index(many, 7) == -1 and t.member_index(many, object()) == -1


def test_record_builder_makes_a_dataclass_with_methods():
    s = t.Sample("a", 2.0)
    assert [(f.name, f.type) for f in dataclasses.fields(t.Sample)] == [
        ("name", str),
        ("weight", float),
        ("tags", typing.List[str]),
    ]
    assert t.Sample.__doc__ == "A weighed sample."
    assert t.Sample.heavier.__qualname__ == "Sample.heavier" and s.heavier(t.Sample("b", 1.0))
    assert s.label == "a:2.0"


def test_record_make_fills_fields_like_init():
    made = t.make_sample("a", 3.0)
    assert made == t.Sample("a", 3.0) and type(made) is t.Sample
    named = t.make_sample_named("b")
    assert named == t.Sample("b") and named.tags == [] and named.tags is not t.make_sample_named("b").tags
    checked = t.make_checked(5)
    assert checked == t.Checked(5) and checked.seen  # __post_init__ ran


@pytest.mark.parametrize(
    "how, message",
    [
        ("unknown", "Sample.__init__() got an unexpected keyword argument 'colour'"),
        ("missing", "Sample.__init__() missing 1 required positional argument: 'name'"),
        ("many", "Sample takes 3 fields but 4 were given"),
    ],
)
def test_record_make_refuses_what_init_refuses(how, message):
    with pytest.raises(TypeError) as err:
        t.make_sample_wrongly(how)
    assert str(err.value) == message


def test_small_gaps():
    import asyncio
    import json

    assert t.import_from("json", "dumps") is json.dumps
    assert t.import_from("json", "no_such_name") == "<missing>"
    assert t.import_from("korvane_no_such_module", "x") == "<missing>"

    class Word:
        word = "hey"

    t.attach_shout(Word)
    assert Word().shout() == "hey!" and Word().shout("?") == "hey?"
    assert (Word.shout.__qualname__, Word.shout.__module__) == (
        "test_small_gaps.<locals>.Word.shout",
        "korvane._testing.pyglue_core",
    )

    assert asyncio.run(t.finished(7)) == 7
    assert asyncio.run(t.finished((1, 2))) == (1, 2)
    t.finished()  # dropped unawaited: no warning (the suite turns warnings into errors where it matters)

    tally = t.Tally(3)
    assert (tally.bump(), tally.bump()) == (4, 5)
    with pytest.raises(TypeError, match="Tally object holds no native state"):
        t.Tally.bump(t.Tally.__new__(t.Tally))


def test_function_binds_every_parameter_kind():
    assert t.signature_probe(1, 2, 4, 5, 6, e=7, z=8) == (1, 2, 4, (5, 6), None, 7, {"z": 8})
    assert t.signature_probe(1, b=2, e=0) == (1, 2, 3, (), None, 0, {})


def test_function_introspects_like_python():
    f = t.signature_probe
    assert str(inspect.signature(f)) == "(a, /, b, c=3, *args, d=None, e, **kwargs)"
    assert f.__defaults__ == (3,) and f.__kwdefaults__ == {"d": None}
    assert f.__doc__ == "Return the bound arguments."
    assert f.__name__ == "signature_probe" and f.__module__ == "korvane._testing.pyglue_core"
    f.__dict__["tag"] = 1
    assert f.tag == 1
    assert pickle.loads(pickle.dumps(f)) is f
    assert not inspect.iscoroutinefunction(f)


def _python_twin(a, /, b, c=3, *args, d=None, e, **kwargs):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, 2), {}), ((1, 2), {"e": 1, "b": 3}), ((), {"a": 1, "b": 2, "e": 3})],
)
def test_binding_errors_match_cpython(args, kwargs):
    with pytest.raises(TypeError) as ours:
        t.signature_probe(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        _python_twin(*args, **kwargs)
    assert str(ours.value) == str(theirs.value).replace("_python_twin", "signature_probe")


def test_records_are_real_dataclasses():
    p = t.Point(1, 2)
    assert dataclasses.is_dataclass(p)
    assert [f.name for f in dataclasses.fields(p)] == ["x", "y", "tags"]
    assert repr(p) == "Point(x=1, y=2, tags=[])"
    assert p == t.Point(x=1, y=2) and p.total() == 3
    assert t.Point(1).tags is not t.Point(1).tags
    assert dataclasses.replace(p, y=5).y == 5
    with pytest.raises(TypeError):
        hash(p)


def test_enumerations_are_real_enums_with_aliases():
    assert [m.name for m in t.Color] == ["RED", "GREEN"]
    assert t.Color.CRIMSON is t.Color.RED and t.Color.RED.value == "red"
    assert t.Color.RED != "red"
    assert t.Color.__module__ == "korvane._testing.pyglue_core"


def test_enumerations_with_a_str_mixin_are_their_texts():
    assert issubclass(t.Shade, str) and issubclass(t.Shade, enum.Enum)
    assert t.Shade.DARK == "dark" and hash(t.Shade.DARK) == hash("dark") and {"dark": 1}[t.Shade.DARK] == 1
    assert t.Shade("light") is t.Shade.LIGHT and t.Shade.DARK != "Dark"
    with pytest.raises(ValueError):
        t.Shade("Dark")


def test_classes_dispatch_through_python_and_subclass():
    c = t.Counter(5)
    assert c.step() == 6 and c.doubled == 12 and t.Counter.__doc__ == "Counts calls."
    assert t.Counter.make().count == 0

    class Faster(t.Counter):
        def increment(self):
            return 10

    assert Faster().step() == 10
    assert inspect.ismethod(c.step)


def test_abstract_class_with_cpp_methods():
    assert isinstance(t.Shape, abc.ABCMeta)
    with pytest.raises(TypeError, match="abstract method area"):
        t.Shape()

    class Square(t.Shape):
        def area(self):
            return 4

    assert Square().describe() == "area=4"


def test_logging_uses_the_module_logger(caplog):
    with caplog.at_level(logging.INFO, logger="korvane._testing.pyglue_core"):
        t.log_info("100% done")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("korvane._testing.pyglue_core", "100% done")]


def test_optional_imports_and_hint():
    assert t.HAS_JSON is True and t.json.__name__ == "json"
    assert t.HAS_MISSING is False and t.missing is None
    with pytest.raises(ImportError, match="^Missing is required. Install with: pip install missing$"):
        t.need_missing()


@pytest.mark.parametrize("value", [0.1, 1e22, 1.0, -0.0, float("inf"), 123456789.123456789, 5e-324])
def test_float_text_matches_python(value):
    assert t.float_repr(value) == repr(value)
    assert t.format_float(value, ".1f") == format(value, ".1f")


@pytest.mark.parametrize(
    "kind, error", [("value", ValueError), ("index", IndexError), ("key", KeyError), ("other", RuntimeError)]
)
def test_cpp_exceptions_become_standard_python_errors(kind, error):
    with pytest.raises(error):
        t.raise_cpp(kind)


def python_raise_from(exc, cause):
    try:
        raise cause
    except BaseException:
        raise exc from cause


def python_raise(exc, caught):
    try:
        raise caught
    except BaseException:
        raise exc


def python_plain_raise(exc, _):
    raise exc


def named_chain(e, **names):
    """e's (__cause__, __context__, __suppress_context__), each exception by its name in `names`."""
    by_id = {id(v): k for k, v in names.items()} | {id(None): None}
    return by_id[id(e.__cause__)], by_id[id(e.__context__)], e.__suppress_context__


@pytest.mark.parametrize(
    "ours, python, with_cause",
    [
        (t.raise_from, python_raise_from, True),  # cause and context both the cause
        (t.raise_from, python_plain_raise, False),  # no cause: chained to what the caller handles
        (t.raise_in_handler, python_raise, True),  # the caught error as context, no cause
    ],
)
def test_raised_error_is_chained_as_python_chains_it(ours, python, with_cause):
    def chain(raiser):
        exc, other, outer = RuntimeError("raised"), ValueError("caught") if with_cause else None, KeyError("outer")
        try:
            try:
                raise outer  # the caller handles an error of its own meanwhile
            except KeyError:
                raiser(exc, other)
        except RuntimeError as e:
            assert e is exc
            return named_chain(e, other=other, outer=outer)

    assert chain(ours) == chain(python)


def raised_now(exc, own):
    raise exc


def raised_in_own_handler(exc, own):
    try:
        raise own
    except LookupError:
        raise exc


@pytest.mark.parametrize("call", [raised_now, raised_in_own_handler])
def test_chain_context_gives_a_propagated_error_pythons_context(call):
    def python(exc, own, caught):
        try:
            try:
                raise caught
            except ValueError:
                call(exc, own)
        except RuntimeError as e:
            return e

    def ours(exc, own, caught):
        try:
            call(exc, own)  # outside any handler
        except RuntimeError as e:
            return t.chain_context(e, caught)

    def chain(way):
        exc, own, caught = RuntimeError("raised"), LookupError("own"), ValueError("caught")
        e = way(exc, own, caught)
        assert e is exc
        return named_chain(e, own=own, caught=caught)

    assert chain(ours) == chain(python)


@pytest.mark.parametrize(
    "mode, write",
    [
        ("w", lambda f: f.write("new")),
        ("wb", lambda f: f.write(b"new")),
        (None, lambda name: open(name, "w").write("new")),  # a writer that opens the name itself
    ],
)
def test_atomic_file_replaces_or_keeps_the_target(tmp_path, mode, write):
    target = tmp_path / "out.txt"
    target.write_text("old")

    def failing(handle):
        write(handle)
        raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        t.replace_atomically(str(target), failing, mode)
    assert os.listdir(tmp_path) == ["out.txt"] and target.read_text() == "old"
    t.replace_atomically(target, write, mode)  # os.PathLike too
    assert os.listdir(tmp_path) == ["out.txt"] and target.read_text() == "new"


def test_atomic_file_errors_name_the_target(tmp_path):
    missing = tmp_path / "missing" / "out.txt"
    with pytest.raises(FileNotFoundError) as e:
        t.replace_atomically(str(missing), lambda f: None, "w")
    assert e.value.filename == str(missing)
    (tmp_path / "dir").mkdir()
    with pytest.raises(IsADirectoryError) as e:  # the rename names both, as os.replace does
        t.replace_atomically(str(tmp_path / "dir"), lambda f: f.write("x"), "w")
    assert e.value.filename2 == str(tmp_path / "dir") and e.value.filename.endswith(".tmp")
    assert os.listdir(tmp_path) == ["dir"]


def _statement_outcome(run):
    try:
        return ("ok", run())
    except Exception as e:  # the very type and text the statement gives
        return (type(e), str(e))


@pytest.mark.parametrize(
    "make",
    [
        lambda: (1, 2),
        lambda: [1],
        lambda: [],
        lambda: (1, 2, 3),
        lambda: iter("ab"),
        lambda: "xyz",
        lambda: 7,
        lambda: None,
        lambda: {"a": 1, "b": 2},
    ],
)
def test_unpack_pair_behaves_as_the_statement(make):
    def statement():
        a, b = make()
        return (a, b)

    assert _statement_outcome(lambda: t.unpack_pair(make())) == _statement_outcome(statement)


def test_from_import_behaves_as_the_statement(monkeypatch):
    import json
    import sys

    assert t.from_import("json", "dumps") is json.dumps
    with pytest.raises(ImportError, match="cannot import name 'no_such_name' from 'json'") as err:
        t.from_import("json", "no_such_name")
    assert err.value.name == "json"
    with pytest.raises(ModuleNotFoundError):
        t.from_import("korvane_no_such_module", "x")
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        t.from_import("json", "dumps")


def test_import_if_available(monkeypatch):
    import json

    assert t.import_if_available("json") is json
    assert t.import_if_available("korvane_no_such_module") == "<missing>"
    monkeypatch.setitem(sys.modules, "json", None)  # an import that raises ImportError
    assert t.import_if_available("json") == "<missing>"
    real = importlib.import_module

    def failing(name, package=None):  # an import failing otherwise than by ImportError
        return 1 / 0 if name == "korvane_broken_probe" else real(name, package)

    monkeypatch.setattr(importlib, "import_module", failing)  # looked up at each call
    with pytest.raises(ZeroDivisionError):
        t.import_if_available("korvane_broken_probe")


# The masking rule: every credential a text shows becomes "***", everything else stays byte for byte.
MASKED_TEXTS = {
    # URL userinfo, user and password alike; the last "@" before the path ends it
    "https://user:token@host/path": "https://***@host/path",
    "postgresql://user:pass:word@db:5432/app and mysql://root:@localhost": (
        "postgresql://***@db:5432/app and mysql://***@localhost"
    ),
    "https://token@host": "https://***@host",
    "https://user:pw/no-at@host": "https://***@host",
    "postgresql://u:Qw7Zx@9Secret@db/x": "postgresql://***@db/x",
    "mysql://u:p@ss@db:3306/x?ssl=1": "mysql://***@db:3306/x?ssl=1",
    "ftp+ssl://u:p@@h": "ftp+ssl://***@h",
    "http://u:p@h1 http://v:q@h2": "http://***@h1 http://***@h2",
    "failed: HTTPConnectionPool(host='x', port=1): url=http://a:b@x:1/api/2.0?x=1#f": (
        "failed: HTTPConnectionPool(host='x', port=1): url=http://***@x:1/api/2.0?x=1#f"
    ),
    "a://b://user:pw@host": "a://***@host",
    "1http://u:p@h": "1http://***@h",
    "http://u:p\u00e9@h": "http://***@h",
    "http://\u00fcser:p@h": "http://***@h",
    "x://:secret@h": "x://***@h",
    "HTTP://U:P@H": "HTTP://***@H",
    "http://u:p@": "http://***@",
    "Invalid URL 'user:secret@127.0.0.1:1/datasets/x': No scheme supplied": (
        "Invalid URL '***@127.0.0.1:1/datasets/x': No scheme supplied"
    ),
    # query and fragment parameters with secret names; the other parameters kept
    "https://host/api?token=S&page=2": "https://host/api?token=***&page=2",
    "https://h/x?access_token=S": "https://h/x?access_token=***",
    "GET /datasets?offset=0&api_key=S": "GET /datasets?offset=0&api_key=***",
    "https://h/cb#token=S&state=1": "https://h/cb#token=***&state=1",
    "https://acct.blob.example/c?sv=2020&sig=S%3D&se=1": "https://acct.blob.example/c?sv=2020&sig=***&se=1",
    "https://h/v1?key=S": "https://h/v1?key=***",
    "https://h/?X-Auth-Token=S": "https://h/?X-Auth-Token=***",
    # password pairs of connection texts
    "host=db user=u password=S dbname=x": "host=db user=u password=*** dbname=x",
    "Server=db;Uid=u;Pwd=S;": "Server=db;Uid=u;Pwd=***;",
    "dbname=x password='a b' port=5": "dbname=x password='***' port=5",
    "Config(api_key='S', n=1)": "Config(api_key='***', n=1)",
    "Invalid URL 'https://h/x?token=S': it's refused": "Invalid URL 'https://h/x?token=***': it's refused",
    "it's at https://h/?token=S": "it's at https://h/?token=***",
    "url='host=db password=S'": "url='host=db password=***'",
    # quoted pairs, as dict reprs and JSON texts show them
    "{'Authorization': 'Bearer S', 'Accept': 'json'}": "{'Authorization': '***', 'Accept': 'json'}",
    '{"api_key": "S", "n": 2}': '{"api_key": "***", "n": 2}',
    "{b'api_key': b'S'}": "{b'api_key': b'***'}",
    "{'auth': 'S'}": "{'auth': '***'}",
    r"{'password': 'it\'s'}": "{'password': '***'}",
    # credentials after an authorization scheme
    "Authorization: Bearer S.t-1": "Authorization: Bearer ***",
    "Authorization: Basic dXNlcjpodW50ZXIy": "Authorization: Basic ***",
    "token_type bearer abc123": "token_type bearer ***",
    # kept as they are
    "sqlite:///tmp/mlflow.db?mode=ro": "sqlite:///tmp/mlflow.db?mode=ro",
    "./mlruns": "./mlruns",
    "": "",
    "http://u:p q@h": "http://u:p q@h",
    "http://u:p\u2003q@h": "http://u:p\u2003q@h",
    "http://u:p\x1cq@h": "http://u:p\x1cq@h",
    "s3://bucket/key:with@sign": "s3://bucket/key:with@sign",
    "http://u:p": "http://u:p",
    "http://host:8080/pkg/@scope": "http://host:8080/pkg/@scope",
    "https://host/users/me@example.com": "https://host/users/me@example.com",
    "http://[::1]:8000/x?page=2&sort=asc": "http://[::1]:8000/x?page=2&sort=asc",
    "mail alice@example.com at 10:30": "mail alice@example.com at 10:30",
    "n_keys=5 monkey=1 keyboard=2 author='Ann'": "n_keys=5 monkey=1 keyboard=2 author='Ann'",
    "Param with key='lr' was already logged": "Param with key='lr' was already logged",
    "Basic usage: the bearer of the news": "Basic usage: the bearer of the news",
    "Authorization: Bearer <redacted>": "Authorization: Bearer <redacted>",
}


@pytest.mark.parametrize("text", MASKED_TEXTS)
def test_masked_text_hides_every_credential_and_keeps_the_rest(text):
    assert t.masked_text(text) == MASKED_TEXTS[text]


@pytest.mark.parametrize(
    "name, secret",
    [
        *[(n, True) for n in ("api_key", "apiKey", "APIKey", "X-Api-Key", "DB_PASSWORD", "PWD", "passphrase")],
        *[(n, True) for n in ("Authorization", "oauth", "x-auth-token", "AuthToken", "Cookie", "session_id")],
        *[(n, True) for n in ("signature", "sig", "sas_token", "private_key", "clientSecret", "apikey", "pass")],
        *[(n, True) for n in ("bearer", "credentials", "jwt_token", "token2", "api.keys", "passwd")],
        *[(n, False) for n in ("keyboard", "monkey", "n_keys", "max_tokens", "author", "passenger", "url")],
        *[(n, False) for n in ("obsession", "authority", "signal", "", "_")],
    ],
)
def test_names_secret_by_whole_words(name, secret):
    assert t.names_secret(name) is secret


def test_masked_text_takes_any_object():
    assert t.masked_text(ValueError("at https://u:secret@h/x")) == "at https://***@h/x"
    assert t.masked_text("\ud800 http://u:p@h") == "\\ud800 http://***@h"
    assert t.masked_text(12) == "12"


def test_masked_secrets_copies_what_it_masks_and_keeps_the_rest():
    import collections
    import functools

    given = collections.OrderedDict(api_key="k-1", Token=7, auth=None, password="", n=1)
    given["inner"] = [given, ("x \udcff https://u:pw@h",), {"DB_PASSWORD": "pw"}]
    out = t.masked_secrets(given)
    assert type(out) is collections.OrderedDict and list(out) == list(given)
    assert (out["api_key"], out["Token"], out["auth"], out["password"], out["n"]) == ("***", "***", None, "", 1)
    assert out["inner"][0] is out and out["inner"][1] == ("x \udcff https://***@h",)
    assert out["inner"][2] == {"DB_PASSWORD": "***"} and given["api_key"] == "k-1"  # the value is untouched
    loader = functools.partial(print, "m", {"secret": "s"}, sep={"key": "s"})
    masked = t.masked_secrets(loader)
    assert (masked.func, masked.args, masked.keywords) == (print, ("m", {"secret": "***"}), {"sep": {"key": "***"}})
    plain = object()
    assert t.masked_secrets(plain) is plain and t.masked_secrets("no url") == "no url"


@dataclasses.dataclass(frozen=True)
class Settings:
    api_key: str
    n_keys: int = 2


CONTAINERS = {
    "header pairs": (
        [("Authorization", "Bearer S-1"), ("Accept", "json")],
        [("Authorization", "***"), ("Accept", "json")],
    ),
    "a key pair": ([("api_key", "S-1")], [("api_key", "***")]),
    "a list pair": ([["--token", "S-1"]], [["--token", "***"]]),
    "a bytes key": ({b"api_key": "S-1", b"n": 1}, {b"api_key": "***", b"n": 1}),
    "a JSON text": ({"body": '{"api_key": "S-1", "n": 1}'}, {"body": '{"api_key": "***", "n": 1}'}),
    "a passphrase": (
        {"passphrase": "S-1", "PWD": "S-1", "cookie": "S-1"},
        {"passphrase": "***", "PWD": "***", "cookie": "***"},
    ),
    "a Bearer value under any key": ({"h": "Bearer S-1"}, {"h": "Bearer ***"}),
    "words holding a secret word": ({"keyboard": "S-1", "n_keys": 3}, {"keyboard": "S-1", "n_keys": 3}),
}


@pytest.mark.parametrize("case", CONTAINERS)
def test_masked_secrets_inside_every_container(case):
    given, expected = CONTAINERS[case]
    assert t.masked_secrets(given) == expected


def test_masked_secrets_keeps_the_mapping_and_record_types():
    import collections
    import types

    user = collections.UserDict(api_key="S-1", n=1)
    out = t.masked_secrets(user)
    assert type(out) is collections.UserDict and out == {"api_key": "***", "n": 1} and user["api_key"] == "S-1"
    proxy = t.masked_secrets(types.MappingProxyType({"token": "S-1"}))
    assert type(proxy) is types.MappingProxyType and proxy == {"token": "***"}
    record = Settings("S-1")
    out = t.masked_secrets({"settings": record})["settings"]
    assert out == Settings("***") and record.api_key == "S-1"  # a frozen dataclass, copied


class ChainedError(Exception):
    pass


class Hidden(Exception):
    def __str__(self):  # the argument shows only in the repr
        return "hidden"


def noted():
    e = ValueError("plain")
    e.add_note("retry https://u:S-1@h/x")
    return e


def caused():
    cause = OSError("to http://u:S-1@h")
    try:
        raise ChainedError("failed") from cause  # a cause and no context
    except ChainedError as e:
        return e


def in_context(text="to http://u:S-1@h"):
    try:
        raise OSError(text)
    except OSError:
        try:
            raise ChainedError("failed")
        except ChainedError as e:
            return e


MASKED_ERRORS = {
    "a note": (noted, ValueError, "plain"),
    "a group member": (
        lambda: ExceptionGroup("two", [ValueError("at https://u:S-1@h"), KeyError("k")]),
        ExceptionGroup,
        "two (2 sub-exceptions)",
    ),
    "a group's own text": (
        lambda: ExceptionGroup("at ?token=S-1", [KeyError("k")]),
        ExceptionGroup,
        "at ?token=*** (1 sub-exception)",
    ),
    "an explicit cause": (caused, ChainedError, "failed"),
    "the context": (in_context, ChainedError, "failed"),
    "the repr alone": (lambda: Hidden("https://u:S-1@h"), Hidden, "hidden"),
    "an Authorization text": (
        lambda: KeyError("{'Authorization': 'Bearer S-1'}"),
        KeyError,
        "\"{'Authorization': '***'}\"",
    ),
    "a password holding @": (lambda: OSError("mysql://u:p@S-1@db/x"), OSError, "mysql://***@db/x"),
    # the values a configuration holds under secret names, given with the error
    "a configured key": (
        lambda: ValueError("key S-1abc refused"),
        ValueError,
        "key *** refused",
        {"api_key": "S-1abc"},
    ),
    "a nested configured key": (
        lambda: PermissionError(13, "S-1abc refused"),
        PermissionError,
        "[Errno 13] *** refused",
        {"ionq": {"token": "S-1abc"}, "region": "eu"},
    ),
    "all a secret name holds": (
        lambda: KeyError("S-1abc, S-1def"),
        KeyError,
        "'***, ***'",
        {"credentials": ["S-1abc", {"user": "S-1def"}]},
    ),
    "a configured header pair": (
        lambda: ValueError("sent S-1abc"),
        ValueError,
        "sent ***",
        {"headers": [("X-Api-Key", "S-1abc")]},
    ),
    "a configured key containing another": (
        lambda: ValueError("S-1abcdef"),
        ValueError,
        "***",
        [{"token": "S-1a"}, {"api_key": "S-1abcdef"}],
    ),
    "a configured key in the context": (
        lambda: in_context("key S-1abc refused"),
        ChainedError,
        "failed",
        {"auth": {"password": "S-1abc"}},
    ),
    "a configured key beside a URL": (
        lambda: ValueError("key S-1abc for https://u:S-1@h"),
        ValueError,
        "key *** for https://***@h",
        {"api_key": "S-1abc"},
    ),
}


@pytest.mark.parametrize("case", MASKED_ERRORS)
def test_masked_error_covers_everything_a_traceback_prints(case):
    make, kind, text, *config = MASKED_ERRORS[case]
    error = make()
    masked = t.masked_error(error, *config)
    assert type(masked) is kind and str(masked) == text
    assert "S-1" not in "".join(traceback.format_exception(masked)) + repr(masked)
    assert masked.__cause__ is None and masked.__context__ is None and masked.__traceback__ is error.__traceback__
    assert "S-1" in "".join(traceback.format_exception(error)) + repr(error)  # the error as raised shows it


def test_masked_error_keeps_the_notes_members_and_attributes():
    e = ValueError("at https://u:S-1@h")
    e.add_note("first")
    e.response = status = object()
    masked = t.masked_error(e)
    assert masked.__notes__ == ["first"] and masked.response is status and e.__notes__ == ["first"]
    plain = KeyError("k")
    group = t.masked_error(ExceptionGroup("g", [ValueError("?api_key=S-1"), plain]))
    assert [str(m) for m in group.exceptions] == ["?api_key=***", "'k'"] and group.exceptions[1] is plain
    clean = ValueError("https://h/x?page=2")
    clean.add_note("no secret")
    assert t.masked_error(clean) is clean
    # values under other names, values too short to tell from text, and keys are not masked
    config = {"region": "eu-west-1", "token": "S-1", "api_key": None, "eu-west-1": "x", 5: "eu-west-1"}
    kept = ValueError("eu-west-1 S-1 api_key")
    assert t.masked_error(kept, config) is kept
    assert t.masked_error(clean, {"api_key": "page=2"}) is not clean


def test_call_masked_raises_a_password_masked_and_anything_else_as_it_is():
    def chained():
        try:
            raise OSError("to http://u:pw@h")
        except OSError as e:
            raise ChainedError("failed") from e

    with pytest.raises(ChainedError, match="^failed$") as info:
        t.call_masked(chained)
    assert info.value.__cause__ is None and info.value.__context__ is None and info.value.__traceback__

    def no_single_message():
        raise UnicodeDecodeError("utf-8", b"http://u:pw@h", 0, 1, "http://u:pw@h")

    with pytest.raises(ValueError) as info:  # UnicodeError and ValueError take one message
        t.call_masked(no_single_message)
    assert type(info.value) is UnicodeError and "pw" not in str(info.value) + repr(info.value)

    plain = KeyError("http://h/x?page=2")

    def clean():
        raise plain

    with pytest.raises(KeyError) as info:
        t.call_masked(clean)
    assert info.value is plain
    assert t.call_masked(lambda: 5) == 5


# ---------------------------------------------------------------------------------------------- arrays


def test_arrays_allocated_through_numpy():
    a = t.new_complex_array(2, 3)
    assert a.dtype == np.complex128 and a.shape == (2, 3) and a.flags.c_contiguous and a.flags.owndata
    np.testing.assert_array_equal(a.ravel(), np.arange(6) - 1j * np.arange(6))
    np.testing.assert_array_equal(t.new_real_array(4), [0, 0.5, 1, 1.5])
    # NumPy refuses an impossible size before anything is written.
    with pytest.raises(ValueError, match="array is too big|Maximum allowed dimension"):
        t.new_complex_array(2**40, 2**40)


@pytest.mark.parametrize(
    "value,message",
    [
        (np.zeros(3), "1-dimensional array given. Array must be at least two-dimensional"),
        (np.zeros((2, 3)), "Last 2 dimensions of the array must be square"),
    ],
)
def test_square_matrix_checks_are_numpys(value, message):
    with pytest.raises(np.linalg.LinAlgError, match=message):
        t.square_side(value)
    with pytest.raises(np.linalg.LinAlgError, match=message):
        np.linalg.eigvalsh(value)
    with pytest.raises(np.linalg.LinAlgError):  # one matrix only: no stacks
        t.square_side(np.zeros((2, 2, 2)))
    assert t.square_side([[1, 2], [3, 4]]) == 2


def test_real_trace_of_product_and_solver_errors():
    a, b = np.array([[1, 2j], [0, 1]]), np.array([[1, 0], [3, 1]])
    assert t.real_trace_of_product(a, b) == np.trace(a @ b).real
    with pytest.raises(ValueError):
        t.real_trace_of_product(np.eye(2), np.eye(3))
    with pytest.raises(np.linalg.LinAlgError, match="^Eigenvalues did not converge$"):
        t.raise_cpp("linalg")


@pytest.mark.parametrize(
    "keys",
    [
        [],
        [1.0],
        [0.3, 0.5, 0.3, 0.5, 0.1],
        [2.0, float("nan"), 1.0, float("nan"), 3.0],
        [1, 2.5, 2, 1],
        [float("inf"), -0.0, 0.0, -float("inf")],
    ],
)
def test_stable_descending_order_is_pythons_sorted(keys):
    assert t.stable_descending_order(keys) == sorted(range(len(keys)), key=keys.__getitem__, reverse=True)


def test_stable_descending_order_keeps_pythons_errors():
    with pytest.raises(TypeError):
        t.stable_descending_order([1.0, "a"])


def test_monotonic_clock_is_perf_counters():
    import time

    before = time.perf_counter()
    reading = t.monotonic_seconds()
    after = time.perf_counter()
    assert before <= reading <= after
