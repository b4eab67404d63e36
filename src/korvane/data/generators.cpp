// korvane.data.generators: batch generators feeding a training loop with (x_batch, y_batch) tuples.
//
// Invariants:
// - Every generator is a plain Python class whose state lives in public attributes, read at each call, so
//   callers may reassign them between calls.
// - Every shuffle and draw calls the `rng` attribute's own RandomState methods (the streaming generator
//   numpy.random.permutation, looked up at each chunk), so seeded runs match NumPy bit for bit.
// - Batches are gathered with one integer-array indexing per array; no Python call runs per row.
// - The streaming generator reads only a chunk's rows from a NumPy archive: stored members by offset,
//   deflated ones through a decompressor that stops at the chunk's end and, while a pass reads its chunks
//   in order, goes on from where the previous chunk stopped (its position is kept, no file stays open).
//   HDF5 files are read range by range through h5py, imported at each read.
// - Sizes read from outside (batch and chunk sizes, label counts) are checked before they divide or index;
//   an augmentation or preprocessing step that changes the number of rows of a batch raises ValueError.
#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/paths.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

const pyglue::logger log_("korvane.data.generators");

// Assigned in NB_MODULE before the classes are defined. The constructors and ceil_div call these
// kept functions directly, whereas concatenate, where, empty and random.permutation are looked up
// through `numpy` at the time of use.
pyglue::kept<> numpy, random_state, arange, np_ceil, unique;
pyglue::module_ref this_module;

// Raises StopIteration with None as its value, which ends a Python for loop. Being noreturn, it
// lets callers go straight on to code that assumes another batch exists.
[[noreturn]] void stop_iteration() { pyglue::raise(PyExc_StopIteration, nb::none()); }

// Reads the attribute anew and converts it to a C++ integer, so a value reassigned from Python
// takes effect at the next call.
int64_t int_attr(nb::handle self, const pyglue::name& n) { return pyglue::scalar<int64_t>(self.attr(n), n.c_str()); }

// The constructors of the in-memory and streaming generators run this before ceil_div, which would
// otherwise divide by zero; a negative size would give a negative count.
void check_positive(int64_t value, const char* what) {
    if (value < 1)
        pyglue::raise(PyExc_ValueError, std::string(what) + " must be at least 1, got " + std::to_string(value));
}

/// int(np.ceil(n / d)), as the generators compute their counts.
int64_t ceil_div(int64_t n, int64_t d) {
    // The division is done in double and rounded up by NumPy, so a partial last group counts as
    // one: 100 samples in batches of 32 give ceil(3.125) = 4, while 96 give exactly 3. The divisor
    // must not be 0; both callers check that first.
    return pyglue::scalar<int64_t>(nb::int_(np_ceil(nb::float_(double(n) / double(d)))), "ceil");
}

// ------------------------------------------------------------ QuantumDataGenerator

/// TypeError for a hook that would be called (a true value) but cannot be; an augmentation object is named with
/// the method to pass instead, its apply.
void check_hook(nb::handle hook, const char* name) {
    // None and other false values mean "no step" and pass, matching the truth test batch_next
    // makes before it calls a hook. Checking at construction reports a bad hook before a batch has
    // been drawn.
    if (!pyglue::to_bool(hook) || nb::isinstance<nb::callable>(hook)) return;
    std::string message = std::string("Argument '") + name +
                          "' must be callable (a feature batch to a feature batch), got " + pyglue::type_name(hook);
    // Only the wording of the error depends on this lookup: an object with a callable apply is
    // still refused, but the message then says what to pass.
    nb::object apply = pyglue::find_attr(hook, "apply"_n);
    if (apply.is_valid() && nb::isinstance<nb::callable>(apply)) message += "; pass its apply method";
    pyglue::raise(PyExc_TypeError, message);
}

// The shuffle permutes `indices` in place, starting from the order the previous epoch left, so the
// order of an epoch depends on how many rewinds came before it as well as on the seed. With
// shuffle off, `indices` is left as it stands and is not sorted back.
void rewind(nb::handle self) {
    self.attr("current_index"_n) = nb::int_(0);
    if (pyglue::to_bool(self.attr("shuffle"_n))) self.attr("rng"_n).attr("shuffle"_n)(self.attr("indices"_n));
}

void batch_init(nb::handle self, nb::handle x_data, nb::handle y_data, int64_t batch_size, bool shuffle,
                nb::handle augmentation, nb::handle preprocessing, nb::int_ random_seed) {
    // All the checks run before the first attribute is set, so a refused argument leaves none of
    // the attributes below on the object.
    const size_t nx = nb::len(x_data), ny = nb::len(y_data);
    if (nx != ny)
        pyglue::raise(PyExc_ValueError,
                      "x_data and y_data must have same length: " + std::to_string(nx) + " vs " + std::to_string(ny));
    check_positive(batch_size, "batch_size");
    check_hook(augmentation, "augmentation");
    check_hook(preprocessing, "preprocessing");
    self.attr("x_data"_n) = x_data;
    self.attr("y_data"_n) = y_data;
    self.attr("batch_size"_n) = nb::int_(batch_size);
    self.attr("shuffle"_n) = nb::bool_(shuffle);
    self.attr("augmentation"_n) = augmentation;
    self.attr("preprocessing"_n) = preprocessing;
    self.attr("random_seed"_n) = random_seed;
    self.attr("n_samples"_n) = nb::int_(nx);
    const int64_t n_batches = ceil_div(int64_t(nx), batch_size);
    self.attr("n_batches"_n) = nb::int_(n_batches);
    // A RandomState private to this generator, seeded once. Each later shuffle advances it, so an
    // additional draw anywhere changes all the orders that follow for the same seed.
    nb::object rng = random_state(random_seed);
    self.attr("rng"_n) = rng;
    self.attr("indices"_n) = arange(nb::int_(nx));
    self.attr("current_index"_n) = nb::int_(0);
    // This first order is served only if next() is called without iter(). A for loop calls
    // __iter__, which rewinds and shuffles again, so its first epoch uses the second permutation
    // drawn from the seed.
    if (shuffle) rng.attr("shuffle"_n)(self.attr("indices"_n));
    log_.info("Initialized QuantumDataGenerator: " + std::to_string(nx) + " samples, " + std::to_string(n_batches) +
              " batches of size " + std::to_string(batch_size));
}

/// len(x), or -1 for an object that has no length.
Py_ssize_t rows_of(nb::handle x) {
    // Only TypeError, which len() raises for an object without a length, becomes -1. Other
    // exceptions raised by a __len__ reach the caller unchanged.
    try {
        return Py_ssize_t(nb::len(x));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return -1;
    }
}

/// `x` when it has `rows` rows (or either has no length to compare); ValueError naming the step otherwise, so
/// features never go out paired with labels of another batch size.
nb::object check_rows(nb::object x, Py_ssize_t rows, const char* step) {
    // A negative count means the labels have no length, so there is nothing to compare against and
    // the step's result is passed on as it is.
    if (rows < 0) return x;
    const Py_ssize_t got = rows_of(x);
    if (got < 0) return x;
    if (got != rows)
        pyglue::raise(PyExc_ValueError, std::string(step) + " returned " + std::to_string(got) +
                                            " rows for a batch of " + std::to_string(rows));
    return x;
}

// Serves the window [current_index, current_index + batch_size) of `indices`, cut at n_samples.
// With 100 samples and batches of 32 the windows start at 0, 32, 64 and 96, and the last one holds
// 4 rows. A finished generator keeps raising StopIteration until it is rewound.
nb::object batch_next(nb::handle self) {
    const int64_t start = int_attr(self, "current_index"_n), n = int_attr(self, "n_samples"_n);
    if (start >= n) stop_iteration();
    const int64_t end = std::min(start + int_attr(self, "batch_size"_n), n);
    // `order` is a run of row numbers, and the same one indexes both arrays, which is what keeps
    // features and labels paired. x_data and y_data must therefore accept an integer array as an
    // index, as NumPy arrays do.
    nb::object order = self.attr("indices"_n)[nb::slice(nb::int_(start), nb::int_(end), nb::none())];
    nb::object x = self.attr("x_data"_n)[order];
    nb::object y = self.attr("y_data"_n)[order];
    const Py_ssize_t rows = rows_of(y);  // the labels' rows, which x must keep
    nb::object augmentation = self.attr("augmentation"_n);
    // Augmentation runs before preprocessing, which receives its result. The row count is checked
    // after each step, so the error names the step that changed it; labels are passed to neither.
    if (pyglue::to_bool(augmentation)) x = check_rows(augmentation(x), rows, "augmentation");
    nb::object preprocessing = self.attr("preprocessing"_n);
    if (pyglue::to_bool(preprocessing)) x = check_rows(preprocessing(x), rows, "preprocessing");
    // The position moves only after both hooks have succeeded. If one raises, the next call serves
    // the same rows again instead of skipping them.
    self.attr("current_index"_n) = nb::int_(end);
    return nb::make_tuple(x, y);
}

// on_epoch_end goes through the `reset` attribute rather than calling rewind directly, so a
// subclass that overrides reset is honoured. __iter__ does call rewind directly and does not pass
// through such an override.
void define_quantum_data_generator(nb::module_& m) {
    pyglue::class_builder(m, "QuantumDataGenerator")
        .doc(
            "Batches of (features, labels) from in-memory arrays, reshuffled at every epoch.\n\n"
            "augmentation and preprocessing are callables from a feature batch to a feature batch, or a false\n"
            "value for none; any other object is refused (TypeError): pass an augmentation object's apply method\n"
            "(a pipeline is itself callable).")
        .def("__init__",
             {"self",
              "x_data",
              "y_data",
              {"batch_size", nb::int_(32)},
              {"shuffle", nb::bool_(true)},
              {"augmentation", nb::none()},
              {"preprocessing", nb::none()},
              {"random_seed", nb::int_(42)}},
             batch_init)
        .def(
            "__len__", {"self"}, [](nb::handle self) { return int_attr(self, "n_batches"_n); }, "Batches per epoch.")
        .def(
            "__iter__", {"self"},
            [](nb::handle self) {
                rewind(self);
                return nb::borrow(self);
            },
            "Rewind (reshuffling when shuffle is on) and return the generator.")
        .def("__next__", {"self"}, batch_next, "The next (x_batch, y_batch).")
        .def(
            "reset", {"self"}, [](nb::handle self) { rewind(self); }, "Rewind, reshuffling when shuffle is on.")
        .def(
            "on_epoch_end", {"self"}, [](nb::handle self) { self.attr("reset"_n)(); }, "Call reset().")
        .finish();
}

// ------------------------------------------------------------ InfiniteDataGenerator

nb::object checked_batch(nb::object value) {
    // Lets None through and otherwise accepts exactly the tuple type: a list or a tuple subclass,
    // such as a named tuple, raises TypeError.
    if (!value.is_none() && !PyTuple_CheckExact(value.ptr()))
        pyglue::raise(PyExc_TypeError, "Expected tuple, got " + pyglue::type_name(value));
    return value;
}

/// next(iterator), or a null object when it is used up (StopIteration and its subclasses).
nb::object step(nb::handle iterator) {
    // PyIter_Next returns null both at the end and on failure, and only the error indicator tells
    // them apart. An exception other than StopIteration is rethrown as a C++ exception, so a
    // failing base generator is not mistaken for one that has finished.
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item) return nb::steal(item);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw nb::python_error();
        PyErr_Clear();
    }
    return {};
}

// iter(base) is called here, so a base that is not iterable fails at construction. For a
// QuantumDataGenerator this call also rewinds it and, with shuffle on, reshuffles it.
void infinite_init(nb::handle self, nb::handle base, bool shuffle_on_reset) {
    self.attr("base_generator"_n) = base;
    self.attr("shuffle_on_reset"_n) = nb::bool_(shuffle_on_reset);
    self.attr("iterator"_n) = nb::iter(base);
    log_.info("Initialized InfiniteDataGenerator");
}

// Takes a batch from the current iterator and, when that is used up, starts the base again and
// takes the first batch of the new pass. The attributes are read at each call, so a reassigned
// base_generator is picked up at the next restart.
nb::object infinite_next(nb::handle self) {
    nb::object iterator = self.attr("iterator"_n);
    // PyIter_Next requires a real iterator, and `iterator` is a public attribute that may have
    // been reassigned, so its type is tested before each use.
    if (!PyIter_Check(iterator.ptr()))
        pyglue::raise(PyExc_TypeError, "'" + pyglue::type_name(iterator) + "' object is not an iterator");
    if (nb::object batch = step(iterator); batch.is_valid()) return checked_batch(batch);
    nb::object base = self.attr("base_generator"_n);
    // on_epoch_end is optional: a base without one is simply iterated again. With a
    // QuantumDataGenerator that shuffles, the hook shuffles once and iter(base) below shuffles
    // once more, so two permutations are drawn per restart.
    if (pyglue::to_bool(self.attr("shuffle_on_reset"_n)))
        if (nb::object hook = pyglue::find_attr(base, "on_epoch_end"_n); hook.is_valid()) hook();
    iterator = nb::iter(base);
    // Stored before the first batch is asked for, so later calls go on with the new pass rather
    // than with the used-up iterator.
    self.attr("iterator"_n) = iterator;
    nb::object batch = step(iterator);
    // Only one restart is tried per call. A base that yields nothing even when fresh ends the
    // iteration here; retrying in a loop would never return.
    if (!batch.is_valid()) stop_iteration();
    return checked_batch(batch);
}

void define_infinite_data_generator(nb::module_& m) {
    pyglue::class_builder(m, "InfiniteDataGenerator")
        .doc("Serves the batches of a wrapped generator without end, restarting it when a pass is used up.")
        .def("__init__", {"self", "base_generator", {"shuffle_on_reset", nb::bool_(true)}}, infinite_init)
        .def(
            "__iter__", {"self"}, [](nb::handle self) { return nb::borrow(self); }, "The generator itself.")
        .def("__next__", {"self"}, infinite_next, "The next batch, restarting the wrapped generator when needed.")
        .finish();
}

// ------------------------------------------------------------ StreamingDataGenerator

/// One .npy member of a NumPy archive, read by row range. Stored members are read at their offset;
/// deflated ones through zlib's raw decompressor, whose position is kept so the next range of a pass goes
/// on from there. No file stays open between reads.
struct npy_member {
    // `key` is the name as the caller gave it, without any ".npy" that was added to find the
    // member, because load_chunk compares it with the data_key and labels_key attributes.
    std::string path, key;
    int64_t data_offset = 0;  // of the member's bytes in the file
    int64_t compressed_size = 0;
    bool deflated = false;
    // The array: dtype, shape and where its rows start in the member.
    nb::object dtype;
    std::vector<int64_t> shape;
    // Row i of a C-ordered array starts at header_size + i * row_bytes, counted in uncompressed
    // member bytes. For float32 data of shape (1000, 28, 28), row_bytes is 4 * 28 * 28 = 3136.
    int64_t header_size = 0, row_bytes = 0;
    bool fortran = false;
    // Decompressor state (deflated members).
    nb::object inflater, tail;  // tail: compressed bytes read but not yet decompressed
    // `consumed` counts compressed bytes taken from the file, including those still in `tail`.
    // `produced` counts decompressed bytes already copied out or skipped, and is the member offset
    // of the first byte of `pending`. The two must move together with `tail` and `pending`, or
    // later reads return bytes from the wrong place.
    int64_t consumed = 0, produced = 0;
    std::string pending;  // decompressed bytes past `produced` not yet handed out

    void restart() {
        // Window bits of -15 select a raw deflate stream without the zlib header and checksum,
        // which is how ZIP archives store deflated members.
        inflater = pyglue::import("zlib").attr("decompressobj"_n)(nb::int_(-15));
        tail = nb::bytes("", 0);
        consumed = produced = 0;
        pending.clear();
    }

    /// Copies member bytes [offset, offset + n) into `out`.
    void read(int64_t offset, char* out, int64_t n) {
        // The file is opened for each call and closed by the unique_ptr on every way out,
        // exceptions included. Between calls only the counters and buffers remember the position.
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) pyglue::raise(PyExc_OSError, "cannot open " + path);
        std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
        if (!deflated) {
            // Stored bytes lie in the file as they are, so a range is one seek and one read. A
            // short read is reported instead of leaving part of `out` unfilled.
            if (std::fseek(f, long(data_offset + offset), SEEK_SET) != 0 ||
                std::fread(out, 1, size_t(n), f) != size_t(n))
                pyglue::raise(PyExc_ValueError, "truncated archive member in " + path);
            return;
        }
        // A deflate stream can only be decoded forwards, so a request behind `produced` starts
        // again from the first byte. A request exactly at `produced` goes on without a restart,
        // which is the case for consecutive chunks of a pass.
        if (!inflater.is_valid() || produced > offset) restart();
        // The seek goes to the first compressed byte not yet read. Bytes waiting in `tail` are
        // already counted in `consumed`, so they are not read twice.
        if (std::fseek(f, long(data_offset + consumed), SEEK_SET) != 0)
            pyglue::raise(PyExc_ValueError, "truncated archive member in " + path);
        std::vector<char> block(1 << 18);
        // Each turn does one step: refill `pending` from `tail`, else refill it from the file,
        // else drop bytes before `offset`, else copy. A refill may yield no output, and the loop
        // then simply goes round again.
        while (n > 0) {
            // `tail` must be used up before more of the file is read, since its bytes come earlier
            // in the compressed stream.
            if (pending.empty() && nb::len(tail) > 0) {
                // Output is capped at 4 MiB (1 << 22) per call, so a highly compressible block
                // cannot expand without limit in memory. Input that did not fit comes back as
                // unconsumed_tail and waits for the next turn.
                nb::object chunk = inflater.attr("decompress"_n)(tail, nb::int_(1 << 22));
                tail = inflater.attr("unconsumed_tail"_n);
                pending.assign(PyBytes_AS_STRING(chunk.ptr()), size_t(PyBytes_GET_SIZE(chunk.ptr())));
                continue;
            }
            if (pending.empty()) {
                const int64_t left = compressed_size - consumed;
                // The compressed bytes have run out while output is still owed, so the member is
                // shorter than its header promised. Without this test the loop would go on into
                // the bytes that follow the member.
                if (left <= 0) pyglue::raise(PyExc_ValueError, "truncated archive member in " + path);
                const size_t want = size_t(std::min<int64_t>(left, int64_t(block.size())));
                const size_t got = std::fread(block.data(), 1, want, f);
                if (got == 0) pyglue::raise(PyExc_ValueError, "truncated archive member in " + path);
                consumed += int64_t(got);
                nb::object chunk = inflater.attr("decompress"_n)(nb::bytes(block.data(), got), nb::int_(1 << 22));
                tail = inflater.attr("unconsumed_tail"_n);
                pending.assign(PyBytes_AS_STRING(chunk.ptr()), size_t(PyBytes_GET_SIZE(chunk.ptr())));
                continue;
            }
            // Drops the decompressed bytes that lie before the wanted range. With produced = 128,
            // offset = 31488 and 20000 bytes pending, all 20000 go and produced becomes 20128;
            // after a refill the remaining 11360 are dropped and copying starts.
            const int64_t skip = std::min<int64_t>(std::max<int64_t>(offset - produced, 0), int64_t(pending.size()));
            if (skip > 0) {
                pending.erase(0, size_t(skip));
                produced += skip;
                continue;
            }
            // Copies what is available and moves `offset` along with `produced`, so the skip above
            // stays 0 for the rest of this range. Bytes left in `pending` serve the next call.
            const int64_t take = std::min<int64_t>(n, int64_t(pending.size()));
            std::memcpy(out, pending.data(), size_t(take));
            pending.erase(0, size_t(take));
            produced += take;
            offset += take;
            out += take;
            n -= take;
        }
    }

    // A scalar array has an empty shape and counts as 0 rows; member_rows refuses to read it.
    int64_t rows() const { return shape.empty() ? 0 : shape[0]; }
};

/// Opens member `key` (or `key.npy`) of the archive at `path` and reads its .npy header.
std::shared_ptr<npy_member> open_member(const std::string& path, nb::str key) {
    // zipfile is used only to find the member and its sizes, and is closed before the data is
    // touched. The bytes themselves are read by npy_member::read.
    nb::object zipfile = pyglue::import("zipfile").attr("ZipFile"_n)(pyglue::fs_text(path));
    nb::object names_list, info;
    try {
        names_list = zipfile.attr("namelist"_n)();
        nb::str member = nb::str(key);
        nb::object npy = nb::str((pyglue::str(key) + ".npy").c_str());
        // The ".npy" form is tried first, because numpy.savez adds that suffix to each array name:
        // key "x" finds "x.npy". A member stored literally as "x" is used only when "x.npy" is
        // absent.
        if (pyglue::contains(names_list, npy))
            member = nb::borrow<nb::str>(npy);
        else if (!pyglue::contains(names_list, key))
            pyglue::raise(PyExc_KeyError, pyglue::str(key) + " is not a file in the archive");
        info = zipfile.attr("getinfo"_n)(member);
    } catch (...) {
        zipfile.attr("close"_n)();
        throw;
    }
    zipfile.attr("close"_n)();

    auto m = std::make_shared<npy_member>();
    m->path = path;
    m->key = pyglue::str(key);
    const int64_t compress_type = pyglue::scalar<int64_t>(info.attr("compress_type"_n), "compress_type");
    // In the ZIP format, method 0 is stored and 8 is deflate. These are the two ways
    // npy_member::read can produce bytes, so other methods are refused here.
    if (compress_type != 0 && compress_type != 8)
        pyglue::raise(PyExc_ValueError, "unsupported compression in archive member of " + path);
    m->deflated = compress_type == 8;
    m->compressed_size = pyglue::scalar<int64_t>(info.attr("compress_size"_n), "compress_size");
    // The local header: 30 bytes, then the name and the extra field, whose lengths it gives.
    unsigned char local[30];
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) pyglue::raise(PyExc_OSError, "cannot open " + path);
        std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
        const int64_t header_offset = pyglue::scalar<int64_t>(info.attr("header_offset"_n), "header_offset");
        if (std::fseek(f, long(header_offset), SEEK_SET) != 0 || std::fread(local, 1, 30, f) != 30 ||
            std::memcmp(local, "PK\3\4", 4) != 0)
            pyglue::raise(PyExc_ValueError, "bad archive member header in " + path);
        // The lengths are little-endian 16-bit values and must come from the local header, since
        // its extra field may differ in length from the one in the central directory. A member at
        // offset 0 named "x.npy" without an extra field has its data at 0 + 30 + 5 = 35.
        m->data_offset = header_offset + 30 + (local[26] | local[27] << 8) + (local[28] | local[29] << 8);
    }
    // The .npy header: magic, version, header length, then a dict literal.
    char prefix[12];
    // read works in member bytes and needs neither shape nor dtype, so it can already fetch the
    // header. For a deflated member the decompressor then stands at the end of the header, where
    // row 0 begins, and a first chunk needs no restart.
    m->read(0, prefix, 10);
    if (std::memcmp(prefix, "\x93NUMPY", 6) != 0) pyglue::raise(PyExc_ValueError, "archive member is not a .npy array");
    int64_t text_len, text_at;
    // Version 1 gives the header length in 2 bytes, later versions in 4, so the text starts at
    // byte 10 or 12. Both lengths are little-endian.
    if (prefix[6] == 1) {
        text_len = (unsigned char) prefix[8] | (unsigned char) prefix[9] << 8;
        text_at = 10;
    } else {
        m->read(10, prefix + 10, 2);
        text_len = int64_t((unsigned char) prefix[8]) | int64_t((unsigned char) prefix[9]) << 8 |
                   int64_t((unsigned char) prefix[10]) << 16 | int64_t((unsigned char) prefix[11]) << 24;
        text_at = 12;
    }
    // The length comes from the file, so it is capped at 1 MiB before a string of that size is
    // allocated.
    if (text_len > (1 << 20)) pyglue::raise(PyExc_ValueError, "archive member header too large");
    std::string text(size_t(text_len), '\0');
    m->read(text_at, text.data(), text_len);
    // literal_eval accepts only Python literals, so the header text is parsed as data and not run
    // as code.
    nb::dict header = nb::borrow<nb::dict>(pyglue::import("ast").attr("literal_eval"_n)(nb::str(text.c_str())));
    m->dtype = pyglue::import("numpy.lib.format").attr("descr_to_dtype"_n)(header["descr"]);
    // Elements of an object dtype are pointers in memory and are pickled in the file, so filling
    // an array with the raw bytes, as member_rows does, cannot work for them.
    if (pyglue::to_bool(m->dtype.attr("hasobject"_n)))
        pyglue::raise(PyExc_ValueError, "Object arrays cannot be loaded when allow_pickle=False");
    m->fortran = pyglue::to_bool(header["fortran_order"]);
    // Multiplies the item size by every dimension but the first, which counts the rows. A
    // one-dimensional array keeps row_bytes equal to the item size.
    int64_t row = pyglue::scalar<int64_t>(m->dtype.attr("itemsize"_n), "itemsize");
    bool first = true;
    for (nb::handle d : nb::borrow<nb::tuple>(header["shape"])) {
        m->shape.push_back(pyglue::scalar<int64_t>(d, "shape"));
        if (!first) row *= m->shape.back();
        first = false;
    }
    m->row_bytes = row;
    m->header_size = text_at + text_len;
    return m;
}

/// Rows [start, end) of the member as a new array (end clamped to its length).
nb::object member_rows(npy_member& m, int64_t start, int64_t end) {
    if (m.shape.empty()) pyglue::raise(PyExc_ValueError, "archive member holds a scalar, not rows");
    // Clamping `end` first and then `start` to it turns a range past the last row into an empty
    // array instead of a negative size. When labels are shorter than features, load_chunk notices
    // it by comparing the two lengths.
    end = std::min(end, m.rows());
    start = std::min(start, end);
    nb::list dims;
    dims.append(nb::int_(end - start));
    for (size_t i = 1; i < m.shape.size(); ++i) dims.append(nb::int_(m.shape[i]));
    // One-dimensional arrays take the direct path even when marked Fortran-ordered, because with a
    // single axis both orders lay the rows out alike.
    if (m.fortran && m.shape.size() > 1) {
        // Column-major members keep no row ranges: the whole member is read once for this range.
        std::vector<char> all(size_t(m.rows() * m.row_bytes));
        // For a non-empty deflated member each further range decompresses from the beginning
        // again, since the previous read ended past header_size. The buffer takes the size of the
        // whole array, not of a chunk.
        m.read(m.header_size, all.data(), int64_t(all.size()));
        nb::list full_dims;
        for (auto d : m.shape) full_dims.append(nb::int_(d));
        nb::object whole = numpy.handle().attr("frombuffer"_n)(nb::bytes(all.data(), all.size()), m.dtype);
        whole = whole.attr("reshape"_n)(nb::tuple(full_dims), nb::arg("order") = "F");
        return numpy.handle().attr("ascontiguousarray"_n)(whole[nb::slice(nb::int_(start), nb::int_(end), nb::none())]);
    }
    nb::object out = numpy.handle().attr("empty"_n)(nb::tuple(dims), m.dtype);
    {
        const pyglue::buffer_view view(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        // The file bytes go straight into the new array's memory, so the array must be writable
        // and C-contiguous, which the buffer flags demand. An empty range asks for 0 bytes and
        // leaves the array untouched.
        m.read(m.header_size + start * m.row_bytes, static_cast<char*>(view.data()), (end - start) * m.row_bytes);
    }
    return out;
}

// Holds the decompressor positions between calls to load_chunk. Features and labels have separate
// members because each has its own place in its own compressed stream.
struct stream_state {
    std::shared_ptr<npy_member> x, y;  // the archive's two members, once opened
};
const pyglue::native_state<stream_state> stream{"_stream"};

// Creates the state on first use. The constructor does not set it up, so the first chunk read from
// an archive does; HDF5 sources do not reach this function.
stream_state& state_of(nb::handle self) {
    if (!pyglue::find_attr(self, nb::str("_stream")).is_valid()) return stream.emplace(self);
    return stream.get(self);
}

std::string text_attr(nb::handle self, const pyglue::name& n) { return pyglue::str(self.attr(n)); }

/// The file-system name in `data_path`, read at each use (a NUL refused).
std::string data_path_of(nb::handle self) { return pyglue::fs_path(self.attr("data_path"_n)); }

/// Rows [start, end) of `key` in the HDF5 file, and the file's row count for that key.
nb::object hdf5_rows(nb::handle self, nb::handle key, int64_t start, int64_t end, int64_t* length) {
    // A negative `end` asks for the length alone: no rows are read and the returned object is
    // null. `length` may be null when the caller does not need it.
    nb::object h5py = pyglue::import("h5py");
    nb::object file = h5py.attr("File"_n)(pyglue::fs_text(data_path_of(self)), "r");
    nb::object result;
    try {
        // The rows are turned into a NumPy array while the file is still open, because an h5py
        // dataset cannot be read once its file is closed. The file is closed on both the normal
        // and the failing path.
        nb::object dataset = file[key];
        if (length) *length = int64_t(nb::len(dataset));
        if (end >= 0)
            result = numpy.handle().attr("asarray"_n)(dataset[nb::slice(nb::int_(start), nb::int_(end), nb::none())]);
    } catch (...) {
        file.attr("close"_n)();
        throw;
    }
    file.attr("close"_n)();
    return result;
}

// Any value of file_format other than "hdf5" is handled as a NumPy archive.
bool is_hdf5(nb::handle self) { return text_attr(self, "file_format"_n) == "hdf5"; }

int64_t dataset_size(nb::handle self) {
    if (is_hdf5(self)) {
        int64_t n = 0;
        hdf5_rows(self, self.attr("data_key"_n), 0, -1, &n);
        return n;
    }
    // Only the header is needed for the count, so this member is dropped afterwards; load_chunk
    // opens its own, whose position then follows the pass.
    auto x = open_member(data_path_of(self), nb::borrow<nb::str>(self.attr("data_key"_n)));
    return x->rows();
}

nb::tuple load_chunk(nb::handle self, int64_t chunk_idx) {
    const int64_t chunk_size = int_attr(self, "chunk_size"_n), n = int_attr(self, "n_samples"_n);
    // With 25000 samples and chunks of 10000, indices 0 to 2 are accepted and 3 is refused because
    // 30000 >= 25000. The max with 1 lets chunk 0 of an empty dataset through, which gives empty
    // arrays.
    if (chunk_idx < 0 || chunk_idx * chunk_size >= std::max<int64_t>(n, 1))
        pyglue::raise(PyExc_IndexError, "chunk index " + std::to_string(chunk_idx) + " out of range");
    const int64_t start = chunk_idx * chunk_size, end = std::min(start + chunk_size, n);
    nb::object x, y;
    if (is_hdf5(self)) {
        x = hdf5_rows(self, self.attr("data_key"_n), start, end, nullptr);
        y = hdf5_rows(self, self.attr("labels_key"_n), start, end, nullptr);
    } else {
        stream_state& s = state_of(self);
        const std::string path = data_path_of(self);
        // A member is opened afresh at the first chunk of a pass, or when the path or its key changed.
        nb::str data_key = nb::borrow<nb::str>(self.attr("data_key"_n));
        nb::str labels_key = nb::borrow<nb::str>(self.attr("labels_key"_n));
        // Reopening at chunk 0 picks up a file that was rewritten between passes. Otherwise the
        // same member is kept, since its decompressor position is what makes in-order chunks
        // cheap; asking for an earlier chunk still works but decompresses from the start.
        if (!s.x || chunk_idx == 0 || s.x->path != path || s.x->key != pyglue::str(data_key))
            s.x = open_member(path, data_key);
        if (!s.y || chunk_idx == 0 || s.y->path != path || s.y->key != pyglue::str(labels_key))
            s.y = open_member(path, labels_key);
        x = member_rows(*s.x, start, end);
        y = member_rows(*s.y, start, end);
    }
    const size_t nx = nb::len(x), ny = nb::len(y);
    // A batch takes the same row numbers from both arrays, so unequal lengths must be caught here;
    // a labels array shorter than the features would otherwise surface later as an index error or
    // a short label batch.
    if (nx != ny)
        pyglue::raise(PyExc_ValueError, "Chunk " + std::to_string(chunk_idx) + " has " + std::to_string(nx) +
                                            " feature rows but " + std::to_string(ny) + " label rows");
    // Tests the level first so that the message is not put together for each chunk when debug
    // logging is off.
    if (log_.enabled(pyglue::logger::DEBUG))
        log_.debug("Loaded chunk " + std::to_string(chunk_idx) + ": samples " + std::to_string(start) + "-" +
                   std::to_string(end));
    return nb::make_tuple(x, y);
}

// Setting current_chunk to None forces streaming_next to load a chunk before it serves again. The
// opened archive members are left alone, as loading chunk 0 replaces them anyway.
void streaming_restart(nb::handle self) {
    self.attr("current_chunk_idx"_n) = nb::int_(0);
    self.attr("current_batch_idx"_n) = nb::int_(0);
    self.attr("current_chunk"_n) = nb::none();
}

void streaming_init(nb::handle self, pyglue::file_name data_path, int64_t batch_size, int64_t chunk_size, bool shuffle,
                    nb::str data_key, nb::str labels_key) {
    check_positive(batch_size, "batch_size");
    check_positive(chunk_size, "chunk_size");
    self.attr("data_path"_n) = data_path.text;
    self.attr("batch_size"_n) = nb::int_(batch_size);
    self.attr("chunk_size"_n) = nb::int_(chunk_size);
    self.attr("shuffle"_n) = nb::bool_(shuffle);
    self.attr("data_key"_n) = data_key;
    self.attr("labels_key"_n) = labels_key;
    const std::string& path = data_path.bytes;
    // The comparison is case-sensitive and looks only at the end of the name; the file's content
    // is not examined here.
    auto ends_with = [&](const char* suffix) {
        const size_t k = std::strlen(suffix);
        return path.size() >= k && path.compare(path.size() - k, k, suffix) == 0;
    };
    if (ends_with(".npz"))
        self.attr("file_format"_n) = "npz";
    else if (ends_with(".h5") || ends_with(".hdf5"))
        self.attr("file_format"_n) = "hdf5";
    else
        pyglue::raise(PyExc_ValueError, "Unsupported file format. Use .npz or .hdf5: " + path);
    // file_format and data_key must be set by now, because counting the rows reads both. The call
    // goes through the attribute, so a subclass can supply its own _get_dataset_size.
    const int64_t n = pyglue::scalar<int64_t>(self.attr("_get_dataset_size"_n)(), "_get_dataset_size");
    self.attr("n_samples"_n) = nb::int_(n);
    const int64_t n_chunks = ceil_div(n, chunk_size);
    self.attr("n_chunks"_n) = nb::int_(n_chunks);
    streaming_restart(self);
    log_.info("Initialized StreamingDataGenerator: " + std::to_string(n) + " samples, " + std::to_string(n_chunks) +
              " chunks of size " + std::to_string(chunk_size));
}

// Serves slices of the current chunk and loads the next one when it is used up. Batches do not
// cross chunk borders: a chunk of 10000 rows with batches of 32 gives 312 full batches and one of
// 16 rows.
nb::object streaming_next(nb::handle self) {
    nb::object chunk = self.attr("current_chunk"_n);
    int64_t at = int_attr(self, "current_batch_idx"_n);
    if (chunk.is_none() || at >= int64_t(nb::len(nb::object(chunk[0])))) {
        const int64_t idx = int_attr(self, "current_chunk_idx"_n);
        if (idx >= int_attr(self, "n_chunks"_n)) stop_iteration();
        // Goes through the attribute so that an overriding _load_chunk is used. The position
        // attributes change only after loading and permuting succeed, so a failed load is tried
        // again with the same index at the next call.
        nb::object loaded = self.attr("_load_chunk"_n)(nb::int_(idx));
        nb::object x = loaded[0], y = loaded[1];
        if (pyglue::to_bool(self.attr("shuffle"_n))) {
            // Rows are permuted within their chunk only, and chunks come in file order, so samples
            // from distant parts of the file do not mix. The draw uses NumPy's global random
            // state, so numpy.random.seed is what makes a pass repeatable.
            nb::object order = numpy.handle().attr("random"_n).attr("permutation"_n)(nb::len(x));
            x = x[order];
            y = y[order];
        }
        chunk = nb::make_tuple(x, y);
        self.attr("current_chunk"_n) = chunk;
        self.attr("current_batch_idx"_n) = nb::int_(0);
        self.attr("current_chunk_idx"_n) = nb::int_(idx + 1);
        at = 0;
    }
    nb::object x = chunk[0], y = chunk[1];
    const int64_t end = std::min(at + int_attr(self, "batch_size"_n), int64_t(nb::len(x)));
    nb::slice rows{nb::int_(at), nb::int_(end), nb::none()};
    // For NumPy arrays these slices are views of the stored chunk, not copies, so writing into a
    // batch also writes into current_chunk.
    nb::object xb = x[rows], yb = y[rows];
    self.attr("current_batch_idx"_n) = nb::int_(end);
    return nb::make_tuple(xb, yb);
}

// iter() and reset both go back to the first chunk without drawing random numbers; the permutation
// is drawn later, as each chunk is loaded.
void define_streaming_data_generator(nb::module_& m) {
    pyglue::class_builder(m, "StreamingDataGenerator")
        .doc("Batches read chunk by chunk from a NumPy archive (.npz) or an HDF5 file (.h5, .hdf5).")
        .def("__init__",
             {"self",
              "data_path",
              {"batch_size", nb::int_(32)},
              {"chunk_size", nb::int_(10000)},
              {"shuffle", nb::bool_(true)},
              {"data_key", nb::str("x")},
              {"labels_key", nb::str("y")}},
             streaming_init)
        .def("_get_dataset_size", {"self"}, dataset_size, "Rows of the feature array in the file.")
        .def("_load_chunk", {"self", "chunk_idx"}, load_chunk, "Rows of chunk chunk_idx, unpermuted.")
        .def(
            "__iter__", {"self"},
            [](nb::handle self) {
                streaming_restart(self);
                return nb::borrow(self);
            },
            "Restart at the first chunk and return the generator.")
        .def("__next__", {"self"}, streaming_next, "The next (x_batch, y_batch) of the current chunk.")
        .def("reset", {"self"}, streaming_restart, "Restart at the first chunk.")
        .finish();
}

// ------------------------------------------------------------ BalancedBatchGenerator

void shuffle_classes(nb::handle self) {
    // Classes are visited in the order of `classes`, which fixes which draw belongs to which class
    // and so keeps seeded runs repeatable. Each index list is shuffled in place inside the dict.
    nb::object rng = self.attr("rng"_n);
    nb::dict lists = nb::borrow<nb::dict>(self.attr("class_indices"_n));
    for (nb::handle cls : self.attr("classes"_n)) rng.attr("shuffle"_n)(lists[cls]);
}

void zero_positions(nb::handle self) {
    // Builds a new dict rather than clearing the old one. A position counts how many entries of
    // that class's index list have been served in this pass.
    nb::dict positions;
    for (nb::handle cls : self.attr("classes"_n)) positions[cls] = nb::int_(0);
    self.attr("class_positions"_n) = positions;
}

void balanced_init(nb::handle self, nb::handle x_data, nb::handle y_data, int64_t batch_size, bool shuffle,
                   nb::int_ random_seed) {
    // Empty labels would give zero classes and a division by zero when the share is computed
    // below.
    if (nb::len(y_data) == 0) pyglue::raise(PyExc_ValueError, "y_data must not be empty");
    self.attr("x_data"_n) = x_data;
    self.attr("y_data"_n) = y_data;
    self.attr("batch_size"_n) = nb::int_(batch_size);
    self.attr("shuffle"_n) = nb::bool_(shuffle);
    nb::object rng = random_state(random_seed);
    nb::object classes = unique(y_data);
    const int64_t n_classes = int64_t(nb::len(classes));
    // With fewer rows than classes the share would be 0, so some class would be missing from each
    // batch and the division by `s` below would fail.
    if (batch_size < n_classes)
        pyglue::raise(PyExc_ValueError, "batch_size (" + std::to_string(batch_size) +
                                            ") must be at least the number of classes (" + std::to_string(n_classes) +
                                            ")");
    self.attr("rng"_n) = rng;
    self.attr("classes"_n) = classes;
    nb::dict lists;
    nb::object where = numpy.handle().attr("where"_n);
    for (nb::handle cls : classes) {
        // The comparison must work element by element, as it does for a NumPy array, so that
        // where() returns the ascending row numbers of this class.
        nb::object mask = pyglue::rich_compare(y_data, cls, Py_EQ);
        lists[cls] = where(mask)[0];
    }
    self.attr("class_indices"_n) = lists;
    if (shuffle) shuffle_classes(self);
    // A batch of 32 over 3 classes has share 10 and extra 2, so the classes give 11, 11 and 10
    // rows. The extra rows go to the first classes in the sorted order that unique returns.
    const int64_t share = batch_size / n_classes, extra = batch_size % n_classes;
    self.attr("n_classes"_n) = nb::int_(n_classes);
    self.attr("samples_per_class"_n) = nb::int_(share);
    self.attr("remainder"_n) = nb::int_(extra);
    zero_positions(self);
    // Each class's own share (one more for the first `extra`) bounds the pass.
    int64_t n_batches = -1, i = 0;
    for (nb::handle cls : classes) {
        const int64_t size = int64_t(nb::len(nb::object(lists[cls]))), s = share + (i++ < extra ? 1 : 0);
        // The class that runs out first sets the count. With shares 11, 11 and 10 and class sizes
        // 100, 50 and 30, the quotients are 9, 4 and 3, so the pass has 3 batches and the rows
        // left over are not served.
        n_batches = n_batches < 0 ? size / s : std::min(n_batches, size / s);
    }
    self.attr("n_batches"_n) = nb::int_(n_batches);
    log_.info("Initialized BalancedBatchGenerator: " + std::to_string(n_classes) + " classes, " +
              std::to_string(share) + " samples per class per batch");
}

// Works in two passes over the classes: the first checks that each one can fill its share, the
// second cuts the slices and moves the positions. The split between share and extra must match the
// one in balanced_init, or the number of batches would differ from n_batches.
nb::object balanced_next(nb::handle self) {
    nb::object classes = self.attr("classes"_n);
    nb::dict lists = nb::borrow<nb::dict>(self.attr("class_indices"_n));
    nb::dict positions = nb::borrow<nb::dict>(self.attr("class_positions"_n));
    const int64_t share = int_attr(self, "samples_per_class"_n), extra = int_attr(self, "remainder"_n);
    struct take {
        nb::object cls;
        nb::object list;
        int64_t start, count;
    };
    std::vector<take> takes;
    int64_t i = 0;
    for (nb::handle item : classes) {
        nb::object cls = nb::borrow(item);
        const int64_t s = share + (i++ < extra ? 1 : 0);
        nb::object list = lists[cls];
        const int64_t start = pyglue::scalar<int64_t>(positions[cls], "position");
        // Stops before a position has moved, so a class that runs short does not leave the others
        // advanced, and further calls keep stopping until a restart. The test for s < 1 covers
        // attributes reassigned to a share that would yield empty slices.
        if (s < 1 || start + s > int64_t(nb::len(list))) stop_iteration();
        takes.push_back({cls, list, start, s});
    }
    nb::list parts;
    for (auto& t : takes) {
        parts.append(t.list[nb::slice(nb::int_(t.start), nb::int_(t.start + t.count), nb::none())]);
        // Changes the dict held by the class_positions attribute itself, so nothing has to be
        // stored back.
        positions[t.cls] = nb::int_(t.start + t.count);
    }
    nb::object order = numpy.handle().attr("concatenate"_n)(parts);
    // The parts are joined class by class, so without this shuffle the rows of a batch would be
    // grouped by label. concatenate made a new array, so the class lists keep their order.
    if (pyglue::to_bool(self.attr("shuffle"_n))) self.attr("rng"_n).attr("shuffle"_n)(order);
    return nb::make_tuple(self.attr("x_data"_n)[order], self.attr("y_data"_n)[order]);
}

void define_balanced_batch_generator(nb::module_& m) {
    pyglue::class_builder(m, "BalancedBatchGenerator")
        .doc("Batches holding every class in equal shares; a pass ends when a class cannot fill its share.")
        .def("__init__",
             {"self",
              "x_data",
              "y_data",
              {"batch_size", nb::int_(32)},
              {"shuffle", nb::bool_(true)},
              {"random_seed", nb::int_(42)}},
             balanced_init)
        .def(
            "__len__", {"self"}, [](nb::handle self) { return int_attr(self, "n_batches"_n); }, "Batches per pass.")
        .def(
            "__iter__", {"self"},
            [](nb::handle self) {
                // Only the positions go back to 0, and the class lists keep their order, so a new
                // pass fills each batch with the same rows as the last one unless reset is called.
                // The order within a batch still varies, because rng moves on.
                zero_positions(self);
                return nb::borrow(self);
            },
            "Restart every class at position 0 and return the generator.")
        .def("__next__", {"self"}, balanced_next, "The next balanced (x_batch, y_batch).")
        .def(
            "reset", {"self"},
            [](nb::handle self) {
                // This does not touch rng's seed: the class lists are shuffled further from their
                // present order, so repeated resets give different passes.
                zero_positions(self);
                if (pyglue::to_bool(self.attr("shuffle"_n))) shuffle_classes(self);
            },
            "Restart every class at position 0, reshuffling the class lists when shuffle is on.")
        .finish();
}

// ------------------------------------------------------------ create_data_generator

nb::object create_data_generator(nb::handle x_data, nb::handle y_data, int64_t batch_size, nb::str generator_type,
                                 nb::dict kwargs) {
    const std::string kind = pyglue::str(generator_type);
    nb::object args = nb::make_tuple(x_data, y_data, nb::int_(batch_size));
    // The class is looked up in the module at call time, so one replaced there is used. The data
    // and batch size go by position, and the remaining keywords reach the constructor as given.
    auto build = [&](const char* cls) { return pyglue::apply(this_module.attr(cls), args, kwargs); };
    if (kind == "standard") return build("QuantumDataGenerator");
    if (kind == "balanced") return build("BalancedBatchGenerator");
    // The keywords configure the inner QuantumDataGenerator, not the wrapper, so shuffle_on_reset
    // keeps its default of true here.
    if (kind == "infinite") return this_module.attr("InfiniteDataGenerator"_n)(build("QuantumDataGenerator"));
    pyglue::raise(PyExc_ValueError,
                  "Unsupported generator type: " + kind + ". Use 'standard', 'balanced', or 'infinite'");
}

void define_create_data_generator(nb::module_& m) {
    pyglue::def(m, "create_data_generator",
                {"x_data", "y_data", {"batch_size", nb::int_(32)}, {"generator_type", nb::str("standard")}, "**kwargs"},
                create_data_generator, "Create a 'standard', 'balanced' or 'infinite' generator by name.");
}

}  // namespace

NB_MODULE(generators, m) {
    m.doc() = "Batch generators: in-memory, endless, streaming from files and class-balanced.";
    // The binding and the kept NumPy functions come first: create_data_generator finds its classes
    // through this_module, and the constructors call random_state, arange, np_ceil and unique.
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    random_state = numpy.handle().attr("random"_n).attr("RandomState"_n);
    arange = numpy.handle().attr("arange"_n);
    np_ceil = numpy.handle().attr("ceil"_n);
    unique = numpy.handle().attr("unique"_n);
    m.attr("logger"_n) = log_.object();
    define_quantum_data_generator(m);
    define_streaming_data_generator(m);
    define_infinite_data_generator(m);
    define_balanced_batch_generator(m);
    define_create_data_generator(m);
}
