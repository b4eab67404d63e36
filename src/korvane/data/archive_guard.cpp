// korvane/data/archive_guard.cpp: archive members measured from their .npy headers, and their declared sizes
// taken from the load's budget, before anything is read.
#include "pyglue/numbers.hpp"
#include "korvane/data/archive_guard.hpp"
#include "korvane/data/imports.hpp"

#include <string>

namespace korvane::data {

namespace {

using namespace pyglue::literals;

/// The bytes member `member` of the open zip file `zip` declares in its .npy header.
nb::object member_bytes(nb::handle zip, nb::handle member, const std::string& what) {
    nb::object file = zip.attr("open"_n)(member);
    try {
        nb::object magic = file.attr("read"_n)(nb::len(imports::np_lib_format_magic_prefix.get()));
        if (!magic.equal(imports::np_lib_format_magic_prefix.get()))
            pyglue::raise(PyExc_ValueError, what + " is not a .npy array");
        file.attr("seek"_n)(0);
        nb::tuple version = nb::borrow<nb::tuple>(imports::np_lib_format_read_magic(file));
        nb::object header = pyglue::to_int(version[0], "version") == 1
                                ? imports::np_lib_format_read_array_header_1_0(file)
                                : imports::np_lib_format_read_array_header_2_0(file);
        nb::object size = pyglue::array_bytes(header[0], header[2].attr("itemsize"_n), what);
        file.attr("close"_n)();
        return size;
    } catch (...) {
        file.attr("close"_n)();
        throw;
    }
}

}  // namespace

bool measure_archive_member(nb::handle archive, const char* key, pyglue::byte_budget& budget,
                            const std::string& where) {
    nb::object zip = archive.attr("zip"_n);
    nb::object members = zip.attr("namelist"_n)();
    nb::str plain(key), npy((std::string(key) + ".npy").c_str());
    // archive[key] reads the member named `key` when there is one, else `key`.npy; both are measured.
    nb::object read;
    for (nb::handle member : {nb::handle(plain), nb::handle(npy)}) {
        if (!pyglue::contains(members, member)) continue;
        const std::string what = "Member '" + pyglue::str(member) + "' of " + where;
        nb::object size = member_bytes(zip, member, what);
        if (read.is_valid()) {
            budget.check(size, what);  // never read, so not counted
        } else {
            budget.take(size, what);
            read = size;
        }
    }
    return read.is_valid();
}

}  // namespace korvane::data
