// korvane.data.preprocessing: feature scaling and data splitting. NormalizationMethod, QuantumPreprocessor
// (min-max, z-score, robust, L1 and L2 normalisation with optional outlier clipping, and four shortcuts) and
// DataSplitter (train/val/test parts, k folds, time-series windows).
//
// Invariants:
// - Every attribute is public and read from the instance at each call; the normalisation and clipping
//   steps are called through the instance, so overrides apply.
// - Statistics and transforms of C-contiguous float64 arrays run here in one pass per statistic over the
//   caller's buffer, with the GIL released, in NumPy's order of operations (column sums row by row,
//   row norms by NumPy's pairwise summation, percentiles by its linear rule); any other array goes
//   through NumPy's own calls, so dtypes and broadcasting stay NumPy's.
// - `korvane.data.adapters` is imported by the two shortcuts that need it, at each call, never at load.
// - Every draw is a call on the RandomState object itself, so seeded results are NumPy's.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include "korvane/data/numpy_calls.hpp"
#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
using korvane::data::f64_view;
using korvane::data::list_of;
using korvane::data::ndim_of;
using korvane::data::new_f64;

namespace {

// Scales feature matrices and splits datasets for Python through two classes whose methods are the
// free functions below, bound by name at the module init. Fitting writes column statistics into
// the instance's `_params` dict and sets `_fitted`; transforming optionally clips, then dispatches
// on `method` to a `_normalize_*` method that reads those statistics back by key. The native
// passes fill plain vectors or a fresh output array, so Python objects are created only while the
// GIL is held. Splitting cuts one index order into consecutive slices, and the NumPy callables and
// enum members kept here must be filled before any method runs.
pyglue::logger logger("korvane.data.preprocessing");
// Bound in the module init. The static shortcuts fetch their class through it by name at each call
// instead of constructing the type directly.
pyglue::module_ref this_module;

// Looked up once at import and reused, so replacing a function on the numpy module afterwards does
// not change what is called here.
pyglue::kept<> np_where, np_percentile, np_median, np_norm, np_abs, np_clip, np_arange, np_random_state, np_concatenate,
    np_unique, np_argsort;
// The enum and its members, held so that dispatch compares against objects instead of fetching
// them by name at each call.
pyglue::kept<> method_enum, minmax, zscore, l1, l2, robust;

std::string shape_text(nb::handle data) { return pyglue::str(data.attr("shape"_n)); }

// ------------------------------------------------------------------- native passes over float64

/// NumPy's pairwise sum of n doubles (its reduction along a contiguous axis), bit for bit.
double pairwise_sum(const double* a, size_t n) {
    // Short runs are added left to right. The zero start also makes the sum of no values 0.0.
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    // Eight running sums take every eighth element each, and the remainder is added one by one at
    // the end. For n = 20 the blocks cover indices 0 to 15 and the tail loop adds 16 to 19.
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = a[k];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int k = 0; k < 8; ++k) r[k] += a[i + k];
        // The bracketing is part of the result: adding the eight sums in another order can change
        // the last bits and break the match with NumPy.
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // The left part is rounded down to a multiple of 8, so its blocks leave no tail. For n = 200,
    // half is 100, which becomes 96, and the right part takes the other 104.
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

/// The engine's worker pool, for passes over whole arrays (serial below its threshold).
using native::engine;

/// Extremes of rows [begin, end) into lo/hi, and in `seen` the count of non-NaN values per column (NaN
/// values are skipped by the comparisons and found by the count).
void min_max_rows(const double* __restrict x, size_t begin, size_t end, size_t d, double* __restrict lo,
                  double* __restrict hi, double* __restrict seen) {
    for (size_t i = begin; i < end; ++i) {
        const double* __restrict row = x + i * d;
        for (size_t j = 0; j < d; ++j) {
            const double v = row[j];
            lo[j] = v < lo[j] ? v : lo[j];
            hi[j] = v > hi[j] ? v : hi[j];
            // Only NaN differs from itself, so it adds 0 here while every other value, infinities
            // included, adds 1.
            seen[j] += v == v ? 1.0 : 0.0;
        }
    }
}

void column_min_max(const double* x, size_t n, size_t d, std::vector<double>& lo, std::vector<double>& hi) {
    // Per-chunk extremes combined afterwards: min and max do not depend on the order.
    const unsigned workers = engine().threads();
    // Each worker owns d consecutive slots, so no two write the same one: with d = 3, worker 2
    // uses slots 6 to 8. The starting values are neutral for min, max and sum, so a worker that
    // received no rows does not disturb the combined result.
    std::vector<double> part_lo(size_t(workers) * d, INFINITY), part_hi(size_t(workers) * d, -INFINITY),
        part_seen(size_t(workers) * d, 0.0);
    engine().run(n, n * d, [&](native::chunk c) {
        const size_t k = size_t(c.worker) * d;
        min_max_rows(x, c.begin, c.end, d, part_lo.data() + k, part_hi.data() + k, part_seen.data() + k);
    });
    lo.assign(d, INFINITY);
    hi.assign(d, -INFINITY);
    std::vector<double> seen(d, 0.0);
    for (unsigned w = 0; w < workers; ++w)
        for (size_t j = 0; j < d; ++j) {
            const size_t k = size_t(w) * d + j;
            lo[j] = std::min(lo[j], part_lo[k]);
            hi[j] = std::max(hi[j], part_hi[k]);
            seen[j] += part_seen[k];
        }
    // A column holding 1, NaN and 3 counts 2 values out of 3 rows, so both of its extremes become
    // NaN, as NumPy's min and max give. Without this test the NaN would vanish silently.
    for (size_t j = 0; j < d; ++j)
        if (seen[j] != double(n)) lo[j] = hi[j] = NAN;
}

// Two serial passes, one for the means and one for the squared deviations from them. Sharing the
// rows among workers would change the order of the additions and so the rounding. n must be
// positive, which native_matrix ensures for the caller.
void column_mean_std(const double* x, size_t n, size_t d, std::vector<double>& mean, std::vector<double>& sd) {
    // Row by row, as NumPy adds along axis 0, so the sums are NumPy's to the last bit.
    mean.assign(d, 0.0);
    sd.assign(d, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) mean[j] += x[i * d + j];
    for (size_t j = 0; j < d; ++j) mean[j] /= double(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) {
            const double t = x[i * d + j] - mean[j];
            sd[j] += t * t;
        }
    // The divisor is n, not n - 1, which is NumPy's default (ddof = 0). The column 1, 3 has mean 2
    // and squared deviations 1 and 1, giving a deviation of sqrt(2 / 2) = 1.
    for (size_t j = 0; j < d; ++j) sd[j] = std::sqrt(sd[j] / double(n));
}

/// NumPy's linear interpolation between neighbouring order statistics (`_lerp`).
double lerp(double a, double b, double t) {
    // The upper half is measured back from b, so t = 1 yields b exactly, where a + (b - a) could
    // miss it by a rounding. For a = 10, b = 20 and t = 0.75 this gives 20 - 10 * 0.25 = 17.5.
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

/// Median, 75th and 25th percentiles of one column of n > 0 values without NaN, as np.median and
/// np.percentile(..., [75, 25]) give them. `col` is reordered: the order statistics are selected in
/// ascending order, each search confined to the part above the previous one.
void column_quantiles(double* col, size_t n, double& median, double& q75, double& q25) {
    // Percentiles sit at fractional positions among the sorted values 0 to n - 1. For n = 6 they
    // are 3.75 and 1.25, so the column 1 to 6 gives q75 = 4.75, between its 4th and 5th values,
    // and q25 = 2.25, between its 2nd and 3rd.
    const double v75 = double(n - 1) * 0.75, v25 = double(n - 1) * 0.25;
    const size_t i75 = size_t(std::floor(v75)), i25 = size_t(std::floor(v25));
    // All ranks that the three results read: both neighbours of each quartile and the one or two
    // middle values. The upper neighbour is capped at n - 1, so with a single value all six ranks
    // are 0 and all three results equal that value.
    size_t wanted[6] = {i25, std::min(i25 + 1, n - 1), (n - 1) / 2, n / 2, i75, std::min(i75 + 1, n - 1)};
    std::sort(wanted, wanted + 6);
    size_t from = 0;
    // After a selection at k everything above k is at least col[k], so the next search can start
    // at k + 1 without disturbing ranks already placed. Repeated ranks fall below `from` and are
    // skipped: for n = 6 the sorted list 1, 2, 2, 3, 3, 4 needs four selections. This relies on
    // ascending ranks and on values without NaN, which has no consistent order for nth_element.
    for (size_t k : wanted) {
        if (k < from) continue;
        std::nth_element(col + from, col + k, col + n);
        from = k + 1;
    }
    // An odd count has one middle value; an even count averages the two around the centre, so 1 to
    // 6 gives (3 + 4) / 2 = 3.5.
    median = n % 2 ? col[n / 2] : (col[n / 2 - 1] + col[n / 2]) / 2.0;
    q75 = lerp(col[i75], col[std::min(i75 + 1, n - 1)], v75 - double(i75));
    q25 = lerp(col[i25], col[std::min(i25 + 1, n - 1)], v25 - double(i25));
}

/// Median and interquartile range of every column; false (nothing computed) when a value is NaN.
bool column_median_iqr(const double* x, size_t n, size_t d, std::vector<double>& median, std::vector<double>& iqr) {
    // A transposed scratch copy: each column becomes n consecutive values that can be reordered
    // without touching the caller's array. The buffer starts uninitialised, and the first run
    // writes every slot before the second reads any.
    std::unique_ptr<double[]> columns(new double[n * d]);
    // One flag per worker, so the rows can be scanned without locking.
    std::vector<char> nan(engine().threads(), 0);
    engine().run(n, n * d, [&](native::chunk c) {
        char found = 0;
        for (uint64_t i = c.begin; i < c.end; ++i)
            for (size_t j = 0; j < d; ++j) {
                const double v = x[i * d + j];
                found |= (v != v);
                // Column j starts at slot j * n. With n = 4, the value at row 1 of column 2 lands
                // in slot 9.
                columns[j * n + i] = v;
            }
        // Merged with `|=`, so a NaN already recorded by the same worker is not erased by a later
        // chunk.
        nan[c.worker] |= found;
    });
    // One NaN anywhere gives up the whole matrix, not just its column. The output vectors are left
    // as they came, and the caller turns to NumPy.
    for (char f : nan)
        if (f) return false;
    median.assign(d, 0.0);
    iqr.assign(d, 0.0);
    // This run is shared out by column, not by row. Each j has its own stretch of `columns` and
    // its own slot in `median` and `iqr`, which is why both are sized before the run starts.
    engine().run(d, n * d, [&](native::chunk c) {
        for (uint64_t j = c.begin; j < c.end; ++j) {
            double q75, q25;
            column_quantiles(columns.get() + j * n, n, median[j], q75, q25);
            iqr[j] = q75 - q25;
        }
    });
    return true;
}

// Copies a vector into a newly created array. It creates a Python object, so it must run with the
// GIL held; callers leave their released scope first.
nb::object vector_array(const std::vector<double>& v) {
    double* data = nullptr;
    nb::object out = new_f64({v.size()}, data);
    std::copy(v.begin(), v.end(), data);
    return out;
}

/// Zeros replaced by 1.0, as np.where(v == 0, 1.0, v).
void ones_for_zeros(std::vector<double>& v) {
    for (double& x : v)
        if (x == 0.0) x = 1.0;
}

/// A float64 (d,) statistic read in place, or nothing.
bool read_stat(nb::handle stat, size_t d, std::vector<double>& out) {
    // Anything but a one-dimensional float64 array of exactly d values is refused without an
    // error. The caller then uses NumPy's arithmetic, which broadcasts the operand or raises its
    // own error. Accepted values are copied, so the later pass does not read the statistic's array
    // while the GIL is released.
    f64_view v(stat);
    if (!v.ok() || v.ndim() != 1 || v.shape(0) != d) return false;
    out.assign(v.data(), v.data() + d);
    return true;
}

/// (x - shift) / scale * factor + offset per column, in NumPy's order; the factor step only when asked.
nb::object native_affine(const f64_view& in, const std::vector<double>& shift, const std::vector<double>& scale,
                         bool with_factor, double factor, double offset) {
    // The output is allocated first because creating a Python object needs the GIL; the loops
    // afterwards touch only raw pointers and C++ vectors.
    double* out_data = nullptr;
    nb::object out = new_f64({in.shape(0), in.shape(1)}, out_data);
    const size_t n = in.shape(0), d = in.shape(1);
    const double* x = in.data();
    // Held to the end of the function. As it is declared after `out`, it is destroyed first, so
    // the GIL is back before any local Python object is released.
    nb::gil_scoped_release release;
    engine().run(n, n * d, [&](native::chunk c) {
        for (uint64_t i = c.begin; i < c.end; ++i) {
            const double* row = x + i * d;
            double* dst = out_data + i * d;
            // For the range (-1, 1) the factor is 2 and the offset -1: a value of 5 with shift 0
            // and scale 10 becomes 0.5 * 2 - 1 = 0. Merging factor and scale into one multiplier
            // would round differently from the NumPy expression in shift_scale.
            if (with_factor)
                for (size_t j = 0; j < d; ++j) dst[j] = ((row[j] - shift[j]) / scale[j]) * factor + offset;
            else
                for (size_t j = 0; j < d; ++j) dst[j] = (row[j] - shift[j]) / scale[j];
        }
    });
    return out;
}

/// data / row norms (L1: sum of |x|, L2: sqrt of the sum of squares), zero norms replaced by 1.
nb::object native_row_norm(const f64_view& in, bool l2) {
    double* out_data = nullptr;
    nb::object out = new_f64({in.shape(0), in.shape(1)}, out_data);
    const size_t n = in.shape(0), d = in.shape(1);
    const double* x = in.data();
    nb::gil_scoped_release release;
    // One row of working space per worker, reused for each row that worker handles, so the loop
    // itself allocates nothing.
    std::vector<double> scratch(size_t(engine().threads()) * d);
    engine().run(n, n * d, [&](native::chunk c) {
        double* terms = scratch.data() + size_t(c.worker) * d;
        for (uint64_t i = c.begin; i < c.end; ++i) {
            const double* row = x + i * d;
            // The terms are written out first because pairwise_sum needs them contiguous. The row
            // (3, 4) gives 9 and 16 for L2, so a norm of 5 and the output (0.6, 0.8); for L1 the
            // norm is 7.
            for (size_t j = 0; j < d; ++j) terms[j] = l2 ? row[j] * row[j] : std::fabs(row[j]);
            double norm = pairwise_sum(terms, d);
            if (l2) norm = std::sqrt(norm);
            // A row of zeros is divided by 1 and stays zero instead of turning into NaN.
            if (norm == 0.0) norm = 1.0;
            double* dst = out_data + i * d;
            for (size_t j = 0; j < d; ++j) dst[j] = row[j] / norm;
        }
    });
    return out;
}

/// A 2-D float64 C-contiguous array with at least one row, the shape the native passes take.
bool native_matrix(const f64_view& v) { return v.ok() && v.ndim() == 2 && v.shape(0) > 0; }

// -------------------------------------------------------------------------- QuantumPreprocessor

nb::tuple read_feature_range(nb::handle value) {
    // The single refusal for a wrong type, a wrong length and a non-numeric item, so all of them
    // report the same message with the value as passed.
    auto refuse = [&]() {
        pyglue::raise(PyExc_TypeError,
                      "Argument 'feature_range' has incorrect type (expected a sequence of two "
                      "numbers, got " +
                          pyglue::repr(value) + ")");
    };
    // A string is a sequence too, so "01" would otherwise pass the length check as two items.
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) refuse();
    Py_ssize_t length = PySequence_Size(value.ptr());
    // A negative size means that the object's own length call raised; that error is passed on, not
    // replaced.
    if (length < 0) throw nb::python_error();
    if (length != 2) refuse();
    double bounds[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        nb::object item = pyglue::item(value, i);
        if (PyUnicode_Check(item.ptr())) refuse();
        try {
            bounds[i] = pyglue::to_float(item);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            refuse();
        }
    }
    // The result is a new tuple of floats: a list [0, 1] is stored as (0.0, 1.0), and later edits
    // to that list do not reach the instance.
    return nb::make_tuple(nb::float_(bounds[0]), nb::float_(bounds[1]));
}

void preprocessor_init(nb::handle self, nb::str method, nb::handle feature_range, bool clip_outliers,
                       double outlier_std) {
    // Both conversions that can refuse an argument come before the first attribute is written, so
    // a refused range or method leaves none of these attributes set.
    nb::tuple range = read_feature_range(feature_range);
    nb::object member = method_enum(method);
    self.attr("method"_n) = member;
    self.attr("feature_range"_n) = range;
    self.attr("clip_outliers"_n) = nb::bool_(clip_outliers);
    self.attr("outlier_std"_n) = nb::float_(outlier_std);
    self.attr("_fitted"_n) = nb::bool_(false);
    self.attr("_params"_n) = nb::dict();
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Initialized QuantumPreprocessor: " + pyglue::str(member.attr("value"_n)) +
                    ", range=" + pyglue::repr(range) + ", clip_outliers=" + (clip_outliers ? "True" : "False"));
}

// Python equality, not identity, so an attribute replaced by any object that compares equal to the
// member selects the same branch.
bool is(nb::handle member, const pyglue::kept<>& which) { return member.equal(which.handle()); }

/// params[key] = np.where(v == 0, 1.0, v)
void store_replaced(nb::handle params, const pyglue::name& key, nb::handle v) {
    params[key] = np_where(pyglue::rich_compare(v, nb::int_(0), Py_EQ), nb::float_(1.0), v);
}

// Stores one set of statistics for the column methods. L1 and L2 match no branch, as they work row
// by row, and a fit for them only checks the rank and sets the flag.
nb::object preprocessor_fit(nb::handle self, nb::handle data) {
    if (ndim_of(data) != 2) pyglue::raise(PyExc_ValueError, "Data must be 2D, got shape " + shape_text(data));
    nb::object method = self.attr("method"_n);
    // This is the instance's own dict, changed in place. A new fit overwrites the keys of its
    // method, and keys left by an earlier fit with another method remain.
    nb::object params = self.attr("_params"_n);
    f64_view view(data);
    const bool native = native_matrix(view);
    const size_t n = native ? view.shape(0) : 0, d = native ? view.shape(1) : 0;
    if (is(method, minmax)) {
        if (native) {
            std::vector<double> lo, hi, range(d);
            {
                nb::gil_scoped_release release;
                column_min_max(view.data(), n, d, lo, hi);
                for (size_t j = 0; j < d; ++j) range[j] = hi[j] - lo[j];
                // A constant column has range 0, which becomes 1. A column of fives then maps to
                // (5 - 5) / 1 = 0, the lower end of the feature range, instead of dividing by
                // zero.
                ones_for_zeros(range);
            }
            params["min"_n] = vector_array(lo);
            params["max"_n] = vector_array(hi);
            params["range"_n] = vector_array(range);
        } else {
            // The same three keys as the native branch, so normalize_minmax need not know which
            // branch filled them.
            nb::object lo = data.attr("min"_n)(nb::arg("axis") = 0), hi = data.attr("max"_n)(nb::arg("axis") = 0);
            params["min"_n] = lo;
            params["max"_n] = hi;
            params["range"_n] = hi - lo;
            store_replaced(params, "range"_n, params["range"_n]);
        }
    } else if (is(method, zscore)) {
        if (native) {
            std::vector<double> mean, sd;
            {
                nb::gil_scoped_release release;
                column_mean_std(view.data(), n, d, mean, sd);
                // A constant column gets deviation 1, so its values become 0 after the mean is
                // subtracted.
                ones_for_zeros(sd);
            }
            params["mean"_n] = vector_array(mean);
            params["std"_n] = vector_array(sd);
        } else {
            params["mean"_n] = data.attr("mean"_n)(nb::arg("axis") = 0);
            params["std"_n] = data.attr("std"_n)(nb::arg("axis") = 0);
            store_replaced(params, "std"_n, params["std"_n]);
        }
    } else if (is(method, robust)) {
        // Stays false both when the array does not suit the native pass and when that pass met a
        // NaN; either way NumPy computes the statistics below.
        bool done = false;
        if (native) {
            std::vector<double> median, iqr;
            {
                nb::gil_scoped_release release;
                done = column_median_iqr(view.data(), n, d, median, iqr);
                // After a NaN the vector is still empty, and this does nothing.
                ones_for_zeros(iqr);
            }
            if (done) {
                params["median"_n] = vector_array(median);
                params["iqr"_n] = vector_array(iqr);
            }
        }
        if (!done) {
            // NumPy's own rules, NaN columns included.
            nb::object median = np_median(data, nb::arg("axis") = 0);
            nb::object q = np_percentile(data, list_of({nb::int_(75), nb::int_(25)}), nb::arg("axis") = 0);
            params["median"_n] = median;
            // The percentiles were requested as 75 then 25, so item 0 minus item 1 is the
            // interquartile range. Swapping the request would turn it negative.
            store_replaced(params, "iqr"_n, nb::object(q[nb::int_(0)]) - nb::object(q[nb::int_(1)]));
        }
    }
    // Set only after the statistics are stored, so a fit that raises leaves the flag as it was.
    self.attr("_fitted"_n) = nb::bool_(true);
    if (logger.enabled(pyglue::logger::INFO)) logger.info("Fitted preprocessor on data with shape " + shape_text(data));
    // Returning the instance is what lets fit_transform chain its second call.
    return nb::borrow(self);
}

nb::object preprocessor_transform(nb::handle self, nb::handle data) {
    nb::object method = self.attr("method"_n);
    // L1 and L2 take their norms from the row being transformed and so work without a fit.
    const bool needs_fit = is(method, minmax) || is(method, zscore) || is(method, robust);
    if (needs_fit && !pyglue::to_bool(self.attr("_fitted"_n)))
        pyglue::raise(PyExc_RuntimeError, "Preprocessor must be fitted before transform");
    nb::object x = nb::borrow(data);
    // Clipping comes before scaling, so its bounds are in the units of the input. Its result
    // replaces the operand of every method below.
    if (pyglue::to_bool(self.attr("clip_outliers"_n))) x = self.attr("_clip_outliers"_n)(x);
    if (is(method, minmax)) return self.attr("_normalize_minmax"_n)(x);
    if (is(method, zscore)) return self.attr("_normalize_zscore"_n)(x);
    if (is(method, l1)) return self.attr("_normalize_l1"_n)(x);
    if (is(method, l2)) return self.attr("_normalize_l2"_n)(x);
    if (is(method, robust)) return self.attr("_normalize_robust"_n)(x);
    // Reached only when the `method` attribute equals none of the five members, which can happen
    // because it may be reassigned.
    pyglue::raise(PyExc_ValueError, "Unsupported method: " + pyglue::str(method));
}

nb::object preprocessor_fit_transform(nb::handle self, nb::handle data) {
    // transform is called on whatever fit returns, so an override of fit has to return an object
    // with that method, normally self.
    return self.attr("fit"_n)(data).attr("transform"_n)(data);
}

/// params[key], KeyError naming the key when absent.
nb::object stat(nb::handle self, const pyglue::name& key) { return nb::object(self.attr("_params"_n))[key.handle()]; }

/// (data - shift) / scale, natively when every operand is float64 of matching width.
nb::object shift_scale(nb::handle data, nb::handle shift, nb::handle scale,
                       std::optional<std::pair<double, double>> range) {
    // Chooses between the native pass and NumPy for all the column methods. Both statistics must
    // be readable in place; if either is not, the whole expression goes through NumPy.
    f64_view view(data);
    if (native_matrix(view)) {
        std::vector<double> s, c;
        const size_t d = view.shape(1);
        if (read_stat(shift, d, s) && read_stat(scale, d, c)) {
            if (range) return native_affine(view, s, c, true, range->second - range->first, range->first);
            return native_affine(view, s, c, false, 0.0, 0.0);
        }
    }
    nb::object normalized = (nb::borrow(data) - shift) / scale;
    // The same order of operations as native_affine. The range (1, 0) gives factor -1 and offset
    // 1, so a normalised 0.25 becomes 0.75.
    if (range) return normalized * nb::float_(range->second - range->first) + nb::float_(range->first);
    return normalized;
}

nb::object normalize_minmax(nb::handle self, nb::handle data) {
    nb::object range = self.attr("feature_range"_n);
    // The items are fetched before the length test, so a value that is too short fails at the
    // indexing and one with three items reaches the ValueError.
    nb::object lo = range[nb::int_(0)], hi = range[nb::int_(1)];
    // `min_val, max_val = feature_range`: the pair as the attribute holds it now.
    if (nb::len(range) != 2) pyglue::raise(PyExc_ValueError, "feature_range must hold two values");
    // The stored "range" is each column's max minus min with zeros as 1, unrelated to the local
    // `range`, which is the target interval. Only transform checks `_fitted`; a direct call
    // without a fit fails here on the missing key.
    nb::object low = stat(self, "min"_n), span = stat(self, "range"_n);
    const double a = pyglue::to_float(lo), b = pyglue::to_float(hi);
    return shift_scale(data, low, span, std::make_pair(a, b));
}

nb::object normalize_zscore(nb::handle self, nb::handle data) {
    // The stored deviations already have their zeros replaced by the fit, so no test for zero is
    // needed before the division.
    nb::object mean = stat(self, "mean"_n), sd = stat(self, "std"_n);
    return shift_scale(data, mean, sd, std::nullopt);
}

nb::object normalize_robust(nb::handle self, nb::handle data) {
    // The interquartile ranges come from the fit with zeros already turned into 1, so a column
    // whose middle half is constant is only shifted by its median.
    nb::object median = stat(self, "median"_n), iqr = stat(self, "iqr"_n);
    return shift_scale(data, median, iqr, std::nullopt);
}

nb::object row_normalize(nb::handle data, bool l2_norm) {
    f64_view view(data);
    // An array without columns goes to NumPy along with the other shapes that the native pass does
    // not take.
    if (native_matrix(view) && view.shape(1) > 0) return native_row_norm(view, l2_norm);
    // keepdims leaves the norms with shape (n, 1), so the division below broadcasts along each
    // row. With shape (n,) they would be matched against the columns.
    nb::object norms = l2_norm ? np_norm(data, nb::arg("axis") = 1, nb::arg("keepdims") = true)
                               : np_abs(data).attr("sum"_n)(nb::arg("axis") = 1, nb::arg("keepdims") = true);
    norms = np_where(pyglue::rich_compare(norms, nb::int_(0), Py_EQ), nb::int_(1), norms);
    return nb::borrow(data) / norms;
}

nb::object preprocessor_clip(nb::handle self, nb::handle data) {
    nb::object lower, upper;
    // Only zscore clips around a mean; every other method, the row-wise ones included, takes the
    // percentile branch.
    if (is(self.attr("method"_n), zscore)) {
        nb::object params = self.attr("_params"_n);
        nb::object mean = data.attr("mean"_n)(nb::arg("axis") = 0), sd = data.attr("std"_n)(nb::arg("axis") = 0);
        // Fitted statistics win over those of the array at hand, which serve when the keys are
        // absent. A fitted deviation has its zeros replaced: a constant column of fives with
        // outlier_std 3 is clipped to 2 and 8, while the unfitted deviation of 0 pins it to its
        // mean.
        if (nb::object m = pyglue::find_item(params, "mean"_n); m.is_valid()) mean = m;
        if (nb::object s = pyglue::find_item(params, "std"_n); s.is_valid()) sd = s;
        nb::object width = self.attr("outlier_std"_n) * sd;
        lower = mean - width;
        upper = mean + width;
    } else {
        // These bounds come from the array passed in, not from the fit. For a column holding 0 to
        // 100 they are 1 and 99, so 0 is raised to 1 and 100 lowered to 99.
        lower = np_percentile(data, 1, nb::arg("axis") = 0);
        upper = np_percentile(data, 99, nb::arg("axis") = 0);
    }
    return np_clip(data, lower, upper);
}

nb::object standardize(nb::handle data) {
    // The statistics always come from the array's own methods here, so only the final arithmetic
    // can take the native pass. No instance is involved and nothing is kept for later data.
    nb::object mean = data.attr("mean"_n)(nb::arg("axis") = 0), sd = data.attr("std"_n)(nb::arg("axis") = 0);
    sd = np_where(pyglue::rich_compare(sd, nb::int_(0), Py_EQ), nb::int_(1), sd);
    return shift_scale(data, mean, sd, std::nullopt);
}

nb::object normalize_shortcut(nb::handle data, nb::str method, nb::handle feature_range) {
    // The instance is dropped after the call, so its fitted statistics cannot be applied to a
    // second array. Clipping stays at its default, off.
    nb::object pre =
        this_module.attr("QuantumPreprocessor"_n)(nb::arg("method") = method, nb::arg("feature_range") = feature_range);
    return pre.attr("fit_transform"_n)(data);
}

nb::object reduce_dimensions(nb::handle data, nb::int_ target_dim, nb::str method) {
    nb::object reducer_class = pyglue::import("korvane.data.adapters").attr("DimensionReducer"_n);
    // A new reducer is fitted at each call and then discarded, so two calls on different arrays do
    // not share a projection.
    nb::object reducer = reducer_class(nb::arg("method") = method, nb::arg("target_dim") = target_dim);
    return reducer.attr("fit_transform"_n)(data);
}

nb::object validate_for_quantum(nb::handle data, nb::int_ n_qubits, nb::str encoding) {
    nb::object adapter_class = pyglue::import("korvane.data.adapters").attr("QuantumDataAdapter"_n);
    // The adapter exists for this one call, and whatever its validate returns is passed on as it
    // is.
    nb::object adapter = adapter_class(nb::arg("n_qubits") = n_qubits, nb::arg("encoding") = encoding);
    return adapter.attr("validate"_n)(data);
}

// The underscored names are also the ones that transform looks up on the instance, so renaming one
// here means renaming it there.
void define_quantum_preprocessor(nb::module_& m) {
    // One tuple serves as the default in both signatures below. It is immutable, and the
    // constructor stores a new tuple built from it, so instances do not share state.
    nb::object unit = nb::make_tuple(nb::float_(0.0), nb::float_(1.0));
    pyglue::class_builder(m, "QuantumPreprocessor")
        .doc(
            "Per-feature scaling (minmax, zscore, robust) fitted on training data, or per-sample L1/L2 "
            "normalisation. With clip_outliers, zscore clips to mean +/- outlier_std * std; the other methods "
            "clip each column to the 1st and 99th percentiles of the array being transformed, computed at "
            "every call (so a single sample is never clipped). minmax maps each fitted column minimum to "
            "feature_range[0] and maximum to feature_range[1]; a reversed range such as (1, 0) is accepted "
            "and flips the scale (minimum to 1.0, maximum to 0.0).")
        .def("__init__",
             {"self",
              {"method", nb::str("minmax")},
              {"feature_range", unit},
              {"clip_outliers", nb::bool_(false)},
              {"outlier_std", nb::float_(3.0)}},
             preprocessor_init)
        .def("fit", {"self", "data"}, preprocessor_fit, "Learns the method's column statistics; returns self.")
        .def("transform", {"self", "data"}, preprocessor_transform, "The normalised array (a new array).")
        .def("fit_transform", {"self", "data"}, preprocessor_fit_transform, "fit(data).transform(data).")
        .def("_normalize_minmax", {"self", "data"}, normalize_minmax)
        .def("_normalize_zscore", {"self", "data"}, normalize_zscore)
        .def("_normalize_l1", {"self", "data"}, [](nb::handle, nb::handle data) { return row_normalize(data, false); })
        .def("_normalize_l2", {"self", "data"}, [](nb::handle, nb::handle data) { return row_normalize(data, true); })
        .def("_normalize_robust", {"self", "data"}, normalize_robust)
        .def("_clip_outliers", {"self", "data"}, preprocessor_clip)
        .def_static("standardize", {"data"}, standardize, "(data - column mean) / column std (zeros as 1).")
        .def_static("normalize", {"data", {"method", nb::str("minmax")}, {"feature_range", unit}}, normalize_shortcut,
                    "fit_transform of a new QuantumPreprocessor(method, feature_range).")
        .def_static("reduce_dimensions", {"data", "target_dim", {"method", nb::str("pca")}}, reduce_dimensions,
                    "fit_transform of a new DimensionReducer(method, target_dim).")
        .def_static("validate_for_quantum", {"data", "n_qubits", {"encoding", nb::str("amplitude")}},
                    validate_for_quantum, "validate(data) of a new QuantumDataAdapter(n_qubits, encoding).")
        .finish();
}

// ---------------------------------------------------------------------------------- DataSplitter

nb::dict default_ratios() {
    // Built anew at each call, since the splitter keeps the dict as an attribute. The insertion
    // order matters: "test" comes last and so takes the rest in splitter_split.
    nb::dict d;
    d["train"] = nb::float_(0.7);
    d["val"] = nb::float_(0.15);
    d["test"] = nb::float_(0.15);
    return d;
}

void splitter_init(nb::handle self, std::optional<nb::dict> split_ratio, bool shuffle, nb::int_ random_seed,
                   bool stratify) {
    // An empty dict counts as no dict. A given one is stored itself, not copied, so later edits to
    // it show in splits, and the sum below is checked only at construction.
    nb::dict ratios = (split_ratio && nb::len(*split_ratio) > 0) ? *split_ratio : default_ratios();
    self.attr("split_ratio"_n) = ratios;
    self.attr("shuffle"_n) = nb::bool_(shuffle);
    self.attr("random_seed"_n) = random_seed;
    self.attr("stratify"_n) = nb::bool_(stratify);
    // Added with Python's own arithmetic over every key, including keys that split does not use.
    nb::object total = nb::int_(0);
    for (auto [key, value] : ratios) total = pyglue::add(total, value);
    const double t = pyglue::to_float(total);
    // Written as a negated range test so that a NaN total is refused too. Ratios of 0.7, 0.2 and
    // 0.05 add up to about 0.95 and are refused.
    if (!(t >= 0.99 && t <= 1.01))
        pyglue::raise(PyExc_ValueError, "Split ratios must sum to 1.0, got " + pyglue::str(total));
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Initialized DataSplitter: " + pyglue::str(ratios) + ", shuffle=" + (shuffle ? "True" : "False") +
                    ", stratify=" + (stratify ? "True" : "False"));
}

// Indexing a NumPy array with an index array copies the selected rows, so the parts do not share
// memory with the inputs.
nb::object take(nb::handle data, nb::handle indices) { return data[indices]; }

// A slice of a NumPy array is a view, and a stop beyond the end is cut to the length without an
// error.
nb::object slice_of(nb::handle data, Py_ssize_t start, Py_ssize_t stop) {
    return pyglue::slice(data, nb::int_(start), nb::int_(stop));
}

nb::dict splitter_split(nb::handle self, nb::handle x_data, nb::handle y_data) {
    const Py_ssize_t n = Py_ssize_t(nb::len(x_data));
    const Py_ssize_t ny = Py_ssize_t(nb::len(y_data));
    if (ny != n)
        pyglue::raise(PyExc_ValueError,
                      "x_data and y_data must have same length: " + std::to_string(n) + " vs " + std::to_string(ny));
    nb::object indices = np_arange(n);
    if (pyglue::to_bool(self.attr("shuffle"_n))) {
        // A new generator from the stored seed at each call, so with an integer seed repeated
        // calls on the same data give the same parts.
        nb::object rng = np_random_state(self.attr("random_seed"_n));
        // Stratifying applies only while shuffling is on. The stratified method returns a new
        // order, whereas the plain shuffle rearranges `indices` in place.
        if (pyglue::to_bool(self.attr("stratify"_n)))
            indices = self.attr("_stratified_shuffle"_n)(y_data, rng);
        else
            rng.attr("shuffle"_n)(indices);
    }
    nb::dict ratios = nb::borrow<nb::dict>(self.attr("split_ratio"_n));
    nb::object last_key;
    // Dicts iterate in insertion order, so this ends with the key that was inserted last.
    for (auto [key, value] : ratios) last_key = nb::borrow(key);
    nb::dict splits;
    Py_ssize_t current = 0;
    std::string counts;
    // Parts are cut in this fixed order whatever the order of the dict, and a name without a ratio
    // is skipped and gets no entry in the result.
    for (const char* split_name : {"train", "val", "test"}) {
        nb::str key(split_name);
        nb::object ratio = pyglue::find_item(ratios, key);
        if (!ratio.is_valid()) continue;
        Py_ssize_t size;
        // The last key takes what remains, so samples lost to rounding down are not dropped. With
        // 10 samples and the default ratios, train gets 7, val gets 1 (1.5 cut down) and test gets
        // 10 - 8 = 2.
        if (last_key.is_valid() && last_key.equal(key))
            size = n - current;
        else {
            nb::object product = pyglue::multiply(nb::int_(n), ratio);
            // The conversion to int cuts the fraction off and does not round to the nearest.
            size = pyglue::scalar<Py_ssize_t>(nb::int_(product), "size");
        }
        nb::object part = slice_of(indices, current, current + size);
        nb::object x_part = take(x_data, part), y_part = take(y_data, part);
        splits[key] = nb::make_tuple(x_part, y_part);
        if (!counts.empty()) counts += ", ";
        counts += std::string(split_name) + "=" + std::to_string(nb::len(x_part));
        current += size;
    }
    if (logger.enabled(pyglue::logger::INFO)) logger.info("Split " + std::to_string(n) + " samples into: " + counts);
    return splits;
}

/// One shuffle per class in ascending class order, as drawn; the result interleaves the classes: sample k
/// of a shuffled class of n_c samples is keyed (k + 0.5) / n_c, and a stable sort by key (ties by class
/// order) gives every cut of the order about its class share.
nb::object splitter_stratified(nb::handle, nb::handle y_data, nb::handle rng) {
    if (ndim_of(y_data) != 1)
        pyglue::raise(PyExc_ValueError,
                      "Stratified splitting needs one-dimensional labels, got shape " + shape_text(y_data));
    nb::object classes = np_unique(y_data);
    nb::list groups;
    std::vector<double> sort_keys;
    for (nb::handle cls : classes) {
        // With only a condition, np.where returns a tuple with one index array per axis. The
        // labels have one axis, so item 0 holds the positions of this class.
        nb::object members = nb::borrow<nb::tuple>(np_where(pyglue::rich_compare(y_data, cls, Py_EQ)))[0];
        // All classes draw from the same generator in turn, so the order in which they are visited
        // is part of the seeded result.
        rng.attr("shuffle"_n)(members);
        groups.append(members);
        const Py_ssize_t count = Py_ssize_t(nb::len(members));
        // With 4 samples of A and 2 of B, the keys are 0.125, 0.375, 0.625, 0.875 and 0.25, 0.75.
        // Sorted, they read A B A A B A, so the first three already hold the 2 to 1 share.
        for (Py_ssize_t k = 0; k < count; ++k) sort_keys.push_back((double(k) + 0.5) / double(count));
    }
    // The groups are joined in the order in which their keys were pushed, so position p here
    // belongs to sort_keys[p]. The sorted positions can therefore index this array directly.
    nb::object all = np_concatenate(groups);
    nb::object order = np_argsort(vector_array(sort_keys), nb::arg("kind") = "stable");
    return all[order];
}

nb::dict train_val_test_split(nb::handle x_data, nb::handle y_data, std::optional<nb::dict> split_ratio, bool shuffle,
                              nb::int_ random_seed) {
    nb::object splitter =
        this_module.attr("DataSplitter"_n)(nb::arg("split_ratio") = split_ratio ? nb::object(*split_ratio) : nb::none(),
                                           nb::arg("shuffle") = shuffle, nb::arg("random_seed") = random_seed);
    return nb::borrow<nb::dict>(splitter.attr("split"_n)(x_data, y_data));
}

nb::list k_fold_split(nb::handle x_data, nb::handle y_data, int64_t n_splits, bool shuffle, nb::int_ random_seed) {
    if (n_splits < 1) pyglue::raise(PyExc_ValueError, "n_splits must be at least 1, got " + std::to_string(n_splits));
    const Py_ssize_t n = Py_ssize_t(nb::len(x_data));
    nb::object indices = np_arange(n);
    if (shuffle) np_random_state(random_seed).attr("shuffle"_n)(indices);
    // Rounded down, and the last fold takes the remainder: 10 samples in 3 folds give [0, 3), [3,
    // 6) and [6, 10). With more folds than samples the size is 0, so all folds but the last
    // validate on nothing.
    const Py_ssize_t fold = n / Py_ssize_t(n_splits);
    nb::list folds;
    for (int64_t i = 0; i < n_splits; ++i) {
        const Py_ssize_t start = Py_ssize_t(i) * fold, end = i < n_splits - 1 ? start + fold : n;
        nb::object val = slice_of(indices, start, end);
        // Everything before and after the validation slice. With a single fold both pieces are
        // empty, and all samples are used for validation.
        nb::object train = np_concatenate(list_of({slice_of(indices, 0, start), slice_of(indices, end, n)}));
        folds.append(nb::make_tuple(nb::make_tuple(take(x_data, train), take(y_data, train)),
                                    nb::make_tuple(take(x_data, val), take(y_data, val))));
    }
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Created " + std::to_string(n_splits) + "-fold split with ~" + std::to_string(fold) +
                    " samples per fold");
    return folds;
}

nb::list time_series_split(nb::handle x_data, nb::handle y_data, int64_t n_splits) {
    if (n_splits < 0) pyglue::raise(PyExc_ValueError, "n_splits must not be negative, got " + std::to_string(n_splits));
    const Py_ssize_t n = Py_ssize_t(nb::len(x_data));
    // The data is cut into n_splits + 1 equal windows, as the first serves only for training. With
    // 10 samples and 3 splits a window has 2, and samples 8 and 9 fall into none. Zero splits
    // divide by 1 and return an empty list.
    const Py_ssize_t val = n / (Py_ssize_t(n_splits) + 1);
    nb::list splits;
    for (int64_t i = 1; i <= n_splits; ++i) {
        // Training starts at 0 and ends where validation begins, so no split trains on samples
        // later than those it validates on. In the example above, split 2 trains on [0, 4) and
        // validates on [4, 6).
        const Py_ssize_t train_end = val * Py_ssize_t(i), val_end = train_end + val;
        splits.append(
            nb::make_tuple(nb::make_tuple(slice_of(x_data, 0, train_end), slice_of(y_data, 0, train_end)),
                           nb::make_tuple(slice_of(x_data, train_end, val_end), slice_of(y_data, train_end, val_end))));
    }
    if (logger.enabled(pyglue::logger::INFO))
        logger.info("Created " + std::to_string(nb::len(splits)) + " time-series splits with validation size " +
                    std::to_string(val));
    return splits;
}

// `_stratified_shuffle` is bound because split calls it by that name on the instance, which lets a
// subclass supply another order.
void define_data_splitter(nb::module_& m) {
    pyglue::class_builder(m, "DataSplitter")
        .doc(
            "Splits (x, y) into train/val/test parts by ratio, k folds or time-series windows. Stratified "
            "splits interleave the per-class shuffles so that every part keeps the class proportions.")
        .def("__init__",
             {"self",
              {"split_ratio", nb::none()},
              {"shuffle", nb::bool_(true)},
              {"random_seed", nb::int_(42)},
              {"stratify", nb::bool_(false)}},
             splitter_init)
        .def("split", {"self", "x_data", "y_data"}, splitter_split,
             "Parts train, val and test (those that are keys), as copies; the last key takes the rest.")
        .def("_stratified_shuffle", {"self", "y_data", "rng"}, splitter_stratified,
             "An index order that keeps the class proportions along every prefix.")
        .def_static("train_val_test_split",
                    {"x_data",
                     "y_data",
                     {"split_ratio", nb::none()},
                     {"shuffle", nb::bool_(true)},
                     {"random_seed", nb::int_(42)}},
                    train_val_test_split, "DataSplitter(split_ratio, shuffle, random_seed).split(x_data, y_data).")
        .def_static("k_fold_split",
                    {"x_data",
                     "y_data",
                     {"n_splits", nb::int_(5)},
                     {"shuffle", nb::bool_(true)},
                     {"random_seed", nb::int_(42)}},
                    k_fold_split, "n_splits folds ((x_train, y_train), (x_val, y_val)); copies.")
        .def_static("time_series_split", {"x_data", "y_data", {"n_splits", nb::int_(5)}}, time_series_split,
                    "Expanding training windows each followed by a validation window; views of the inputs.")
        .finish();
}

}  // namespace

NB_MODULE(preprocessing, m) {
    m.doc() = "Feature preprocessing and data splitting.";
    // Comes before the classes are defined, as their static shortcuts reach the module through
    // this reference.
    this_module.bind(m);
    nb::object np = pyglue::import("numpy");
    np_where = np.attr("where"_n);
    np_percentile = np.attr("percentile"_n);
    np_median = np.attr("median"_n);
    np_norm = np.attr("linalg"_n).attr("norm"_n);
    np_abs = np.attr("abs"_n);
    np_clip = np.attr("clip"_n);
    np_arange = np.attr("arange"_n);
    np_random_state = np.attr("random"_n).attr("RandomState"_n);
    np_concatenate = np.attr("concatenate"_n);
    np_unique = np.attr("unique"_n);
    np_argsort = np.attr("argsort"_n);
    m.attr("logger"_n) = logger.object();
    // The string values are what callers pass as `method`; the constructor calls this enum with
    // the string to get the member.
    method_enum = pyglue::enumeration(m, "NormalizationMethod",
                                      {{"MINMAX", nb::str("minmax")},
                                       {"ZSCORE", nb::str("zscore")},
                                       {"L1", nb::str("l1")},
                                       {"L2", nb::str("l2")},
                                       {"ROBUST", nb::str("robust")}});
    // Read from the enum just created, so these lines must follow it. Each method's dispatch
    // depends on them being filled.
    minmax = method_enum.handle().attr("MINMAX"_n);
    zscore = method_enum.handle().attr("ZSCORE"_n);
    l1 = method_enum.handle().attr("L1"_n);
    l2 = method_enum.handle().attr("L2"_n);
    robust = method_enum.handle().attr("ROBUST"_n);
    define_quantum_preprocessor(m);
    define_data_splitter(m);
}
