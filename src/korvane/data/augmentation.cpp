// korvane.data.augmentation: randomly perturbed copies of training batches (state vectors, images, both).
//
// Invariants:
// - Every class is a plain Python class whose settings are public attributes read at each call; the steps
//   of QuantumAugmentation are reached through attribute lookup, so overrides and patches take effect.
// - Every draw calls the `rng` attribute's own RandomState methods, read at each draw, in a fixed order
//   (three probability tests per call, each followed by its step's draw when the step runs), so seeded
//   runs match NumPy bit for bit. The caller's array is never modified.
// - albumentations is imported by ClassicalAugmentation's constructor; its absence is a warning and the
//   augmenter passes data through. The configuration route builds only albumentations transform classes.
// - Pixel values are clipped to [0, 255] before every cast to uint8, so out-of-range values never wrap.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

const pyglue::logger log_("korvane.data.augmentation");

// Filled by the module initialiser before the classes are defined. The functions below use them
// without a check, so a new entry here needs an assignment there as well.
pyglue::kept<> numpy, random_state, uint8, float32;
// Hybrid construction and the factory look up their classes through this reference at call time,
// so a class replaced on the module is the one they build.
pyglue::module_ref this_module;

double float_attr(nb::handle self, const pyglue::name& n) { return pyglue::to_float(self.attr(n)); }

/// rng.rand() < self.probability, one draw from the rng attribute.
bool passes(nb::handle self) {
    // The draw is its own statement, so it happens before probability is read and whatever its
    // value. rand() lies in [0, 1) and the comparison is strict: a draw of exactly 0.5 fails at
    // probability 0.5, and probability 0 can never pass.
    nb::object u = self.attr("rng"_n).attr("rand"_n)();
    return pyglue::to_float(u) < float_attr(self, "probability"_n);
}

// ------------------------------------------------------------------ QuantumAugmentation

void quantum_init(nb::handle self, double phase_shift_range, double amplitude_noise, double rotation_range,
                  double probability, std::optional<nb::int_> random_seed) {
    self.attr("phase_shift_range"_n) = nb::float_(phase_shift_range);
    self.attr("amplitude_noise"_n) = nb::float_(amplitude_noise);
    self.attr("rotation_range"_n) = nb::float_(rotation_range);
    self.attr("probability"_n) = nb::float_(probability);
    // RandomState(None) seeds itself afresh, so runs differ unless random_seed is given. One
    // generator serves the tests and the steps, so each draw depends on how many came before it.
    self.attr("rng"_n) = random_seed ? random_state(*random_seed) : random_state(nb::none());
    log_.info("Initialized QuantumAugmentation: phase_shift=" + pyglue::float_repr(phase_shift_range) +
              ", amplitude_noise=" + pyglue::float_repr(amplitude_noise) +
              ", rotation=" + pyglue::float_repr(rotation_range));
}

nb::object quantum_apply(nb::handle self, nb::handle data) {
    // The copy makes the result a separate array even when all three tests fail and no step runs.
    nb::object augmented = data.attr("copy"_n)();
    // Each step receives the previous step's result. Noise comes before rotation, and a rotation
    // keeps row lengths, so rows normalised by the noise step still have unit length afterwards,
    // up to rounding.
    if (passes(self)) augmented = self.attr("_phase_shift"_n)(augmented);
    if (passes(self)) augmented = self.attr("_amplitude_noise"_n)(augmented);
    if (passes(self)) augmented = self.attr("_random_rotation"_n)(augmented);
    return augmented;
}

nb::object phase_shift(nb::handle self, nb::handle data) {
    const double r = float_attr(self, "phase_shift_range"_n);
    // The size is the full shape, so every element gets its own shift from [-r, r) rather than one
    // shift per row.
    nb::object shifts = self.attr("rng"_n).attr("uniform"_n)(-r, r, nb::arg("size") = data.attr("shape"_n));
    if (!pyglue::to_bool(numpy.handle().attr("iscomplexobj"_n)(data))) return pyglue::add(data, shifts);
    // e^{i shift}: every element keeps its modulus.
    nb::object i = pyglue::checked(PyComplex_FromDoubles(0.0, 1.0));
    // A shift of 0.1 turns 1+0j into about 0.995+0.0998j, which still has modulus 1.
    nb::object factors = numpy.handle().attr("exp"_n)(pyglue::multiply(i, shifts));
    return pyglue::multiply(data, factors);
}

nb::object amplitude_noise(nb::handle self, nb::handle data) {
    const double sigma = float_attr(self, "amplitude_noise"_n);
    // The noise is real, so on complex data it moves only the real parts. NumPy raises ValueError
    // for a negative sigma.
    nb::object noise = self.attr("rng"_n).attr("normal"_n)(0, sigma, nb::arg("size") = data.attr("shape"_n));
    nb::object noisy = pyglue::add(data, noise);
    // Only 2-D data is treated as one state per row; any other rank returns here with the noise
    // added and no renormalisation.
    if (pyglue::scalar<int64_t>(data.attr("ndim"_n), "ndim") != 2) return noisy;
    // keepdims leaves the norms with shape (n, 1), so they broadcast across each row in the
    // division: a row (3, 4) has norm 5 and becomes (0.6, 0.8).
    nb::object norms =
        numpy.handle().attr("linalg"_n).attr("norm"_n)(noisy, nb::arg("axis") = 1, nb::arg("keepdims") = true);
    nb::object zero = pyglue::rich_compare(norms, nb::int_(0), Py_EQ);
    // A row of zeros is divided by 1 instead of 0, so it stays zero and does not turn into NaN.
    norms = numpy.handle().attr("where"_n)(zero, 1, norms);
    return pyglue::true_divide(noisy, norms);
}

nb::object random_rotation(nb::handle self, nb::handle data) {
    const double r = float_attr(self, "rotation_range"_n);
    nb::object shape = data.attr("shape"_n);
    // One angle per sample is drawn before the shape is checked, so the generator advances even
    // when the data is then returned unrotated. Moving the draw below the check would change later
    // draws of a seeded run.
    nb::object angles = self.attr("rng"_n).attr("uniform"_n)(-r, r, nb::arg("size") = shape[0]);
    // The rank test must come first, because 1-D data has no shape[1] to read. With fewer than two
    // features there is no plane to rotate in, and the input object itself is returned, not a
    // copy.
    if (pyglue::scalar<int64_t>(data.attr("ndim"_n), "ndim") != 2 || pyglue::scalar<int64_t>(shape[1], "shape") < 2)
        return nb::borrow(data);
    nb::object rotated = data.attr("copy"_n)();
    nb::object c = numpy.handle().attr("cos"_n)(angles), s = numpy.handle().attr("sin"_n)(angles);
    nb::object col0 = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0);
    nb::object col1 = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 1);
    // Both columns are read from data while the writes go to the copy. Reading them from rotated
    // would let the first assignment alter the x0 that the second one needs.
    nb::object x0 = data[col0], x1 = data[col1];
    // With angle 0.1 the pair (1, 0) becomes about (0.995, 0.0998). Assigning into the copy casts
    // to its dtype, so float32 data stays float32 although the angles are float64.
    rotated[col0] = pyglue::subtract(pyglue::multiply(c, x0), pyglue::multiply(s, x1));
    rotated[col1] = pyglue::add(pyglue::multiply(s, x0), pyglue::multiply(c, x1));
    return rotated;
}

void define_quantum_augmentation(nb::module_& m) {
    pyglue::class_builder(m, "QuantumAugmentation")
        .doc(
            "Random phase shifts, amplitude noise with renormalisation and plane rotations of state vectors.\n\n"
            "On real data the phase step adds the shifts (float64); on complex data it multiplies every element "
            "by e^{i shift} (complex128).\n\n"
            "Each call of apply tests probability once per step for the whole batch: a probability of 1 or "
            "more runs all three steps on every call, 0 or less none (the three draws are made either way).")
        .def("__init__",
             {"self",
              {"phase_shift_range", nb::float_(0.1)},
              {"amplitude_noise", nb::float_(0.01)},
              {"rotation_range", nb::float_(0.1)},
              {"probability", nb::float_(0.5)},
              {"random_seed", nb::none()}},
             quantum_init)
        .def("apply", {"self", "data"}, quantum_apply, "An augmented copy of data.")
        .def("_phase_shift", {"self", "data"}, phase_shift, "Shift every element by a uniform phase.")
        .def("_amplitude_noise", {"self", "data"}, amplitude_noise,
             "Add Gaussian noise; 2-D data is renormalised to unit rows.")
        .def("_random_rotation", {"self", "data"}, random_rotation,
             "Rotate features 0 and 1 of every sample by its own angle.")
        .finish();
}

// ------------------------------------------------------------------ ClassicalAugmentation

void classical_init(nb::handle self, std::optional<nb::list> transforms, std::optional<nb::dict> config,
                    double probability) {
    nb::list chosen;
    // An empty list counts as not given and selects the default pair below.
    if (transforms && nb::len(*transforms) > 0)
        chosen = *transforms;
    else {
        chosen.append("horizontal_flip");
        chosen.append("rotate");
    }
    self.attr("transforms"_n) = chosen;
    self.attr("albumentations_config"_n) = config ? nb::object(*config) : nb::none();
    self.attr("probability"_n) = nb::float_(probability);
    // Set before the import is tried, so the attribute exists even when no pipeline gets built.
    self.attr("pipeline"_n) = nb::none();
    nb::object albumentations;
    try {
        albumentations = pyglue::import("albumentations");
    } catch (nb::python_error& e) {
        // Only a failed import is absorbed; any other exception raised while albumentations loads
        // reaches the caller.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (albumentations.is_valid()) {
        self.attr("albumentations_available"_n) = true;
        // The pipeline is built once, here. Changing transforms, albumentations_config or
        // probability afterwards has no effect on apply until _build_pipeline is called again.
        self.attr("_build_pipeline"_n)(albumentations);
    } else {
        log_.warning("albumentations not available. Install with: pip install albumentations");
        self.attr("albumentations_available"_n) = false;
    }
    log_.info("Initialized ClassicalAugmentation with transforms: " + pyglue::str(self.attr("transforms"_n)));
}

/// albumentations' transform base class, wherever the installed version keeps it (null if nowhere).
nb::object transform_base(nb::handle a) {
    // The package's top level is tried first, and the submodule is imported only when the name is
    // missing there.
    if (nb::object base = pyglue::find_attr(a, nb::str("BasicTransform")); base.is_valid()) return base;
    try {
        return pyglue::import("albumentations.core.transforms_interface").attr("BasicTransform"_n);
    } catch (nb::python_error&) {
        // A missing submodule and a missing attribute both end as a null object, which makes
        // build_pipeline skip every configured name.
        return {};
    }
}

// Calls cls(**params) with Python's rule for **: a dict is passed as it is, another mapping is
// first copied into a new dict, and anything else raises TypeError. Lists and strings also satisfy
// PyMapping_Check because they can be subscripted, so the PySequence_Check test is what turns them
// away.
nb::object call_with(nb::handle cls, nb::handle params) {
    nb::object kwargs;
    if (PyDict_Check(params.ptr()))
        kwargs = nb::borrow(params);
    else if (PyMapping_Check(params.ptr()) && !PySequence_Check(params.ptr()))
        kwargs = pyglue::checked(PyDict_New()), (void) PyDict_Update(kwargs.ptr(), params.ptr());
    else
        pyglue::raise(PyExc_TypeError, pyglue::str(cls.attr("__name__"_n)) +
                                           "() argument after ** must be a mapping, not " + pyglue::type_name(params));
    nb::object empty = nb::tuple();
    return pyglue::apply(cls, empty, kwargs);
}

void build_pipeline(nb::handle self, nb::handle a) {
    nb::list steps;
    nb::object config = self.attr("albumentations_config"_n);
    // A non-empty configuration replaces the transforms list completely, and the probability
    // attribute is not used on this route: each entry's own parameters must carry p. An empty dict
    // is false and falls through to the short names.
    if (pyglue::to_bool(config)) {
        nb::object base = transform_base(a);
        nb::object items = config.attr("items"_n)();
        for (nb::handle item : items) {
            nb::object name = item[0], params = item[1];
            // A key that is not a string gives a null class and is skipped below, as an unknown
            // name is, without a message.
            nb::object cls = PyUnicode_Check(name.ptr()) ? pyglue::find_attr(a, name) : nb::object();
            // Only transform classes are built; any other attribute counts as an unknown name.
            if (!cls.is_valid() || !PyType_Check(cls.ptr()) || !base.is_valid()) continue;
            // issubclass accepts only types, so the PyType_Check above has to come before it.
            // Steps keep the order of the configuration's items.
            if (nb::issubclass(cls, base)) steps.append(call_with(cls, params));
        }
    } else {
        // Every short name gets the same p, and each transform makes its own random choice. With
        // the default flip and rotate at 0.5, about a quarter of the images (0.5 * 0.5) meet
        // neither.
        const double p = float_attr(self, "probability"_n);
        for (nb::handle item : self.attr("transforms"_n)) {
            if (!PyUnicode_Check(item.ptr())) continue;
            const std::string name = pyglue::str(item);
            // Each class is looked up only when its name occurs, so a transform the installed
            // albumentations lacks raises AttributeError only if it was asked for. A name that
            // matches no branch adds no step.
            if (name == "horizontal_flip")
                steps.append(a.attr("HorizontalFlip"_n)(nb::arg("p") = p));
            else if (name == "vertical_flip")
                steps.append(a.attr("VerticalFlip"_n)(nb::arg("p") = p));
            else if (name == "rotate")
                steps.append(a.attr("Rotate"_n)(nb::arg("limit") = 15, nb::arg("p") = p));
            else if (name == "brightness")
                steps.append(a.attr("RandomBrightness"_n)(nb::arg("limit") = 0.2, nb::arg("p") = p));
            else if (name == "contrast")
                steps.append(a.attr("RandomContrast"_n)(nb::arg("limit") = 0.2, nb::arg("p") = p));
            else if (name == "gaussian_noise")
                steps.append(a.attr("GaussNoise"_n)(nb::arg("var_limit") = nb::make_tuple(10, 50), nb::arg("p") = p));
            else if (name == "blur")
                steps.append(a.attr("Blur"_n)(nb::arg("blur_limit") = 3, nb::arg("p") = p));
        }
    }
    // Assigned last, so an error while building a step leaves the previous pipeline in place. With
    // no steps, Compose still receives an empty list.
    self.attr("pipeline"_n) = a.attr("Compose"_n)(steps);
}

/// The image as uint8: scaled by 255 when its maximum is at most 1, clipped to [0, 255] before the cast.
nb::object to_uint8(nb::handle img) {
    // NumPy raises ValueError for the maximum of an empty image, so each image needs at least one
    // pixel.
    nb::object peak = img.attr("max"_n)();
    nb::object one = nb::float_(1.0);
    nb::object clip = numpy.handle().attr("clip"_n);
    // This test runs before the dtype test, so a uint8 image holding only 0 and 1 is scaled to 0
    // and 255 too. The cast truncates: 0.5 becomes 127.5 and then 127, while -0.2 becomes -51 and
    // is clipped to 0.
    if (pyglue::less_equal(peak, one)) {
        nb::object scaled = pyglue::multiply(img, nb::int_(255));
        return clip(scaled, 0, 255).attr("astype"_n)(uint8.handle());
    }
    // An image that is already uint8 with a peak above 1 is passed on as the same object, with no
    // copy.
    if (nb::object(img.attr("dtype"_n)).equal(uint8.handle())) return nb::borrow(img);
    return clip(img, 0, 255).attr("astype"_n)(uint8.handle());
}

nb::object classical_apply(nb::handle self, nb::handle data) {
    // Without albumentations the input object itself comes back, with its dtype and range
    // unchanged, and the warning is logged on every call.
    if (!pyglue::to_bool(self.attr("albumentations_available"_n))) {
        log_.warning("Albumentations not available, returning original data");
        return nb::borrow(data);
    }
    nb::object pipeline = self.attr("pipeline"_n);
    if (pipeline.is_none()) {
        log_.warning("Pipeline not built, returning original data");
        return nb::borrow(data);
    }
    nb::list out;
    // Iteration runs over the first axis and calls the pipeline once per image, so the random
    // choices are made separately for each image in the batch.
    for (nb::handle img : data) {
        nb::dict kwargs;
        // An albumentations pipeline takes its image by keyword and returns a dict, from which the
        // result is read under the same key.
        kwargs["image"_n] = to_uint8(img);
        nb::object empty = nb::tuple();
        nb::object called = pyglue::apply(pipeline, empty, kwargs);
        nb::object result = called["image"_n];
        // Only 8-bit results are rescaled: 255 becomes 1.0 and 51 becomes 0.2. A pipeline that
        // ends in another dtype, such as a configured normalisation, keeps its values.
        if (nb::object(result.attr("dtype"_n)).equal(uint8.handle())) {
            // Converting to float32 first keeps the quotient in float32; dividing the uint8 array
            // by a Python float would give float64.
            nb::object as_float = result.attr("astype"_n)(float32.handle());
            result = pyglue::true_divide(as_float, nb::float_(255.0));
        }
        out.append(result);
    }
    // The results are stacked along a new first axis, which needs every image to come out with the
    // same shape.
    return numpy.handle().attr("array"_n)(out);
}

void define_classical_augmentation(nb::module_& m) {
    pyglue::class_builder(m, "ClassicalAugmentation")
        .doc("Image batches through an albumentations pipeline built from short names or a configuration.")
        .def("__init__",
             {"self",
              {"transforms", nb::none()},
              {"albumentations_config", nb::none()},
              {"probability", nb::float_(0.5)}},
             classical_init)
        .def("_build_pipeline", {"self", "A"}, build_pipeline, "Build the pipeline from the albumentations module A.")
        .def("apply", {"self", "data"}, classical_apply, "The augmented images, as float32 in [0, 1] for 8-bit output.")
        .finish();
}

// ------------------------------------------------------------------ HybridAugmentation

void hybrid_init(nb::handle self, std::optional<nb::list> classical_transforms, std::optional<nb::dict> quantum_config,
                 bool apply_classical_first, double classical_probability, double quantum_probability) {
    self.attr("apply_classical_first"_n) = nb::bool_(apply_classical_first);
    // A missing or empty list means no classical step at all here, whereas ClassicalAugmentation
    // itself would fall back to its flip and rotate defaults.
    if (classical_transforms && nb::len(*classical_transforms) > 0)
        self.attr("classical_aug"_n) = this_module.attr("ClassicalAugmentation"_n)(
            nb::arg("transforms") = *classical_transforms, nb::arg("probability") = classical_probability);
    else
        self.attr("classical_aug"_n) = nb::none();
    nb::object quantum = this_module.attr("QuantumAugmentation"_n);
    if (quantum_config && nb::len(*quantum_config) > 0) {
        // probability= and **quantum_config together: a "probability" entry is a keyword given twice.
        if (quantum_config->contains("probability"_n.handle()))
            pyglue::raise(PyExc_TypeError,
                          "QuantumAugmentation() got multiple values for keyword argument 'probability'");
        nb::dict kwargs;
        kwargs["probability"] = nb::float_(quantum_probability);
        // The remaining entries, such as random_seed or rotation_range, become constructor
        // keywords; settings that are not named keep the constructor's defaults.
        kwargs.update(*quantum_config);
        nb::object empty = nb::tuple();
        self.attr("quantum_aug"_n) = pyglue::apply(quantum, empty, kwargs);
    } else {
        self.attr("quantum_aug"_n) = quantum(nb::arg("probability") = quantum_probability);
    }
    log_.info(std::string("Initialized HybridAugmentation: classical_first=") +
              (apply_classical_first ? "True" : "False"));
}

// The order matters for the values. Classical first hands the quantum step float32 images, in [0,
// 1] for 8-bit output. Quantum first sends the perturbed values through to_uint8, which clips
// negatives to 0 and rounds down to 8-bit steps: 0.5 comes back as 127/255, about 0.498, if no
// transform changes it.
nb::object hybrid_apply(nb::handle self, nb::handle data) {
    nb::object out = nb::borrow(data);
    nb::object classical = self.attr("classical_aug"_n);
    if (pyglue::to_bool(self.attr("apply_classical_first"_n))) {
        // classical_aug is None when no transforms were given; None is false, so the data goes
        // straight to the quantum step.
        if (pyglue::to_bool(classical)) out = classical.attr("apply"_n)(out);
        return self.attr("quantum_aug"_n).attr("apply"_n)(out);
    }
    out = self.attr("quantum_aug"_n).attr("apply"_n)(out);
    // Read again after the quantum step, so a classical_aug replaced during that call is the one
    // used.
    classical = self.attr("classical_aug"_n);
    if (pyglue::to_bool(classical)) out = classical.attr("apply"_n)(out);
    return out;
}

void define_hybrid_augmentation(nb::module_& m) {
    pyglue::class_builder(m, "HybridAugmentation")
        .doc("An image augmenter and a quantum-state augmenter, one after the other.")
        .def("__init__",
             {"self",
              {"classical_transforms", nb::none()},
              {"quantum_config", nb::none()},
              {"apply_classical_first", nb::bool_(true)},
              {"classical_probability", nb::float_(0.5)},
              {"quantum_probability", nb::float_(0.5)}},
             hybrid_init)
        .def("apply", {"self", "data"}, hybrid_apply, "The data after both augmenters.")
        .finish();
}

// ------------------------------------------------------------------ AugmentationPipeline

void pipeline_init(nb::handle self, nb::list augmentations) {
    // pipeline_apply reads this attribute on each call, so augmenters added to the list later run
    // from the next apply.
    self.attr("augmentations"_n) = augmentations;
    log_.info("Initialized AugmentationPipeline with " + std::to_string(nb::len(augmentations)) + " augmentations");
}

// Each element only needs an apply(data) method, so hybrids and other pipelines can be nested. An
// empty list returns the input object itself, and an exception from one augmenter stops the rest.
nb::object pipeline_apply(nb::handle self, nb::handle data) {
    nb::object out = nb::borrow(data);
    for (nb::handle aug : self.attr("augmentations"_n)) out = aug.attr("apply"_n)(out);
    return out;
}

// Calling the object goes through its apply attribute, so a subclass that overrides apply changes
// both forms.
void define_augmentation_pipeline(nb::module_& m) {
    pyglue::class_builder(m, "AugmentationPipeline")
        .doc("Augmenters applied in list order; callable as a function of the data.")
        .def("__init__", {"self", "augmentations"}, pipeline_init)
        .def("apply", {"self", "data"}, pipeline_apply, "The data after every augmenter in order.")
        .def(
            "__call__", {"self", "data"}, [](nb::handle self, nb::handle data) { return self.attr("apply"_n)(data); },
            "Same as apply(data).")
        .finish();
}

// ------------------------------------------------------------------ create_augmentation

nb::object create_augmentation(nb::str augmentation_type, nb::dict kwargs) {
    // The match is exact and case-sensitive: "quantum" is accepted, "Quantum" raises ValueError.
    const std::string kind = pyglue::str(augmentation_type);
    const char* cls = kind == "quantum"     ? "QuantumAugmentation"
                      : kind == "classical" ? "ClassicalAugmentation"
                      : kind == "hybrid"    ? "HybridAugmentation"
                                            : nullptr;
    if (!cls)
        pyglue::raise(PyExc_ValueError,
                      "Unsupported augmentation type: " + kind + ". Use 'quantum', 'classical', or 'hybrid'");
    nb::object empty = nb::tuple();
    // The keywords go to the chosen constructor unchanged, so which names are accepted depends on
    // the type asked for.
    return pyglue::apply(this_module.attr(cls), empty, kwargs);
}

void define_create_augmentation(nb::module_& m) {
    pyglue::def(m, "create_augmentation", {{"augmentation_type", nb::str("quantum")}, "**kwargs"}, create_augmentation,
                "Create a 'quantum', 'classical' or 'hybrid' augmenter by name.");
}

}  // namespace

NB_MODULE(augmentation, m) {
    m.doc() = "Augmenters for state vectors, images and both, a sequential pipeline and a factory.";
    // Bound before anything else, since hybrid construction and the factory find their classes
    // through it.
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    // The functions here use the kept reference, so rebinding np on this module does not redirect
    // them; replacing a function inside numpy itself does, for those looked up at each call.
    m.attr("np"_n) = numpy.handle();
    // RandomState is captured once at import, so replacing numpy.random.RandomState later does not
    // affect new augmenters. A test that needs its own generator can assign the instance's rng
    // attribute.
    random_state = numpy.handle().attr("random"_n).attr("RandomState"_n);
    uint8 = numpy.handle().attr("uint8"_n);
    float32 = numpy.handle().attr("float32"_n);
    m.attr("logger"_n) = log_.object();
    define_quantum_augmentation(m);
    define_classical_augmentation(m);
    define_hybrid_augmentation(m);
    define_augmentation_pipeline(m);
    define_create_augmentation(m);
}
