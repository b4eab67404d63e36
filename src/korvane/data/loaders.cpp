// korvane.data.loaders: dataset records, the source-adapter registry, dataset files and the four source
// adapters (Keras, HuggingFace, dataset service, local files), registered at import in that order.
//
// Invariants:
// - The optional libraries are probed once at import; their flags and aliases (HF_AVAILABLE/hf_load_dataset,
//   PANDAS_AVAILABLE/pd, H5PY_AVAILABLE/h5py, PARQUET_AVAILABLE/pq, PIL_AVAILABLE/Image) are module
//   attributes read at each call, so a caller may patch them. A failed probe binds no alias.
// - The size limit MAX_ARCHIVE_BYTES is a module attribute read at each read of an archive or HDF5 file; it bounds
//   each array and the sum over the arrays one load reads.
// - DatasetLoader._adapters is one dictionary for the class and every subclass, changed only in place; its
//   keys are DatasetSource members, never their values.
// - The re-split rule draws from its own RandomState, never from NumPy's global generator.
// - Every np.load refuses pickles, and every archive member and HDF5 dataset a load reads is measured from its
//   header before any is read; HDF5 datasets of variable-length or object data are refused.
// - Dataset.save never leaves a partial file at the target: it writes a temporary file beside it and
//   renames it over the target once complete.
// - Adapter hooks (the format loaders, the re-split rule) are called through attribute lookup on the
//   instance, so subclasses and patches take effect.
// - korvane.data.service_client is imported at each call of the service adapter, never at load; the adapter
//   closes exactly the clients it builds, and every URL or error text it logs is masked first
//   (pyglue::masked_text).
#include "korvane/data/imports.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/library_front.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/atomic_file.hpp"
#include "pyglue/paths.hpp"

#include "korvane/data/archive_guard.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::data::imports;

// Later code reads Dataset, h5py, pd, the availability flags and the size limit through this
// handle at each call. NB_MODULE binds it before anything else, because these names live on the
// Python module and not in C++ globals; a function that runs before the binding has nothing to
// look them up on.
pyglue::module_ref this_module;
pyglue::logger log_("korvane.data.loaders");
// Filled by NB_MODULE straight after this_module. np_attr depends on it, so code that touches
// NumPy can run only after that assignment.
pyglue::kept<> numpy;

// The six array names, in the order in which they are written and read.
const char* const split_arrays[] = {"x_train", "y_train", "x_val", "y_val", "x_test", "y_test"};

// The attribute is looked up on the NumPy module at each call and not cached, so a replaced
// numpy.load is picked up by the next call. The lookup goes to the kept module object, not to the
// `np` attribute that NB_MODULE sets on this module.
nb::object np_attr(const char* attr) { return numpy.handle().attr(attr); }

// Python's os.path.exists answers False for a dangling link and for a path it cannot examine, so
// the loaders report both as "not found". Directories count as existing, which load_images relies
// on for image_dir.
bool path_exists(nb::handle path) { return pyglue::to_bool(imports::os_path_exists(path)); }

/// params.get(key), or `fallback` when absent.
nb::object param(nb::handle params, const char* key, nb::handle fallback = nb::none()) {
    // This is dict.get: the fallback applies only when the key is absent. A key that is present
    // with the value None yields None, so callers that need a real value test the result for
    // truth. `params` must not be None, which config_post_init ensures for source_params.
    return params.attr("get"_n)(key, fallback);
}

// Needs an enumeration member, since it reads the `value` attribute; for DatasetSource.KERAS it
// gives "keras". A plain string has no such attribute and raises AttributeError.
std::string source_value(nb::handle source) { return pyglue::str(source.attr("value"_n)); }

// ------------------------------------------------------------------ library probes

/// Imports `module` (and takes its attribute `attr` when given) under a guard: on success binds `alias` and
/// sets `flag` True; on ImportError sets `flag` False and binds nothing.
void probe(nb::module_& m, const char* module, const char* attr, const char* alias, const char* flag) {
    // `found` stays null unless the import succeeds, and both the alias and the flag are derived
    // from it. That keeps one rule: a True flag means that the alias is bound on the module.
    nb::object found;
    if (attr) {
        found = pyglue::guarded_import_from(module, attr);
    } else {
        try {
            found = pyglue::import(module);
        } catch (nb::python_error& e) {
            // Only ImportError counts as "library absent". Another exception raised while the
            // library initialises goes on and fails the import of this module, so a broken
            // installation is not recorded as a missing one.
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    // The alias is bound before the flag is set and only on success. Code must therefore test the
    // flag first, because after a failed probe the alias does not exist and reading it raises
    // AttributeError.
    if (found.is_valid()) m.attr(alias) = found;
    m.attr(flag) = nb::bool_(found.is_valid());
}

void define_probes(nb::module_& m) {
    // The first probe takes a function out of its module and the others bind the module itself,
    // hence the null `attr` in those. The alias and flag texts must match the names that
    // available() and the loaders look up, as nothing checks them at build time.
    probe(m, "datasets", "load_dataset", "hf_load_dataset", "HF_AVAILABLE");
    probe(m, "pandas", nullptr, "pd", "PANDAS_AVAILABLE");
    probe(m, "h5py", nullptr, "h5py", "H5PY_AVAILABLE");
    probe(m, "pyarrow.parquet", nullptr, "pq", "PARQUET_AVAILABLE");
    probe(m, "PIL.Image", nullptr, "Image", "PIL_AVAILABLE");
    // Published as a Python int so that archive_budget can read back whatever value the module
    // holds when a load starts.
    m.attr("MAX_ARCHIVE_BYTES"_n) = nb::int_(korvane::data::max_archive_member_bytes);
}

// Looks the flag up by its text at each call, so a misspelt flag shows up only at run time, as an
// AttributeError. The loaders call it before they touch the matching alias.
bool available(const char* flag) { return pyglue::to_bool(this_module.attr(flag)); }

// ------------------------------------------------------------------ DatasetSource

pyglue::kept<> dataset_source;

void define_dataset_source(nb::module_& m) {
    // The members serve as keys of the adapter table, while their values are the texts used in
    // messages and as keys of the listing. The kept type lets is_source and
    // register_default_adapters reach it without a module lookup.
    dataset_source = pyglue::enumeration(m, "DatasetSource",
                                         {{"KERAS", nb::str("keras")},
                                          {"HUGGINGFACE", nb::str("huggingface")},
                                          {"BACKEND_API", nb::str("backend_api")},
                                          {"LOCAL_FILES", nb::str("local_files")}});
    dataset_source.handle().attr("__doc__"_n) = "Supported dataset sources.";
}

bool is_source(nb::handle v) {
    const bool r = nb::isinstance(v, dataset_source);
    return r != 0;
}

// ------------------------------------------------------------------ DatasetConfig

void config_post_init(nb::handle self) {
    nb::object name = self.attr("name"_n);
    // None and the empty string are refused together, since both are false in Python. This runs
    // first, so a config with several mistakes reports the name.
    if (name.is_none() || !pyglue::to_bool(name)) pyglue::raise(PyExc_ValueError, "Dataset name cannot be empty");
    nb::object source = self.attr("source"_n);
    // The member itself is required: DatasetSource.KERAS passes and the string "keras" is refused.
    // The adapter table is keyed by members, so a string let through here would find no adapter
    // later.
    if (!is_source(source)) pyglue::raise(PyExc_ValueError, "Invalid source type: " + pyglue::str(source));
    // An explicit None is replaced by a new dictionary, because the adapters call param() on
    // source_params without testing it and None has no `get`.
    if (self.attr("source_params"_n).is_none()) self.attr("source_params"_n) = nb::dict();
    nb::object split = self.attr("split_config"_n);
    // Only a non-empty dictionary is checked. None and {} both pass, and the adapters, which test
    // split_config for truth, treat both as "no re-split wanted".
    if (PyDict_Check(split.ptr()) && nb::len(split) > 0) {
        nb::object total = nb::int_(0);
        // Every value in the dictionary is added, whatever its key, so the test share has to be
        // written out although apply_split_config never reads it. {"train": 0.7, "val": 0.2,
        // "test": 0.1} passes; {"train": 0.8} alone sums to 0.8 and is refused.
        for (nb::handle v : nb::borrow<nb::dict>(split).values()) total = pyglue::add(total, v);
        const bool low = pyglue::greater_equal(total, nb::float_(0.99));
        const bool high = pyglue::less_equal(total, nb::float_(1.01));
        // The band from 0.99 to 1.01 leaves room for rounded shares: three times 0.333 gives 0.999
        // and passes, while 0.5 and 0.4 give 0.9 and raise. Both tests ask for success and are
        // then negated, so a NaN total, which fails each comparison, is refused too.
        if (!low || !high) pyglue::raise(PyExc_ValueError, "Split ratios must sum to 1.0, got " + pyglue::str(total));
    }
}

void define_dataset_config(nb::module_& m) {
    // The dict type serves as a factory, which gives each config its own source_params instead of
    // one dictionary shared by all of them. The field is marked for masking because it can carry
    // the api_key and jwt_token that backend_load reads from it.
    nb::object dict_type = nb::borrow((PyObject*) &PyDict_Type);
    pyglue::record_builder(m, "DatasetConfig")
        .doc("Configuration for dataset loading.")
        .fields({{"name", "str"},
                 {"source", "DatasetSource"},
                 pyglue::field::factory("source_params", "Optional[Dict[str, Any]]", dict_type).secrets_masked(),
                 {"preprocessing", "Optional[Dict[str, Any]]", nb::none()},
                 {"split_config", "Optional[Dict[str, float]]", nb::none()},
                 {"cache_dir", "Optional[str]", nb::none()}})
        .def("__post_init__", {"self"}, config_post_init, "Validate the configuration.")
        .finish();
}

// ------------------------------------------------------------------ Dataset

std::string length_text(nb::handle array) { return std::to_string(nb::len(array)); }

void check_lengths(nb::handle x, nb::handle y, const char* what) {
    // The length is the size of the first axis, so only row counts are compared: inputs of shape
    // (100, 28, 28) match labels of shape (100,) or (100, 10), and 100 rows against 99 labels
    // raise.
    const size_t nx = nb::len(x), ny = nb::len(y);
    if (nx != ny)
        pyglue::raise(PyExc_ValueError, std::string(what) + " data and labels must have same length: " +
                                            std::to_string(nx) + " vs " + std::to_string(ny));
}

void dataset_init(nb::handle self, nb::handle name, nb::handle x_train, nb::handle y_train, nb::handle x_val,
                  nb::handle y_val, nb::handle x_test, nb::handle y_test, nb::handle metadata) {
    // Both type checks come before the first attribute is set. The arrays are not checked for type
    // here; check_lengths needs only a length from them, while input_shape and num_classes later
    // need real arrays.
    if (!PyUnicode_Check(name.ptr())) pyglue::raise_arg_type("name", "str", name);
    if (!metadata.is_none() && !PyDict_Check(metadata.ptr())) pyglue::raise_arg_type("metadata", "dict", metadata);
    self.attr("name"_n) = name;
    self.attr("x_train"_n) = x_train;
    self.attr("y_train"_n) = y_train;
    self.attr("x_val"_n) = x_val;
    self.attr("y_val"_n) = y_val;
    self.attr("x_test"_n) = x_test;
    self.attr("y_test"_n) = y_test;
    // None and an empty dictionary are both replaced by a new one. A non-empty dictionary is kept
    // as the caller's own object, so a later change to it on either side shows on the other.
    const bool own = metadata.is_none() || nb::len(metadata) == 0;
    self.attr("metadata"_n) = own ? nb::dict() : nb::borrow(metadata);
    // The training pair is required, since None has no length. An optional pair is compared only
    // when both halves are present; inputs without labels pass here, and arrays_to_save refuses
    // them when the dataset is saved.
    check_lengths(x_train, y_train, "Training");
    if (!x_val.is_none() && !y_val.is_none()) check_lengths(x_val, y_val, "Validation");
    if (!x_test.is_none() && !y_test.is_none()) check_lengths(x_test, y_test, "Test");
}

size_t num_samples(nb::handle self) {
    // Counts rows of the inputs alone, adding the optional splits that are present: 60000 training
    // and 10000 test rows without a validation split give 70000. Labels need no look, as
    // check_lengths has compared the pairs that have both halves.
    size_t n = nb::len(nb::object(self.attr("x_train"_n)));
    for (const pyglue::name* split : {&"x_val"_n, &"x_test"_n})
        if (nb::object x = self.attr(*split); !x.is_none()) n += nb::len(x);
    return n;
}

size_t num_classes(nb::handle self) {
    // Joins the label arrays of the present splits and counts the distinct values of the result. A
    // class that occurs only in the test labels is therefore included. The label arrays must agree
    // in every axis but the first or the join raises, and the work is done anew at each access,
    // with a copy of the labels.
    nb::object labels = self.attr("y_train"_n);
    for (const pyglue::name* split : {&"y_val"_n, &"y_test"_n})
        if (nb::object y = self.attr(*split); !y.is_none()) labels = np_attr("concatenate")(nb::make_tuple(labels, y));
    return nb::len(np_attr("unique")(labels));
}

nb::tuple input_shape(nb::handle self) {
    nb::object shape = self.attr("x_train"_n).attr("shape"_n);
    nb::list out;
    const size_t n = nb::len(shape);
    // Starts at 1 to leave out the sample axis: training data of shape (60000, 28, 28) gives (28,
    // 28), and a one-dimensional array gives the empty tuple. Only x_train is consulted; the other
    // splits are not compared with it.
    for (size_t i = 1; i < n; ++i) out.append(pyglue::to_int_object(shape[i], "shape"));
    return pyglue::tuple_of(out);
}

nb::object num_features(nb::handle self) {
    // Starts from 1 and multiplies the extents of input_shape, so (28, 28) gives 784. With the
    // empty shape of one-dimensional data the loop does nothing and the answer is 1, one number
    // per sample. The product is a Python integer, which does not overflow.
    nb::object product = nb::int_(1);
    for (nb::handle extent : input_shape(self)) product = pyglue::multiply(product, extent);
    return product;
}

nb::tuple get_split(nb::handle self, nb::str split) {
    if (split.equal(nb::str("train"))) return nb::make_tuple(self.attr("x_train"_n), self.attr("y_train"_n));
    if (split.equal(nb::str("val"))) {
        nb::object x = self.attr("x_val"_n);
        // Presence is decided by the inputs alone. The labels are handed out as they stand, so a
        // caller can receive None as the second half if the dataset was built without them.
        if (x.is_none()) pyglue::raise(PyExc_ValueError, "Validation split not available");
        return nb::make_tuple(x, self.attr("y_val"_n));
    }
    if (split.equal(nb::str("test"))) {
        nb::object x = self.attr("x_test"_n);
        if (x.is_none()) pyglue::raise(PyExc_ValueError, "Test split not available");
        return nb::make_tuple(x, self.attr("y_test"_n));
    }
    pyglue::raise(PyExc_ValueError, "Invalid split: " + pyglue::str(split) + ". Must be 'train', 'val', or 'test'");
}

bool has_split(nb::handle self, nb::str split) {
    // Uses the same conditions as get_split, so True here means that get_split returns a pair for
    // that name. An unknown name gives False, whereas get_split raises ValueError for it.
    if (split.equal(nb::str("train"))) return true;
    if (split.equal(nb::str("val"))) return !self.attr("x_val"_n).is_none();
    if (split.equal(nb::str("test"))) return !self.attr("x_test"_n).is_none();
    return false;
}

std::string dataset_repr(nb::handle self) {
    // The text is not cheap: num_classes joins and sorts the label arrays, so printing a dataset
    // costs time in proportion to its labels. It can also raise when they cannot be joined, which
    // matters to loader_load, where the text is built for the log.
    std::string splits = "train=" + length_text(self.attr("x_train"_n));
    if (nb::object x = self.attr("x_val"_n); !x.is_none()) splits += ", val=" + length_text(x);
    if (nb::object x = self.attr("x_test"_n); !x.is_none()) splits += ", test=" + length_text(x);
    return "Dataset(name='" + pyglue::str(self.attr("name"_n)) + "', samples=" + std::to_string(num_samples(self)) +
           ", classes=" + std::to_string(num_classes(self)) + ", input_shape=" + pyglue::str(input_shape(self)) +
           ", splits=(" + splits + "))";
}

// --- dataset files

/// The arrays to write, by name, in file order: a split is written when its inputs are present. A present
/// split without labels is refused before anything is written (such a file could not be read back).
nb::dict arrays_to_save(nb::handle self) {
    struct split_t {
        const pyglue::name &x, &y;
        const char* what;
    };
    const split_t splits[] = {
        {"x_train"_n, "y_train"_n, "Training"}, {"x_val"_n, "y_val"_n, "Validation"}, {"x_test"_n, "y_test"_n, "Test"}};
    nb::dict out;
    for (const split_t& s : splits) {
        nb::object x = self.attr(s.x);
        // Absent inputs drop the whole split, including labels that may have been set without
        // them. The entries keep insertion order, so the arrays reach the file in the order train,
        // validation, test, inputs before labels.
        if (x.is_none()) continue;
        nb::object y = self.attr(s.y);
        if (y.is_none())
            pyglue::raise(PyExc_ValueError,
                          std::string(s.what) + " labels are missing (" + s.y.c_str() + " is None); cannot save");
        // The keys are the attribute names themselves and match split_arrays, which both readers
        // in dataset_load use; a change in one place must be made in the other.
        out[s.x.handle()] = x;
        out[s.y.handle()] = y;
    }
    return out;
}

/// Whether an HDF5 attribute can hold `value`: numbers, strings, bytes, NumPy scalars and arrays that are
/// not of runtime objects, and lists or tuples of these.
bool storable_attribute(nb::handle value, int depth = 0) {
    // The depth limit ends the recursion for a list that contains itself. A number inside 32
    // nested lists is at depth 32 and still accepted, inside 33 it is refused. None is refused at
    // any level, also within a list.
    if (value.is_none() || depth > 32) return false;
    if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
        PyComplex_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
        return true;
    if (nb::isinstance(value, np_attr("generic")) || nb::isinstance(value, np_attr("ndarray")))
        return !value.attr("dtype"_n).attr("kind"_n).equal(nb::str("O"));
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        // One unsuitable item refuses the whole sequence, and an empty list or tuple is accepted.
        // Dictionaries are not handled here, so they fall through to the final refusal.
        for (nb::handle item : value)
            if (!storable_attribute(item, depth + 1)) return false;
        return true;
    }
    return false;
}

void check_metadata(nb::handle metadata) {
    // Walks all metadata before a file is opened, so that a bad entry is reported by its key
    // instead of by an error from the HDF5 library halfway through writing.
    for (auto [key, value] : nb::borrow<nb::dict>(metadata)) {
        if (!PyUnicode_Check(key.ptr()))
            pyglue::raise(PyExc_TypeError, "metadata key " + pyglue::repr(key) + " cannot name an HDF5 attribute");
        if (!storable_attribute(value))
            pyglue::raise(PyExc_TypeError, "metadata value for '" + pyglue::str(key) +
                                               "' cannot be stored as an HDF5 attribute (" + pyglue::type_name(value) +
                                               ")");
    }
}

void save_npz(nb::handle final_path, nb::dict arrays) {
    pyglue::atomic_file out(final_path);
    // An open file object is passed rather than a path, because savez_compressed appends ".npz" to
    // a path that lacks it, which would put the data beside the temporary file and not in it. The
    // final name is settled earlier, in dataset_save.
    nb::tuple file = nb::make_tuple(out.open("wb"));
    // The dictionary is spread into keyword arguments, and each keyword becomes the name of one
    // archive member. These are the names that archive_arrays looks for on loading.
    pyglue::apply(np_attr("savez_compressed"), file, arrays);
    // Reached only when the archive is complete. If the writer raises, commit is skipped and the
    // target keeps its former content.
    out.commit();
}

void save_hdf5(nb::handle path, nb::dict arrays, nb::handle metadata) {
    pyglue::atomic_file out(path);
    // h5py opens the temporary path and not the target, so the half-written file is never visible
    // under the final name.
    nb::object file = this_module.attr("h5py"_n).attr("File"_n)(out.path(), "w");
    try {
        // Compression makes h5py store each array in chunks, so files written here meet the
        // chunk-grid check of hdf5_datasets when they are loaded again. The metadata follows as
        // attributes of the file's root.
        for (auto [key, array] : arrays)
            file.attr("create_dataset"_n)(key, nb::arg("data") = array, nb::arg("compression") = "gzip");
        nb::object attrs = file.attr("attrs"_n);
        for (auto [key, value] : nb::borrow<nb::dict>(metadata)) attrs[key] = value;
    } catch (...) {
        // Closes the HDF5 handle before the error goes on, so that nothing still holds the
        // temporary file when `out` is destroyed without a commit.
        file.attr("close"_n)();
        throw;
    }
    // The close must come before commit: HDF5 may hold data in memory until then, and a file
    // renamed earlier could lack it.
    file.attr("close"_n)();
    out.commit();
}

const char* const h5py_hint = "h5py is required for HDF5 format. Install with: pip install h5py";

void dataset_save(nb::handle self, pyglue::file_name path, nb::str format) {
    // The comparison is exact, so "NPZ" or "h5" is refused. The format argument alone decides what
    // is written, whereas dataset_load goes by the suffix of the path; a file meant for it needs
    // ".npz", ".h5" or ".hdf5".
    const bool npz = format.equal(nb::str("npz")), hdf5 = format.equal(nb::str("hdf5"));
    if (!npz && !hdf5)
        pyglue::raise(PyExc_ValueError, "Unsupported format: " + pyglue::str(format) + ". Use 'npz' or 'hdf5'");
    if (hdf5 && !available("H5PY_AVAILABLE")) pyglue::raise(PyExc_ImportError, h5py_hint);
    std::string target = path.bytes;
    // Collected before a file is opened, so missing labels raise with nothing created on disk.
    nb::dict arrays = arrays_to_save(self);
    // The suffix test is case-sensitive: "iris.npz" is kept, "iris.v2" becomes "iris.v2.npz", and
    // "IRIS.NPZ" becomes "IRIS.NPZ.npz". Names shorter than four characters cannot hold the suffix
    // and always get it, which also keeps the subtraction from wrapping below zero.
    if (npz) {
        // The archive writer appends ".npz" to a path without it; the file on disk is that name.
        if (target.size() < 4 || target.compare(target.size() - 4, 4, ".npz") != 0) target += ".npz";
        save_npz(pyglue::fs_text(target), arrays);
    } else {
        // Metadata is written only in the HDF5 format. An archive holds arrays alone, so a dataset
        // saved as .npz and loaded again comes back with empty metadata.
        nb::object metadata = self.attr("metadata"_n);
        check_metadata(metadata);
        save_hdf5(path.text, arrays, metadata);
    }
    log_.info("Saved dataset to " + pyglue::str(path.text));
}

/// The budget of one archive or HDF5 file (`whole` names it) under the MAX_ARCHIVE_BYTES read now.
pyglue::byte_budget archive_budget(const std::string& whole) {
    // Each call gives a new budget with the full limit. The arrays of one file share it, while a
    // second file starts afresh, so the limit bounds a single load and not the process.
    return pyglue::byte_budget(this_module.attr("MAX_ARCHIVE_BYTES"_n), "MAX_ARCHIVE_BYTES", whole);
}

/// A dataset may declare free_hdf5_chunks chunks plus one per min_hdf5_chunk_bytes of its size (h5py's own
/// chunking makes chunks of 8 KiB or more; a few KB of file can declare millions of empty ones).
constexpr long long free_hdf5_chunks = 65536, min_hdf5_chunk_bytes = 1024;

/// The whole of each dataset `keys` names in the open HDF5 file `file` (at `path`); None for a null key. Every
/// one is measured from its header (shape x itemsize) and taken from the file's budget before any is read; a
/// dataset of variable-length or object data (h5py reads those as Python objects, whatever their references
/// hold) is refused, as the loaders take numbers, and so is one whose chunk grid is far finer than its size
/// needs.
std::vector<nb::object> hdf5_datasets(nb::handle file, const std::vector<nb::object>& keys, nb::handle path) {
    const std::string where = "HDF5 file " + pyglue::str(path);
    pyglue::byte_budget budget = archive_budget(where);
    // Runs parallel to `keys`: a null key adds a null node, which keeps the positions fixed so
    // that the caller can read results by index.
    std::vector<nb::object> nodes;
    for (const nb::object& key : keys) {
        nodes.push_back(key.is_valid() ? nb::object(file[key]) : nb::object());
        // Looks for `nbytes` to tell a dataset from a group. A group has no dtype or shape to
        // measure, so it is left to the read step below.
        if (!key.is_valid() || !pyglue::find_attr(nodes.back(), "nbytes"_n).is_valid()) continue;  // a group has none
        const std::string what = "Dataset '" + pyglue::str(key) + "' of " + where;
        nb::object dtype = nodes.back().attr("dtype"_n);
        // Asked before the size is computed, because the item size of an object type covers only
        // the reference and says nothing about the data behind it.
        if (pyglue::to_bool(dtype.attr("hasobject"_n)))
            pyglue::raise(PyExc_ValueError, what + " holds variable-length or object data (dtype " +
                                                pyglue::str(dtype) + "), which is not loaded");
        // The size is worked out from the declared shape and not from the bytes on disk, since
        // compression can make a huge array small in the file. Shape (1000, 28, 28) with 4-byte
        // items counts as 3136000 bytes.
        nb::object size = pyglue::array_bytes(nodes.back().attr("shape"_n), dtype.attr("itemsize"_n), what);
        // The budget shrinks with each dataset, so several arrays that would each fit alone can
        // still be refused together. No data has been read at this point.
        budget.take(size, what);
        // A read visits every chunk, written or not: a grid far finer than the data needs is refused.
        if (nb::object chunks = nodes.back().attr("chunks"_n); !chunks.is_none())
            pyglue::check_chunk_grid(nodes.back().attr("shape"_n), chunks, size, free_hdf5_chunks, min_hdf5_chunk_bytes,
                                     what);
    }
    std::vector<nb::object> out;
    // Indexing with the empty tuple is h5py's way to read a whole dataset into memory. It sits in
    // a second loop so that the last key has passed its checks before the first is read; merging
    // the loops would lose that.
    for (const nb::object& node : nodes) out.push_back(node.is_valid() ? nb::object(node[nb::tuple()]) : nb::none());
    return out;
}

/// np.load of an archive with pickles refused; the caller closes it.
nb::object open_archive(nb::handle path) { return np_attr("load")(path, nb::arg("allow_pickle") = false); }

/// The six arrays of an open archive, all measured before any is read; absent optional members are None and
/// a missing x_train or y_train raises the archive's own KeyError.
std::vector<nb::object> archive_arrays(nb::handle archive, nb::handle path) {
    const std::string where = "archive " + pyglue::str(path);
    pyglue::byte_budget budget = archive_budget("Archive " + pyglue::str(path));
    bool present[std::size(split_arrays)];
    // Measures all six members in one pass and takes each from the shared budget, remembering
    // which exist. Reading starts only when this loop has finished, so a too-large y_test stops
    // the load before x_train is unpacked.
    for (size_t i = 0; i < std::size(split_arrays); ++i)
        present[i] = korvane::data::measure_archive_member(archive, split_arrays[i], budget, where);
    std::vector<nb::object> out;
    // Indexes 0 and 1 are x_train and y_train. They are read even when absent, so the archive
    // itself raises for them, while an absent optional member becomes None. Exactly six entries
    // come back, in the order of split_arrays.
    for (size_t i = 0; i < std::size(split_arrays); ++i)
        out.push_back(present[i] || i < 2 ? nb::object(archive[split_arrays[i]]) : nb::object(nb::none()));
    return out;
}

nb::object dataset_load(nb::handle cls, pyglue::file_name name) {
    const nb::str& path = name.text;
    nb::object p = imports::pathlib_pure_path(path);
    // The suffix picks the reader and the stem becomes the dataset's name: "data/iris.npz" gives
    // ".npz" and "iris". The name given at construction is not stored as such, so renaming a file
    // renames the dataset.
    nb::object suffix = p.attr("suffix"_n), stem = p.attr("stem"_n);
    std::vector<nb::object> a;
    nb::object metadata;
    // The comparison is case-sensitive, so "iris.NPZ" ends in the unsupported-format error.
    if (suffix.equal(nb::str(".npz"))) {
        nb::object archive = open_archive(path);
        try {
            a = archive_arrays(archive, path);
        } catch (...) {
            // np.load keeps the archive file open to read members on demand, so it has to be
            // closed on the failing path as well as on the normal one below.
            archive.attr("close"_n)();
            throw;
        }
        archive.attr("close"_n)();
    } else if (suffix.equal(nb::str(".h5")) || suffix.equal(nb::str(".hdf5"))) {
        if (!available("H5PY_AVAILABLE")) pyglue::raise(PyExc_ImportError, h5py_hint);
        nb::object file = this_module.attr("h5py"_n).attr("File"_n)(path, "r");
        try {
            // The attributes are copied into a plain dictionary while the file is open, because
            // h5py's attribute view stops working once the file is closed.
            metadata = pyglue::dict_of(file.attr("attrs"_n));
            std::vector<nb::object> keys;
            for (size_t i = 0; i < 6; ++i) {
                nb::str key(split_arrays[i]);
                // x_train and y_train are required: a missing one raises the reader's KeyError.
                keys.push_back(pyglue::contains(file, key) || i < 2 ? nb::object(key) : nb::object());
            }
            // The arrays are wholly in memory when this returns, which is what allows the file to
            // be closed before the dataset is built.
            a = hdf5_datasets(file, keys, path);
        } catch (...) {
            file.attr("close"_n)();
            throw;
        }
        file.attr("close"_n)();
    } else {
        pyglue::raise(PyExc_ValueError, "Unsupported file format: " + pyglue::str(suffix));
    }
    nb::dict kwargs;
    kwargs["name"] = stem;
    for (size_t i = 0; i < 6; ++i) kwargs[split_arrays[i]] = a[i];
    // Passed on only for HDF5. For an archive the argument is left out and dataset_init supplies
    // an empty dictionary.
    if (metadata.is_valid()) kwargs["metadata"] = metadata;
    // Calls the class that load was invoked on, so a subclass gets its own instance. Its
    // constructor has to accept the same keyword names as Dataset, and the length checks of
    // dataset_init run again on what was read.
    return pyglue::apply(cls, nb::tuple(), kwargs);
}

void define_dataset(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "Dataset")
        .doc("Container for loaded dataset with train/val/test splits.")
        .def("__init__",
             {"self",
              "name",
              "x_train",
              "y_train",
              {"x_val", none},
              {"y_val", none},
              {"x_test", none},
              {"y_test", none},
              {"metadata", none}},
             dataset_init)
        .def_property(
            "num_samples", [](nb::handle self) { return num_samples(self); }, "Total number of samples.")
        .def_property(
            "num_classes", [](nb::handle self) { return num_classes(self); },
            "Number of distinct label values over all splits (one-hot rows count their entries).")
        .def_property("input_shape", input_shape, "Shape of one input sample.")
        .def_property("num_features", num_features, "Number of features of one input sample.")
        .def("get_split", {"self", "split"}, get_split, "Get the (inputs, labels) pair of a split.")
        .def("has_split", {"self", "split"}, has_split, "Check whether a split exists.")
        .def("__repr__", {"self"}, dataset_repr)
        .def("save", {"self", "path", {"format", nb::str("npz")}}, dataset_save,
             "Save the dataset as a compressed NumPy archive ('npz') or an HDF5 file ('hdf5').\n\n"
             "The file is written under a temporary name beside the target and renamed over it when complete, "
             "so a failed save leaves an existing file unchanged. HDF5 metadata values must be numbers, "
             "strings or arrays/lists of them (TypeError naming the key otherwise); a split whose labels are "
             "None is refused with ValueError.")
        .def_class("load", {"cls", "path"}, dataset_load,
                   "Load a dataset saved by save(); the format follows the file suffix.")
        .finish();
}

// ------------------------------------------------------------------ SourceAdapter

nb::tuple apply_split_config(nb::handle, nb::handle x_data, nb::handle y_data, std::optional<nb::dict> split_config,
                             bool shuffle, int64_t random_seed) {
    nb::object none = nb::none();
    // Without a config the data passes through unshuffled as the training split, and the other
    // four places are None. An empty dictionary is not the same as None here: it goes on with the
    // defaults of 0.7 for train and 0 for val.
    if (!split_config) return nb::make_tuple(x_data, y_data, none, none, none, none);
    nb::object x = nb::borrow(x_data), y = nb::borrow(y_data);
    if (shuffle) {
        // A generator seeded for this call alone makes the split repeatable: the same row count
        // and seed give the same order. Drawing from NumPy's global generator would make the
        // result depend on earlier draws and disturb the caller's own sequence.
        nb::object generator = np_attr("random").attr("RandomState"_n)(random_seed);
        nb::object order = generator.attr("permutation"_n)(nb::len(x));
        // One permutation is applied to both arrays, which keeps each input with its label.
        // Indexing by an array of positions copies, so the caller's arrays stay in their order.
        // The inputs must be NumPy arrays, as a list does not accept such an index.
        nb::object xs = x[order], ys = y[order];
        x = xs, y = ys;
    }
    const int64_t n = int64_t(nb::len(x));
    nb::dict split = *split_config;
    // Only "train" and "val" are read. The test split is whatever remains, so a "test" entry
    // matters to the sum check of the config and not to this computation.
    const double train_ratio = pyglue::to_float(param(split, "train", nb::float_(0.7)), "train");
    const double val_ratio = pyglue::to_float(param(split, "val", nb::float_(0.0)), "val");
    // Both counts are cut down to whole rows, and the remainder goes to the test split. With 15
    // rows, 0.7 and 0.2 give 10 and 3, so training is rows 0 to 9, validation 10 to 12 and test 13
    // to 14. With 12 rows, 0.8 and 0.2 give 9 and 2, which leaves one test row although the ratios
    // sum to 1.
    const int64_t train_end = int64_t(double(n) * train_ratio);
    const int64_t val_end = train_end + int64_t(double(n) * val_ratio);
    nb::int_ t(train_end), v(val_end);
    nb::object x_val = none, y_val = none, x_test = none, y_test = none;
    // The ratio decides, not the row count: with 3 rows and a ratio of 0.2 the count is 0, and the
    // validation split is an empty array rather than None. Callers that test for None see it as
    // present.
    if (val_ratio > 0) x_val = pyglue::slice(x, t, v), y_val = pyglue::slice(y, t, v);
    // Test is None only when training and validation use up all rows.
    if (val_end < n) x_test = pyglue::slice(x, v, none), y_test = pyglue::slice(y, v, none);
    // The order of the six results is that of split_arrays, and the callers index it by position.
    // Without shuffling, these slices of NumPy arrays are views that share memory with the input.
    return nb::make_tuple(pyglue::slice(x, none, t), pyglue::slice(y, none, t), x_val, y_val, x_test, y_test);
}

pyglue::kept<> source_adapter;

void define_source_adapter(nb::module_& m) {
    nb::object abc = pyglue::import("abc"), none = nb::none();
    // Kept because the four adapters name this class as their base and inherit _apply_split_config
    // from it, so this definition has to run before theirs. Under the ABCMeta metaclass a subclass
    // that leaves out load or list_datasets cannot be instantiated.
    source_adapter =
        pyglue::class_builder(m, "SourceAdapter")
            .doc("Abstract base class for dataset source adapters.")
            .def(
                "load", {"self", "config", {"cache_dir", none}},
                [](nb::handle, nb::handle, std::optional<nb::str>) { return nb::none(); },
                "Load a dataset from the source.", pyglue::abstract)
            .def(
                "list_datasets", {"self"}, [](nb::handle) { return nb::none(); },
                "List the datasets the source offers.", pyglue::abstract)
            .def("_apply_split_config",
                 {"self",
                  "x_data",
                  "y_data",
                  {"split_config", none},
                  {"shuffle", nb::bool_(true)},
                  {"random_seed", nb::int_(42)}},
                 apply_split_config,
                 "Re-split data by the 'train' and 'val' ratios of split_config (the rest is the test split); "
                 "shuffles with its own RandomState(random_seed).")
            .finish({abc.attr("ABC"_n)}, abc.attr("ABCMeta"_n));
}

// ------------------------------------------------------------------ DatasetLoader

nb::dict adapters_of(nb::handle cls) { return nb::borrow<nb::dict>(cls.attr("_adapters"_n)); }

void register_adapter(nb::handle cls, nb::handle source, nb::handle adapter) {
    // Registering a source a second time replaces its adapter but keeps its place, because a
    // Python dictionary preserves the position of an existing key. registered_sources and
    // list_available follow that order.
    adapters_of(cls)[source] = adapter;
    log_.info("Registered adapter for source: " + source_value(source));
}

void unregister_adapter(nb::handle cls, nb::handle source) {
    nb::dict table = adapters_of(cls);
    // An unknown source returns silently and without a log line, so the call can be repeated
    // without harm; a bare deletion would raise KeyError.
    if (!pyglue::find_item(table, source).is_valid()) return;
    nb::del(table[source]);
    log_.info("Unregistered adapter for source: " + source_value(source));
}

// Returns a new list, so a caller may change it, or register and unregister adapters while walking
// it, without touching the table under iteration.
nb::list registered_sources(nb::handle cls) { return pyglue::list_of(adapters_of(cls).keys()); }

nb::object loader_load(nb::handle cls, nb::handle config, std::optional<nb::str> cache_dir) {
    nb::dict table = adapters_of(cls);
    nb::object source = config.attr("source"_n);
    nb::object adapter = pyglue::find_item(table, source);
    // Raised outside the try block below, so a missing adapter reaches the caller as ValueError
    // and is not turned into the RuntimeError that stands for a failure inside an adapter.
    if (!adapter.is_valid())
        pyglue::raise(PyExc_ValueError, "No adapter registered for source: " + pyglue::str(source) +
                                            ". Available sources: " + pyglue::repr(pyglue::list_of(table.keys())));
    const std::string value = source_value(source);
    log_.info("Loading dataset '" + pyglue::str(config.attr("name"_n)) + "' from source: " + value);
    // The argument wins when it is a non-empty string; None and "" both fall back to the config's
    // own cache_dir, which may itself be None. The adapter always receives the second argument and
    // decides whether to use it.
    nb::object directory =
        cache_dir && nb::len(*cache_dir) > 0 ? nb::object(*cache_dir) : nb::object(config.attr("cache_dir"_n));
    try {
        nb::object dataset = adapter.attr("load"_n)(config, directory);
        // Built on every load: the textual form counts the labels, and its failure fails the load.
        log_.info("Successfully loaded dataset: " + pyglue::str(dataset));
        return dataset;
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit are not of the Exception family and pass through
        // unchanged, so a long load can still be interrupted.
        if (!e.matches(PyExc_Exception)) throw;
        const std::string text = pyglue::str(e.value());
        log_.error("Failed to load dataset: " + text);
        // Chains the new error to the adapter's, which stays reachable as its cause. All failures
        // inside the adapter take this form, including a ValueError for a missing parameter. The
        // message goes in as an argument to "%s", so percent signs in it are not read as
        // formatting.
        nb::raise_from(e, PyExc_RuntimeError, "%s", ("Failed to load dataset from " + value + ": " + text).c_str());
    }
}

nb::dict list_available(nb::handle cls, nb::handle source) {
    nb::dict table = adapters_of(cls), out;
    if (!source.is_none()) {
        // For one named source an error in its adapter goes straight to the caller, unlike the
        // loop over all sources below. The result is still a dictionary, with the source's value
        // as its single key.
        nb::object adapter = pyglue::find_item(table, source);
        if (!adapter.is_valid())
            pyglue::raise(PyExc_ValueError, "No adapter registered for source: " + pyglue::str(source));
        out[source.attr("value"_n)] = adapter.attr("list_datasets"_n)();
        return out;
    }
    for (auto [member, adapter] : table) {
        nb::object value = member.attr("value"_n);
        try {
            out[value] = adapter.attr("list_datasets"_n)();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_.warning("Failed to list datasets from " + pyglue::str(value) + ": " + pyglue::str(e.value()));
            // One failing adapter must not hide the others, so it gets an empty list and a
            // warning. Callers cannot tell from the result alone whether a source offers nothing
            // or could not be listed.
            out[value] = nb::list();
        }
    }
    return out;
}

void define_dataset_loader(nb::module_& m) {
    nb::object none = nb::none();
    pyglue::class_builder(m, "DatasetLoader")
        .doc("Main dataset loader with pluggable source adapters.")
        .attr("_adapters", nb::dict())
        .def_class("register_adapter", {"cls", "source", "adapter"}, register_adapter,
                   "Register (or replace) the adapter of a source.")
        .def_class("unregister_adapter", {"cls", "source"}, unregister_adapter,
                   "Remove the adapter of a source, if registered.")
        .def_class("load", {"cls", "config", {"cache_dir", none}}, loader_load,
                   "Load a dataset through the adapter of config.source.\n\n"
                   "Every adapter failure, including one in building the dataset's textual form for the log "
                   "(which joins all label arrays), is raised as RuntimeError from the adapter's error.")
        .def_class("list_available_datasets", {"cls", {"source", none}}, list_available,
                   "List the datasets of one source, or of every registered source.")
        .def_class("get_registered_sources", {"cls"}, registered_sources, "The registered sources in order.")
        .finish();
}

// ------------------------------------------------------------------ LocalFilesSourceAdapter

nb::object make_dataset(nb::handle config, const std::vector<nb::object>& a, nb::handle metadata) {
    // Expects six entries in the order of split_arrays, with None for an absent split. The class
    // is looked up on the module at each call, so a replaced Dataset is used, and its constructor
    // makes the length checks, which means mismatched files are reported from here.
    return this_module.attr("Dataset"_n)(nb::arg("name") = config.attr("name"_n), nb::arg("x_train") = a[0],
                                         nb::arg("y_train") = a[1], nb::arg("x_val") = a[2], nb::arg("y_val") = a[3],
                                         nb::arg("x_test") = a[4], nb::arg("y_test") = a[5],
                                         nb::arg("metadata") = metadata);
}

std::vector<nb::object> resplit(nb::handle self, nb::handle x, nb::handle y, nb::handle split_config) {
    // Called through the instance with shuffle and seed left at their defaults, so the rows are
    // shuffled with seed 42 and the same data splits the same way each time. An override must
    // return a tuple of at least six items in the usual order.
    nb::tuple r = nb::borrow<nb::tuple>(self.attr("_apply_split_config"_n)(x, y, split_config));
    std::vector<nb::object> out;
    for (size_t i = 0; i < 6; ++i) out.push_back(nb::borrow(r[i]));
    return out;
}

/// The re-split of loaders that read splits from files: when split_config is given and a validation or test
/// split is missing, all six arrays come from the training split, and a loaded split is discarded (one
/// warning names it and where it came from).
void resplit_if_incomplete(nb::handle self, nb::handle config, std::vector<nb::object>& a, nb::handle val_from,
                           nb::handle test_from) {
    nb::object split_config = config.attr("split_config"_n);
    // Nothing happens without a config, with an empty one, or when both validation and test were
    // loaded; in that last case the ratios are ignored in favour of the files.
    if (!pyglue::to_bool(split_config) || (!a[2].is_none() && !a[4].is_none())) return;
    std::string dropped;
    // At most one of these two lines applies, since the case of both splits being present has
    // already returned. That is why the text can be assigned and need not be joined.
    if (!a[2].is_none()) dropped = "validation split from " + pyglue::str(val_from);
    if (!a[4].is_none()) dropped = "test split from " + pyglue::str(test_from);
    if (!dropped.empty()) log_.warning("split_config given: discarding loaded " + dropped);
    // Only the training split feeds the result. With 100 training rows, a loaded validation split
    // of 20 rows, no test file and ratios 0.7 and 0.2, the new splits have 70, 20 and 10 rows, and
    // the 20 loaded ones are not used. The caller's vector is replaced as a whole.
    a = resplit(self, a[0], a[1], split_config);
}

nb::object local_load(nb::handle self, nb::handle config, std::optional<nb::str>) {
    nb::object format = param(config.attr("source_params"_n), "format");
    // Read from the instance, so a subclass can offer other formats by defining its own list. A
    // format that is in the list but not in the route table below reaches the last error of this
    // function.
    nb::object supported = self.attr("SUPPORTED_FORMATS"_n);
    if (!pyglue::to_bool(format))
        pyglue::raise(
            PyExc_ValueError,
            "LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: " + pyglue::str(supported));
    if (!pyglue::contains(supported, format))
        pyglue::raise(PyExc_ValueError,
                      "Unsupported format: " + pyglue::str(format) + ". Supported formats: " + pyglue::str(supported));
    log_.info("Loading dataset from local files (format: " + pyglue::str(format) + ")");
    struct route_t {
        const char *format, *method;
    };
    // Maps each format to a method name, looked up on the instance when used, so overriding
    // _load_csv in a subclass is enough to change that format. A new built-in format needs an
    // entry here, one in SUPPORTED_FORMATS and the method itself.
    static const route_t routes[] = {{"numpy", "_load_numpy"},
                                     {"csv", "_load_csv"},
                                     {"images", "_load_images"},
                                     {"hdf5", "_load_hdf5"},
                                     {"parquet", "_load_parquet"}};
    for (const route_t& r : routes)
        if (format.equal(nb::str(r.format))) return self.attr(r.method)(config);
    pyglue::raise(PyExc_ValueError, "Format handler not implemented: " + pyglue::str(format));
}

// --- NumPy files

nb::object load_npy_file(nb::handle, pyglue::file_name name) {
    const nb::str& file_path = name.text;
    if (!path_exists(file_path)) pyglue::raise(PyExc_FileNotFoundError, "File not found: " + pyglue::str(file_path));
    // The level is tested first so that the message text is not built when debug output is off.
    if (log_.enabled(pyglue::logger::DEBUG)) log_.debug("Loading: " + pyglue::str(file_path));
    // With pickles refused, a file that holds an object array raises ValueError instead of running
    // the pickle machinery. The result is an array already read into memory.
    return np_attr("load")(file_path, nb::arg("allow_pickle") = false);
}

nb::object load_numpy_archive(nb::handle, nb::handle config, pyglue::file_name name) {
    const nb::str& archive_path = name.text;
    if (!path_exists(archive_path))
        pyglue::raise(PyExc_FileNotFoundError, "Archive file not found: " + pyglue::str(archive_path));
    log_.info("Loading NumPy archive: " + pyglue::str(archive_path));
    nb::object archive = open_archive(archive_path);
    std::vector<nb::object> a;
    try {
        nb::object keys = pyglue::list_of(archive.attr("files"_n));
        // Checked here so that the message can list the names the archive does hold.
        // archive_arrays would also fail on a missing training array, but with a bare KeyError.
        if (!pyglue::contains(keys, nb::str("x_train")) || !pyglue::contains(keys, nb::str("y_train")))
            pyglue::raise(PyExc_ValueError,
                          "Archive must contain 'x_train' and 'y_train'. Found keys: " + pyglue::str(keys));
        // The arrays are complete in memory on return, so the archive can be closed before the
        // dataset is built.
        a = archive_arrays(archive, archive_path);
    } catch (...) {
        archive.attr("close"_n)();
        throw;
    }
    archive.attr("close"_n)();
    nb::dict metadata;
    metadata["source"] = "local_files";
    metadata["format"] = "numpy_archive";
    metadata["archive_path"] = archive_path;
    return make_dataset(config, a, metadata);
}

nb::object load_numpy(nb::handle self, nb::handle config) {
    nb::object params = config.attr("source_params"_n);
    // A given 'data_file' takes precedence, and the separate path parameters are then not looked
    // at.
    if (nb::object archive = param(params, "data_file"); pyglue::to_bool(archive))
        return self.attr("_load_numpy_archive"_n)(config, archive);
    nb::object train_data = param(params, "train_data"), train_labels = param(params, "train_labels");
    if (!pyglue::to_bool(train_data) || !pyglue::to_bool(train_labels))
        pyglue::raise(PyExc_ValueError,
                      "NumPy format requires 'train_data' and 'train_labels' paths, or a single "
                      "'data_file' (.npz archive)");
    // The method is looked up once and called for each file, so an override or patch of
    // _load_npy_file serves all of them.
    nb::object read = self.attr("_load_npy_file"_n);
    std::vector<nb::object> a = {read(train_data), read(train_labels)};
    nb::object val_data = param(params, "val_data"), test_data = param(params, "test_data");
    for (auto [data, labels] :
         {std::pair{val_data, param(params, "val_labels")}, std::pair{test_data, param(params, "test_labels")}}) {
        // A split counts only when both of its paths are given. With val_data but no val_labels
        // both places become None, so the split is treated as missing and no file is read for it.
        const bool both = pyglue::to_bool(data) && pyglue::to_bool(labels);
        a.push_back(both ? read(data) : nb::none());
        a.push_back(both ? read(labels) : nb::none());
    }
    // Runs after all files are read, because it needs to know which splits exist. The two path
    // values serve only to name the origin of a discarded split in the warning.
    resplit_if_incomplete(self, config, a, val_data, test_data);
    nb::dict metadata;
    metadata["source"] = "local_files";
    metadata["format"] = "numpy";
    metadata["train_data"] = train_data;
    metadata["train_labels"] = train_labels;
    return make_dataset(config, a, metadata);
}

// --- CSV and Parquet files

/// (features, labels) of one table read into a data frame; `kind` names the file kind in messages.
nb::tuple frame_columns(nb::handle frame, nb::handle label_column, std::optional<nb::list> feature_columns,
                        const char* kind) {
    nb::list columns = pyglue::list_of(frame.attr("columns"_n));
    // Tested before the frame is indexed, so the error can list the columns that exist. It also
    // catches a wrong separator in a CSV file, which typically leaves one long column name in that
    // list.
    if (!pyglue::contains(columns, label_column))
        pyglue::raise(PyExc_ValueError, "Label column '" + pyglue::str(label_column) + "' not found in " + kind +
                                            ". Available columns: " + pyglue::str(columns));
    nb::object labels = frame[label_column].attr("values"_n);
    nb::list selected;
    if (feature_columns && nb::len(*feature_columns) > 0) {
        // All missing names are gathered before raising, so one run reports the complete set.
        nb::set missing;
        for (nb::handle c : *feature_columns)
            if (!pyglue::contains(columns, c)) missing.add(c);
        if (nb::len(missing) > 0) pyglue::raise(PyExc_ValueError, "Feature columns not found: " + pyglue::str(missing));
        // An explicit list is used as given and in its order. None and an empty list both select
        // the other branch, which takes every column except the label in file order.
        selected = *feature_columns;
    } else {
        for (nb::handle c : columns)
            if (!c.equal(label_column)) selected.append(c);
    }
    // Selecting by a list keeps two dimensions even for a single column, so features have shape
    // (rows, columns) and labels (rows,). For columns a, b and y with label y the features have
    // two columns. Mixed column types are merged into one common type, which is object when text
    // stands beside numbers.
    return nb::make_tuple(frame[selected].attr("values"_n), labels);
}

nb::tuple load_csv_file(nb::handle, pyglue::file_name name, nb::str label_column,
                        std::optional<nb::list> feature_columns, nb::str sep, int64_t header) {
    const nb::str& file_path = name.text;
    if (!path_exists(file_path))
        pyglue::raise(PyExc_FileNotFoundError, "CSV file not found: " + pyglue::str(file_path));
    log_.info("Loading CSV: " + pyglue::str(file_path));
    // `header` is the row number that pandas takes the column names from; the default 0 is the
    // first line. Since the label is found by name, a file without a name row does not fit this
    // reader.
    nb::object frame =
        this_module.attr("pd"_n).attr("read_csv"_n)(file_path, nb::arg("sep") = sep, nb::arg("header") = header);
    return frame_columns(frame, label_column, feature_columns, "CSV");
}

nb::tuple load_parquet_file(nb::handle, pyglue::file_name name, nb::str label_column,
                            std::optional<nb::list> feature_columns) {
    const nb::str& file_path = name.text;
    if (!path_exists(file_path))
        pyglue::raise(PyExc_FileNotFoundError, "Parquet file not found: " + pyglue::str(file_path));
    log_.info("Loading Parquet: " + pyglue::str(file_path));
    // The Arrow table is turned into a data frame so that frame_columns serves both file kinds
    // with the same column rules and messages.
    nb::object frame =
        pyglue::read_arrow_file(file_path, this_module.attr("pq"_n).attr("read_table"_n)).attr("to_pandas"_n)();
    return frame_columns(frame, label_column, feature_columns, "Parquet file");
}

// What differs between the CSV and Parquet loaders, so that load_table can hold the shared steps.
// `reader` is the name of a method looked up on the adapter, and `csv` says whether that method
// takes the two extra arguments for separator and header.
struct table_format {
    const char *flag, *import_hint, *params_hint, *reader, *format;
    bool csv;
};
const table_format csv_format{"PANDAS_AVAILABLE",
                              "pandas is required for CSV loading. Install with: pip install pandas",
                              "CSV format requires 'train_file' and 'label_column' in source_params",
                              "_load_csv_file",
                              "csv",
                              true};
const table_format parquet_format{"PARQUET_AVAILABLE",
                                  "pyarrow is required for Parquet loading. Install with: pip install pyarrow",
                                  "Parquet format requires 'train_file' and 'label_column' in source_params",
                                  "_load_parquet_file",
                                  "parquet",
                                  false};

nb::object load_table(nb::handle self, nb::handle config, const table_format& f) {
    // Tested before the parameters, so a missing library is reported first, with its install hint.
    if (!available(f.flag)) pyglue::raise(PyExc_ImportError, f.import_hint);
    nb::object params = config.attr("source_params"_n);
    nb::object train_file = param(params, "train_file"), label_column = param(params, "label_column");
    if (!pyglue::to_bool(train_file) || !pyglue::to_bool(label_column)) pyglue::raise(PyExc_ValueError, f.params_hint);
    nb::object feature_columns = param(params, "feature_columns");
    nb::object reader = self.attr(f.reader);
    nb::object sep, header;
    // Set only for CSV. For Parquet both stay null and must not be passed on, which the lambda
    // below ensures by calling the reader with three arguments.
    if (f.csv) sep = param(params, "sep", nb::str(",")), header = param(params, "header", nb::int_(0));
    auto read = [&](nb::handle file) {
        // Arguments go by position in the order of the reader's signature, so an override of
        // _load_csv_file or _load_parquet_file has to keep that order.
        return nb::borrow<nb::tuple>(f.csv ? reader(file, label_column, feature_columns, sep, header)
                                           : reader(file, label_column, feature_columns));
    };
    std::vector<nb::object> a;
    nb::tuple train = read(train_file);
    a = {nb::object(train[0]), nb::object(train[1])};
    nb::object val_file = param(params, "val_file"), test_file = param(params, "test_file");
    // Visits validation, then test, which fills places 2 to 5 in the expected order. One file
    // carries both inputs and labels here, so there is no half-given split, and each file must
    // have the same label column as the training file.
    for (nb::handle file : {nb::handle(val_file), nb::handle(test_file)}) {
        if (pyglue::to_bool(file)) {
            nb::tuple pair = read(file);
            a.push_back(pair[0]);
            a.push_back(pair[1]);
        } else {
            a.push_back(nb::none());
            a.push_back(nb::none());
        }
    }
    // Comes after both optional files are read; with split_config given and either file missing,
    // the rows of the training file alone are divided.
    resplit_if_incomplete(self, config, a, val_file, test_file);
    nb::dict metadata;
    metadata["source"] = "local_files";
    metadata["format"] = f.format;
    metadata["train_file"] = train_file;
    metadata["label_column"] = label_column;
    return make_dataset(config, a, metadata);
}

// --- HDF5 files

nb::object load_hdf5(nb::handle self, nb::handle config) {
    if (!available("H5PY_AVAILABLE"))
        pyglue::raise(PyExc_ImportError, "h5py is required for HDF5 loading. Install with: pip install h5py");
    nb::object params = config.attr("source_params"_n);
    nb::object given = param(params, "hdf5_file");
    // None and an empty path are refused before the value is converted. `given` is kept beside the
    // converted path because the metadata records the parameter as the caller wrote it.
    if (!pyglue::to_bool(given)) pyglue::raise(PyExc_ValueError, "HDF5 format requires 'hdf5_file' in source_params");
    const nb::str path = pyglue::to_file_name(given, "hdf5_file").text;
    if (!path_exists(path)) pyglue::raise(PyExc_FileNotFoundError, "HDF5 file not found: " + pyglue::str(path));
    log_.info("Loading HDF5 file: " + pyglue::str(path));
    nb::object file = this_module.attr("h5py"_n).attr("File"_n)(path, "r");
    std::vector<nb::object> a;
    nb::dict metadata;
    try {
        auto present = [&](nb::handle key) { return pyglue::contains(file, key); };
        // The parameters can name other entries of the file than the defaults. The two training
        // keys are checked together so that the error can show what the file holds.
        nb::object x_key = param(params, "train_data_key", nb::str("x_train"));
        nb::object y_key = param(params, "train_labels_key", nb::str("y_train"));
        if (!present(x_key) || !present(y_key))
            pyglue::raise(PyExc_ValueError,
                          "Training data keys not found in HDF5 file. Expected: '" + pyglue::str(x_key) + "', '" +
                              pyglue::str(y_key) +
                              "'. Available keys: " + pyglue::str(pyglue::list_of(file.attr("keys"_n)())));
        std::vector<nb::object> keys = {x_key, y_key};
        struct pair_t {
            const char *data_param, *labels_param, *data_default, *labels_default;
        };
        for (const pair_t& p : {pair_t{"val_data_key", "val_labels_key", "x_val", "y_val"},
                                pair_t{"test_data_key", "test_labels_key", "x_test", "y_test"}}) {
            nb::object dk = param(params, p.data_param, nb::str(p.data_default));
            nb::object lk = param(params, p.labels_param, nb::str(p.labels_default));
            // A split is taken only if both entries exist. Otherwise two null keys are pushed,
            // which hdf5_datasets answers with None, so the later positions do not shift.
            const bool both = present(dk) && present(lk);
            keys.push_back(both ? dk : nb::object());
            keys.push_back(both ? lk : nb::object());
        }
        // Reads everything that is wanted in one call, because the size limit covers the sum of
        // the arrays; separate calls would each start with a full budget.
        a = hdf5_datasets(file, keys, path);
        nb::object attrs = file.attr("attrs"_n);
        // Replaces the empty dictionary with a copy of the file's attributes, which outlives the
        // file handle.
        if (nb::len(attrs) > 0) metadata = pyglue::dict_of(attrs);
    } catch (...) {
        file.attr("close"_n)();
        throw;
    }
    file.attr("close"_n)();
    // Works on arrays in memory, so the file is already closed. Both origins are the same path,
    // since all splits come from one file.
    resplit_if_incomplete(self, config, a, path, path);
    // Written after the file's attributes were copied, so these three entries replace attributes
    // of the same name. A dataset that was saved with source "keras" in its metadata therefore
    // reports "local_files" once loaded through this adapter.
    metadata["source"] = "local_files";
    metadata["format"] = "hdf5";
    metadata["hdf5_file"] = given;
    return make_dataset(config, a, metadata);
}

// --- image folders

namespace fs = std::filesystem;

/// Whether `inner` (resolved through symbolic links as far as it exists) lies within the resolved `base`.
bool lies_within(const fs::path& base, const fs::path& inner) {
    std::error_code ec;
    // Resolves links and ".." before comparing, so "../x.png" or a link that leads elsewhere is
    // judged by where it ends. The part of the path that does not exist is kept and normalised, so
    // a missing file under the base still counts as within it.
    fs::path resolved = fs::weakly_canonical(inner, ec);
    // A path that cannot be resolved counts as outside.
    if (ec) return false;
    auto b = base.begin(), i = resolved.begin();
    // Compares whole components, not text prefixes: with base /data/img the path /data/img2/a.png
    // fails at "img" against "img2", although its text starts with the base. `base` must already
    // be resolved by the caller, and the base itself counts as within.
    for (; b != base.end(); ++b, ++i) {
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
        if (i == resolved.end() || *b != *i) return false;
    }
    return true;
}

/// One decoded image: its 8-bit pixel bytes with their layout, or (any other mode) the array NumPy makes.
struct pixels {
    // Holds a bytes object of exactly height x width x bands bytes when `bands` is positive.
    // pixels_of ensures that length, and the copy in stack_pixels relies on it without testing
    // again.
    nb::object data;
    int64_t height = 0, width = 0, bands = 0;  // bands 0: `data` is an array
};

/// Bands of the modes whose np.asarray is uint8 (height, width) or (height, width, bands); 0 for others.
int64_t byte_bands(nb::handle mode) {
    // In mode "P" the bytes are palette indexes, not colours. A mode that is not in this table
    // gives 0 and takes the slower route through np.asarray, so adding one is right only if its
    // raw bytes match the array layout.
    static const std::pair<const char*, int64_t> modes[] = {{"L", 1},   {"P", 1},    {"LA", 2},
                                                            {"RGB", 3}, {"RGBA", 4}, {"CMYK", 4}};
    for (const auto& [name, bands] : modes)
        if (mode.equal(nb::str(name))) return bands;
    return 0;
}

pixels pixels_of(nb::handle image, nb::handle asarray) {
    pixels p;
    p.bands = byte_bands(nb::object(image.attr("mode"_n)));
    if (p.bands == 0) {
        // The three sizes stay 0 on this route; the array carries its own shape.
        p.data = asarray(image);
        return p;
    }
    nb::object size = image.attr("size"_n);
    // Pillow gives the size as (width, height), while arrays are laid out by rows first, so the
    // two are swapped when pixel_shape builds the shape.
    p.width = pyglue::to_int(nb::object(size[0]), "width");
    p.height = pyglue::to_int(nb::object(size[1]), "height");
    p.data = image.attr("tobytes"_n)();
    // Falls back to the array route if the byte count is not the one the layout predicts. An RGB
    // image of size (32, 24) must have 32 x 24 x 3 = 2304 bytes; a shorter buffer would otherwise
    // be read past its end in stack_pixels.
    if (nb::len(p.data) != size_t(p.width * p.height * p.bands)) p.data = asarray(image), p.bands = 0;
    return p;
}

nb::tuple pixel_shape(int64_t count, const pixels& p) {
    // Single-band images get no band axis: three images of 24 rows and 32 columns give (3, 24,
    // 32), and the same in RGB (3, 24, 32, 3).
    return p.bands == 1 ? nb::make_tuple(count, p.height, p.width) : nb::make_tuple(count, p.height, p.width, p.bands);
}

/// The images stacked along a new first axis, as np.array(list of arrays) makes it: one copy into a new
/// array when every image has the same 8-bit layout, the array library's own stacking (and its error for
/// differing shapes) otherwise.
nb::object stack_pixels(const std::vector<pixels>& images) {
    // An empty vector counts as not uniform, which keeps images[0] from being read and leaves the
    // empty case to NumPy, whose result then has length 0.
    bool uniform = !images.empty();
    for (const pixels& p : images)
        uniform = uniform && p.bands && p.bands == images[0].bands && p.height == images[0].height &&
                  p.width == images[0].width;
    if (uniform) {
        const pixels& first = images[0];
        // The array is created without being cleared, since the loop below overwrites each byte of
        // it.
        nb::object out = np_attr("empty")(pixel_shape(int64_t(images.size()), first), "uint8");
        // Asks for writable memory in one contiguous row-major block, the layout in which
        // consecutive images can be copied end to end. The view has to stay alive while `dst`
        // points into it.
        const pyglue::buffer_view view(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        const size_t each = size_t(first.height * first.width * first.bands);
        char* dst = static_cast<char*>(view.data());
        for (const pixels& p : images) {
            // Copies `each` bytes per image: for three RGB images of 24 by 32 that is 2304 at a
            // time and 6912 in all, exactly the size of `out`.
            std::memcpy(dst, PyBytes_AS_STRING(p.data.ptr()), each);
            dst += each;
        }
        return out;
    }
    nb::list arrays;
    for (const pixels& p : images) {
        if (p.bands == 0) {
            arrays.append(p.data);
            continue;
        }
        // frombuffer makes a read-only view on the image bytes without a copy. The final np.array
        // call copies all items into the result, which therefore does not depend on these buffers.
        nb::object flat = np_attr("frombuffer")(p.data, "uint8");
        arrays.append(p.bands == 1 ? flat.attr("reshape"_n)(p.height, p.width)
                                   : flat.attr("reshape"_n)(p.height, p.width, p.bands));
    }
    return np_attr("array")(arrays);
}

nb::object load_images(nb::handle self, nb::handle config) {
    // Both libraries are needed, Pillow for the pixels and pandas for the labels file, and both
    // are tested before a parameter is read.
    if (!available("PIL_AVAILABLE"))
        pyglue::raise(PyExc_ImportError, "PIL/Pillow is required for image loading. Install with: pip install pillow");
    if (!available("PANDAS_AVAILABLE"))
        pyglue::raise(PyExc_ImportError,
                      "pandas is required for reading labels file. Install with: pip install pandas");
    nb::object params = config.attr("source_params"_n);
    nb::object image_dir = param(params, "image_dir"), labels_file = param(params, "labels_file");
    if (!pyglue::to_bool(image_dir) || !pyglue::to_bool(labels_file))
        pyglue::raise(PyExc_ValueError, "Images format requires 'image_dir' and 'labels_file' in source_params");
    if (!path_exists(image_dir))
        pyglue::raise(PyExc_FileNotFoundError, "Image directory not found: " + pyglue::str(image_dir));
    if (!path_exists(labels_file))
        pyglue::raise(PyExc_FileNotFoundError, "Labels file not found: " + pyglue::str(labels_file));
    log_.info("Loading labels from: " + pyglue::str(labels_file));
    nb::object table = this_module.attr("pd"_n).attr("read_csv"_n)(labels_file);
    nb::object columns = table.attr("columns"_n);
    // Both column names are fixed. The rows of these two columns belong together by position,
    // which is what links an image to its label below.
    if (!pyglue::contains(columns, nb::str("filename")) || !pyglue::contains(columns, nb::str("label")))
        pyglue::raise(PyExc_ValueError, "Labels CSV must contain 'filename' and 'label' columns");
    nb::object image_size = param(params, "image_size");
    nb::object color_mode = param(params, "color_mode", nb::str("rgb"));
    const bool allow_outside = pyglue::to_bool(param(params, "allow_absolute_paths", nb::bool_(false)));
    const bool resize = pyglue::to_bool(image_size);
    // A null target means no conversion: with a color_mode other than "grayscale" and "rgb" each
    // image keeps the mode of its file. A folder with mixed modes then takes the slower branch of
    // stack_pixels and may fail there for differing shapes.
    const char* target_mode = color_mode.equal(nb::str("grayscale")) ? "L"
                              : color_mode.equal(nb::str("rgb"))     ? "RGB"
                                                                     : nullptr;
    nb::str target_mode_text(target_mode ? target_mode : "");
    log_.info("Loading images from: " + pyglue::str(image_dir));

    // tolist turns the cells into Python objects. An empty cell arrives as a float NaN and a
    // numeric name as a number, which is why the loop tests for a string.
    nb::list filenames = nb::borrow<nb::list>(table["filename"].attr("tolist"_n)());
    nb::list labels_in = nb::borrow<nb::list>(table["label"].attr("tolist"_n)());
    const std::string dir = pyglue::str(image_dir);
    std::error_code ec;
    // Resolved once, before the loop, as lies_within needs a resolved base. If this fails, `ec`
    // stays set and each row is refused unless outside paths are allowed.
    const fs::path base = fs::weakly_canonical(fs::path(dir), ec);
    nb::object open = this_module.attr("Image"_n).attr("open"_n), asarray = np_attr("asarray");
    std::vector<pixels> images;
    nb::list labels;
    const size_t rows = nb::len(filenames);
    for (size_t row = 0; row < rows; ++row) {
        nb::object filename = filenames[row];
        nb::object image_path;
        bool exists = false;
        if (PyUnicode_Check(filename.ptr())) {
            std::string name = nb::borrow<nb::str>(filename).c_str();
            // Joins like os.path.join: an absolute name stands alone, and a separator is added
            // only if the directory does not end in one. "a.png" under "img" and under "img/" both
            // give "img/a.png".
            std::string joined = name.starts_with('/') ? name : (dir.ends_with('/') ? dir + name : dir + "/" + name);
            image_path = nb::str(joined.c_str());
            // Comes before the existence test, so a name that leads outside raises and is not
            // skipped as missing. An absolute name is refused whatever it points to, unless the
            // parameter allows it.
            if (!allow_outside && (name.starts_with('/') || ec || !lies_within(base, fs::path(joined))))
                pyglue::raise(PyExc_ValueError, "Image path of row " + std::to_string(row) + " (" +
                                                    pyglue::repr(filename) + ") lies outside image_dir " + dir +
                                                    "; set allow_absolute_paths to read it");
            std::error_code missing;
            // The overload with an error code does not throw; a path that cannot be examined
            // counts as missing and is skipped like one.
            exists = fs::exists(fs::path(joined), missing);
        } else {
            image_path = imports::os_path_join(image_dir, filename);  // the path join's own TypeError
            exists = path_exists(image_path);
        }
        // A missing file drops its row, label included, and the load goes on. A file that exists
        // but cannot be decoded raises instead and ends the load.
        if (!exists) {
            log_.warning("Image not found: " + pyglue::str(image_path) + ", skipping");
            continue;
        }
        nb::object image = open(image_path);
        try {
            // `image` keeps the opened file so that it can be closed, while `shown` moves on to
            // the converted or resized copy, which has no file behind it.
            nb::object shown = image;
            if (target_mode && !shown.attr("mode"_n).equal(target_mode_text))
                shown = shown.attr("convert"_n)(target_mode_text);
            // image_size goes to Pillow as given and so means (width, height): (32, 24) yields
            // arrays with 24 rows and 32 columns. Without it the images must already share one
            // size to be stacked.
            if (resize) shown = shown.attr("resize"_n)(image_size);
            // Done before the close, because Pillow reads the pixel data only when it is asked
            // for.
            images.push_back(pixels_of(shown, asarray));
        } catch (...) {
            image.attr("close"_n)();
            throw;
        }
        image.attr("close"_n)();
        // Appended only after the image has been stored, and by the same row number. This keeps
        // images and labels equal in length and in step when rows in between are skipped.
        labels.append(labels_in[row]);
    }
    nb::object x = stack_pixels(images), y = np_attr("array")(labels);
    log_.info("Loaded " + std::to_string(nb::len(x)) + " images");
    // Tells a folder in which nothing was found from a labels file without rows: the first raises,
    // the second goes on with empty arrays.
    if (rows > 0 && images.empty())
        pyglue::raise(PyExc_FileNotFoundError, "None of the " + std::to_string(rows) + " images listed in " +
                                                   pyglue::str(labels_file) + " exist under " + dir);
    std::vector<nb::object> a;
    nb::object split_config = config.attr("split_config"_n);
    // Images come without splits of their own, so a given config is always applied, and without
    // one all images form the training split.
    if (pyglue::to_bool(split_config))
        a = resplit(self, x, y, split_config);
    else
        a = {x, y, nb::none(), nb::none(), nb::none(), nb::none()};
    nb::dict metadata;
    metadata["source"] = "local_files";
    metadata["format"] = "images";
    metadata["image_dir"] = image_dir;
    metadata["labels_file"] = labels_file;
    metadata["image_size"] = image_size;
    metadata["color_mode"] = color_mode;
    return make_dataset(config, a, metadata);
}

void define_local_files_adapter(nb::module_& m) {
    nb::object none = nb::none();
    nb::list formats;
    // Each name needs an entry in the route table of local_load; the list itself is what error
    // messages show to the caller.
    for (const char* f : {"numpy", "csv", "images", "hdf5", "parquet"}) formats.append(f);
    pyglue::class_builder(m, "LocalFilesSourceAdapter")
        .doc(
            "Adapter for local dataset files: NumPy arrays and archives, CSV, Parquet, HDF5 and image folders.\n\n"
            "With split_config, a loader that reads splits from files and finds the validation or test split "
            "missing re-splits the training data alone; a split it did load is then discarded (with a "
            "warning). Image file names from the labels file must lie under image_dir unless the source "
            "parameter allow_absolute_paths is true.")
        .attr("SUPPORTED_FORMATS", formats)
        .def("load", {"self", "config", {"cache_dir", none}}, local_load, "Load a dataset from local files.")
        .def("_load_numpy", {"self", "config"}, load_numpy, "Load separate .npy files or one .npz archive.")
        .def("_load_numpy_archive", {"self", "config", "archive_path"}, load_numpy_archive,
             "Load every split from one .npz archive.")
        .def("_load_npy_file", {"self", "file_path"}, load_npy_file, "Load one .npy file.")
        .def(
            "_load_csv", {"self", "config"},
            [](nb::handle self, nb::handle config) { return load_table(self, config, csv_format); }, "Load CSV files.")
        .def("_load_csv_file",
             {"self",
              "file_path",
              "label_column",
              {"feature_columns", none},
              {"sep", nb::str(",")},
              {"header", nb::int_(0)}},
             load_csv_file, "Read one CSV file into (features, labels).")
        .def("_load_images", {"self", "config"}, load_images, "Load images listed by a labels CSV.")
        .def("_load_hdf5", {"self", "config"}, load_hdf5, "Load an HDF5 file.")
        .def(
            "_load_parquet", {"self", "config"},
            [](nb::handle self, nb::handle config) { return load_table(self, config, parquet_format); },
            "Load Parquet files.")
        .def("_load_parquet_file", {"self", "file_path", "label_column", {"feature_columns", none}}, load_parquet_file,
             "Read one Parquet file into (features, labels).")
        .def(
            "list_datasets", {"self"}, [](nb::handle) { return nb::list(); },
            "Local files are named by path: always an empty list.")
        .finish({source_adapter.handle()});
}

// ------------------------------------------------------------------ shared by the source adapters

/// Raises RuntimeError(prefix + str(error)) from the error being handled, if it is of the Exception family.
[[noreturn]] void wrap_error(nb::python_error& e, const std::string& prefix) {
    // The bare `throw` passes on the exception being handled, so this function may be called only
    // from inside a catch block. KeyboardInterrupt and its like leave unchanged.
    if (!e.matches(PyExc_Exception)) throw;
    nb::raise_from(e, PyExc_RuntimeError, "%s", (prefix + pyglue::str(e.value())).c_str());
}

nb::object concatenate(std::initializer_list<nb::handle> parts) {
    nb::list items;
    // Absent splits are passed as None and left out. Callers that join inputs and labels must list
    // the splits in the same order both times, or rows and labels no longer match. At least one
    // part must be present, as NumPy refuses an empty list.
    for (nb::handle p : parts)
        if (!p.is_none()) items.append(p);
    return np_attr("concatenate")(items, nb::arg("axis") = 0);
}

std::vector<nb::object> resplit_shuffled(nb::handle self, nb::handle x, nb::handle y, nb::handle split_config) {
    // The shuffle is asked for by name, since the pooled rows arrive split after split. Without it
    // the library's last rows would become the new test split in their original order.
    nb::tuple r = nb::borrow<nb::tuple>(
        self.attr("_apply_split_config"_n)(x, y, nb::arg("split_config") = split_config, nb::arg("shuffle") = true));
    std::vector<nb::object> out;
    for (size_t i = 0; i < 6; ++i) out.push_back(nb::borrow(r[i]));
    return out;
}

// ------------------------------------------------------------------ KerasSourceAdapter

nb::dict keras_entry(const char* module, const char* description, int num_classes, nb::tuple input_shape) {
    nb::dict d;
    d["module"] = module;
    d["description"] = description;
    d["num_classes"] = num_classes;
    d["input_shape"] = input_shape;
    return d;
}

nb::dict keras_supported() {
    nb::dict table;
    // Used by keras_list only; keras_load does not consult it, so a module outside this table can
    // still be loaded.
    table["mnist"] =
        keras_entry("tensorflow.keras.datasets.mnist",
                    "MNIST handwritten digits (60k train, 10k test, 28x28 grayscale)", 10, nb::make_tuple(28, 28));
    table["fashion_mnist"] =
        keras_entry("tensorflow.keras.datasets.fashion_mnist",
                    "Fashion MNIST clothing items (60k train, 10k test, 28x28 grayscale)", 10, nb::make_tuple(28, 28));
    table["cifar10"] = keras_entry("tensorflow.keras.datasets.cifar10",
                                   "CIFAR-10 images (50k train, 10k test, 32x32 RGB)", 10, nb::make_tuple(32, 32, 3));
    table["cifar100"] =
        keras_entry("tensorflow.keras.datasets.cifar100",
                    "CIFAR-100 images (50k train, 10k test, 32x32 RGB, 100 classes)", 100, nb::make_tuple(32, 32, 3));
    return table;
}

nb::object keras_load(nb::handle self, nb::handle config, std::optional<nb::str>) {
    nb::object module_name = param(config.attr("source_params"_n), "dataset_module");
    if (!pyglue::to_bool(module_name))
        pyglue::raise(PyExc_ValueError,
                      "dataset_module required in source_params. Example: 'tensorflow.keras.datasets.fashion_mnist'");
    nb::object module;
    try {
        // Only the import is covered by this first try, so a missing package raises ImportError
        // with the install hint, while failures in load_data fall to the second try and become
        // RuntimeError.
        module = imports::importlib_import_module(module_name);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::raise_from(e, PyExc_ImportError, "%s",
                       ("Failed to import " + pyglue::str(module_name) +
                        ". Make sure TensorFlow is installed: pip install tensorflow")
                           .c_str());
    }
    log_.info("Loaded Keras dataset module: " + pyglue::str(module_name));
    try {
        // load_data returns ((x_train, y_train), (x_test, y_test)), the form of the Keras
        // datasets. A module that returns another shape fails in the unpacking and is reported as
        // a load failure.
        auto [train, test] = pyglue::unpack_pair(module.attr("load_data"_n)());
        auto [x_train, y_train] = pyglue::unpack_pair(train);
        auto [x_test, y_test] = pyglue::unpack_pair(test);
        log_.info("Loaded Keras dataset: train=" + pyglue::str(x_train.attr("shape"_n)) +
                  ", test=" + pyglue::str(x_test.attr("shape"_n)));
        // Keras has no validation split, so places 2 and 3 stay None unless a split_config asks
        // for a new division.
        std::vector<nb::object> a = {x_train, y_train, nb::none(), nb::none(), x_test, y_test};
        nb::object split_config = config.attr("split_config"_n);
        size_t original = 0;
        if (pyglue::to_bool(split_config)) {
            // Inputs and labels are joined in the same order, train before test. For MNIST that is
            // 60000 + 10000 = 70000 rows, and ratios 0.7 and 0.2 then give 49000, 14000 and 7000.
            nb::object x_all = concatenate({x_train, x_test}), y_all = concatenate({y_train, y_test});
            a = resplit_shuffled(self, x_all, y_all, split_config);
            original = a[2].is_none() ? nb::len(a[0]) : nb::len(x_all);
        } else {
            original = nb::len(x_train);
        }
        nb::dict metadata;
        metadata["source"] = "keras";
        metadata["module"] = module_name;
        metadata["original_train_size"] = original;
        return make_dataset(config, a, metadata);
    } catch (nb::python_error& e) {
        wrap_error(e, "Failed to load Keras dataset: ");
    }
}

nb::list keras_list(nb::handle self) {
    nb::list out;
    for (auto [name, entry] : nb::borrow<nb::dict>(self.attr("SUPPORTED_DATASETS"_n))) {
        // A new dictionary per entry, with the table's fields copied into it beside the name, so a
        // caller that edits the result does not alter the class's table.
        nb::dict d;
        d["name"] = name;
        d["source"] = "keras";
        for (auto [key, value] : nb::borrow<nb::dict>(entry)) d[key] = value;
        out.append(d);
    }
    return out;
}

void define_keras_adapter(nb::module_& m) {
    pyglue::class_builder(m, "KerasSourceAdapter")
        .doc(
            "Adapter for Keras built-in datasets: imports the module named by source_params['dataset_module'] "
            "and calls its load_data().\n\n"
            "dataset_module names code that is imported and run, trusted as an import statement is: never take it "
            "from untrusted configuration. With split_config, the library's train and test splits are pooled and "
            "re-split (seed 42). SUPPORTED_DATASETS serves listing only.")
        .attr("SUPPORTED_DATASETS", keras_supported())
        .def("load", {"self", "config", {"cache_dir", nb::none()}}, keras_load, "Load a Keras dataset.")
        .def("list_datasets", {"self"}, keras_list, "The well-known Keras datasets.")
        .finish({source_adapter.handle()});
}

// ------------------------------------------------------------------ HuggingFaceSourceAdapter

const char* const data_candidates[] = {"image", "img", "pixel_values", "text", "sentence", "input"};
// The order is the order of preference, not that of the columns: with both "class" and "label"
// present, "label" is taken.
const char* const label_candidates[] = {"label", "labels", "target", "class", "category"};

bool is_label_candidate(nb::handle column) {
    for (const char* c : label_candidates)
        if (column.equal(nb::str(c))) return true;
    return false;
}

nb::tuple hf_detect_columns(nb::handle, nb::handle hf_dataset) {
    nb::object split_name;
    // Takes the first key and stops. The columns found there are later used for every split, so
    // the other splits need columns of the same names.
    for (nb::handle key : nb::iter(hf_dataset.attr("keys"_n)())) {
        split_name = nb::borrow(key);
        break;
    }
    if (!split_name.is_valid()) pyglue::raise(PyExc_ValueError, "HuggingFace dataset has no splits");
    nb::list columns = pyglue::list_of(hf_dataset[split_name].attr("column_names"_n));
    if (nb::len(columns) == 0)
        pyglue::raise(PyExc_ValueError, "HuggingFace split '" + pyglue::str(split_name) + "' has no columns");
    nb::object data_col = nb::none(), label_col;
    // Walks the candidates and not the columns, so a dataset with the columns "text" and "image"
    // yields "image". Names must match exactly, including case.
    for (const char* c : data_candidates)
        if (nb::str name(c); pyglue::contains(columns, name)) {
            data_col = name;
            break;
        }
    // No known name was found, so the first column that is not a label name is taken: for "id",
    // "score" that is "id".
    if (data_col.is_none())
        for (nb::handle c : columns)
            if (!is_label_candidate(c)) {
                data_col = nb::borrow(c);
                break;
            }
    for (const char* c : label_candidates)
        if (nb::str name(c); pyglue::contains(columns, name)) {
            label_col = name;
            break;
        }
    // Without a known label name the last column is assumed to be the label, "score" in the
    // example of "id" and "score".
    if (!label_col.is_valid()) label_col = columns[nb::len(columns) - 1];
    log_.info("Detected columns: data='" + pyglue::str(data_col) + "', label='" + pyglue::str(label_col) + "'");
    return nb::make_tuple(data_col, label_col);
}

bool is_ndarray(nb::handle v) { return nb::isinstance(v, np_attr("ndarray")); }

nb::object hf_convert_data_column(nb::handle, nb::handle data_col) {
    // An array is returned as it is, which is how the result of numpy_column passes through this
    // hook without a second conversion.
    if (is_ndarray(data_col)) return nb::borrow(data_col);
    // The first item stands for the column: if it has a `mode` attribute, the items are taken for
    // Pillow images. The length is tested before that, because an empty column has no first item.
    if (available("PIL_AVAILABLE") && nb::len(data_col) > 0 &&
        pyglue::find_attr(nb::object(data_col[0]), "mode"_n).is_valid()) {
        nb::object array = np_attr("array");
        nb::list items;
        for (nb::handle item : data_col) items.append(array(item));
        // Images are converted one by one and then stacked. This lies outside the try block, so
        // the object-array fallback below covers only the plain conversion.
        return array(items);
    }
    try {
        return np_attr("array")(data_col);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_.warning("Failed to convert data column to numpy: " + pyglue::str(e.value()));
        // Reached for items that NumPy cannot fit into one regular array, such as lists of
        // different lengths. The result then holds Python objects, one per item.
        return np_attr("array")(data_col, nb::arg("dtype") = nb::borrow((PyObject*) &PyBaseObject_Type));
    }
}

/// The column as the library's own numpy output when it is a plain (not object) array: one conversion in the
/// library instead of one per item. A null object otherwise (a split without numpy output, ragged or mixed
/// items), and the item-by-item route decides.
nb::object numpy_column(nb::handle split, nb::handle column) {
    nb::object with_format = pyglue::find_attr(split, nb::str("with_format"));
    if (!with_format.is_valid() || column.is_none()) return nb::object();
    try {
        nb::object values = with_format("numpy")[column];
        // The full slice asks for the actual values in case the formatted lookup returns a lazy
        // column; on a plain array it costs only a view.
        nb::object array = values[nb::slice(nb::none(), nb::none(), nb::none())];
        if (is_ndarray(array) && !array.attr("dtype"_n).attr("kind"_n).equal(nb::str("O"))) return array;
    } catch (nb::python_error& e) {
        // An error here is no failure of the load: it is dropped and the null result sends the
        // caller to the item-by-item route, which reports its own errors.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::object();
}

std::pair<nb::object, nb::object> hf_split_arrays(nb::handle self, nb::handle split, nb::handle data_col,
                                                  nb::handle label_col) {
    // The column is fetched before the fast route is tried, so an unknown column name raises here.
    // numpy_column would swallow that error and return null.
    nb::object raw = split[data_col];
    nb::object y = np_attr("array")(split[label_col]);
    nb::object fast = numpy_column(split, data_col);
    // Both routes go through the instance's hook, so an override sees the column in either form:
    // an array when the fast route worked, else the library's own column.
    nb::object x = self.attr("_convert_data_column"_n)(fast.is_valid() ? fast : raw);
    return {x, y};
}

nb::tuple hf_convert_to_numpy(nb::handle self, nb::handle hf_dataset, nb::handle config) {
    auto [data_col, label_col] = pyglue::unpack_pair(self.attr("_detect_columns"_n)(hf_dataset));
    nb::str train("train"), validation("validation"), test("test");
    // Only the split names "train", "validation" and "test" are recognised, and only the first is
    // required.
    if (!pyglue::contains(hf_dataset, train))
        pyglue::raise(PyExc_ValueError, "No 'train' split found in HuggingFace dataset");
    std::vector<nb::object> a(6, nb::none());
    std::tie(a[0], a[1]) = hf_split_arrays(self, nb::object(hf_dataset[train]), data_col, label_col);
    if (pyglue::contains(hf_dataset, validation))
        std::tie(a[2], a[3]) = hf_split_arrays(self, nb::object(hf_dataset[validation]), data_col, label_col);
    if (pyglue::contains(hf_dataset, test))
        std::tie(a[4], a[5]) = hf_split_arrays(self, nb::object(hf_dataset[test]), data_col, label_col);
    nb::object split_config = config.attr("split_config"_n);
    // When a split is missing, the loaded ones are pooled, so no row is lost;
    // resplit_if_incomplete, used for local files, discards instead. With 100 training and 20 test
    // rows, ratios 0.7 and 0.2 give 84, 24 and 12 rows out of 120.
    if (pyglue::to_bool(split_config) && (a[2].is_none() || a[4].is_none())) {
        nb::object x_all = concatenate({a[0], a[2], a[4]}), y_all = concatenate({a[1], a[3], a[5]});
        a = resplit_shuffled(self, x_all, y_all, split_config);
    }
    return nb::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5]);
}

nb::object hf_load(nb::handle self, nb::handle config, std::optional<nb::str> cache_dir) {
    if (!available("HF_AVAILABLE"))
        pyglue::raise(PyExc_ImportError,
                      "HuggingFace datasets library is required. Install with: pip install datasets");
    nb::object params = config.attr("source_params"_n);
    nb::object dataset_name = param(params, "dataset_name");
    if (!pyglue::to_bool(dataset_name))
        pyglue::raise(PyExc_ValueError,
                      "dataset_name required in source_params. Example: {'dataset_name': 'fashion_mnist'}");
    nb::object config_name = param(params, "config_name"), revision = param(params, "revision");
    nb::object trust_remote_code = param(params, "trust_remote_code", nb::bool_(false));
    // A missing cache_dir is passed as None, which leaves the choice of the cache directory to the
    // datasets library.
    nb::object directory = cache_dir ? nb::object(*cache_dir) : nb::object(nb::none());
    // The checks above stay outside, so a missing library or parameter keeps its own error type
    // here. Download and conversion errors become RuntimeError with the dataset's name; when
    // called through loader_load, either kind is wrapped once more.
    try {
        log_.info("Loading HuggingFace dataset: " + pyglue::str(dataset_name));
        nb::object hf_dataset = this_module.attr("hf_load_dataset"_n)(
            dataset_name, nb::arg("name") = config_name, nb::arg("revision") = revision,
            nb::arg("cache_dir") = directory, nb::arg("trust_remote_code") = trust_remote_code);
        log_.info("HuggingFace dataset loaded. Available splits: " +
                  pyglue::str(pyglue::list_of(hf_dataset.attr("keys"_n)())));
        nb::tuple r = nb::borrow<nb::tuple>(self.attr("_convert_hf_dataset_to_numpy"_n)(hf_dataset, config));
        std::vector<nb::object> a;
        for (size_t i = 0; i < 6; ++i) a.push_back(nb::borrow(r[i]));
        nb::dict metadata;
        metadata["source"] = "huggingface";
        metadata["dataset_name"] = dataset_name;
        metadata["config_name"] = config_name;
        metadata["revision"] = revision;
        // Names the splits that the library delivered, which can differ from those of the finished
        // dataset after a re-split.
        metadata["splits"] = pyglue::list_of(hf_dataset.attr("keys"_n)());
        return make_dataset(config, a, metadata);
    } catch (nb::python_error& e) {
        wrap_error(e, "Failed to load HuggingFace dataset '" + pyglue::str(dataset_name) + "': ");
    }
}

nb::list hf_list(nb::handle) {
    struct row_t {
        const char *name, *description, *task;
    };
    // A fixed table, so listing needs neither the network nor the datasets library and works when
    // HF_AVAILABLE is False.
    static const row_t rows[] = {
        {"fashion_mnist", "Fashion MNIST - 70K fashion product images", "image-classification"},
        {"mnist", "MNIST - Handwritten digits dataset", "image-classification"},
        {"cifar10", "CIFAR-10 - 60K 32x32 color images in 10 classes", "image-classification"},
        {"cifar100", "CIFAR-100 - 60K 32x32 color images in 100 classes", "image-classification"},
        {"imdb", "IMDB - Movie review sentiment dataset", "text-classification"},
        {"glue", "GLUE - General Language Understanding Evaluation", "text-classification"}};
    nb::list out;
    for (const row_t& r : rows) {
        nb::dict d;
        d["name"] = r.name;
        d["description"] = r.description;
        nb::list tasks;
        tasks.append(r.task);
        d["tasks"] = tasks;
        d["source"] = "huggingface";
        out.append(d);
    }
    return out;
}

void define_huggingface_adapter(nb::module_& m) {
    pyglue::class_builder(m, "HuggingFaceSourceAdapter")
        .doc(
            "Adapter for HuggingFace Hub datasets through the datasets library's load_dataset.\n\n"
            "The data and label columns are detected on the first split; 'train' is required, 'validation' and "
            "'test' are used when present. trust_remote_code stays False unless source_params sets it.")
        .def("load", {"self", "config", {"cache_dir", nb::none()}}, hf_load, "Load a HuggingFace dataset.")
        .def("list_datasets", {"self"}, hf_list, "A curated list of well-known Hub datasets.")
        .def("_convert_hf_dataset_to_numpy", {"self", "hf_dataset", "config"}, hf_convert_to_numpy,
             "The six split arrays of a library result, re-split when split_config asks and a split is missing.")
        .def("_detect_columns", {"self", "hf_dataset"}, hf_detect_columns,
             "The (data, label) column names, found on the first split.")
        .def("_convert_data_column", {"self", "data_col"}, hf_convert_data_column,
             "A column as a numpy array: images stacked, an object array when nothing else fits.")
        .finish({source_adapter.handle()});
}

// ------------------------------------------------------------------ BackendAPISourceAdapter

const char* const default_service_url = "http://localhost:8000";  // the client's own default

// Every URL or client error text this adapter logs itself goes through here, because a URL can
// carry credentials in its text.
std::string loggable(nb::handle value) { return pyglue::masked_text(value); }

nb::object service_client_class() {
    // Resolved at each call, so the module loads without the client and a client that becomes
    // importable later is found. A null result means that the import failed with ImportError.
    nb::object cls = pyglue::guarded_import_from("korvane.data.service_client", "BackendAPIClient");
    if (!cls.is_valid())
        pyglue::raise(PyExc_ImportError,
                      "service_client module is required for BackendAPISourceAdapter. Ensure "
                      "service_client is available in korvane.data/");
    return cls;
}

nb::object backend_download_all(nb::handle self, nb::handle config, nb::handle client, nb::handle dataset_id) {
    log_.info("Fetching dataset metadata for " + pyglue::str(dataset_id));
    nb::object info = client.attr("get_dataset"_n)(dataset_id);
    // Six places in the order of split_arrays; the downloads may come in any order, and each fills
    // its own pair.
    std::vector<nb::object> a(6, nb::none());
    nb::object listed = info.attr("splits"_n);
    nb::object splits = listed;
    // A service that lists no splits is asked for "train" and "test".
    if (!pyglue::to_bool(listed)) {
        nb::list fallback;
        fallback.append("train");
        fallback.append("test");
        splits = fallback;
    }
    nb::object last_error;
    for (nb::handle split : nb::iter(splits)) {
        try {
            log_.info("Downloading " + pyglue::str(split) + " split for dataset " + pyglue::str(dataset_id));
            auto [x, y] = pyglue::unpack_pair(client.attr("download_dataset_data"_n)(
                nb::arg("dataset_id") = dataset_id, nb::arg("split") = split, nb::arg("format") = "numpy"));
            // Both "val" and "validation" fill the validation pair, so the later one wins if a
            // service lists both. A split with another name is downloaded but has no place in the
            // result.
            if (split.equal(nb::str("train")))
                a[0] = x, a[1] = y;
            else if (split.equal(nb::str("val")) || split.equal(nb::str("validation")))
                a[2] = x, a[3] = y;
            else if (split.equal(nb::str("test")))
                a[4] = x, a[5] = y;
        } catch (nb::python_error& e) {
            // A failed split leaves its places None and the loop goes on. Only the newest error is
            // kept, to serve as the cause if no training data arrives.
            if (!e.matches(PyExc_Exception)) throw;
            log_.warning("Failed to download " + pyglue::str(split) + " split: " + loggable(e.value()));
            last_error = nb::borrow(e.value());
        }
    }
    // Decided after the loop, so a failure of the training split does not stop the attempts on the
    // others.
    if (a[0].is_none()) {
        const std::string text = "No training split could be downloaded for dataset " + pyglue::str(dataset_id);
        pyglue::raise_from(nb::borrow(PyExc_RuntimeError)(nb::str(text.c_str())), last_error);
    }
    nb::object split_config = config.attr("split_config"_n);
    // Only a missing validation split triggers the re-split; a missing test split alone does not.
    if (a[2].is_none() && pyglue::to_bool(split_config)) {
        log_.info("No validation split found, applying split_config to training data");
        std::vector<nb::object> r = resplit(self, a[0], a[1], split_config);
        // Training and validation are replaced, while a test split from the service is kept. With
        // 100 training rows and ratios 0.7 and 0.2 they become 70 and 20 rows; the remaining 10
        // become the test split only if the service gave none.
        for (size_t i = 0; i < 4; ++i) a[i] = r[i];
        if (a[4].is_none()) a[4] = r[4], a[5] = r[5];
    }
    nb::dict metadata;
    metadata["source"] = "backend_api";
    metadata["dataset_id"] = dataset_id;
    metadata["backend_source"] = info.attr("source"_n);
    metadata["description"] = info.attr("description"_n);
    metadata["backend_metadata"] = info.attr("metadata"_n);
    nb::object name = config.attr("name"_n);
    nb::object dataset = this_module.attr("Dataset"_n)(
        nb::arg("name") = pyglue::to_bool(name) ? name : nb::object(info.attr("name"_n)), nb::arg("x_train") = a[0],
        nb::arg("y_train") = a[1], nb::arg("x_val") = a[2], nb::arg("y_val") = a[3], nb::arg("x_test") = a[4],
        nb::arg("y_test") = a[5], nb::arg("metadata") = metadata);
    log_.info("Successfully loaded dataset from backend: " + pyglue::str(dataset));
    return dataset;
}

nb::object backend_load(nb::handle self, nb::handle config, std::optional<nb::str>) {
    // Resolved even when an api_client is supplied, so the client module must be importable in
    // either case.
    nb::object client_class = service_client_class();
    nb::object params = config.attr("source_params"_n);
    nb::object dataset_id = param(params, "dataset_id");
    if (!pyglue::to_bool(dataset_id))
        pyglue::raise(PyExc_ValueError,
                      "BackendAPISourceAdapter requires 'dataset_id' in source_params. Example: "
                      "source_params={'dataset_id': 'uuid-123', ...}");
    nb::object client = param(params, "api_client");
    // Ownership is settled once, here: a client from the parameters belongs to the caller and is
    // left open, one built below is closed on each way out.
    const bool owned = !pyglue::to_bool(client);
    if (owned) {
        nb::object base_url = param(params, "base_url", nb::str(default_service_url));
        client = client_class(nb::arg("base_url") = base_url, nb::arg("api_key") = param(params, "api_key"),
                              nb::arg("jwt_token") = param(params, "jwt_token"));
        log_.info("Created BackendAPIClient for " + loggable(base_url));
    }
    nb::object dataset;
    try {
        dataset = backend_download_all(self, config, client, dataset_id);
    } catch (...) {
        // Closed before the error is passed on, since the client built here has no other owner
        // that would do it.
        if (owned) client.attr("close"_n)();
        throw;
    }
    if (owned) client.attr("close"_n)();
    return dataset;
}

nb::list backend_list(nb::handle) {
    try {
        // Made inside the outer try, so a client module that cannot be imported also ends in an
        // empty list and a warning, not in an error.
        nb::object client = service_client_class()(nb::arg("base_url") = default_service_url);
        nb::list entries;
        try {
            static const char* const fields[] = {"name",        "id",          "source", "description",
                                                 "num_samples", "num_classes", "splits"};
            for (nb::handle record : nb::iter(client.attr("list_datasets"_n)())) {
                nb::dict entry;
                // Each field must exist on the record. A record that lacks one raises, which drops
                // the entries gathered so far and leads to the empty list.
                for (const char* f : fields) entry[f] = record.attr(f);
                entries.append(entry);
            }
            log_.info("Listed " + std::to_string(nb::len(entries)) + " datasets from backend");
        } catch (...) {
            // The inner try exists only to close the client; the error then goes on to the outer
            // handler, which logs it.
            client.attr("close"_n)();
            throw;
        }
        client.attr("close"_n)();
        return entries;
    } catch (nb::python_error& e) {
        // Errors are absorbed here, so list_available sees an empty list for this source and its
        // own warning does not appear.
        if (!e.matches(PyExc_Exception)) throw;
        log_.warning("Failed to list datasets from backend: " + loggable(e.value()));
        return nb::list();
    }
}

void define_backend_adapter(nb::module_& m) {
    pyglue::class_builder(m, "BackendAPISourceAdapter")
        .doc(
            "Adapter for datasets of the dataset service, through korvane.data.service_client.\n\n"
            "Uses source_params['api_client'] when given (never closed), else builds a BackendAPIClient from "
            "base_url, api_key and jwt_token for the one call and closes it on every exit. Each split the "
            "service lists is downloaded; a failed download is skipped with a warning, and a load without a "
            "training split raises RuntimeError.")
        .def("load", {"self", "config", {"cache_dir", nb::none()}}, backend_load,
             "Load a dataset from the dataset service.")
        .def("list_datasets", {"self"}, backend_list,
             "The datasets of the local dataset service (default URL, no credentials); [] when it cannot be listed.")
        .finish({source_adapter.handle()});
}

// ------------------------------------------------------------------ default registration

void register_default_adapters() {
    // Goes through the Python classes on the module and not through C++ functions, so replaced
    // classes are honoured when the function is called again. A second call puts new instances in
    // place of the old ones and adds back built-in sources that were unregistered.
    nb::object register_adapter = this_module.attr("DatasetLoader"_n).attr("register_adapter"_n);
    nb::handle source = dataset_source.handle();
    register_adapter(source.attr("KERAS"_n), this_module.attr("KerasSourceAdapter"_n)());
    register_adapter(source.attr("HUGGINGFACE"_n), this_module.attr("HuggingFaceSourceAdapter"_n)());
    register_adapter(source.attr("BACKEND_API"_n), this_module.attr("BackendAPISourceAdapter"_n)());
    register_adapter(source.attr("LOCAL_FILES"_n), this_module.attr("LocalFilesSourceAdapter"_n)());
}

void define_default_registration(nb::module_& m) {
    pyglue::def(m, "_register_default_adapters", {}, register_default_adapters,
                "Register a new instance of each built-in adapter.");
}

}  // namespace

NB_MODULE(loaders, m) {
    m.doc() = "Dataset loading: records, the source-adapter registry, dataset files and the four source adapters.";
    // First, because the functions called while the module is set up, and all loaders later, look
    // names up through this handle.
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    define_probes(m);
    log_.object();
    define_dataset_source(m);
    define_dataset_config(m);
    define_dataset(m);
    // Must come before the four adapter definitions, which take the kept class as their base. The
    // enumeration likewise has to exist before the default registration reads its members.
    define_source_adapter(m);
    define_dataset_loader(m);
    define_local_files_adapter(m);
    define_keras_adapter(m);
    define_huggingface_adapter(m);
    define_backend_adapter(m);
    define_default_registration(m);
    register_default_adapters();  // last: every class exists
}
