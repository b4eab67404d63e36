// pyglue/numpy_random.cpp: reading and writing the state of NumPy's legacy RandomState.
#include "pyglue/numpy_random.hpp"

#include "pyglue/args.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/support.hpp"

#include <array>
#include <cstring>
#include <string>

namespace pyglue {

namespace {

// `numpy.random.random` and the other module functions are bound methods of this one object, so it
// stays the global generator even if the module attribute is rebound later.
lazy_import global_generator("numpy.random.mtrand", "_rand");
lazy_import random_state_type("numpy.random", "RandomState");
lazy_import mt19937_type("numpy.random", "MT19937");

constexpr int key_size = native::mt19937::key_size;

bool is_instance(nb::handle value, nb::handle type) {
    const int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

[[noreturn]] void raise_unexpected_state(const char* what) {
    raise(PyExc_ValueError, std::string("unexpected NumPy random state: ") + what);
}

/// Loads `generator.get_state()`, that is ('MT19937', key, pos, has_gauss, gauss), into `stream`.
void load(native::mt19937& stream, nb::handle generator) {
    nb::object state = generator.attr("get_state")();
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 5) raise_unexpected_state("not a 5-tuple");

    std::array<std::uint32_t, key_size> key;
    bool words;
    {
        const buffer_view view(PyTuple_GET_ITEM(state.ptr(), 1), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        const char* format = view->format ? view->format : "B";
        const char code = format[0] == '=' || format[0] == '<' || format[0] == '@' ? format[1] : format[0];
        words = view->itemsize == 4 && (code == 'I' || code == 'L') && view->len == static_cast<Py_ssize_t>(sizeof key);
        if (words) std::memcpy(key.data(), view.data(), sizeof key);
    }
    if (!words) raise_unexpected_state("the key is not 624 uint32 words");

    const long pos = PyLong_AsLong(PyTuple_GET_ITEM(state.ptr(), 2));
    if (pos == -1 && PyErr_Occurred()) throw nb::python_error();
    if (pos < 0 || pos > key_size) raise_unexpected_state("the position is outside 0 to 624");
    const int has_gauss = PyObject_IsTrue(PyTuple_GET_ITEM(state.ptr(), 3));
    if (has_gauss < 0) throw nb::python_error();
    const double gauss = PyFloat_AsDouble(PyTuple_GET_ITEM(state.ptr(), 4));
    if (gauss == -1.0 && PyErr_Occurred()) throw nb::python_error();

    stream.set_state(key, static_cast<int>(pos), has_gauss != 0, gauss);
}

}  // namespace

random_state::random_state(nb::handle generator) : generator_(nb::borrow(generator)) {
    nb::object bit_generator = generator_.attr("_bit_generator");
    if (!is_instance(bit_generator, mt19937_type.get())) {
        raise(PyExc_ValueError,
              "the random state's bit generator is " + pyglue::type_name(bit_generator) + ", not MT19937");
    }
    // Blocking on a Python lock releases the GIL while waiting. NumPy takes this lock itself inside
    // get_state and set_state only in versions where it is re-entrant.
    nb::object lock = bit_generator.attr("lock");
    lock.attr("acquire")();
    lock_ = std::move(lock);
    try {
        load(stream_, generator_);
    } catch (...) {
        nb::error_scope pending;
        if (PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr))
            Py_DECREF(done);
        else
            PyErr_WriteUnraisable(lock_.ptr());
        throw;
    }
}

random_state::~random_state() {
    nb::error_scope pending;  // may run while an exception unwinds
    if (PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr))
        Py_DECREF(done);
    else
        PyErr_WriteUnraisable(lock_.ptr());
}

void random_state::commit() {
    // NumPy's setter reads the key one element at a time; indexing a list is far cheaper than indexing an
    // array, so the key goes back as a list of ints.
    const auto& key = stream_.key();
    nb::object words = nb::steal(PyList_New(key_size));
    if (!words) throw nb::python_error();
    for (int i = 0; i < key_size; ++i) {
        PyObject* word = PyLong_FromUnsignedLong(key[i]);
        if (!word) throw nb::python_error();
        PyList_SET_ITEM(words.ptr(), i, word);
    }
    generator_.attr("set_state")(
        nb::make_tuple("MT19937", words, stream_.pos(), int(stream_.has_gauss()), stream_.gauss()));
}

random_state global_random_state() { return random_state(global_generator.get()); }

random_state random_state_of(nb::handle generator, const char* name) {
    if (!is_instance(generator, random_state_type.get())) raise_arg_type(name, "RandomState", generator);
    return random_state(generator);
}

}  // namespace pyglue
