// korvane.storage.parquet_flusher: AsyncMetricsWriter, a background thread that pops metric rows from a
// buffer and writes them in batches to one Parquet file.
//
// Invariants:
// - AsyncMetricsWriter is a real threading.Thread subclass (daemon, named "AsyncMetricsWriter"); `start`
//   and `join` are inherited and `run` is the C++ loop below, run on the new thread with the GIL held for
//   every Python call. Waiting happens in Python (the buffer's pop, Event.wait, time.sleep), which releases
//   the GIL. No attribute shadows one of Thread's own.
// - Only the writer's thread changes `rows`, `rows_written`, `flushes`, `errors` and `_last_flush` once it
//   runs; no lock guards them. The buffer's `pop(timeout=0.5)` is the only call made on the buffer.
// - Each flush reads the whole file back, appends the pending rows and writes the complete table to a
//   temporary file created exclusively beside it, fsyncs it and renames it over the file, so the file is
//   always a complete earlier or later version and no temporary file survives a failure. The read, append
//   and rename run under an exclusive lock on the file's directory, so writers sharing the file (in one
//   process or several) each add their rows to the other's.
// - While flushes keep failing, pending rows stop at max(10000, 100 * flush_interval): the loop then takes
//   no rows (the buffer's own drop counting applies) and keeps retrying.
// - A popped item that is not a mapping, or one holding a value that is not a number, text, a truth value,
//   None or a flat sequence of them, is refused as it is taken (printed as a TypeError naming the key and
//   counted as an error, without the failed iteration's pause), so it never reaches a table with the good
//   rows nor the Arrow conversion, which a deeply nested value crashes. A failed flush keeps its rows for
//   the next one; when the final flush fails, every block of rows that can still be written is (halving the
//   blocks that fail), and what cannot stays in `rows`.
// - No error of a flush or an iteration ends the thread: a Python Exception or a C++ exception alike is
//   printed and counted, and a flush that fails keeps its rows. Status lines show names that are not UTF-8
//   with backslash escapes.
// - A running writer is stopped at interpreter shutdown (threading's exit hooks, before daemon threads are
//   cut off), so its thread never ends inside this C++ loop and its pending rows are written.
// - The file is read back through a native Arrow file, never a Python file object: Arrow's worker threads
//   release a Python file's buffers after the read has returned, taking the GIL, and one that does so
//   while the interpreter finalizes aborts the process.
// - pandas is imported at load and read through this module's `pd`, `time.time` through its `time`, at each
//   use; `_flush` and `join` are called through attribute lookup.
#include "korvane/storage/directory_lock.hpp"
#include "korvane/storage/imports.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/atomic_file.hpp"
#include "pyglue/library_front.hpp"
#include "pyglue/paths.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::storage::imports;

pyglue::module_ref this_module;  // pd and time, read at call time

const char* const warning_sign = "\u26a0\ufe0f  ";

pyglue::kept<> thread_class, path_class, event_class, register_atexit, partial, weak_ref, stop_at_exit;

nb::object module_attr(const pyglue::name& name) { return this_module.attr(name); }

void add_one(nb::handle self, const pyglue::name& counter) {
    self.attr(counter) = pyglue::add(self.attr(counter), nb::int_(1));
}

/// An ordinary error caught by `attempt`: its text for the status line, and whether it is an OSError.
struct failure {
    std::string text;
    bool os_error = false;
};

/// Runs `work`; an Exception or a C++ exception comes back as a failure, while KeyboardInterrupt and
/// SystemExit propagate.
template <typename Work>
std::optional<failure> attempt(Work&& work) {
    try {
        work();
        return std::nullopt;
    } catch (nb::python_error& e) {
        std::string text = pyglue::caught_exception_text(e);
        return failure{std::move(text), e.matches(PyExc_OSError)};
    } catch (const std::exception& e) {
        return failure{e.what()};
    }
}

// ------------------------------------------------------------------ AsyncMetricsWriter

void writer_init(nb::handle self, nb::handle buffer, pyglue::file_name output_path, nb::int_ flush_interval,
                 double flush_seconds) {
    thread_class.handle().attr("__init__"_n)(self, nb::arg("daemon") = true, nb::arg("name") = "AsyncMetricsWriter");
    nb::object path = path_class(output_path.text);
    self.attr("buffer"_n) = buffer;
    self.attr("output_path"_n) = path;
    self.attr("flush_interval"_n) = flush_interval;
    self.attr("flush_seconds"_n) = nb::float_(flush_seconds);
    nb::object(path.attr("parent"_n)).attr("mkdir"_n)(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    self.attr("rows"_n) = nb::list();
    self.attr("_stop_event"_n) = event_class();
    self.attr("_last_flush"_n) = nb::float_(pyglue::wall_time(this_module));
    self.attr("rows_written"_n) = nb::int_(0);
    self.attr("flushes"_n) = nb::int_(0);
    self.attr("errors"_n) = nb::int_(0);
}

/// Writes `table` through a `pyglue::atomic_file` over `path`: on any failure the file is untouched and
/// the error propagates.
void replace_file(nb::handle table, nb::handle path) {
    pyglue::atomic_file out(path);
    table.attr("to_parquet"_n)(out.open("wb"), nb::arg("compression") = "gzip", nb::arg("engine") = "pyarrow",
                               nb::arg("index") = false);
    out.commit();
}

/// The table in the file at `path`: read_parquet on a native Arrow file opened under the file's exact name.
nb::object read_table(nb::handle path) {
    return pyglue::read_arrow_file(path, module_attr("pd"_n).attr("read_parquet"_n));
}

/// Appends `rows` to the file and counts them as one flush; on failure the error propagates, the file is
/// untouched and nothing is counted.
void append_rows(nb::handle self, nb::handle rows) {
    nb::object pd = module_attr("pd"_n);
    nb::object table = pd.attr("DataFrame"_n)(rows);
    nb::object path = self.attr("output_path"_n);
    {
        // Writers sharing the file (threads or processes) take turns, so none rewrites the file without the
        // rows another has just added.
        korvane::storage::directory_lock turn(path.attr("parent"_n));
        if (pyglue::to_bool(path.attr("exists"_n)())) {
            nb::object existing = read_table(path);
            table = pd.attr("concat"_n)(nb::make_tuple(existing, table), nb::arg("ignore_index") = true);
        }
        replace_file(table, path);
    }
    self.attr("rows_written"_n) = pyglue::add(self.attr("rows_written"_n), nb::int_(nb::len(rows)));
    add_one(self, "flushes"_n);
    self.attr("_last_flush"_n) = nb::float_(pyglue::wall_time(this_module));
}

void flush(nb::handle self) {
    nb::list rows = nb::borrow<nb::list>(self.attr("rows"_n));
    const size_t pending = nb::len(rows);
    if (pending == 0) return;
    if (const auto failed = attempt([&] {
            append_rows(self, rows);
            if (PyList_SetSlice(rows.ptr(), 0, (Py_ssize_t) pending, nullptr) < 0) throw nb::python_error();
        })) {
        pyglue::print(std::string(warning_sign) + "Error writing metrics: " + failed->text);
        add_one(self, "errors"_n);
    }
}

/// True when no file exists at the output path or it reads back.
bool file_reads(nb::handle self) {
    nb::object path = self.attr("output_path"_n);
    return !attempt([&] {
        if (pyglue::to_bool(path.attr("exists"_n)())) read_table(path);
    });
}

/// After a failed final flush: writes, in order, every block of pending rows that can be written, halving
/// a block that fails; a row that fails on its own stays pending. A file that does not read back, or an
/// OSError, is the file's failure, not a row's: then nothing more is tried. Nothing is printed: the failed
/// flush has been.
void write_what_can_be_written(nb::handle self) {
    nb::list rows = nb::borrow<nb::list>(self.attr("rows"_n));
    const size_t n = nb::len(rows);
    if (n < 2 || !file_reads(self)) return;
    std::vector<nb::object> all(n), left;
    for (size_t i = 0; i < n; ++i) all[i] = rows[i];
    std::vector<std::pair<size_t, size_t>> todo{{n / 2, n}, {0, n / 2}};  // taken from the back
    bool file_failed = false;
    while (!todo.empty()) {
        const auto [begin, end] = todo.back();
        todo.pop_back();
        nb::list block;
        for (size_t i = begin; i < end; ++i) block.append(all[i]);
        if (!file_failed) {
            const auto failed = attempt([&] { append_rows(self, block); });
            if (!failed) continue;
            file_failed = failed->os_error;
        }
        if (file_failed || end - begin == 1) {
            for (size_t i = begin; i < end; ++i) left.push_back(all[i]);
        } else {
            const size_t middle = begin + (end - begin) / 2;
            todo.push_back({middle, end});
            todo.push_back({begin, middle});
        }
    }
    nb::list kept;
    for (const nb::object& row : left) kept.append(row);
    if (PyList_SetSlice(rows.ptr(), 0, (Py_ssize_t) n, kept.ptr()) < 0) throw nb::python_error();
}

/// Whether `value` is a scalar a metric column holds: a number Arrow stores (int, float, a NumPy integer or
/// floating scalar, Decimal; not complex), text, a truth value (NumPy's too) or None.
bool is_scalar(nb::handle value) {
    PyObject* p = value.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p)) return true;
    for (const pyglue::lazy_import* type :
         {&imports::numpy_floating, &imports::numpy_integer, &imports::numpy_bool, &imports::decimal_decimal})
        if (nb::isinstance(value, type->get())) return true;
    return false;
}

/// Why `value` cannot be a metric value (what it is instead), or "" for a scalar, a list or tuple of scalars
/// or a one-dimensional NumPy array of numbers, truth values or text. Nothing nested gets further: Arrow's
/// conversion recurses into nested lists, and a deep one overflows its stack.
std::string value_refusal(nb::handle value) {
    if (is_scalar(value)) return {};
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (nb::handle element : value)
            if (!is_scalar(element)) return "a " + pyglue::type_name(value) + " holding " + pyglue::type_name(element);
        return {};
    }
    if (nb::isinstance(value, imports::numpy_ndarray.get())) {
        const std::string kind = pyglue::str(nb::object(value.attr("dtype"_n)).attr("kind"_n));
        if (pyglue::to_int(value.attr("ndim"_n), "ndim") == 1 && kind.find_first_of("biufU") != std::string::npos)
            return {};
        return "an array of " + pyglue::str(value.attr("ndim"_n)) + " dimensions and dtype kind '" + kind + "'";
    }
    return pyglue::type_name(value);
}

/// Why `item` cannot be a table row (the text of the TypeError it stands for), or "" for a mapping whose
/// values are all metric values.
std::string refusal(nb::handle item) {
    nb::object items;
    if (PyDict_Check(item.ptr()))
        items = nb::borrow<nb::dict>(item).items();
    else if (nb::isinstance(item, imports::collections_abc_mapping.get()))
        items = item.attr("items"_n)();
    else
        return "a metric row must be a mapping, got " + pyglue::type_name(item);
    for (nb::handle pair : items) {
        nb::object key = pair[0], value = pair[1];
        if (const std::string what = value_refusal(value); !what.empty())
            return "the metric " + pyglue::repr(key) +
                   " must be a number, text, a truth value, None or a flat sequence of them, got " + what;
    }
    return {};
}

/// One loop iteration: take a row (unless at the cap), then flush when enough rows or time have passed.
void iterate(nb::handle self, nb::handle buffer, bool& cap_reported) {
    nb::list rows = nb::borrow<nb::list>(self.attr("rows"_n));
    const int64_t interval = pyglue::to_saturated_int(self.attr("flush_interval"_n), "flush_interval");
    const int64_t cap = std::max<int64_t>(10000, interval > INT64_MAX / 100 ? INT64_MAX : interval * 100);
    if ((int64_t) nb::len(rows) < cap) {
        nb::object item = buffer.attr("pop"_n)(nb::arg("timeout") = 0.5);
        if (!item.is_none()) {
            // A refused item is reported like a failed iteration, without its pause: the loop is sound.
            if (const std::string refused = refusal(item); refused.empty()) {
                rows.append(item);
            } else {
                pyglue::print(std::string(warning_sign) + "AsyncMetricsWriter error: TypeError: " + refused);
                add_one(self, "errors"_n);
            }
        }
    } else {
        if (!cap_reported) {
            pyglue::print(std::string(warning_sign) +
                          "AsyncMetricsWriter: pending rows at cap, not taking rows until a flush succeeds");
            cap_reported = true;
        }
        nb::object(self.attr("_stop_event"_n)).attr("wait"_n)(0.5);
    }
    const int64_t pending = (int64_t) nb::len(rows);
    const bool due =
        pending >= interval || pyglue::wall_time(this_module) - pyglue::to_float(self.attr("_last_flush"_n)) >=
                                   pyglue::to_float(self.attr("flush_seconds"_n));
    if (due && pending > 0) self.attr("_flush"_n)();
}

/// Run by the interpreter's shutdown before daemon threads are cut off: a writer still running is stopped
/// and joined like stop() does, so its pending rows are written and its thread never dies inside this loop.
void stop_writer_at_exit(nb::handle ref) {
    nb::object writer = ref();
    if (writer.is_none() || !pyglue::to_bool(writer.attr("is_alive"_n)())) return;
    nb::object(writer.attr("_stop_event"_n)).attr("set"_n)();
    thread_class.handle().attr("join"_n)(writer, 5.0);
}

void run(nb::handle self) {
    try {
        register_atexit(partial(stop_at_exit.handle(), weak_ref(self)));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // started while the interpreter shuts down
    }
    pyglue::print("\U0001f4dd AsyncMetricsWriter started: " + pyglue::masked_text(self.attr("output_path"_n)));
    nb::object stop = self.attr("_stop_event"_n), buffer = self.attr("buffer"_n);
    bool cap_reported = false;
    while (!pyglue::to_bool(stop.attr("is_set"_n)())) {
        if (const auto failed = attempt([&] { iterate(self, buffer, cap_reported); })) {
            pyglue::print(std::string(warning_sign) + "AsyncMetricsWriter error: " + failed->text);
            add_one(self, "errors"_n);
            module_attr("time"_n).attr("sleep"_n)(0.1);
        }
    }
    if (nb::len(nb::object(self.attr("rows"_n))) > 0) self.attr("_flush"_n)();
    write_what_can_be_written(self);
    pyglue::print("\u2713 AsyncMetricsWriter stopped: " + pyglue::str(self.attr("rows_written"_n)) + " rows written, " +
                  pyglue::str(self.attr("flushes"_n)) + " flushes");
}

void stop(nb::handle self) {
    nb::object(self.attr("_stop_event"_n)).attr("set"_n)();
    self.attr("join"_n)(nb::arg("timeout") = 5.0);
}

nb::dict stats(nb::handle self) {
    nb::dict out;
    out["rows_written"] = self.attr("rows_written"_n);
    out["flushes"] = self.attr("flushes"_n);
    out["errors"] = self.attr("errors"_n);
    out["pending_rows"] = nb::int_(nb::len(nb::object(self.attr("rows"_n))));
    nb::object path = self.attr("output_path"_n);
    out["output_path"] = nb::str(nb::handle(path));
    return out;
}

void define_async_metrics_writer(nb::module_& m) {
    nb::object threading = pyglue::import("threading");
    thread_class = threading.attr("Thread"_n);
    event_class = threading.attr("Event"_n);
    path_class = pyglue::import("pathlib").attr("Path"_n);
    register_atexit = threading.attr("_register_atexit"_n);
    partial = pyglue::import("functools").attr("partial"_n);
    weak_ref = pyglue::import("weakref").attr("ref"_n);
    stop_at_exit = pyglue::function("_stop_writer_at_exit", {"ref"}, stop_writer_at_exit, nullptr, pyglue::plain,
                                    "korvane.storage.parquet_flusher");

    pyglue::class_builder(m, "AsyncMetricsWriter")
        .doc(
            "A daemon thread that pops metric rows (dicts) from a buffer and writes them to one Parquet file.\n\n"
            "A flush runs when flush_interval rows are pending or flush_seconds have passed since the last\n"
            "successful one; it rewrites the whole file (earlier rows first, gzip) through a temporary file\n"
            "renamed into place. stop() ends the loop after its current pop and writes the pending rows, but\n"
            "rows still in the buffer are not taken: to keep every row, wait until len(buffer) == 0, then\n"
            "call stop().\n\n"
            "An item that is not a mapping is not taken: a TypeError naming its type is printed and counted\n"
            "in errors; so is a row with a value other than a number, text, a truth value, None or a flat\n"
            "list, tuple or 1-D array of them (the TypeError names the key). When the final flush fails, the\n"
            "rows that can still be written are (in smaller batches); those that cannot remain in `rows`.\n\n"
            "Writers sharing one file take turns (an exclusive lock on its directory around each flush), so\n"
            "every writer's rows land.")
        .def("__init__",
             {"self", "buffer", "output_path", {"flush_interval", nb::int_(100)}, {"flush_seconds", nb::float_(10.0)}},
             writer_init)
        .def("run", {"self"}, run, "The thread body: take rows and flush them until stopped, then flush once more.")
        .def("_flush", {"self"}, flush, "Append the pending rows to the file; a failure is printed and counted.")
        .def("stop", {"self"}, stop, "Ask the loop to end and wait for the thread for at most 5 seconds.")
        .def("stats", {"self"}, stats, "rows_written, flushes, errors, pending_rows and output_path.")
        .finish({thread_class.handle()});
}

}  // namespace

NB_MODULE(parquet_flusher, m) {
    m.doc() = "A background thread that writes buffered metric rows to a Parquet file.";
    this_module.bind(m);
    m.attr("pd"_n) = pyglue::import("pandas");
    m.attr("time"_n) = pyglue::import("time");
    m.attr("os"_n) = pyglue::import("os");
    m.attr("tempfile"_n) = pyglue::import("tempfile");
    define_async_metrics_writer(m);
}
