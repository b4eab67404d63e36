// korvane.ml.execution_memo: a three-level cache of backend-interface circuits (compiled forms, execution
// results with a time to live, optimized forms) under keys made from a circuit's structure, and a variant
// that resizes its two bounded levels from its own statistics.
//
// Invariants:
// - The levels, limits, time to live and counters are ordinary instance attributes, read at every call:
//   `_compiled_cache` an OrderedDict, `_result_memo` a dict of key -> (result, stored-at time),
//   `_optimized_cache` a dict. Keys come from `self._circuit_hash`/`self._result_hash` and statistics from
//   `self.get_stats()`, so overrides take effect. Every operation computes its key before it touches a
//   level or a counter.
// - Key texts are built here and hashed with native SHA-256; ".4f" is CPython's own float formatting for
//   floats and float64 vectors and `format` for anything else.
// - `time.time` is read through this module's `time` at each use.
// - A put into a full results level takes the earliest stored entry from an oldest-first index when the
//   index mirrors the level: same dict, and the dict's version tag is the one the cache's own last write
//   left. Any other write to the level makes the next eviction scan it (as `min` over stored-at times
//   would) and rebuild the index from what it finds.
// - Everything runs with the GIL held; nothing takes a lock.
#include "korvane/ml/cache_bookkeeping.hpp"
#include "native/oldest_first.hpp"
#include "native/sha256.hpp"
#include "model/circuit_kinds.hpp"
#include "model/backend_gates.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using korvane::ml::bump;
using korvane::ml::size_of;
using korvane::ml::version_of;

// ------------------------------------------------------------ module state

pyglue::module_ref this_module;
// Both are filled in while the module initialises and read later: cache_init calls ordered_dict
// for its compiled level, and adaptive_init takes the base `__init__` from cache_class. No
// instance can be built before they are set.
pyglue::kept<> ordered_dict, cache_class;
const pyglue::logger module_log("korvane.ml.execution_memo");

// ------------------------------------------------------------ small helpers

/// str(value), with ints written directly.
void append_str(std::string& out, nb::handle value) {
    // The exact-type test sends bool and other int subclasses to str() below, so True is written
    // "True" and not "1".
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // A nonzero overflow means the int does not fit a long long; it then falls through to
        // str() at the end, so large values keep their full digits.
        if (!overflow) return void(out += std::to_string(v));
    }
    if (PyUnicode_CheckExact(value.ptr())) return void(out += pyglue::utf8(value));
    out += pyglue::utf8(nb::str(value));
}

/// format(value, ".4f"): CPython's own routine for floats (what float.__format__ calls), `format` otherwise.
void append_fixed4(std::string& out, double value) {
    // Values that round to the same four decimals give the same text: 0.12344 and 0.12336 both
    // become "0.1234". The sign survives rounding, so -0.00001 gives "-0.0000", which is a
    // different key text from "0.0000". The buffer belongs to Python's allocator, hence
    // PyMem_Free.
    char* text = PyOS_double_to_string(value, 'f', 4, 0, nullptr);
    if (!text) throw nb::python_error();
    out += text;
    PyMem_Free(text);
}

void append_formatted(std::string& out, nb::handle value) {
    // Only an exact float takes the direct route. A float subclass may define its own
    // `__format__`, so it goes through `format` like other objects.
    if (PyFloat_CheckExact(value.ptr())) return append_fixed4(out, PyFloat_AS_DOUBLE(value.ptr()));
    out += pyglue::utf8(pyglue::formatted(value, ".4f"_n));
}

/// The parameter text: every element formatted with ".4f", joined by "_".
void append_parameters(std::string& out, nb::handle parameters) {
    // A one-dimensional float64 vector is read element by element without making a Python object
    // for each. [0.5, 1.25] gives "0.5000_1.2500", the same text a list of those floats gets from
    // the loop below, so both forms of input lead to the same key.
    if (korvane::ml::float64_array v{parameters}; v && v.ndim() == 1) {
        for (Py_ssize_t i = 0; i < v.length(); ++i) {
            if (i) out += '_';
            append_fixed4(out, v.at(i));
        }
        return;
    }
    // Anything else is simply iterated. An empty input adds no text at all, which leaves two
    // adjacent underscores in the text result_hash builds.
    bool first = true;
    for (nb::handle item : parameters) {
        if (!first) out += '_';
        first = false;
        append_formatted(out, item);
    }
}

/// The first 16 hexadecimal characters of the SHA-256 of `text`.
nb::str key_of(const std::string& text) {
    native::sha256 hash;
    hash.update(text);
    // Sixteen hexadecimal characters carry 64 bits of the digest. The buffer has no room for a
    // terminator, so the length is passed explicitly when the str is made.
    char hex[16];
    native::hex_prefix(hash.finish(), 16, hex);
    return nb::str(hex, 16);
}

// ------------------------------------------------------------ keys

nb::str circuit_hash(nb::handle, nb::handle circuit, nb::str backend_name) {
    // The kind check comes before the circuit's attributes are read for the key.
    model::require_circuit_kind(circuit, model::circuit_kind::backend, "QuantumCircuitCache");
    nb::object n_qubits = circuit.attr("n_qubits"_n);
    nb::object gates = circuit.attr("gates"_n);
    std::string text;
    append_str(text, n_qubits);
    text += '_';
    // The gate count follows the qubit count. With gate values "h" on qubit 0 and "cx" on qubits 0
    // and 1, two qubits and backend "sim", the finished text is "2_2_h_0_cx_0,1_sim"; a circuit
    // without gates gives "2_0__sim". Changing a separator or the order of the parts changes the
    // keys, so entries already stored would no longer be found.
    text += std::to_string(size_of(gates));
    text += '_';
    bool first = true;
    for (nb::handle gate : gates) {
        if (!first) text += '_';
        first = false;
        nb::object type = gate.attr("gate_type"_n);
        // A recognised gate type takes its text from the native table, which saves a Python
        // attribute read per gate; an unrecognised one is asked for its `value`. The table text
        // has to equal the Python `value`, or the documented key format no longer holds.
        if (auto kind = model::backend::find_gate_kind(type))
            text += model::backend::info(*kind).value;
        else
            append_str(text, type.attr("value"_n));
        text += '_';
        bool first_qubit = true;
        // Qubits are written in the order the gate lists them, so a two-qubit gate on 0,1 and the
        // same gate on 1,0 get different keys.
        for (nb::handle q : gate.attr("qubits"_n)) {
            if (!first_qubit) text += ',';
            first_qubit = false;
            append_str(text, q);
        }
    }
    text += '_';
    text += pyglue::utf8(backend_name);
    return key_of(text);
}

nb::str result_hash(nb::handle self, nb::handle circuit, nb::handle parameters, nb::int_ shots) {
    // The call passes no backend name, so the default of `_circuit_hash` applies and a result key
    // does not tell backends apart. A caller that needs results kept separate per backend needs a
    // separate cache for each.
    nb::object circuit_key = self.attr("_circuit_hash"_n)(circuit);
    std::string text;
    append_str(text, circuit_key);
    text += '_';
    append_parameters(text, parameters);
    text += '_';
    // Shots come last: a circuit key K with parameters [0.5, 1.25] and 1000 shots is hashed as
    // "K_0.5000_1.2500_1000". The same circuit and parameters at another shot count are therefore
    // a separate entry.
    append_str(text, shots);
    return key_of(text);
}

nb::object circuit_key(nb::handle self, nb::handle circuit, nb::handle backend_name) {
    return self.attr("_circuit_hash"_n)(circuit, backend_name);
}

nb::object result_key(nb::handle self, nb::handle circuit, nb::handle parameters, nb::handle shots) {
    return self.attr("_result_hash"_n)(circuit, parameters, shots);
}

// ------------------------------------------------------------ the results level's index

std::optional<double> indexable_time(nb::handle t) {
    // A time can enter the index only if comparing it as a double gives the same answer as
    // comparing the Python objects. NaN is turned away because it has no place in an order, and
    // float subclasses because they may define their own comparison.
    if (PyFloat_CheckExact(t.ptr())) {
        double v = PyFloat_AS_DOUBLE(t.ptr());
        if (!std::isnan(v)) return v;
    } else if (PyLong_CheckExact(t.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
        // Ints up to 2^53 in magnitude convert to double exactly. Beyond that two different ints
        // can round to one double: 2^53 + 1 becomes 2^53, and the index would see a tie where
        // Python sees an order.
        if (!overflow && v <= (1LL << 53) && v >= -(1LL << 53)) return double(v);
    }
    return std::nullopt;
}

std::optional<std::string_view> indexable_key(nb::handle key) {
    // A str subclass may define its own equality or hash, so only exact strs are indexed. The
    // returned view does not own its text; the key must stay alive while the view is in use.
    if (!PyUnicode_CheckExact(key.ptr())) return std::nullopt;
    return pyglue::utf8(key);
}

/// Which key of a cache's results level was stored earliest, while the level is the dict it mirrors.
struct result_index {
    // Holds a key and its stored-at time for each entry, kept in step with the dict by record and
    // forget.
    native::oldest_first order;
    PyObject* level = nullptr;  // identity only
    // The level's version tag as stamp last saw it; it means nothing unless `trusted` is set.
    uint64_t version = 0;
    // False means the order may lack entries, and mirrors then refuses. Only reset and a full walk
    // in scan_oldest set it to true; record and stamp can only keep or clear it.
    bool trusted = false;

    // Ask this before writing to the level: a write moves the version tag, so the answer
    // afterwards would be no even for the cache's own change. Identity is checked as well as the
    // version because `_result_memo` can be rebound to another dict.
    bool mirrors(nb::handle memo) const {
        if (!trusted || memo.ptr() != level || !PyDict_CheckExact(memo.ptr())) return false;
        std::optional<uint64_t> v = version_of(memo.ptr());
        return v && *v == version;
    }
    /// After the cache's own write to `memo`.
    void stamp(nb::handle memo) {
        // Call this straight after the cache's own write and the matching change to `order`. It
        // adopts whatever version it finds, so a foreign write that slipped in between would be
        // taken as known. When no version tag can be read, trust is dropped and evictions fall
        // back to the scan.
        std::optional<uint64_t> v = version_of(memo.ptr());
        level = memo.ptr();
        version = v.value_or(0);
        trusted = trusted && v.has_value();
    }
    /// An empty level: the index is empty too.
    void reset(nb::handle memo) {
        order.clear();
        // Trust is set before stamp runs, because stamp may clear it but never grants it. The
        // caller must be sure that the level is empty; this function does not check.
        trusted = PyDict_CheckExact(memo.ptr());
        stamp(memo);
    }
    void record(nb::handle key, nb::handle time) {
        std::optional<std::string_view> k = indexable_key(key);
        std::optional<double> t = indexable_time(time);
        // One entry that cannot be indexed spoils the whole index, since that entry might be the
        // earliest and the index would never name it.
        if (k && t)
            order.store(*k, *t);
        else
            trusted = false;
    }
    void forget(nb::handle key) {
        // A key that is not an exact str was never stored in `order`, so there is nothing to erase
        // for it.
        if (std::optional<std::string_view> k = indexable_key(key)) order.erase(*k);
    }
};

// The index sits beside the cache object, looked up by its pointer, and is not an attribute of it.
// Python code that copies or inspects the instance's attributes does not meet it.
korvane::ml::side_table<result_index> indexes;

/// The index of `self`'s results level, made on first use (empty, and trusted, for an empty level); null
/// for a cache that cannot be weakly referenced.
result_index* index_of(nb::handle self, nb::handle memo) {
    if (result_index* found = indexes.find(self.ptr())) return found;
    result_index* made = indexes.find_or_make(self.ptr());
    // An index first made over a level that already has entries stays untrusted, and the first
    // eviction that needs it scans the level.
    if (made && PyDict_CheckExact(memo.ptr()) && PyDict_GET_SIZE(memo.ptr()) == 0) made->reset(memo);
    return made;
}

/// The stored-at time of a results entry: element 1 of the pair.
nb::object stored_at(nb::handle entry) {
    // The int 1 is made once and deliberately kept for the life of the process, so reading a time
    // does not build a new index object on each call.
    static PyObject* one = PyLong_FromLong(1);
    return entry[nb::handle(one)];
}

/// The key with the smallest stored-at time, the first in the level's order among equal times, found by a
/// walk over a snapshot of the keys. When every entry is indexable the index is rebuilt from the walk.
nb::object scan_oldest(nb::handle memo, result_index* index) {
    // The walk goes over a list of keys, not the dict itself, because reading entries and
    // comparing times may run Python code that changes the level. The list also keeps the keys
    // alive for the views taken below.
    nb::object keys = pyglue::list_of(memo);
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    // An empty level that counts as full, as can happen with a limit of zero, ends here.
    // cache_execution_result has written nothing by then, so the ValueError leaves the level as it
    // was.
    if (n == 0) pyglue::raise(PyExc_ValueError, "min() arg is an empty sequence");
    std::vector<nb::object> times;
    times.reserve((size_t) n);
    bool indexable = index && PyDict_CheckExact(memo.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle key = PyList_GET_ITEM(keys.ptr(), i);
        times.push_back(stored_at(nb::object(nb::handle(memo)[nb::handle(key)])));
        // A single unsuitable key or time rules out the rebuild, and the plain comparison at the
        // end picks the entry instead.
        indexable = indexable && indexable_key(key) && indexable_time(times.back());
    }
    if (indexable) {
        // Old contents are dropped first, as they may name keys the level no longer has. The
        // entries then go in following the level's order, which is what decides between equal
        // times.
        index->order.clear();
        for (Py_ssize_t i = 0; i < n; ++i)
            index->order.store(*indexable_key(PyList_GET_ITEM(keys.ptr(), i)), *indexable_time(times[(size_t) i]));
        // Trust must be set before the stamp, which keeps a true value only if the dict's version
        // can be read. If it cannot, the key found here is still correct for this eviction.
        index->trusted = true;
        index->stamp(memo);
        // The text is copied out of the index, and the str built from it equals the stored key
        // without being the same object; a dict lookup needs no more than that.
        std::string oldest = *index->order.oldest();
        return nb::str(oldest.data(), oldest.size());
    }
    // The strict comparison keeps the earlier entry among equal times: for times 5, 3, 3 the
    // second key wins, as it would with Python's `min`.
    Py_ssize_t best = 0;
    for (Py_ssize_t i = 1; i < n; ++i)
        if (pyglue::less(times[(size_t) i], times[(size_t) best])) best = i;
    return nb::borrow(PyList_GET_ITEM(keys.ptr(), best));
}

// ------------------------------------------------------------ QuantumCircuitCache: levels

void cache_init(nb::handle self, nb::int_ max_compiled_circuits, nb::int_ max_results, double result_ttl) {
    // Running this again on a live cache installs new, empty levels. An index left from before
    // then fails its identity or version check, and the next put resets it because the new results
    // level is empty.
    self.attr("_compiled_cache"_n) = ordered_dict();
    self.attr("_compiled_lru_max"_n) = max_compiled_circuits;
    self.attr("_result_memo"_n) = nb::dict();
    self.attr("_result_max"_n) = max_results;
    self.attr("result_ttl"_n) = nb::float_(result_ttl);
    self.attr("_optimized_cache"_n) = nb::dict();
    self.attr("hits"_n) = nb::int_(0);
    self.attr("misses"_n) = nb::int_(0);
    self.attr("evictions"_n) = nb::int_(0);
}

nb::object get_compiled_circuit(nb::handle self, nb::handle circuit, nb::str backend_name) {
    nb::object key = circuit_key(self, circuit, backend_name);
    nb::object level = self.attr("_compiled_cache"_n);
    // A membership test, not a test of the value, decides between hit and miss. A stored None
    // counts as a hit even though the caller cannot tell it from a miss.
    if (!pyglue::contains(level, key)) {
        bump(self, "misses"_n);
        return nb::none();
    }
    bump(self, "hits"_n);
    // This keeps the OrderedDict sorted by use, with the least recently used entry at the front,
    // where cache_compiled_circuit takes its victim.
    level.attr("move_to_end"_n)(key);
    return nb::object(nb::handle(level)[nb::handle(key)]);
}

void cache_compiled_circuit(nb::handle self, nb::handle circuit, nb::str backend_name, nb::handle compiled) {
    nb::object key = circuit_key(self, circuit, backend_name);
    nb::object level = self.attr("_compiled_cache"_n);
    // The test does not ask whether the key is already present, so storing again under an existing
    // key in a full level also drops the front entry. At most one entry leaves per put, so a level
    // above a lowered limit does not shrink to it at once.
    if (korvane::ml::is_full(level, self.attr("_compiled_lru_max"_n))) {
        nb::object front = korvane::ml::pop_front(level);
        bump(self, "evictions"_n);
        if (module_log.enabled(pyglue::logger::DEBUG))
            module_log.debug("Evicted compiled circuit: " + pyglue::str(pyglue::item(front, 0)));
    }
    // A new key joins at the recently used end. Assigning to an existing key replaces the value
    // but keeps its position in an OrderedDict; only a lookup moves it.
    nb::handle{level}[nb::handle(key)] = nb::handle(compiled);
    if (module_log.enabled(pyglue::logger::DEBUG)) module_log.debug("Cached compiled circuit: " + pyglue::str(key));
}

nb::object get_execution_result(nb::handle self, nb::handle circuit, nb::handle parameters, nb::int_ shots) {
    nb::object key = result_key(self, circuit, parameters, shots);
    nb::object memo = self.attr("_result_memo"_n);
    if (pyglue::contains(memo, key)) {
        // The entry is held by its own reference, so the result stays valid even if code run by
        // the comparison below removes it from the level.
        nb::object entry = nb::object(nb::handle(memo)[nb::handle(key)]);
        nb::object result = pyglue::item(entry, 0);
        nb::object age = pyglue::subtract(pyglue::wall_clock(this_module), stored_at(entry));
        // The comparison is strict: with a time to live of 300, an age of 299.9 is a hit and an
        // age of 300 has expired. Entries store when they were written, not when they end, so a
        // changed `result_ttl` also applies to entries already present.
        if (pyglue::less(age, self.attr("result_ttl"_n))) {
            bump(self, "hits"_n);
            if (module_log.enabled(pyglue::logger::DEBUG))
                module_log.debug("Cache hit for result: " + pyglue::str(key));
            return result;
        }
        result_index* index = index_of(self, memo);
        // This has to be settled before the deletion, which changes the version tag that mirrors
        // compares.
        bool mirrored = index && index->mirrors(memo);
        nb::del(memo[key]);
        if (mirrored) {
            // Only an index that matched before the deletion is updated. One that was already out
            // of step is not stamped, since that would hide the earlier foreign write; the next
            // eviction rebuilds it.
            index->forget(key);
            index->stamp(memo);
        }
        if (module_log.enabled(pyglue::logger::DEBUG)) module_log.debug("Result expired: " + pyglue::str(key));
    }
    // An absent key and an expired entry both end up here and count as one miss each.
    bump(self, "misses"_n);
    return nb::none();
}

void cache_execution_result(nb::handle self, nb::handle circuit, nb::handle parameters, nb::int_ shots,
                            nb::handle result) {
    nb::object key = result_key(self, circuit, parameters, shots);
    nb::object memo = self.attr("_result_memo"_n);
    result_index* index = index_of(self, memo);
    // Taken before the level changes and carried through the function; it tells whether the index
    // may be updated alongside the writes below.
    bool mirrored = index && index->mirrors(memo);
    // A level that someone else emptied needs no scan, because an empty index describes it
    // exactly. reset may still leave the index untrusted when no version tag is available, so
    // `mirrored` is read back from it.
    if (index && !mirrored && PyDict_CheckExact(memo.ptr()) && PyDict_GET_SIZE(memo.ptr()) == 0) {
        index->reset(memo);
        mirrored = index->trusted;
    }
    // As on the compiled level, an existing key gets no exemption: replacing an entry in a full
    // level still evicts the one stored earliest, which may be that same entry.
    if (korvane::ml::is_full(memo, self.attr("_result_max"_n))) {
        nb::object oldest;
        // Equal sizes are a further guard beside the version check, and the nonzero size ensures
        // that oldest() has something to return. A failed guard costs one walk over the level.
        if (mirrored && index->order.size() == (size_t) PyDict_GET_SIZE(memo.ptr()) && index->order.size()) {
            // Copied because forget, called below, erases this key from the index.
            std::string k = *index->order.oldest();
            oldest = nb::str(k.data(), k.size());
        } else {
            oldest = scan_oldest(memo, index);
            // Asked again because the scan may have rebuilt and stamped the index. If it could
            // not, this is false and the deletion and the store below leave the index alone.
            mirrored = index && index->mirrors(memo);
        }
        // The entry is released after the index has seen the deletion, so nothing its release runs goes unseen.
        nb::object gone = nb::object(nb::handle(memo)[nb::handle(oldest)]);
        nb::del(memo[oldest]);
        if (mirrored) {
            index->forget(oldest);
            index->stamp(memo);
        }
        bump(self, "evictions"_n);
        if (module_log.enabled(pyglue::logger::DEBUG)) module_log.debug("Evicted result: " + pyglue::str(oldest));
    }
    // The clock is read after any eviction, so the entry's age starts when it is stored. The order
    // (result, time) is what get_execution_result and stored_at rely on.
    nb::object stored = pyglue::wall_clock(this_module);
    nb::object pair = nb::make_tuple(result, stored);
    // Holds on to a pair about to be overwritten until the function returns. If the assignment
    // released it at once, its destruction could run Python code that writes to the level before
    // the stamp, and the stamp would then accept that write as the cache's own.
    nb::object replaced = PyDict_Check(memo.ptr()) ? pyglue::find_item(memo, key) : nb::object();
    nb::handle{memo}[nb::handle(key)] = nb::handle(pair);
    if (mirrored) {
        // record comes before stamp so that a time or key that cannot be indexed clears trust
        // first; stamp then leaves it cleared, and the next eviction scans.
        index->record(key, stored);
        index->stamp(memo);
    }
    if (module_log.enabled(pyglue::logger::DEBUG)) module_log.debug("Cached result: " + pyglue::str(key));
}

nb::object get_optimized_circuit(nb::handle self, nb::handle circuit) {
    // The key is made without a backend name, so an optimized form is shared by all backends. It
    // must be computed as in cache_optimized_circuit, or lookups would miss what was stored.
    nb::object key = self.attr("_circuit_hash"_n)(circuit);
    nb::object level = self.attr("_optimized_cache"_n);
    if (!pyglue::contains(level, key)) {
        bump(self, "misses"_n);
        return nb::none();
    }
    bump(self, "hits"_n);
    return nb::object(nb::handle(level)[nb::handle(key)]);
}

void cache_optimized_circuit(nb::handle self, nb::handle original, nb::handle optimized) {
    nb::object key = self.attr("_circuit_hash"_n)(original);
    nb::object level = self.attr("_optimized_cache"_n);
    // A later store under the same structure replaces the earlier one. No limit is checked here
    // and no eviction is counted, so this level grows with the number of distinct structures until
    // it is cleared.
    nb::handle{level}[nb::handle(key)] = nb::handle(optimized);
    if (module_log.enabled(pyglue::logger::DEBUG)) module_log.debug("Cached optimized circuit: " + pyglue::str(key));
}

// ------------------------------------------------------------ QuantumCircuitCache: maintenance

/// size / limit * 100, as Python computes it (ZeroDivisionError for a zero limit).
nb::object usage(nb::handle level, nb::handle limit) {
    // For example, 45 entries under a limit of 50 give 0.9 and then 90.0. A level above a lowered
    // limit reports more than 100.
    nb::object ratio = pyglue::true_divide(nb::int_(size_of(level)), limit);
    return pyglue::multiply(ratio, nb::int_(100));
}

nb::dict get_stats(nb::handle self) {
    nb::object hits = self.attr("hits"_n), misses = self.attr("misses"_n);
    nb::object total = pyglue::add(hits, misses);
    // Before the first lookup the rate is the int 0, which avoids a division by zero. Hits and
    // misses are counted together for the three levels, so the rate does not say which level
    // served well.
    nb::object rate = pyglue::greater(total, nb::int_(0)) ? pyglue::true_divide(hits, total) : nb::int_(0);
    nb::object compiled = self.attr("_compiled_cache"_n), memo = self.attr("_result_memo"_n),
               optimized = self.attr("_optimized_cache"_n);
    // Both percentages are computed before the dict is filled, so an error from a zero limit
    // leaves no partial statistics.
    nb::object compiled_pct = usage(compiled, self.attr("_compiled_lru_max"_n));
    nb::object result_pct = usage(memo, self.attr("_result_max"_n));
    nb::dict stats;
    stats["hits"_n] = hits;
    stats["misses"_n] = misses;
    stats["evictions"_n] = self.attr("evictions"_n);
    stats["hit_rate"_n] = rate;
    stats["compiled_circuits"_n] = nb::int_(size_of(compiled));
    stats["cached_results"_n] = nb::int_(size_of(memo));
    stats["optimized_circuits"_n] = nb::int_(size_of(optimized));
    stats["compiled_usage_pct"_n] = compiled_pct;
    stats["result_usage_pct"_n] = result_pct;
    return stats;
}

void clear(nb::handle self, std::optional<nb::str> level) {
    // Without a level each test succeeds, so all three blocks run. A name that matches none of
    // them clears nothing and raises nothing.
    auto selects = [&](const char* name) { return !level || level->equal(nb::str(name)); };
    if (selects("compiled")) {
        self.attr("_compiled_cache"_n).attr("clear"_n)();
        module_log.info("Cleared compiled circuit cache");
    }
    if (selects("results")) {
        nb::object memo = self.attr("_result_memo"_n);
        memo.attr("clear"_n)();
        // The reset follows the clear, because it takes the level to be empty and records the
        // version the clear left behind.
        if (result_index* index = index_of(self, memo)) index->reset(memo);
        module_log.info("Cleared execution result cache");
    }
    if (selects("optimized")) {
        self.attr("_optimized_cache"_n).attr("clear"_n)();
        module_log.info("Cleared optimized circuit cache");
    }
    // Clearing a single level keeps the counters, since they also cover lookups on the other
    // levels.
    if (!level) {
        self.attr("hits"_n) = nb::int_(0);
        self.attr("misses"_n) = nb::int_(0);
        self.attr("evictions"_n) = nb::int_(0);
    }
}

void cleanup_expired(nb::handle self) {
    // The clock and the time to live are read once, so all entries are judged against the same
    // moment however long the walk takes.
    nb::object current = pyglue::wall_clock(this_module);
    nb::object ttl = self.attr("result_ttl"_n);
    nb::object memo = self.attr("_result_memo"_n);
    // Collect first, over the level's own iterator: a change to the level during the walk is the
    // platform's RuntimeError, raised before anything is deleted.
    nb::list expired;
    for (nb::handle item : memo.attr("items"_n)()) {
        nb::object key = pyglue::item(item, 0);
        nb::object entry = pyglue::item(item, 1);
        nb::object age = pyglue::subtract(current, stored_at(entry));
        // This is the exact complement of the strict test in get_execution_result: an entry whose
        // age equals the time to live is expired in both places.
        if (pyglue::greater_equal(age, ttl)) expired.append(key);
    }
    if (nb::len(expired) == 0) return;
    result_index* index = index_of(self, memo);
    // Decided once, before the first deletion, since each deletion changes the version tag. The
    // stamps in the loop then keep the index in step.
    bool mirrored = index && index->mirrors(memo);
    for (nb::handle key : expired) {
        nb::del(memo[key]);
        if (mirrored) {
            // Updating after each deletion, not once at the end, means that an exception from a
            // later deletion does not leave the index listing keys that are already gone.
            index->forget(key);
            index->stamp(memo);
        }
    }
    module_log.info("Cleaned up " + std::to_string(nb::len(expired)) + " expired results");
}

void prewarm(nb::handle self, nb::list circuits, nb::str backend_name) {
    for (nb::handle circuit : circuits) {
        nb::object key = circuit_key(self, circuit, backend_name);
        if (module_log.enabled(pyglue::logger::DEBUG)) module_log.debug("Prewarmed circuit: " + pyglue::str(key));
    }
}

void define_quantum_circuit_cache(nb::module_& m) {
    nb::object cls =
        pyglue::class_builder(m, "QuantumCircuitCache")
            .doc(
                "Multi-level cache of backend-interface circuits.\n\n"
                "Three levels under keys made from a circuit's structure (its qubit count and each gate's type\n"
                "and qubits, in order; never the gates' angles, labels or the circuit's metadata):\n\n"
                "- compiled: structure plus backend name -> compiled form, least recently used first out;\n"
                "- results: structure plus the side parameter vector, each element read at four decimals\n"
                "  (format ``.4f``), plus shots -> ExecutionResult, with a time to live; a full level drops the\n"
                "  entry stored earliest;\n"
                "- optimized: structure -> optimized circuit, without a limit.\n\n"
                "Contracts the keys imply: the angles travel in the parameter vector beside the circuit, so a\n"
                "caller passes every angle of the circuit in ``parameters``, since the gates' own angles are\n"
                "not read (two circuits that differ only in them share every entry); values that print alike at four "
                "decimals share a result,\n"
                "so finite differences with steps below about 1e-4 read one result (a zero gradient); the\n"
                "optimized level returns the circuit stored for the first angles seen, so re-bind the angles\n"
                "before running it. Lookups return the stored object itself, or None.")
            .def("__init__",
                 {"self",
                  {"max_compiled_circuits", nb::int_(1000)},
                  {"max_results", nb::int_(5000)},
                  {"result_ttl", nb::float_(300.0)}},
                 cache_init)
            .def("get_compiled_circuit", {"self", "circuit", "backend_name"}, get_compiled_circuit,
                 "Get the compiled form stored for this circuit structure and backend, or None")
            .def("cache_compiled_circuit", {"self", "circuit", "backend_name", "compiled_circuit"},
                 cache_compiled_circuit,
                 "Store a compiled form; a full level first drops its least recently used entry")
            .def("get_execution_result", {"self", "circuit", "parameters", "shots"}, get_execution_result,
                 "Get the stored result for this structure, parameter vector (at four decimals) and shot count,\n"
                 "or None; an entry as old as result_ttl or older is removed and counts as a miss")
            .def("cache_execution_result", {"self", "circuit", "parameters", "shots", "result"}, cache_execution_result,
                 "Store a result with the current time; a full level first drops the entry stored earliest")
            .def("get_optimized_circuit", {"self", "circuit"}, get_optimized_circuit,
                 "Get the optimized circuit stored for this structure, or None (it carries the angles of the\n"
                 "circuit it was made from: re-bind before running)")
            .def("cache_optimized_circuit", {"self", "original", "optimized"}, cache_optimized_circuit,
                 "Store an optimized circuit under the structure key of the original")
            .def("_circuit_hash", {"self", "circuit", {"backend_name", nb::str("")}}, circuit_hash,
                 "Structure key: SHA-256 of \"{n_qubits}_{len(gates)}_{gate tokens}_{backend_name}\", first 16\n"
                 "hexadecimal characters; a gate token is \"{gate_type.value}_{qubits joined by ','}\"")
            .def("_result_hash", {"self", "circuit", "parameters", "shots"}, result_hash,
                 "Result key: SHA-256 of \"{circuit key}_{parameters at .4f joined by '_'}_{shots}\", first 16\n"
                 "hexadecimal characters")
            .def("get_stats", {"self"}, get_stats, "Get cache statistics")
            .def("clear", {"self", {"level", nb::none()}}, clear,
                 "Clear one level (\"compiled\", \"results\" or \"optimized\") or, with None, all levels and the\n"
                 "counters")
            .def("cleanup_expired", {"self"}, cleanup_expired, "Remove expired execution results")
            .def("prewarm", {"self", "circuits", {"backend_name", nb::str("")}}, prewarm,
                 "Compute and log the structure keys of circuits ahead of use; nothing is stored")
            .finish();
    // The class is kept because AdaptiveCircuitCache takes it as its base and adaptive_init calls
    // its `__init__`.
    cache_class = cls;
}

// ------------------------------------------------------------ AdaptiveCircuitCache

void adaptive_init(nb::handle self, nb::int_ initial_compiled_size, nb::int_ initial_result_size,
                   double max_memory_mb) {
    // Both sizes are checked before any attribute is set, so a refused construction leaves no
    // half-filled levels. The comparison works on Python ints and so holds for values of any size.
    for (auto [name, size] : {std::pair{"initial_compiled_size", &initial_compiled_size},
                              std::pair{"initial_result_size", &initial_result_size}})
        if (pyglue::less(*size, nb::int_(0)))
            pyglue::raise(PyExc_ValueError, std::string(name) + " must be non-negative, got " + pyglue::str(*size));
    // Written as a negated comparison so that NaN is refused too: `NaN >= 0.0` is false, while a
    // plain `max_memory_mb < 0.0` would let it through.
    if (!(max_memory_mb >= 0.0))
        pyglue::raise(PyExc_ValueError,
                      "max_memory_mb must be a non-negative number, got " + pyglue::float_repr(max_memory_mb));
    // The first entry is passed by position and the other two are matched, in this order, with the
    // names in `keywords`; the two lists must change together. The time to live is not passed, so
    // the base default of 300 seconds applies.
    PyObject* args[] = {self.ptr(), initial_compiled_size.ptr(), initial_result_size.ptr()};
    static PyObject* keywords = Py_BuildValue("(OO)", "max_compiled_circuits"_n.ptr(), "max_results"_n.ptr());
    // The base `__init__` is taken from the class itself. Looked up on `self` it would be this
    // function again, and the call would recurse.
    nb::object base_init = cache_class.get().attr("__init__"_n);
    pyglue::vectorcall(base_init, args, 1, keywords);
    self.attr("max_memory_mb"_n) = nb::float_(max_memory_mb);
    // The initial sizes are kept apart from the working limits because adapt_cache_sizes uses them
    // as floors when it shrinks.
    self.attr("initial_compiled_size"_n) = initial_compiled_size;
    self.attr("initial_result_size"_n) = initial_result_size;
    self.attr("access_counts"_n) = nb::dict();
    // The interval starts at construction, so with the default 60 seconds the first minute of
    // calls to adapt_cache_sizes changes nothing.
    self.attr("last_adaptation_time"_n) = pyglue::wall_clock(this_module);
    self.attr("adaptation_interval"_n) = nb::float_(60.0);
}

/// int(limit * factor)
nb::object scaled(nb::handle limit, double factor) {
    // The product is truncated toward zero: 7 * 1.2 is 8.4 and becomes 8, while 4 * 1.2 is 4.8 and
    // stays 4.
    nb::object product = pyglue::multiply(limit, nb::float_(factor));
    return nb::int_(product);
}

void adapt_cache_sizes(nb::handle self) {
    nb::object elapsed =
        pyglue::subtract(pyglue::wall_clock(this_module), nb::object(self.attr("last_adaptation_time"_n)));
    // An early call returns without touching the timestamp, so frequent calls do not postpone the
    // next adaptation. A clock set back makes the elapsed time negative, which also returns here.
    if (pyglue::less(elapsed, self.attr("adaptation_interval"_n))) return;

    // One set of statistics serves all decisions below, so growing the compiled limit does not
    // affect the test for the results limit.
    nb::object stats = self.attr("get_stats"_n)();
    auto stat = [&](const pyglue::name& key) { return nb::object(nb::handle(stats)[nb::handle(key)]); };
    nb::object rate = stat("hit_rate"_n);
    nb::float_ ninety(90.0);
    // Growth needs a rate above 0.8 and shrinking one below 0.3, so a pass never does both. From
    // 0.3 to 0.8 inclusive the limits stay as they are and only the timestamp moves.
    bool grow = pyglue::greater(rate, nb::float_(0.8));
    // Exactly 90 percent is not enough: with a limit of 500, 450 entries leave it alone, while 451
    // entries (90.2 percent) raise it to 600.
    if (grow && pyglue::greater(stat("compiled_usage_pct"_n), ninety)) {
        nb::object size = scaled(self.attr("_compiled_lru_max"_n), 1.2);
        module_log.info("Increasing compiled cache size to " + pyglue::str(size));
        self.attr("_compiled_lru_max"_n) = size;
    }
    if (grow && pyglue::greater(stat("result_usage_pct"_n), ninety)) {
        nb::object size = scaled(self.attr("_result_max"_n), 1.2);
        module_log.info("Increasing result cache size to " + pyglue::str(size));
        self.attr("_result_max"_n) = size;
    }
    if (pyglue::less(rate, nb::float_(0.3))) {
        auto shrink = [&](const pyglue::name& limit, const pyglue::name& floor) {
            // With a floor of 500, a limit of 720 first drops to 576; the next pass computes 460
            // and settles on 500. A limit that was set by hand below its initial size is raised to
            // that size here.
            nb::object smaller = scaled(self.attr(limit), 0.8), least = self.attr(floor);
            self.attr(limit) = pyglue::greater(smaller, least) ? smaller : least;  // max(floor, smaller)
        };
        shrink("_compiled_lru_max"_n, "initial_compiled_size"_n);
        shrink("_result_max"_n, "initial_result_size"_n);
        module_log.info("Decreased cache sizes due to low hit rate");
    }
    // The clock is read again after the work, and this runs even when no limit changed, so each
    // completed pass starts a full new interval.
    self.attr("last_adaptation_time"_n) = pyglue::wall_clock(this_module);
}

void define_adaptive_circuit_cache(nb::module_& m) {
    // Only construction and resizing are defined here; the lookups, stores and statistics are
    // inherited from the base class passed to finish.
    pyglue::class_builder(m, "AdaptiveCircuitCache")
        .doc(
            "Circuit cache that resizes its compiled and results levels from its own statistics.\n\n"
            "adapt_cache_sizes acts at most once per adaptation_interval (60 s): with a hit rate above 0.8 a\n"
            "level more than 90% full grows by 1.2 (truncated), with a hit rate below 0.3 both levels shrink\n"
            "by 0.8, never below their initial sizes. Limits grow without an upper bound, and max_memory_mb\n"
            "is stored but never consulted: callers that need a memory bound cap _compiled_lru_max and\n"
            "_result_max themselves. Entries are never removed by adaptation. A negative size or a negative or\n"
            "NaN max_memory_mb is refused with ValueError; a size of 0 stores nothing on its level.")
        .def("__init__",
             {"self",
              {"initial_compiled_size", nb::int_(500)},
              {"initial_result_size", nb::int_(2500)},
              {"max_memory_mb", nb::float_(500.0)}},
             adaptive_init)
        .def("adapt_cache_sizes", {"self"}, adapt_cache_sizes, "Adapt cache sizes based on usage patterns")
        .finish({cache_class});
}

}  // namespace

NB_MODULE(execution_memo, m) {
    m.doc() = "Multi-level caching of backend-interface circuits: QuantumCircuitCache and AdaptiveCircuitCache.";
    // Binding comes first because the cache functions read the clock through this module
    // reference.
    this_module.bind(m);
    pyglue::import_names(m, "korvane.backends.backend_protocol", {"QuantumCircuit", "ExecutionResult"});
    // The container class has to be in place before a cache can be constructed, since cache_init
    // calls it.
    ordered_dict = korvane::ml::export_host_libraries(m, module_log);
    // The base class must be defined first: the next call reads cache_class to build its subclass.
    define_quantum_circuit_cache(m);
    define_adaptive_circuit_cache(m);
}
