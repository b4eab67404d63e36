// korvane.workflows.data_flow: a data pipeline of caller-supplied functions: a fitted normalisation in front
// of an encoding function, a per-item function run over a data set in batches, and an aggregation of the
// per-item results into one array.
//
// Invariants:
// - Settings and fitted statistics are ordinary instance attributes, read at the moment of use; internal
//   steps (`encode` -> `normalize`, `process_dataset` -> `process_batch`, every `__call__` -> its main
//   method) go through attribute lookup, so subclass overrides and patched attributes take effect.
// - Arithmetic is NumPy's own operators on the caller's arrays; nothing is cached between calls.
// - `scipy.stats.mode` is imported by each "vote" aggregation, never at load.
// - Nothing is logged, printed or caught; caller errors propagate unchanged.
#include "korvane/workflows/imports.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

namespace imports = korvane::workflows::imports;

// Data passes through up to three stages chained by `pipeline_run`: the encoder is called once per
// item, the processor once with the whole list, and the aggregator once with the list of results.
// Each stage works alone as a callable, so the pipeline needs nothing from it but a one-argument
// call. The statistics written by `fit` are what `normalize` reads later, so fitting has to come
// before encoding for any scaling to happen. `this_module` is bound at load and lets
// `create_data_flow` find the classes by name when it assembles a pipeline.
pyglue::module_ref this_module;

// ------------------------------------------------------------------ QuantumDataEncoder

void encoder_init(nb::handle self, nb::handle encoding_function, nb::str normalization) {
    self.attr("encoding_function"_n) = encoding_function;
    self.attr("normalization"_n) = normalization;
    // None marks a statistic as not fitted yet; `normalize` tests for it and passes data through
    // until `fit` has replaced it.
    self.attr("_min"_n) = nb::none();
    self.attr("_max"_n) = nb::none();
    self.attr("_mean"_n) = nb::none();
    self.attr("_std"_n) = nb::none();
}

// Only the pair belonging to the current mode is written, and the other pair keeps whatever it
// held. Changing `normalization` after fitting therefore needs another `fit`, or the new mode
// finds None or older statistics. A mode that is neither "minmax" nor "standard" stores nothing
// and raises nothing.
void fit(nb::handle self, nb::handle data) {
    nb::object mode = self.attr("normalization"_n);
    if (mode.equal("minmax"_n.handle())) {
        // Axis 0 runs over the samples, leaving one value per column: rows [0, 10] and [4, 10]
        // give `_min` [0, 10] and `_max` [4, 10].
        self.attr("_min"_n) = imports::np_min(data, nb::arg("axis") = 0);
        self.attr("_max"_n) = imports::np_max(data, nb::arg("axis") = 0);
    } else if (mode.equal("standard"_n.handle())) {
        self.attr("_mean"_n) = imports::np_mean(data, nb::arg("axis") = 0);
        self.attr("_std"_n) = imports::np_std(data, nb::arg("axis") = 0);
    }
}

// (data - offset) / scale, with every zero entry of `scale` (an array this call owns) replaced by 1.
nb::object scaled(nb::handle data, nb::handle offset, nb::object scale) {
    // The comparison gives a boolean mask that selects the entries to overwrite. A constant column
    // has range 0, and dividing by it would give NaN or infinity; with 1 in its place, the fitted
    // value maps to 0. With minimum [0, 10] and range [4, 0], the scale becomes [4, 1] and the row
    // [1, 10] becomes [0.25, 0].
    nb::object zero = pyglue::rich_compare(scale, nb::int_(0), Py_EQ);
    scale[zero] = nb::int_(1);
    return pyglue::true_divide(pyglue::subtract(data, offset), scale);
}

// Statistics hold one value per column, so NumPy broadcasting lets `data` be a whole matrix or a
// single row, which is what the pipeline passes. Values outside the fitted range land outside [0,
// 1] in "minmax" mode: with minimum 0 and maximum 4, an input of 6 gives 1.5.
nb::object normalize(nb::handle self, nb::handle data) {
    nb::object mode = self.attr("normalization"_n);
    if (mode.equal("minmax"_n.handle())) {
        nb::object low = self.attr("_min"_n);
        if (low.is_none()) return nb::borrow(data);
        nb::object high = self.attr("_max"_n);
        if (high.is_none()) return nb::borrow(data);
        // The subtraction produces a fresh array, so the in-place replacement of zeros in `scaled`
        // leaves `_min` and `_max` untouched.
        return scaled(data, low, pyglue::subtract(high, low));
    }
    if (mode.equal("standard"_n.handle())) {
        nb::object mean = self.attr("_mean"_n);
        if (mean.is_none()) return nb::borrow(data);
        nb::object deviation = self.attr("_std"_n);
        if (deviation.is_none()) return nb::borrow(data);
        // The copy matters because `scaled` writes into its last argument; without it the zeros in
        // the stored `_std` would be turned into ones on the instance.
        return scaled(data, mean, deviation.attr("copy"_n)());
    }
    // This is the caller's own object, not a copy, so an encoding function that modifies its
    // argument in place would change the caller's data here.
    return nb::borrow(data);
}

nb::object encode(nb::handle self, nb::handle data) {
    nb::object normalized = self.attr("normalize"_n)(data);
    return self.attr("encoding_function"_n)(normalized);
}

void define_quantum_data_encoder(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumDataEncoder");
    cls.doc(
           "Encodes classical data for quantum processing.\n\n"
           "`normalization` \"minmax\" or \"standard\" scales each column by statistics stored by fit();\n"
           "any other mode (\"none\") hands data through unchanged, and so does an unfitted encoder.")
        .def("__init__", {"self", "encoding_function", {"normalization", nb::str("minmax")}}, encoder_init)
        .def("fit", {"self", "data"}, fit,
             "Store the column statistics of `data` (rows are samples) for the current mode.")
        .def("normalize", {"self", "data"}, normalize,
             "`data` scaled by the fitted statistics of the current mode (a new array), or `data` itself\n"
             "when the mode has none. Zero ranges and deviations divide by 1; nothing is clipped.")
        .def("encode", {"self", "data"}, encode, "encoding_function(normalize(data)).")
        .def(
            "__call__", {"self", "data"}, [](nb::handle self, nb::handle data) { return self.attr("encode"_n)(data); },
            "encode(data).");
    cls.finish();
}

// ------------------------------------------------------------------ BatchProcessor

void batch_init(nb::handle self, nb::handle quantum_function, nb::int_ batch_size) {
    self.attr("quantum_function"_n) = quantum_function;
    self.attr("batch_size"_n) = batch_size;
}

nb::list process_batch(nb::handle self, nb::handle data) {
    nb::list results;
    // The function is looked up again for each item, so replacing the attribute during a run
    // affects the items that follow. An exception from one item ends the batch and its partial
    // list is discarded.
    for (nb::handle item : data) results.append(self.attr("quantum_function"_n)(item));
    return results;
}

nb::list process_dataset(nb::handle self, nb::handle dataset) {
    // The length is taken once, so `dataset` must support len() and slicing; a plain generator
    // does not. An empty data set skips the loop and returns an empty list, but the batch size is
    // still checked first.
    const Py_ssize_t n = Py_ssize_t(nb::len(dataset));
    nb::object size = self.attr("batch_size"_n);
    const Py_ssize_t step = pyglue::saturated(pyglue::index(size));  // clipped: a huge size is one batch
    if (step == 0) pyglue::raise(PyExc_ValueError, "range() arg 3 must not be zero");
    // A negative size would make an empty range and drop every item.
    if (step < 0) pyglue::raise(PyExc_ValueError, "batch_size must be a positive integer, got " + pyglue::str(size));
    nb::list results;
    for (Py_ssize_t i = 0; i < n;) {
        // Comparing with the remaining count `n - i`, rather than computing `i + step` first,
        // avoids signed overflow when the size was clipped to a huge value. With n = 70 and step =
        // 32 the slices are 0 to 32, 32 to 64 and 64 to 70, the last one shortened because 32 is
        // not below 6.
        Py_ssize_t stop = step < n - i ? i + step : n;
        nb::object batch = pyglue::slice(dataset, nb::int_(i), nb::int_(stop));
        nb::object done = self.attr("process_batch"_n)(batch);
        // Going through list.extend lets an overriding `process_batch` return any iterable, not
        // just a list.
        results.attr("extend"_n)(done);  // results += done
        i = stop;
    }
    return results;
}

// The check matters when `process_dataset` is overridden, since the one above returns a list. None
// is let through, while a tuple, an array or even a subclass of list raises TypeError. Calling
// `process_dataset` directly bypasses this check.
nb::object batch_call(nb::handle self, nb::handle data) {
    nb::object results = self.attr("process_dataset"_n)(data);
    if (!results.is_none() && !PyList_CheckExact(results.ptr()))
        pyglue::raise(PyExc_TypeError, "Expected list, got " + pyglue::type_name(results));
    return results;
}

void define_batch_processor(nb::module_& m) {
    pyglue::class_builder cls(m, "BatchProcessor");
    cls.doc(
           "Process data in batches for quantum circuits.\n\n"
           "`quantum_function` is applied to each item; `batch_size` only groups the items for process_batch.")
        .def("__init__", {"self", "quantum_function", {"batch_size", nb::int_(32)}}, batch_init)
        .def("process_batch", {"self", "data"}, process_batch,
             "A new list of quantum_function(item) for each item of `data`, in order.")
        .def("process_dataset", {"self", "dataset"}, process_dataset,
             "One result per item of `dataset`, in order, from process_batch over consecutive slices of\n"
             "batch_size items. ValueError unless batch_size is positive.")
        .def("__call__", {"self", "data"}, batch_call, "process_dataset(data).");
    cls.finish();
}

// ------------------------------------------------------------------ ResultAggregator

void aggregator_init(nb::handle self, nb::str aggregation_method) {
    // The name is stored unchecked; an unknown one raises ValueError only when `aggregate`
    // receives a non-empty list.
    self.attr("aggregation_method"_n) = aggregation_method;
}

nb::object aggregate(nb::handle self, nb::list results) {
    // Returning before the method is examined keeps "max" from reaching NumPy with no entries,
    // which would raise.
    if (nb::len(results) == 0) return pyglue::numpy_array(std::vector<double>{});
    // Stacking puts the results along a new first axis, which every reduction below then removes.
    // Results [1, 4] and [3, 4] form a 2 x 2 array whose mean is [2, 4]; scalar results reduce to
    // a single value.
    nb::object stacked = imports::np_array(results);
    nb::object method = self.attr("aggregation_method"_n);
    if (method.equal("mean"_n.handle())) return imports::np_mean(stacked, nb::arg("axis") = 0);
    if (method.equal("sum"_n.handle())) return imports::np_sum(stacked, nb::arg("axis") = 0);
    if (method.equal("max"_n.handle())) return imports::np_max(stacked, nb::arg("axis") = 0);
    if (method.equal("vote"_n.handle())) {
        nb::object mode = pyglue::import("scipy.stats").attr("mode"_n);
        // SciPy returns the modes together with their counts, and index 0 keeps the modes. With
        // `keepdims` false the reduced axis disappears, giving the same shape as the other
        // methods: [0, 1], [1, 1] and [1, 0] vote to [1, 1].
        return mode(stacked, nb::arg("axis") = 0, nb::arg("keepdims") = false)[0];
    }
    pyglue::raise(PyExc_ValueError, "Unknown aggregation method: " + pyglue::str(method));
}

void define_result_aggregator(nb::module_& m) {
    pyglue::class_builder cls(m, "ResultAggregator");
    cls.doc(
           "Aggregate results from quantum computations.\n\n"
           "`aggregation_method` \"mean\", \"sum\", \"max\" or \"vote\" (the most frequent value per position,\n"
           "the smallest of equally frequent ones) reduces the stacked results along the first axis.")
        .def("__init__", {"self", {"aggregation_method", nb::str("mean")}}, aggregator_init)
        .def("aggregate", {"self", "results"}, aggregate,
             "The reduction of the list `results`; an empty float array for an empty list.")
        .def(
            "__call__", {"self", "results"},
            [](nb::handle self, nb::list results) { return self.attr("aggregate"_n)(results); }, "aggregate(results).");
    cls.finish();
}

// ------------------------------------------------------------------ DataPipeline

void pipeline_init(nb::handle self, nb::handle encoder, nb::handle processor, nb::handle aggregator) {
    self.attr("encoder"_n) = encoder;
    self.attr("processor"_n) = processor;
    self.attr("aggregator"_n) = aggregator;
}

nb::object pipeline_run(nb::handle self, nb::handle data) {
    nb::object current = nb::borrow(data);
    nb::object encoder = self.attr("encoder"_n);
    if (!encoder.is_none()) {
        nb::list encoded;
        // Encoding needs only an iterable and turns it into a list, which supplies the len() and
        // slicing that `process_dataset` relies on. Without an encoder, `data` reaches the
        // processor as it is and must offer both itself.
        for (nb::handle item : current) encoded.append(encoder(item));
        current = encoded;
    }
    nb::object processor = self.attr("processor"_n);
    if (!processor.is_none()) current = processor(current);
    nb::object aggregator = self.attr("aggregator"_n);
    if (!aggregator.is_none()) current = aggregator(current);
    return current;
}

void define_data_pipeline(nb::module_& m) {
    pyglue::class_builder cls(m, "DataPipeline");
    cls.doc(
           "Complete data processing pipeline for hybrid workflows.\n\n"
           "Each stage is any callable of one argument, or None to skip it. run() never fits the encoder:\n"
           "fit it on training data beforehand, or it hands the raw rows to its encoding function.")
        .def("__init__", {"self", {"encoder", nb::none()}, {"processor", nb::none()}, {"aggregator", nb::none()}},
             pipeline_init)
        .def("run", {"self", "data"}, pipeline_run,
             "Encode each item, process the list, aggregate the results; `data` itself with no stages.")
        .def(
            "__call__", {"self", "data"}, [](nb::handle self, nb::handle data) { return self.attr("run"_n)(data); },
            "run(data).");
    cls.finish();
}

// ------------------------------------------------------------------ create_data_flow

nb::object create_data_flow(nb::handle encoding_function, nb::handle processing_function, nb::str aggregation_method,
                            nb::int_ batch_size) {
    // Only the function is passed on, so the encoder takes its default mode. To get scaled input,
    // the caller fits it through the pipeline's `encoder` attribute before running.
    nb::object encoder =
        encoding_function.is_none() ? nb::none() : this_module.attr("QuantumDataEncoder"_n)(encoding_function);
    // Without a processing function `batch_size` has no effect, and the aggregator receives the
    // encoded items, or the raw data if there is no encoder either.
    nb::object processor = processing_function.is_none()
                               ? nb::none()
                               : this_module.attr("BatchProcessor"_n)(processing_function, batch_size);
    nb::object aggregator = this_module.attr("ResultAggregator"_n)(aggregation_method);
    return this_module.attr("DataPipeline"_n)(encoder, processor, aggregator);
}

void define_create_data_flow(nb::module_& m) {
    pyglue::def(m, "create_data_flow",
                {{"encoding_function", nb::none()},
                 {"processing_function", nb::none()},
                 {"aggregation_method", nb::str("mean")},
                 {"batch_size", nb::int_(32)}},
                create_data_flow,
                "A DataPipeline of an unfitted \"minmax\" encoder (with `encoding_function`), a BatchProcessor\n"
                "(with `processing_function`) and a ResultAggregator, which is always present.");
}

}  // namespace

NB_MODULE(data_flow, m) {
    m.doc() = "Data pipeline for hybrid workflows: normalisation and encoding, batch processing, aggregation.";
    // Binding has to happen before `create_data_flow` can be called, because that function looks
    // up its classes through this reference.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    define_quantum_data_encoder(m);
    define_batch_processor(m);
    define_result_aggregator(m);
    define_data_pipeline(m);
    define_create_data_flow(m);
}
