"""tools/module_graph.py over the tree and over small trees with known faults; the lint's header comment and
module-source rules."""

import importlib.machinery
import importlib.util
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))
import module_graph  # noqa: E402

_loader = importlib.machinery.SourceFileLoader("korvane_lint", str(TOOLS / "lint"))
lint = importlib.util.module_from_spec(importlib.util.spec_from_loader("korvane_lint", _loader))
_loader.exec_module(lint)


def test_tree_depends_lists_match_import_strings():
    assert module_graph.check() == []


def make_tree(root, lists, files):
    for path, text in {"src/korvane/CMakeLists.txt": lists, **files}.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    return root


# a.user names every form of string the check meets; b.base imports nothing.
SOURCES = {
    "src/korvane/a/__init__.py": "",
    "src/korvane/b/__init__.py": "",
    "src/korvane/b/base.cpp": 'pyglue::logger log("korvane.b.base");\n',
    "src/korvane/a/user.cpp": (
        '#include "korvane/a/shared.hpp"\n'
        'pyglue::logger log("korvane.a.user");\n'  # its own name
        'const char* doc = "see korvane.b.base.run."; // prose, not a whole name\n'
        'if (name.starts_with("korvane.a")) {}\n'  # compared, not imported
        'if (name == "korvane.b.base") {}\n'
        'const char* capsule = "korvane.prepared";\n'  # names no module
        'pyglue::import_names(m, "korvane.b", {"X"});\n'
    ),
    "src/korvane/a/shared.hpp": '#include "korvane/a/deeper.hpp"\n',
    "src/korvane/a/deeper.hpp": 'const pyglue::lazy_import gate("korvane.b.base", "Gate");\n',
    "src/korvane/a/extra.cpp": 'nb::object o = pyglue::import("korvane.c.leaf");\n',
    "src/korvane/c/leaf.cpp": "",
}
HEAD = "# korvane_add_module(x.y DEPENDS z)\n"


@pytest.mark.parametrize(
    "user_line, expected",
    [
        ("korvane_add_module(a.user src/korvane/a/extra.cpp DEPENDS b b.base c.leaf)", []),
        ("korvane_add_module(a.user src/korvane/a/extra.cpp\n                   DEPENDS b b.base c.leaf)", []),
        (
            "korvane_add_module(a.user src/korvane/a/extra.cpp DEPENDS b c.leaf)",
            ["a.user: imports b.base, not in its DEPENDS"],
        ),
        (
            "korvane_add_module(a.user DEPENDS b b.base c.leaf)",
            ["a.user: DEPENDS names c.leaf, which it does not import"],
        ),
        (
            "korvane_add_module(a.user src/korvane/a/extra.cpp DEPENDS b b.base c.leaf d.gone)",
            ["a.user: DEPENDS names d.gone, which is no module or package"],
        ),
        (
            "korvane_add_module(a.user src/korvane/a/extra.cpp DEPENDS b.base b c.leaf)",
            ["a.user: DEPENDS is not sorted or repeats a name"],
        ),
    ],
)
def test_check_reports_each_difference(tmp_path, user_line, expected):
    lists = HEAD + user_line + "\nkorvane_add_module(b.base)\nkorvane_add_module(c.leaf)\n"
    assert module_graph.check(make_tree(tmp_path, lists, SOURCES)) == expected


def test_fix_writes_lists_the_check_accepts(tmp_path):
    extras = " ".join(f"src/korvane/a/{name}.cpp" for name in ["extra"] + [f"unused_{i}" for i in range(8)])
    lists = (
        HEAD + f"korvane_add_module(a.user {extras} DEPENDS c.gone)\nkorvane_add_module(b.base DEPENDS b)\n"
        "korvane_add_module(c.leaf)\n"
    )
    root = make_tree(tmp_path, lists, SOURCES)
    assert module_graph.check(root, fix=True)
    text = (root / module_graph.LISTS).read_text()
    assert text.startswith(HEAD) and "korvane_add_module(b.base)\n" in text
    assert max(len(line) for line in text.splitlines()) <= module_graph.COLUMNS
    assert module_graph.check(root) == []
    assert [m.depends for m in module_graph.parse_modules(text)] == [["b", "b.base", "c.leaf"], [], []]


@pytest.mark.parametrize(
    "path, text, fails",
    [
        ("src/x/thing.hpp", "// x/thing.hpp: what it is\n", False),
        ("src/x/thing.cpp", '#include "x/thing.hpp"\n', False),
        ("src/x/thing.cpp", '#include "x/other.hpp"\n', True),
        ("src/x/thing.cpp", "#include <vector>\n", True),
        ("tests/test_x.py", '"""What is tested."""\n', False),
        ("tests/test_x.py", "import numpy\n", True),
        ("tools/run", "#!/usr/bin/env bash\n# What it runs.\n", False),
        ("tools/run", "#!/usr/bin/env bash\nset -e\n", True),
    ],
)
def test_header_comment_rule(tmp_path, path, text, fails):
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / path).write_text(text)
    assert (lint.header_problem(path, tmp_path) is not None) == fails


def test_tree_module_sources_follow_the_rules():
    assert [line for path in lint.tracked() for line in lint.module_problems(path)] == []


@pytest.mark.parametrize(
    "path, line, fails",
    [
        ("src/korvane/a/m.cpp", "nb::object v = nb::getattr(obj, name);", False),
        ("src/korvane/a/m.cpp", "PyObject* v = PyObject_GetAttr(obj, name.ptr());", True),
        ("src/korvane/a/m.hpp", "PyObject** d = _PyObject_GetDictPtr(o);", True),
        ("src/korvane/_testing/t.cpp", "nb::object s = nb::steal(PyNumber_Add(a, b));", True),
        ("src/korvane/a/m.cpp", "r = PyNumber_Add(a, b);  // fast path: measured 3x in the fill loop", False),
        ("src/korvane/a/m.cpp", 'const struct names_t { pyglue::name x{"x"}; } names;', True),
        ("src/korvane/a/m.cpp", "PyObject* d = PyDict_New();  // PyObject* alone is a type", False),
        ("src/pyglue/support.cpp", "return checked(PyObject_Call(f, a, k));", False),
        ("src/korvane/a/__init__.py", "# PyObject_Call", False),
        ("src/korvane/a/m.cpp", 'double t = nb::cast<double>(self.attr("threshold"_n));', True),
        ("src/korvane/a/m.cpp", 'const size_t n = nb::cast< size_t >(qc.attr("num_qubits"_n));', True),
        ("src/korvane/a/m.cpp", 'nb::object g = circuit.attr("gates");', True),
        ("src/model/m.hpp", 'return obj.attr( "n_qubits" );', True),
        ("src/korvane/a/m.cpp", 'nb::object g = circuit.attr("gates"_n);', False),
        ("src/korvane/a/m.cpp", "nb::object g = circuit.attr(name);", False),
        ("src/pyglue/support.cpp", 'return obj.attr("dtype");', False),
        ("src/korvane/a/m.cpp", "auto z = nb::cast<std::complex<double>>(v);", True),
        ("src/model/m.cpp", "if (nb::cast<bool>(flag)) return;", True),
        ("src/korvane/a/m.cpp", "int64_t k = nb::cast<int64_t>(v);  // fast path: measured 2x in the row loop", False),
        ("src/korvane/a/m.cpp", 'double t = pyglue::scalar<double>(self.attr("threshold"_n), "threshold");', False),
        ("src/korvane/a/m.cpp", "nb::list l = nb::cast<nb::list>(v);", False),
        ("src/korvane/a/m.cpp", "auto d = nb::cast<doubles_t>(v);", False),
        ("src/pyglue/support.cpp", "return nb::cast<bool>(v);", False),
        ("src/model/m.cpp", "PyObject* v = PyObject_GetAttr(obj, name.ptr());", True),
        ("src/model/m.hpp", "nb::object s = nb::steal(PyNumber_Float(v));", True),
        ("src/model/m.cpp", "double d = PyFloat_AsDouble(v);  // fast path: measured 2x in the reader", False),
        ("src/korvane/a/m.cpp", "nb::object l = pyglue::checked(PySequence_List(seq.ptr()));", True),
        ("src/model/m.cpp", "PyObject* v = PyDict_GetItemWithError(d, k);", True),
        ("src/korvane/a/m.cpp", 'if (PyObject* v = PyDict_GetItemString(obj, "name")) {', True),
        ("src/korvane/a/m.cpp", "const int hit = PySet_Contains(s.ptr(), q.ptr());", True),
        ("src/korvane/a/m.cpp", "nb::object h = pyglue::checked(PySequence_GetSlice(s.ptr(), 0, 16));", True),
        ("src/korvane/a/m.cpp", "nb::object cut = pyglue::checked(PySlice_New(nullptr, k, nullptr));", True),
        ("src/korvane/a/m.cpp", 'PyObject* m = PyImport_ImportModule("aiohttp");', True),
        ("src/korvane/a/m.cpp", "PyErr_SetObject(PyExc_KeyError, key.ptr());", True),
        ("src/korvane/a/m.cpp", "const double d = PyFloat_AsDouble(v.ptr());", True),
        ("src/korvane/a/m.cpp", "const char* t = PyUnicode_AsUTF8AndSize(k.ptr(), &n);", True),
        ("src/korvane/a/m.cpp", "while (PyDict_Next(d.ptr(), &pos, &k, &v)) {", True),
        ("src/model/m.cpp", "if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();", True),
        ("src/korvane/a/m.cpp", "nb::object s = pyglue::checked(PySet_New(nullptr));", True),
        ("src/korvane/a/m.cpp", "if (PyList_Append(l.ptr(), x.ptr()) < 0) throw nb::python_error();", True),
        ("src/korvane/a/m.cpp", "nb::object it = pyglue::checked(PySequence_GetItem(seq.ptr(), 0));", True),
        ("src/korvane/a/m.cpp", "if (PyErr_CheckSignals() < 0) throw nb::python_error();", True),
        ("src/korvane/a/m.cpp", "if (++count % 4096 == 0) pyglue::check_signals();", True),
        ("src/model/m.cpp", "if (q % 65536 == 65535) pyglue::check_signals();", True),
        ("src/korvane/a/m.cpp", "if (error == EINTR) pyglue::check_signals();  // the wait goes on", False),
        ("src/korvane/a/m.cpp", "interrupts.poll();", False),
        ("src/korvane/a/m.cpp", "if (PySet_CheckExact(s.ptr()) && PySet_GET_SIZE(s.ptr()) == 0) return;", False),
        ("src/korvane/a/m.cpp", "for (auto [k, v] : nb::borrow<nb::dict>(d)) out[k] = v;", False),
        ("src/model/m.cpp", "nb::object v = pyglue::find_item(d, k);", False),
        ("src/korvane/a/m.cpp", "const double d = PyFloat_AS_DOUBLE(v);  // an exact float's value", False),
        ("src/korvane/a/m.cpp", "if (PyErr_Occurred()) throw nb::python_error();", False),
        ("src/pyglue/support.cpp", "PyObject* v = PyDict_GetItemWithError(d, k);", False),
        ("src/native/state_vector.cpp", "// PyFloat_AsDouble", False),
        ("src/korvane/a/m.cpp", "PyException_SetCause(err.ptr(), Py_NewRef(cause));", True),
        ("src/model/m.cpp", "PyException_SetContext(err.ptr(), caught.release().ptr());", True),
        ("src/korvane/a/m.cpp", "if (PyObject* c = PyException_GetContext(e)) Py_DECREF(c);", False),
        ("src/korvane/a/m.cpp", "if (pyglue::compare(a, b, Py_EQ)) return;", True),
        ("src/model/m.cpp", "const bool moved = !pyglue::compare(old, now, Py_NE);", True),
        ("src/korvane/a/m.cpp", "if (pyglue::compare(a, b, op)) return;", False),
        ("src/korvane/a/m.cpp", "nb::object r = pyglue::rich_compare(a, b, Py_EQ);", False),
        ("src/korvane/a/m.cpp", "if (a.not_equal(b)) return;", False),
        ("src/korvane/a/m.cpp", 'kw["targets"_n.handle()] = targets;', True),
        ("src/korvane/a/m.cpp", 'kw["targets"_n] = targets;', False),
        ("src/korvane/a/m.cpp", 'if (d["k"_n.handle()] == v) return;', True),
        ("src/korvane/a/m.cpp", 'nb::object v = d["k"_n.handle()];', True),
        ("src/pyglue/support.cpp", "return compare(a, b, Py_EQ);", False),
    ],
)
def test_module_source_rule(tmp_path, path, line, fails):
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / path).write_text("// m: a module\n" + line + "\n")
    problems = lint.module_problems(path, tmp_path)
    assert len(problems) == fails and all(p.startswith(f"{path}:2: ") for p in problems)


def only_problem(tmp_path, path, line):
    """The one module-source problem lint finds in a unit made of `line`, written at `path` under tmp_path."""
    (tmp_path / path).parent.mkdir(parents=True)
    (tmp_path / path).write_text("// m: a unit\n" + line + "\n")
    [problem] = lint.module_problems(path, tmp_path)
    return problem


@pytest.mark.parametrize(
    "line, form",
    [
        ("nb::object l = pyglue::checked(PySequence_List(seq.ptr()));", "pyglue::list_of"),
        ("PyObject* v = PyDict_GetItemWithError(d, k);", "pyglue::find_item"),
        ("PyErr_SetNone(PyExc_StopIteration);", "pyglue::raise"),
        (
            "if (PyList_Sort(l.ptr()) < 0) throw nb::python_error();",
            "nb::list's append(), insert(), sort() or reverse()",
        ),
        ("nb::object i = pyglue::checked(PyLong_FromUnicodeObject(t.ptr(), 2));", "pyglue::int_of_text"),
        (
            "if (PyErr_CheckSignals() < 0) throw nb::python_error();",
            "pyglue::check_signals for a wait, native::interrupt_poller for a loop",
        ),
        ("nb::object r = pyglue::checked(PyObject_GetItem(d, k));", "pyglue's or nanobind's checked form"),
        ("PyException_SetCause(e, c);", "pyglue::raise_from, raise_in_handler or chain_context"),
    ],
)
def test_raw_call_problem_names_the_checked_form(tmp_path, line, form):
    assert f"use {form}," in only_problem(tmp_path, "src/model/m.cpp", line)


@pytest.mark.parametrize(
    "line, form",
    [
        ('nb::object x = body["x"_n.handle()];', 'd["k"_n]'),
        ("if (pyglue::compare(a, b, Py_NE)) return;", "a.equal(b) or a.not_equal(b)"),
    ],
)
def test_an_act_written_otherwise_than_its_one_form_is_named(tmp_path, line, form):
    assert only_problem(tmp_path, "src/korvane/a/m.cpp", line).endswith(f"; use {form}")


@pytest.mark.skipif(lint.clang_format() is None, reason="no clang-format")
def test_format_rule_checks_whole_files(tmp_path):
    (tmp_path / ".clang-format").write_text((TOOLS.parent / ".clang-format").read_text())
    good, bad = tmp_path / "good.cpp", tmp_path / "bad.cpp"
    good.write_text("// good: laid out\nint f(int a) { return a + 1; }\n")
    bad.write_text("// bad: one line out of layout\nint f(int a) { return a + 1; }\nint  g(int b){return b;}\n")
    problems = lint.format_problems(lint.clang_format(), [str(good), str(bad)])
    assert problems == [f"{bad}:3: not as clang-format lays it out"]


@pytest.mark.skipif(lint.ruff() is None, reason="no ruff")
def test_python_rule_reports_faults_and_layout(tmp_path):
    (tmp_path / "pyproject.toml").write_text((TOOLS.parent / "pyproject.toml").read_text())
    (tmp_path / "good.py").write_text('"""Laid out, no fault."""\n\nimport os\n\nprint(os.sep)\n')
    (tmp_path / "bad.py").write_text(
        '"""Faults ruff finds."""\n\nimport os\n\n\ndef f(x=[]):\n    try:\n        return y\n    except:\n'
        "        return x\n"
    )
    (tmp_path / "loose.py").write_text('"""Out of layout."""\nx = {  "a":1 }\n')
    problems = lint.python_problems(lint.ruff(), tmp_path)
    rules = sorted(p.split(": ")[1].split()[0] for p in problems if p.startswith("bad.py:"))
    assert rules == ["B006", "E722", "F401", "F821"]
    assert "loose.py:2:1: not as ruff format lays it out" in problems
    assert not any(p.startswith("good.py") for p in problems)
