// korvane/data/archive_guard.cpp: archive members measured from their .npy headers, and declared sizes
// checked against the limit, before anything is read.
#include "pyglue/numbers.hpp"
#include "korvane/data/archive_guard.hpp"
#include "korvane/data/imports.hpp"

#include <string>

namespace korvane::data {

namespace {

using namespace pyglue::literals;

void check_member(nb::handle zip, nb::handle member, nb::handle limit, const std::string& where) {
    nb::object file = zip.attr("open"_n)(member);
    try {
        nb::object magic = file.attr("read"_n)(nb::len(imports::np_lib_format_magic_prefix.get()));
        if (!magic.equal(imports::np_lib_format_magic_prefix.get()))
            pyglue::raise(PyExc_ValueError,
                          "Member '" + pyglue::str(member) + "' of " + where + " is not a .npy array");
        file.attr("seek"_n)(0);
        nb::tuple version = nb::borrow<nb::tuple>(imports::np_lib_format_read_magic(file));
        nb::object header = pyglue::to_int(version[0], "version") == 1
                                ? imports::np_lib_format_read_array_header_1_0(file)
                                : imports::np_lib_format_read_array_header_2_0(file);
        nb::object size = header[2].attr("itemsize"_n);
        for (nb::handle extent : header[0]) size = pyglue::multiply(size, extent);
        check_declared_size(size, limit, "Member '" + pyglue::str(member) + "' of " + where);
    } catch (...) {
        file.attr("close"_n)();
        throw;
    }
    file.attr("close"_n)();
}

}  // namespace

void check_declared_size(nb::handle size, nb::handle limit, const std::string& what) {
    if (pyglue::greater(size, limit))
        pyglue::raise(PyExc_ValueError, what + " declares " + pyglue::str(size) + " bytes, above the limit of " +
                                            pyglue::str(limit) + " bytes");
}

nb::object read_archive_member(nb::handle archive, const char* key, nb::handle limit, const std::string& where) {
    nb::object zip = archive.attr("zip"_n);
    nb::object members = zip.attr("namelist"_n)();
    nb::str plain(key), npy((std::string(key) + ".npy").c_str());
    bool found = false;
    for (nb::handle member : {nb::handle(plain), nb::handle(npy)}) {
        if (pyglue::contains(members, member)) {
            check_member(zip, member, limit, where);
            found = true;
        }
    }
    if (!found) return nb::object();
    return archive[plain];
}

}  // namespace korvane::data
