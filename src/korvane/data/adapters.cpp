// korvane.data.adapters: fitting feature arrays to qubit encodings. EncodingType, QuantumDataAdapter (width
// fitting and per-sample rescaling), DimensionReducer (PCA, pooling, random projection) and QuantumImageAdapter
// (image batches to feature rows).
//
// Invariants:
// - Every attribute is public and read from the instance at each call; private steps (`_normalize`,
//   `_fit_pca`, `_average_pool`, ...) are called through the instance, so overrides apply.
// - Array arithmetic is NumPy's own (called from here), so dtypes and rounding are NumPy's; block means
//   are summed here in double over a float64 copy of the images.
// - Powers 2 ** n are Python integers, measured against the memory available before they are made; every
//   window a pooling step reads lies inside its image.
// - scikit-learn is imported only when a "pca" reducer fits a projection.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "model/run_checks.hpp"

#include "korvane/data/numpy_calls.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
using korvane::data::f64_view;
using korvane::data::list_of;
using korvane::data::ndim_of;

namespace {

// Messages built for INFO and DEBUG are guarded by logger.enabled, so the string formatting costs
// nothing when the level is off. Warnings are formatted without that guard.
pyglue::logger logger("korvane.data.adapters");
// Bound first in module init. The image adapter looks up DimensionReducer through it at call time,
// so a class put in its place on the module is the one that gets used.
pyglue::module_ref this_module;

// These stay empty until module init fills them, so no function here may run before that. Looking
// the callables up once also means that a NumPy function replaced after import has no effect on
// this code.
pyglue::kept<> np_zeros, np_concatenate, np_where, np_norm, np_isnan, np_isinf, np_float32, np_float64, np_random_state,
    np_ascontiguousarray, np_divide, np_matmul;
pyglue::kept<> encoding_type, amplitude, angle, basis;
// Module init overwrites this with numpy.pi. The initial value merely keeps the variable defined
// until then.
double np_pi = M_PI;

nb::tuple shape_of(nb::handle data) { return nb::borrow<nb::tuple>(data.attr("shape"_n)); }

// Compares as Python objects, so a power of two too large for int64 still works. On a tie it
// returns a.
nb::object smaller(nb::handle a, nb::handle b) { return nb::borrow(pyglue::less(b, a) ? b : a); }

// The comparison is made on the Python integer, before any narrowing to a C type, so very large
// values pass and zero or negative ones raise ValueError.
void check_at_least_one(nb::handle value, const char* what) {
    if (pyglue::less(value, nb::int_(1)))
        pyglue::raise(PyExc_ValueError, std::string(what) + " must be at least 1, got " + pyglue::str(value));
}

/// data[:, :stop]
nb::object first_columns(nb::handle data, nb::handle stop) {
    // Basic slicing gives a NumPy view and not a copy, so the result shares memory with data.
    // Callers first check that stop is below the column count.
    return data[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::slice(nb::none(), stop, nb::none()))];
}

/// data followed by float64 zero columns up to `width` columns.
nb::object pad_columns(nb::handle data, nb::handle n_samples, nb::handle n_features, nb::handle width) {
    // Callers ensure width is greater than n_features, so extra is positive: 5 features and width
    // 8 give 3 zero columns. As the zeros are float64, NumPy promotes float32 input, and the
    // joined array is a new float64 one.
    nb::object extra = pyglue::subtract(width, n_features);
    nb::object zeros = np_zeros(nb::make_tuple(n_samples, extra));
    return np_concatenate(list_of({data, zeros}), nb::arg("axis") = 1);
}

// Truncates towards zero, so 10 gives 3, and a negative n gives 0 instead of converting a NaN to
// an integer. Callers that need a perfect square multiply the result by itself and compare it with
// n.
int64_t isqrt_trunc(int64_t n) { return n < 0 ? 0 : int64_t(std::sqrt(double(n))); }

/// Means of the non-overlapping pool x pool blocks of the top-left rows x cols cells of (n, h, w) images,
/// as a float64 (n, rows, cols) array. The caller has checked that every block lies inside the images.
nb::object block_means(nb::handle images, int64_t pool, int64_t rows, int64_t cols) {
    // Brings integer, float32 or strided input to C-ordered float64, which the plain pointer
    // arithmetic below relies on. The object must outlive the loop because src points into its
    // buffer.
    nb::object source = np_ascontiguousarray(images, nb::arg("dtype") = np_float64.handle());
    f64_view in(source);
    if (!in.ok() || in.ndim() != 3) pyglue::raise(PyExc_ValueError, "images must be a 3-D numeric array");
    const size_t n = in.shape(0), h = in.shape(1), w = in.shape(2);
    double* out_data = nullptr;
    // The result array is allocated while the GIL is still held, since creating it is a Python
    // operation. The call also sets out_data to its buffer.
    nb::object out = korvane::data::new_f64({n, size_t(rows), size_t(cols)}, out_data);
    const double* src = in.data();
    // Multiplied as doubles, so a large pool cannot overflow an integer product.
    const double scale = double(pool) * double(pool);
    {
        // From here to the end of the block nothing may touch a Python object. The loop works on
        // raw pointers, while source and out keep both buffers alive.
        nb::gil_scoped_release release;
        for (size_t s = 0; s < n; ++s) {
            // Image s starts s * h * w doubles into the source, and its output cells start s *
            // rows * cols doubles into the result.
            const double* img = src + s * h * w;
            double* cell = out_data + s * size_t(rows) * size_t(cols);
            for (int64_t i = 0; i < rows; ++i)
                for (int64_t j = 0; j < cols; ++j) {
                    double total = 0.0;
                    // Cell (i, j) covers rows i * pool up to (i + 1) * pool and the same span of
                    // columns from j * pool. With pool 2, cell (1, 0) averages rows 2 and 3 over
                    // columns 0 and 1. No bounds are tested here, so rows * pool must not exceed
                    // h, nor cols * pool exceed w.
                    for (int64_t r = i * pool; r < (i + 1) * pool; ++r) {
                        const double* row = img + size_t(r) * w + size_t(j * pool);
                        for (int64_t c = 0; c < pool; ++c) total += row[c];
                    }
                    cell[i * cols + j] = total / scale;
                }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------- QuantumDataAdapter

void adapter_init(nb::handle self, nb::int_ n_qubits, nb::handle encoding, bool normalize) {
    // Runs before the power of two is computed, so that step receives a count of at least 1.
    check_at_least_one(n_qubits, "n_qubits");
    self.attr("n_qubits"_n) = n_qubits;
    nb::object enc = nb::borrow(encoding);
    // A string such as "angle" is turned into its member by calling EncodingType. Other objects
    // are kept as given and must equal one of the three members below, or the constructor raises.
    if (PyUnicode_Check(encoding.ptr())) enc = encoding_type(encoding);
    self.attr("encoding"_n) = enc;
    self.attr("normalize"_n) = nb::bool_(normalize);
    nb::object max_features;
    // Amplitude encoding has one value per basis state and the other two have one per qubit, so 3
    // qubits give 8 features for amplitude and 3 for angle or basis.
    if (enc.equal(amplitude.handle()))
        max_features = model::power_of_two(n_qubits);
    else if (enc.equal(angle.handle()) || enc.equal(basis.handle()))
        max_features = n_qubits;
    else
        pyglue::raise(PyExc_ValueError, "Unsupported encoding: " + pyglue::str(enc));
    self.attr("max_features"_n) = max_features;
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Initialized QuantumDataAdapter: " + pyglue::str(n_qubits) + " qubits, " +
                    pyglue::str(enc.attr("value"_n)) + " encoding, max " + pyglue::str(max_features) + " features");
}

nb::object adapter_prepare(nb::handle self, nb::handle data, std::optional<nb::int_> target_dim) {
    // Checked first because the shape is unpacked as (n_samples, n_features) right after.
    if (ndim_of(data) != 2)
        pyglue::raise(PyExc_ValueError,
                      "Data must be 2D (n_samples, n_features), got shape " + pyglue::str(data.attr("shape"_n)));
    nb::tuple shape = shape_of(data);
    nb::object n_samples = shape[0], n_features = shape[1];
    // Both None and 0 for target_dim fall back to max_features. Any other value takes the place of
    // max_features as the width.
    nb::object width =
        (target_dim && pyglue::to_bool(nb::bool_(*target_dim))) ? nb::object(*target_dim) : self.attr("max_features"_n);
    nb::object out = nb::borrow(data);
    // Equal widths take neither branch, so data then goes on as the same object and no copy is
    // made here.
    if (pyglue::less(width, n_features)) {
        logger.warning("Data has " + pyglue::str(n_features) + " features but target is " + pyglue::str(width) +
                       ". Consider using DimensionReducer first.");
        out = first_columns(data, width);
    } else if (pyglue::less(n_features, width)) {
        out = pad_columns(data, n_samples, n_features, width);
        if (logger.enabled(pyglue::logger::INFO))
            logger.info("Padded data from " + pyglue::str(n_features) + " to " + pyglue::str(width) + " features");
    }
    // Rescaling has to follow the width fitting: cutting columns afterwards would spoil a unit
    // norm or the row's range. Padding zeros therefore count towards the minimum and maximum. In
    // basis encoding, [2, 4] padded to [2, 4, 0, 0] becomes [0.5, 1, 0, 0].
    if (pyglue::to_bool(self.attr("normalize"_n))) out = self.attr("_normalize"_n)(out);
    out = self.attr("_apply_encoding_transform"_n)(out);
    if (logger.enabled(pyglue::logger::DEBUG))
        logger.debug("Prepared " + pyglue::str(n_samples) + " samples for quantum encoding");
    // With normalize off and no padding, the result can be the caller's own array or a view of it,
    // so writing to it may change the input.
    return out;
}

/// Per-row min-max scaling: (data - min) / range, range 0 replaced by 1; `factor` multiplies first.
nb::object row_minmax(nb::handle data, std::optional<double> factor) {
    // keepdims leaves lo and hi with shape (n, 1), so they broadcast across each row. With factor
    // 2*pi, the row [2, 4, 6] shifts to [0, 2, 4] and divides by 4 to give [0, pi, 2*pi]. A
    // constant row comes out as all zeros.
    nb::object lo = data.attr("min"_n)(nb::arg("axis") = 1, nb::arg("keepdims") = true);
    nb::object hi = data.attr("max"_n)(nb::arg("axis") = 1, nb::arg("keepdims") = true);
    nb::object range = hi - lo;
    range = np_where(pyglue::rich_compare(range, nb::int_(0), Py_EQ), nb::int_(1), range);
    nb::object shifted = nb::borrow(data) - lo;
    if (factor) shifted = nb::float_(*factor) * shifted;
    return shifted / range;
}

nb::object adapter_normalize(nb::handle self, nb::handle data) {
    // The encoding is read again at each call, so changing the attribute after construction
    // changes the scaling but leaves max_features as it was.
    nb::object enc = self.attr("encoding"_n);
    if (enc.equal(amplitude.handle())) {
        nb::object norms = np_norm(data, nb::arg("axis") = 1, nb::arg("keepdims") = true);
        // A zero norm is replaced by 1, so an all-zero row stays zero and does not become NaN.
        // Other rows get unit length: [3, 4] turns into [0.6, 0.8].
        norms = np_where(pyglue::rich_compare(norms, nb::int_(0), Py_EQ), nb::int_(1), norms);
        return nb::borrow(data) / norms;
    }
    if (enc.equal(angle.handle())) return row_minmax(data, 2 * np_pi);
    if (enc.equal(basis.handle())) return row_minmax(data, std::nullopt);
    // Reached if the public encoding attribute was set to something other than the three members.
    // The data then passes through unscaled.
    return nb::borrow(data);
}

// Reports problems as a (False, message) pair and leaves the data alone. prepare does not call it,
// so a caller who wants these checks must run it separately.
nb::object adapter_validate(nb::handle self, nb::handle data) {
    int64_t ndim = ndim_of(data);
    // Has to come first, as the feature count below is read from the second shape entry.
    if (ndim != 2) return nb::make_tuple(false, "Data must be 2D, got " + std::to_string(ndim) + "D");
    nb::object n_features = shape_of(data)[1], max_features = self.attr("max_features"_n);
    // Only too many features are refused. Fewer are accepted, because prepare pads them with
    // zeros.
    if (pyglue::less(max_features, n_features))
        return nb::make_tuple(false, "Data has " + pyglue::str(n_features) + " features but encoding supports max " +
                                         pyglue::str(max_features) + " for " + pyglue::str(self.attr("n_qubits"_n)) +
                                         " qubits");
    // The element scans come after the cheap shape checks, and NaN is reported ahead of infinity
    // when both occur.
    if (pyglue::to_bool(np_isnan(data).attr("any"_n)())) return nb::make_tuple(false, "Data contains NaN values");
    if (pyglue::to_bool(np_isinf(data).attr("any"_n)())) return nb::make_tuple(false, "Data contains infinite values");
    return nb::make_tuple(true, "Data is valid for quantum encoding");
}

// Must run after module init has created EncodingType, because the default for the encoding
// argument is the kept amplitude member, taken when the class is built.
void define_quantum_data_adapter(nb::module_& m) {
    pyglue::class_builder(m, "QuantumDataAdapter")
        .doc(
            "Fits feature arrays to an encoding on n qubits: cuts or zero-pads columns to the encoding's width "
            "and rescales each sample (row) on its own. For per-feature scaling use QuantumPreprocessor.")
        .def("__init__",
             {"self", "n_qubits", {"encoding", nb::borrow(amplitude.handle())}, {"normalize", nb::bool_(true)}},
             adapter_init)
        .def("prepare", {"self", "data", {"target_dim", nb::none()}}, adapter_prepare,
             "Returns data cut or padded to target_dim columns (default max_features), rescaled per row.")
        .def("validate", {"self", "data"}, adapter_validate, "Returns (is_valid, message) for the encoding.")
        .def("_normalize", {"self", "data"}, adapter_normalize,
             "Per-row rescaling: unit norm (amplitude), [0, 2*pi] (angle) or [0, 1] (basis).")
        .def(
            "_apply_encoding_transform", {"self", "data"}, [](nb::handle, nb::handle data) { return nb::borrow(data); },
            "The encoding-specific step: the data itself for every encoding.")
        .finish();
}

// ------------------------------------------------------------------------------ DimensionReducer

void reducer_init(nb::handle self, nb::str method, nb::int_ target_dim, nb::dict kwargs) {
    // Read through the instance, so a subclass can supply its own list of accepted methods.
    nb::object supported = self.attr("SUPPORTED_METHODS"_n);
    if (!pyglue::contains(supported, method))
        pyglue::raise(PyExc_ValueError,
                      "Unsupported method: " + pyglue::str(method) + ". Supported: " + pyglue::str(supported));
    check_at_least_one(target_dim, "target_dim");
    self.attr("method"_n) = method;
    self.attr("target_dim"_n) = target_dim;
    // Kept for fitting: "pca" hands all of these to the PCA constructor, while "random" looks up
    // random_state and ignores the rest.
    self.attr("kwargs"_n) = kwargs;
    self.attr("_fitted"_n) = nb::bool_(false);
    // Holds a fitted PCA estimator or a projection matrix, depending on the method. None together
    // with _fitted set means that no reduction was needed.
    self.attr("_components"_n) = nb::none();
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Initialized DimensionReducer: " + pyglue::str(method) + ", target_dim=" + pyglue::str(target_dim));
}

// The type check comes first because method is a public attribute that may hold any object. A
// non-string simply compares as false.
bool method_is(nb::handle method, const char* text) {
    return PyUnicode_Check(method.ptr()) && PyUnicode_CompareWithASCIIString(method.ptr(), text) == 0;
}

nb::object reducer_fit(nb::handle self, nb::handle data) {
    if (ndim_of(data) != 2)
        pyglue::raise(PyExc_ValueError, "Data must be 2D, got shape " + pyglue::str(data.attr("shape"_n)));
    nb::tuple shape = shape_of(data);
    nb::object n_samples = shape[0], n_features = shape[1], target_dim = self.attr("target_dim"_n);
    // Also taken when the two are equal, such as 8 features and target 8.
    if (!pyglue::less(target_dim, n_features)) {
        logger.warning("Data already has " + pyglue::str(n_features) + " features, less than target " +
                       pyglue::str(target_dim));
        // Clears whatever an earlier fit stored. Without this, a refit on narrow data would leave
        // the old projection in use.
        self.attr("_components"_n) = nb::none();
        self.attr("_fitted"_n) = nb::bool_(true);
        return nb::borrow(self);
    }
    nb::object method = self.attr("method"_n);
    // There is no branch for "pool", as it learns nothing from the data and works out its block
    // size during transform.
    if (method_is(method, "pca"))
        self.attr("_fit_pca"_n)(data);
    else if (method_is(method, "autoencoder"))
        self.attr("_fit_autoencoder"_n)(data);
    else if (method_is(method, "random"))
        self.attr("_fit_random_projection"_n)(data);
    // Set after the fitting step returns, so a step that raises leaves the flag at its previous
    // value.
    self.attr("_fitted"_n) = nb::bool_(true);
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Fitted " + pyglue::str(method) + " reducer on " + pyglue::str(n_samples) + " samples");
    return nb::borrow(self);
}

nb::object reducer_transform(nb::handle self, nb::handle data) {
    // Applies to "pool" as well, although it stores no state, so fit has to be called first for
    // every method.
    if (!pyglue::to_bool(self.attr("_fitted"_n)))
        pyglue::raise(PyExc_RuntimeError, "Reducer must be fitted before transform");
    nb::object method = self.attr("method"_n);
    if (method_is(method, "pca")) return self.attr("_transform_pca"_n)(data);
    if (method_is(method, "autoencoder")) return self.attr("_transform_autoencoder"_n)(data);
    if (method_is(method, "pool")) return self.attr("_transform_pool"_n)(data);
    if (method_is(method, "random")) return self.attr("_transform_random_projection"_n)(data);
    return nb::none();
}

nb::object reducer_fit_transform(nb::handle self, nb::handle data) {
    // transform is called on whatever fit returns, so an override of fit must return the reducer.
    return self.attr("fit"_n)(data).attr("transform"_n)(data);
}

void reducer_fit_pca(nb::handle self, nb::handle data) {
    nb::object pca_class = pyglue::guarded_import_from("sklearn.decomposition", "PCA");
    // An invalid object here means the class could not be obtained. It is turned into an
    // ImportError that names the package to install.
    if (!pca_class.is_valid())
        pyglue::raise(PyExc_ImportError, "scikit-learn is required for PCA. Install with: pip install scikit-learn");
    nb::dict kwargs = nb::borrow<nb::dict>(self.attr("kwargs"_n));
    nb::object target_dim = self.attr("target_dim"_n);
    // target_dim already supplies n_components. Without this check the copy loop below would
    // silently replace it with the user's value.
    if (kwargs.contains("n_components"))
        pyglue::raise(PyExc_TypeError, "PCA() got multiple values for keyword argument 'n_components'");
    // A fresh dict is filled so that the stored kwargs are not changed and a later fit starts from
    // the same options.
    nb::dict call_kwargs;
    call_kwargs["n_components"] = target_dim;
    for (auto [key, value] : kwargs) call_kwargs[key] = value;
    nb::object estimator = pyglue::apply(pca_class, nb::tuple(), call_kwargs);
    // scikit-learn refuses more components than the smaller of samples and features, so 4 samples
    // cannot be fitted to 8 components. The estimator is stored after this call, so a failure
    // keeps the previous one.
    estimator.attr("fit"_n)(data);
    self.attr("_components"_n) = estimator;
    if (logger.enabled(pyglue::logger::INFO)) {
        nb::object explained = estimator.attr("explained_variance_ratio_"_n).attr("sum"_n)();
        logger.info("PCA: Reduced to " + pyglue::str(target_dim) +
                    " components (explained variance: " + pyglue::format(explained, ".2%") + ")");
    }
}

nb::object reducer_transform_pca(nb::handle self, nb::handle data) {
    nb::object components = self.attr("_components"_n);
    // fit found nothing to reduce, so the input object itself is returned.
    if (components.is_none()) return nb::borrow(data);
    return components.attr("transform"_n)(data);
}

void reducer_fit_autoencoder(nb::handle, nb::handle) {
    pyglue::raise(PyExc_NotImplementedError,
                  "Autoencoder reduction not yet implemented. Use 'pca' or 'random' method instead.");
}

nb::object reducer_transform_autoencoder(nb::handle, nb::handle) {
    pyglue::raise(PyExc_NotImplementedError, "Autoencoder reduction not yet implemented");
}

nb::object reducer_transform_pool(nb::handle self, nb::handle data) {
    nb::tuple shape = shape_of(data);
    nb::object n_samples = shape[0];
    const int64_t n_features = pyglue::scalar<int64_t>(shape[1], "n_features");
    // The root is squared again to detect a feature count that is not a square: 64 gives 8 and
    // passes, while 60 gives 7, and 49 differs from 60.
    const int64_t side = isqrt_trunc(n_features);
    if (side * side != n_features)
        pyglue::raise(PyExc_ValueError, "Pooling requires square images. Got " + std::to_string(n_features) +
                                            " features (not a perfect square)");
    nb::object target_dim = self.attr("target_dim"_n);
    nb::object images = data.attr("reshape"_n)(n_samples, side, side);
    // A target beyond int64 has a root of at least 2^31, so the pool size is 1 there as well.
    int64_t root = 1;
    // The comparison is made on Python integers first, so the conversion to int64 is attempted
    // only for a target that fits.
    if (pyglue::less(target_dim, nb::int_(INT64_MAX)))
        root = isqrt_trunc(pyglue::scalar<int64_t>(target_dim, "target_dim"));
    // 64 features with target 16 give side 8, root 4 and pool 2, hence a 4 x 4 grid. If the root
    // exceeds the side, the quotient is 0 and is raised to 1, which keeps every pixel.
    int64_t pool = root > 0 ? side / root : side;
    if (pool < 1) pool = 1;
    nb::object pooled = self.attr("_average_pool"_n)(images, pool);
    nb::object reduced = pooled.attr("reshape"_n)(n_samples, -1);
    nb::object columns = shape_of(reduced)[1];
    // Pooling often misses the exact width, so the columns are cut or padded to fit. 64 features
    // with target 10 pool to 16 columns and are cut to 10, while 100 features with target 10 pool
    // to 9 and gain one zero column.
    if (pyglue::less(target_dim, columns)) return first_columns(reduced, target_dim);
    if (pyglue::less(columns, target_dim)) return pad_columns(reduced, n_samples, columns, target_dim);
    return reduced;
}

nb::object reducer_average_pool(nb::handle, nb::handle images, int64_t pool_size) {
    // Must precede the divisions below, where a pool size of 0 would divide by zero.
    if (pool_size < 1)
        pyglue::raise(PyExc_ValueError, "pool_size must be at least 1, got " + std::to_string(pool_size));
    nb::tuple shape = shape_of(images);
    if (nb::len(shape) != 3) pyglue::raise(PyExc_ValueError, "images must be 3-D (n_samples, height, width)");
    const int64_t h = pyglue::scalar<int64_t>(shape[1], "height"), w = pyglue::scalar<int64_t>(shape[2], "width");
    // Integer division drops incomplete blocks and keeps every window inside the image. A 7 x 7
    // image with pool 2 gives 3 x 3 means, and its last row and column are not read.
    return block_means(images, pool_size, h / pool_size, w / pool_size);
}

nb::object reducer_fit_random(nb::handle self, nb::handle data) {
    nb::object n_features = shape_of(data)[1], target_dim = self.attr("target_dim"_n);
    // With no random_state given, the seed is 42, so repeated fits on the same feature count
    // produce the same matrix. An explicit None is passed on as None, because the default applies
    // only to a missing key.
    nb::object seed = nb::borrow<nb::dict>(self.attr("kwargs"_n)).attr("get"_n)("random_state", 42);
    nb::object rng = np_random_state(seed);
    nb::object matrix = rng.attr("randn"_n)(n_features, target_dim);
    // The norm along axis 0 gives one length per column, so each of the target_dim projection
    // directions ends up with unit length.
    matrix = matrix / np_norm(matrix, nb::arg("axis") = 0);
    self.attr("_components"_n) = matrix;
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Random projection: " + pyglue::str(n_features) + " -> " + pyglue::str(target_dim));
    return nb::none();
}

nb::object reducer_transform_random(nb::handle self, nb::handle data) {
    nb::object components = self.attr("_components"_n);
    if (components.is_none()) return nb::borrow(data);
    // (n, n_features) times (n_features, target_dim) gives (n, target_dim). The data must have as
    // many columns as the fitted array, otherwise matmul raises.
    return np_matmul(data, components);
}

void define_dimension_reducer(nb::module_& m) {
    nb::list supported;
    for (const char* method : {"pca", "autoencoder", "pool", "random"}) supported.append(nb::str(method));
    pyglue::class_builder(m, "DimensionReducer")
        .doc(
            "Reduces (n_samples, n_features) arrays to target_dim columns by PCA, square-image average pooling "
            "or a Gaussian random projection with unit columns. Data with no more than target_dim features needs "
            "no reduction: fit logs a warning and keeps no projection, and \"pca\" and \"random\" then return "
            "it unchanged, with its own column count.")
        .attr("SUPPORTED_METHODS", supported)
        .def("__init__", {"self", {"method", nb::str("pca")}, {"target_dim", nb::int_(8)}, "**kwargs"}, reducer_init)
        .def("fit", {"self", "data"}, reducer_fit, "Learns from a 2-D array; returns the reducer.")
        .def("transform", {"self", "data"}, reducer_transform, "The reduced array (n_samples, target_dim).")
        .def("fit_transform", {"self", "data"}, reducer_fit_transform, "fit(data), then transform(data).")
        .def("_fit_pca", {"self", "data"}, reducer_fit_pca)
        .def("_transform_pca", {"self", "data"}, reducer_transform_pca)
        .def("_fit_autoencoder", {"self", "data"}, reducer_fit_autoencoder)
        .def("_transform_autoencoder", {"self", "data"}, reducer_transform_autoencoder)
        .def("_transform_pool", {"self", "data"}, reducer_transform_pool)
        .def("_average_pool", {"self", "images", "pool_size"}, reducer_average_pool,
             "float64 means of non-overlapping pool_size x pool_size blocks; trailing rows and columns unused.")
        .def("_fit_random_projection", {"self", "data"}, reducer_fit_random)
        .def("_transform_random_projection", {"self", "data"}, reducer_transform_random)
        .finish();
}

// --------------------------------------------------------------------------- QuantumImageAdapter

void image_init(nb::handle self, nb::int_ n_qubits, std::optional<nb::tuple> resize_to, bool grayscale,
                std::optional<nb::str> feature_extraction) {
    check_at_least_one(n_qubits, "n_qubits");
    // A one-element tuple would count as true in transform yet has no height and width to
    // multiply. An empty tuple passes and behaves like None.
    if (resize_to && nb::len(*resize_to) == 1)
        pyglue::raise(PyExc_ValueError, "resize_to must hold (height, width), got " + pyglue::str(*resize_to));
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("resize_to"_n) = resize_to ? nb::object(*resize_to) : nb::none();
    self.attr("grayscale"_n) = nb::bool_(grayscale);
    self.attr("feature_extraction"_n) = feature_extraction ? nb::object(*feature_extraction) : nb::none();
    // Kept apart from target_pixels because the extractor width needs both values.
    nb::object amplitudes = model::power_of_two(n_qubits);
    nb::object target_pixels = amplitudes;
    // With 4 qubits the target is 16 pixels by default, while resize_to (8, 8) makes it 64.
    if (resize_to && nb::len(*resize_to) >= 2)
        target_pixels = pyglue::multiply(nb::object((*resize_to)[0]), nb::object((*resize_to)[1]));
    self.attr("target_pixels"_n) = target_pixels;
    self.attr("extractor"_n) = nb::none();
    // The extractor width is the smaller of the two numbers: 4 qubits and an 8 x 8 resize give
    // min(16, 64) = 16. Any other feature_extraction value is stored, but extractor stays None.
    if (feature_extraction && (method_is(*feature_extraction, "pca") || method_is(*feature_extraction, "pool")))
        self.attr("extractor"_n) = this_module.attr("DimensionReducer"_n)(
            nb::arg("method") = *feature_extraction, nb::arg("target_dim") = smaller(amplitudes, target_pixels));
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Initialized QuantumImageAdapter: " + pyglue::str(n_qubits) + " qubits, resize_to=" +
                    pyglue::str(self.attr("resize_to"_n)) + ", grayscale=" + (grayscale ? "True" : "False"));
}

nb::object image_transform(nb::handle self, nb::handle images) {
    nb::object processed = self.attr("flatten_and_normalize"_n)(images);
    // target_pixels always has a value, but resizing depends on resize_to. Without it the
    // flattened width goes on unchanged.
    if (pyglue::to_bool(self.attr("resize_to"_n))) processed = self.attr("resize_for_qubits"_n)(processed);
    nb::object extractor = self.attr("extractor"_n);
    if (!extractor.is_none()) {
        // The first batch fits the extractor and later batches reuse that fit, so their features
        // stay comparable. The first batch therefore decides the projection for the life of the
        // adapter's extractor.
        bool fitted = pyglue::to_bool(extractor.attr("_fitted"_n));
        processed = extractor.attr(fitted ? "transform"_n : "fit_transform"_n)(processed);
    }
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Transformed " + pyglue::str(shape_of(images)[0]) + " images to shape " +
                    pyglue::str(processed.attr("shape"_n)));
    return processed;
}

nb::object image_flatten(nb::handle self, nb::handle images) {
    nb::object batch = nb::borrow(images);
    // The mean over the last axis expects channels last: (n, h, w, 3) becomes (n, h, w). With
    // grayscale off, the channels are flattened along with the pixels.
    if (pyglue::to_bool(self.attr("grayscale"_n)) && ndim_of(batch) == 4)
        batch = batch.attr("mean"_n)(nb::arg("axis") = -1);
    // astype makes a copy by default, which is what allows the in-place division below without
    // altering the caller's images.
    nb::object flattened = batch.attr("reshape"_n)(shape_of(batch)[0], -1).attr("astype"_n)(np_float32.handle());
    // One maximum decides for the whole batch, so all its images are scaled alike. A maximum of
    // 255 maps to 1, and a batch already within 1 is left as it is.
    if (nb::object(flattened.attr("max"_n)()) > nb::float_(1.0))
        np_divide(flattened, 255.0, nb::arg("out") = flattened);
    return flattened;
}

nb::object image_resize(nb::handle self, nb::handle images) {
    if (ndim_of(images) != 2)
        pyglue::raise(PyExc_ValueError,
                      "Images must be 2D (n_samples, n_pixels), got shape " + pyglue::str(images.attr("shape"_n)));
    nb::tuple shape = shape_of(images);
    nb::object n_samples = shape[0], n_pixels = shape[1], target = self.attr("target_pixels"_n);
    if (pyglue::less(target, n_pixels)) {
        // Safe to narrow at this point: the target is below n_pixels, which is an array dimension.
        const int64_t target_pixels = pyglue::scalar<int64_t>(target, "target_pixels");
        const int64_t target_size = isqrt_trunc(target_pixels);
        // A target that is not a perfect square has no square grid to pool to, so the leading
        // pixels are kept instead. A target of 10, for example, keeps the first 10 columns.
        if (target_size * target_size != target_pixels) return first_columns(images, target);
        const int64_t side = isqrt_trunc(pyglue::scalar<int64_t>(n_pixels, "n_pixels"));
        nb::object square = images.attr("reshape"_n)(n_samples, side, side);
        // 100 pixels with target 16 give side 10, target size 4 and pool 2. The windows then cover
        // the top-left 8 x 8 pixels, and the last two rows and columns are not read.
        int64_t pool = target_size > 0 ? side / target_size : side;
        if (pool < 1) pool = 1;
        nb::object pooled = self.attr("_average_pool_2d"_n)(square, pool, target_size);
        return pooled.attr("reshape"_n)(n_samples, -1);
    }
    // Pooling and padding return float64, while truncation and an exact fit keep the dtype of the
    // input.
    if (pyglue::less(n_pixels, target)) return pad_columns(images, n_samples, n_pixels, target);
    return nb::borrow(images);
}

nb::object image_average_pool_2d(nb::handle, nb::handle images, int64_t pool_size, int64_t target_size) {
    if (pool_size < 1)
        pyglue::raise(PyExc_ValueError, "pool_size must be at least 1, got " + std::to_string(pool_size));
    if (target_size < 0)
        pyglue::raise(PyExc_ValueError, "target_size must not be negative, got " + std::to_string(target_size));
    nb::tuple shape = shape_of(images);
    if (nb::len(shape) != 3) pyglue::raise(PyExc_ValueError, "images must be 3-D (n_samples, height, width)");
    const int64_t h = pyglue::scalar<int64_t>(shape[1], "height"), w = pyglue::scalar<int64_t>(shape[2], "width");
    // The grid size comes from the caller here and not from the image, so it has to be checked
    // before block_means reads without bounds tests. Size 3 with pool 3 needs 9 pixels and fails
    // on an 8 x 8 image.
    if (target_size > 0 && (target_size * pool_size > h || target_size * pool_size > w))
        pyglue::raise(PyExc_ValueError, "Pooling windows exceed the image: target_size " + std::to_string(target_size) +
                                            " x pool_size " + std::to_string(pool_size) + " > image size " +
                                            std::to_string(h) + " x " + std::to_string(w));
    return block_means(images, pool_size, target_size, target_size);
}

nb::object image_extract(nb::handle self, nb::handle images, nb::str method) {
    // Checked before the images are processed, so a wrong name fails at once.
    if (!method_is(method, "pca") && !method_is(method, "pool"))
        pyglue::raise(PyExc_ValueError, "Unsupported feature extraction: " + pyglue::str(method));
    nb::object flattened = self.attr("flatten_and_normalize"_n)(images);
    // Caps the width at the pixel count: 3 qubits on 784 pixels ask for 8 features, and on 4
    // pixels for 4.
    nb::object width = smaller(model::power_of_two(self.attr("n_qubits"_n)), shape_of(flattened)[1]);
    // The adapter's own extractor is neither used nor changed, and resize_to plays no part here.
    // Each call fits anew, so features from two "pca" calls do not share a projection.
    nb::object reducer =
        this_module.attr("DimensionReducer"_n)(nb::arg("method") = method, nb::arg("target_dim") = width);
    nb::object features = reducer.attr("fit_transform"_n)(flattened);
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Extracted " + pyglue::str(shape_of(features)[1]) + " features using " + pyglue::str(method));
    return features;
}

void define_quantum_image_adapter(nb::module_& m) {
    pyglue::class_builder(m, "QuantumImageAdapter")
        .doc(
            "Turns image batches into feature rows: grayscale averaging, flattening, /255 scaling, resizing to "
            "target_pixels and an optional 'pca' or 'pool' extractor fitted on the first batch.")
        .def("__init__",
             {"self",
              "n_qubits",
              {"resize_to", nb::none()},
              {"grayscale", nb::bool_(true)},
              {"feature_extraction", nb::none()}},
             image_init)
        .def("transform", {"self", "images"}, image_transform, "The whole pipeline: (n_samples, n_features).")
        .def("flatten_and_normalize", {"self", "images"}, image_flatten,
             "Grayscale averaging (4-D batches), flattening to float32 and /255 when the maximum exceeds 1.")
        .def("resize_for_qubits", {"self", "images"}, image_resize,
             "(n_samples, n_pixels) to (n_samples, target_pixels) by pooling, truncation or zero fill.")
        .def("_average_pool_2d", {"self", "images", "pool_size", "target_size"}, image_average_pool_2d,
             "float64 (n, target_size, target_size) block means; every window must lie inside the images.")
        .def("extract_features", {"self", "images", {"method", nb::str("pca")}}, image_extract,
             "One-off reduction with a new reducer fitted on this batch.")
        .finish();
}

}  // namespace

NB_MODULE(adapters, m) {
    m.doc() = "Data adapters: encodings, width fitting, dimension reduction and image batches.";
    this_module.bind(m);
    nb::object np = pyglue::import("numpy");
    np_zeros = np.attr("zeros"_n);
    np_concatenate = np.attr("concatenate"_n);
    np_where = np.attr("where"_n);
    np_norm = np.attr("linalg"_n).attr("norm"_n);
    np_isnan = np.attr("isnan"_n);
    np_isinf = np.attr("isinf"_n);
    np_float32 = np.attr("float32"_n);
    np_float64 = np.attr("float64"_n);
    np_random_state = np.attr("random"_n).attr("RandomState"_n);
    np_ascontiguousarray = np.attr("ascontiguousarray"_n);
    np_divide = np.attr("divide"_n);
    np_matmul = np.attr("matmul"_n);
    // Read as a C double once, so angle scaling uses NumPy's constant without a lookup per call.
    np_pi = pyglue::scalar<double>(np.attr("pi"_n), "pi");
    m.attr("logger"_n) = logger.object();
    encoding_type = pyglue::enumeration(
        m, "EncodingType",
        {{"AMPLITUDE", nb::str("amplitude")}, {"ANGLE", nb::str("angle")}, {"BASIS", nb::str("basis")}});
    // The members must be kept before the classes are defined below, since the QuantumDataAdapter
    // signature uses amplitude as a default.
    amplitude = encoding_type.handle().attr("AMPLITUDE"_n);
    angle = encoding_type.handle().attr("ANGLE"_n);
    basis = encoding_type.handle().attr("BASIS"_n);
    define_quantum_data_adapter(m);
    define_dimension_reducer(m);
    define_quantum_image_adapter(m);
}
