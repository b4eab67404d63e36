// korvane.storage.ring_queue: AsyncBuffer, a bounded first-in-first-out buffer that never makes a producer
// wait: a push into a full buffer drops the item, counts it and returns False.
//
// Invariants:
// - The items live in a real `queue.Queue(maxsize)` held in the public attribute `queue`, which does all
//   mutual exclusion and waiting; the buffer creates no lock and no thread. `pop` waits in Queue.get, which
//   releases the GIL.
// - The counters are ordinary int attributes, each changed by one read-add-write with the GIL held and no
//   Python code run in between (int addition), so concurrent updates of one counter are not lost. They only
//   grow; `clear` discards items without counting them.
// - `queue.Full`, `queue.Empty` and the queue class are taken at import; `time.time` is read through this
//   module's `time` at each use.
// - `maxsize` 0 (no bound) makes `stats` raise ZeroDivisionError: "utilization" divides by it.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>

#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::module_ref this_module;  // time, read at call time

pyglue::kept<> queue_class, queue_full, queue_empty;

/// self.<counter> += 1, with no Python code run between the read and the write.
nb::object increment(nb::handle self, const pyglue::name& counter) {
    nb::object value = pyglue::add(self.attr(counter), nb::int_(1));
    self.attr(counter) = value;
    return value;
}

// ------------------------------------------------------------------ AsyncBuffer

void buffer_init(nb::handle self, nb::int_ maxsize, std::optional<nb::str> name) {
    self.attr("maxsize"_n) = maxsize;
    self.attr("name"_n) = name && nb::len(*name) > 0 ? nb::object(*name) : nb::object(nb::str("ring_queue"));
    self.attr("queue"_n) = queue_class(nb::arg("maxsize") = maxsize);
    self.attr("pushed_count"_n) = nb::int_(0);
    self.attr("dropped_count"_n) = nb::int_(0);
    self.attr("popped_count"_n) = nb::int_(0);
    self.attr("created_at"_n) = nb::float_(pyglue::wall_time(this_module));
}

bool push(nb::handle self, nb::handle item) {
    nb::object queue = self.attr("queue"_n);
    if (pyglue::apply_except(queue_full, queue.attr("put_nowait"_n), nb::make_tuple(item)).is_valid()) {
        increment(self, "pushed_count"_n);
        return true;
    }
    nb::object dropped = increment(self, "dropped_count"_n);
    nb::object rest = pyglue::remainder(dropped, nb::int_(100));
    if (!pyglue::to_bool(rest))
        pyglue::print("\u26a0\ufe0f  " + pyglue::str(self.attr("name"_n)) + ": Buffer full, dropped " +
                      pyglue::str(dropped) + " items");
    return false;
}

nb::object pop(nb::handle self, std::optional<double> timeout) {
    // queue.Queue takes NaN for a time-out and then waits for ever.
    if (timeout && std::isnan(*timeout))
        pyglue::raise(PyExc_ValueError, "'timeout' must be a non-negative number, got nan");
    nb::object queue = self.attr("queue"_n);
    nb::object get = queue.attr("get"_n);
    nb::dict kwargs;
    kwargs["timeout"_n] = timeout ? nb::object(nb::float_(*timeout)) : nb::none();
    nb::object out = pyglue::apply_except(queue_empty, get, nb::tuple(), kwargs);
    if (!out.is_valid()) return nb::none();
    increment(self, "popped_count"_n);
    return out;
}

nb::object queue_call(nb::handle self, const pyglue::name& method) {
    return nb::object(self.attr("queue"_n)).attr(method)();
}

nb::object buffer_len(nb::handle self) { return queue_call(self, "qsize"_n); }
bool is_empty(nb::handle self) { return pyglue::to_bool(queue_call(self, "empty"_n)); }
bool is_full(nb::handle self) { return pyglue::to_bool(queue_call(self, "full"_n)); }

nb::dict stats(nb::handle self) {
    const double uptime = pyglue::wall_time(this_module) - pyglue::to_float(self.attr("created_at"_n));
    nb::object pushed = self.attr("pushed_count"_n), dropped = self.attr("dropped_count"_n);
    nb::object total = pyglue::add(pushed, dropped);
    nb::object drop_rate =
        pyglue::greater(total, nb::int_(0)) ? pyglue::true_divide(dropped, total) : nb::object(nb::int_(0));
    nb::object maxsize = self.attr("maxsize"_n);

    nb::dict out;
    out["name"] = self.attr("name"_n);
    out["size"] = buffer_len(self);
    out["maxsize"] = maxsize;
    out["pushed"] = pushed;
    out["popped"] = self.attr("popped_count"_n);
    out["dropped"] = dropped;
    out["drop_rate"] = drop_rate;
    out["utilization"] = pyglue::true_divide(buffer_len(self), maxsize);
    out["uptime_seconds"] = nb::float_(uptime);
    return out;
}

void clear(nb::handle self) {
    nb::object queue = self.attr("queue"_n);
    while (!pyglue::to_bool(queue.attr("empty"_n)())) {
        if (pyglue::apply_except(queue_empty, queue.attr("get_nowait"_n), nb::tuple()).is_valid()) continue;
        return;  // another thread took the last item
    }
}

void define_async_buffer(nb::module_& m) {
    nb::object queue = pyglue::import("queue");
    queue_class = queue.attr("Queue"_n);
    queue_full = queue.attr("Full"_n);
    queue_empty = queue.attr("Empty"_n);

    pyglue::class_builder(m, "AsyncBuffer")
        .doc(
            "A bounded FIFO of items (metric rows) between producers that must never wait and one consumer.\n\n"
            "push() drops the item and returns False when the buffer is full (a line is printed on every\n"
            "hundredth drop); pop() waits up to `timeout` seconds and returns None when nothing came. The\n"
            "items live in the queue.Queue held in `queue`. A maxsize of 0 or less means no bound; stats()\n"
            "of a buffer with maxsize 0 raises ZeroDivisionError, since utilization divides by maxsize.")
        .def("__init__", {"self", {"maxsize", nb::int_(10000)}, {"name", nb::none()}}, buffer_init)
        .def("push", {"self", "item"}, push,
             "Insert item without waiting; True if stored, False if dropped because the buffer is full.")
        .def("pop", {"self", {"timeout", nb::none()}}, pop,
             "The oldest item, waiting at most `timeout` seconds (forever for None); None if none came.")
        .def("__len__", {"self"}, buffer_len, "The number of items now in the buffer.")
        .def("is_empty", {"self"}, is_empty, "Whether the buffer holds no item now.")
        .def("is_full", {"self"}, is_full, "Whether the buffer holds maxsize items now (never for maxsize <= 0).")
        .def("stats", {"self"}, stats,
             "Name, size, maxsize, pushed, popped, dropped, drop_rate, utilization and uptime_seconds.")
        .def("clear", {"self"}, clear, "Discard every item without counting it; the counters stay.")
        .finish();
}

}  // namespace

NB_MODULE(ring_queue, m) {
    m.doc() = "A bounded non-blocking buffer for metric rows.";
    this_module.bind(m);
    m.attr("time"_n) = pyglue::import("time");
    define_async_buffer(m);
}
