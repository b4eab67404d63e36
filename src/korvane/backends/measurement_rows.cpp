// korvane/backends/measurement_rows.cpp: see measurement_rows.hpp.
#include "measurement_rows.hpp"
#include "imports.hpp"
#include "pyglue/arrays.hpp"

#include <string>
#include <unordered_map>
#include <vector>

using namespace pyglue::literals;

namespace imports = korvane::backends::imports;

namespace korvane::backends {

namespace {

// Tally of measurement rows in order of first occurrence. Rows of at most 64 entries that are all 0 or 1
// are keyed by their bit pattern, other rows by their text; a key's text is built once, when first seen.
// (A row with another entry writes more characters than it has entries, so the two kinds never meet.)
struct row_tally {
    // Entry i of `keys` and of `counts` describe the same outcome, and both maps store that i, so
    // the two vectors must grow together.
    std::vector<std::string> keys;
    std::vector<int64_t> counts;
    std::unordered_map<uint64_t, size_t> by_bits;
    std::unordered_map<std::string, size_t> by_text;

    template <typename T>
    void add(const T* cell, size_t rows, size_t cols) {
        std::string text;
        for (size_t r = 0; r < rows; ++r, cell += cols) {
            uint64_t bits = 0;
            // A wider row would shift its first entries out of `bits`. All rows of a call have the
            // same width, so equal bits mean equal rows, leading zeros included.
            bool binary = cols <= 64;
            for (size_t c = 0; c < cols && binary; ++c) {
                binary = cell[c] == 0 || cell[c] == 1;
                // The first entry ends up highest: the row 1, 0, 1 takes `bits` through 1 and 2 to
                // 5. After an entry other than 0 or 1 the value is not used.
                bits = bits << 1 | (uint64_t) (cell[c] == 1);
            }
            text.clear();
            if (binary) {
                // `keys.size()` is the index `fresh_key` fills next; for a pattern already seen,
                // `try_emplace` keeps the stored index. Rows without columns all share pattern 0
                // and the empty key.
                auto [at, fresh] = by_bits.try_emplace(bits, keys.size());
                if (fresh) {
                    for (size_t c = 0; c < cols; ++c) text.push_back(char('0' + (cell[c] == 1)));
                    fresh_key(text);
                }
                ++counts[at->second];
            } else {
                for (size_t c = 0; c < cols; ++c) {
                    if (cell[c] == 0 || cell[c] == 1)
                        text.push_back(char('0' + (cell[c] == 1)));
                    else
                        text += std::to_string(cell[c]);
                }
                auto [at, fresh] = by_text.try_emplace(text, keys.size());
                if (fresh) fresh_key(text);
                ++counts[at->second];
            }
        }
    }

private:
    // The count starts at 0 because `add` increments it right after, for new and known keys alike.
    void fresh_key(const std::string& text) {
        keys.push_back(text);
        counts.push_back(0);
    }
};

}  // namespace

void count_rows(nb::handle data, int64_t total_shots, nb::dict& counts, nb::dict& probabilities) {
    nb::object array = imports::np_asarray(data);
    size_t ndim = pyglue::scalar<size_t>(array.attr("ndim"_n), "ndim");
    // An empty list becomes such an array, so this has to come before the dimension check.
    if (ndim == 1 && pyglue::scalar<size_t>(array.attr("size"_n), "size") == 0) return;  // no rows at all
    if (ndim != 2)
        pyglue::raise(PyExc_TypeError, "Measurement data must hold one row per shot, got an array of " +
                                           std::to_string(ndim) + " dimension(s)");
    // Integer and boolean arrays are read as they are; anything else is converted with int().
    nb::object dtype = array.attr("dtype"_n);
    char kind = pyglue::to_string(dtype.attr("kind"_n), "kind")[0];
    size_t itemsize = pyglue::scalar<size_t>(dtype.attr("itemsize"_n), "itemsize");
    // The typed pointers below read native byte order, so a byte-swapped integer array takes the
    // converting path.
    bool native = (kind == 'b' || kind == 'i' || kind == 'u') && pyglue::to_bool(dtype.attr("isnative"_n));
    // Contiguity lets `add` step from row to row by advancing `cols` entries.
    nb::object values = native ? imports::np_ascontiguousarray(array)
                               : imports::np_ascontiguousarray(array, nb::arg("dtype") = imports::np_int64.get());
    if (!native) kind = 'i', itemsize = 8;

    const pyglue::buffer_view view(values, PyBUF_C_CONTIGUOUS | PyBUF_ND);
    const size_t rows = (size_t) view->shape[0], cols = (size_t) view->shape[1];
    // Tested before `total_shots`, so an array of shape (0, n) returns quietly even with 0 shots.
    if (rows == 0) return;
    if (total_shots == 0) pyglue::raise(PyExc_ZeroDivisionError, "division by zero");

    row_tally tally;
    {
        // The tally touches no Python object, and `view` keeps the buffer alive. The scope ends
        // before the dictionaries are filled, which needs the GIL again.
        nb::gil_scoped_release unlocked;
        const void* cells = view.data();
        auto add = [&](auto* typed) { tally.add(typed, rows, cols); };
        // Booleans count as unsigned and are read as one-byte 0 or 1.
        const bool is_signed = kind == 'i';
        switch (itemsize) {
            case 1:
                is_signed ? add((const int8_t*) cells) : add((const uint8_t*) cells);
                break;
            case 2:
                is_signed ? add((const int16_t*) cells) : add((const uint16_t*) cells);
                break;
            case 4:
                is_signed ? add((const int32_t*) cells) : add((const uint32_t*) cells);
                break;
            default:
                is_signed ? add((const int64_t*) cells) : add((const uint64_t*) cells);
                break;
        }
    }
    for (size_t i = 0; i < tally.keys.size(); ++i) {
        nb::str key(tally.keys[i].c_str(), tally.keys[i].size());
        counts[key] = tally.counts[i];
        // The divisor is the caller's figure, not `rows`: 3 matching rows with `total_shots` 4
        // give 0.75.
        probabilities[key] = (double) tally.counts[i] / (double) total_shots;
    }
}

}  // namespace korvane::backends
