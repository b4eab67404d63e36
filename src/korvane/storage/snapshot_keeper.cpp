// korvane.storage.snapshot_keeper: CheckpointManager, training checkpoints in a Zarr store, one group per
// epoch ("epoch_%04d") holding the "model" arrays, the "optimizer" arrays and subgroups, and attributes.
//
// Invariants:
// - The Zarr major version is read once, in the constructor; Zarr 3 writes through `create_array(name=,
//   data=, compressors=)` with a BloscCodec (a numcodecs Blosc when the store is in Zarr 2 format), Zarr 2
//   through `array(name, data=, compressor=)` with numcodecs' Blosc.
// - A save changes nothing on disk before every key is checked, and never harms an earlier group of its
//   epoch: the new group is written whole under a root member "_incomplete_<hex>", the old group
//   is renamed aside, the new one renamed in (a group's metadata does not name its path, so a rename moves
//   it intact), then the old one is removed. A failure removes the temporary member and propagates. Only
//   members beginning with "epoch_" are listed or removed by retention. A save, retention included, holds
//   an exclusive lock on the checkpoint directory, so concurrent saves (threads, tasks or processes) run
//   one after the other, each whole.
// - Retention takes a group out of the listing in one rename ("_removed_<hex>") before deleting
//   it, so a process killed at any moment leaves every listed epoch whole.
// - The state dictionaries are read once (a snapshot of their items), so the keys checked are the keys
//   written.
// - A load checks every array's dtype, codecs and declared size before it reads any chunk: no object dtype,
//   no filters, only the listed compressors, so a foreign store cannot make numcodecs unpickle data, and at
//   most MAX_ARRAY_BYTES (read at each load) for each array and for the epoch's arrays together, with no more
//   chunks than the size needs, so a few bytes of metadata cannot make it allocate any size or pay per chunk.
//   The metadata files are read first, so a shape, chunk shape or dtype no array has is refused by name
//   before Zarr parses it.
//   A group directory holding a member Zarr cannot open (its metadata gone, as an interrupted deletion
//   leaves it) makes the load fail rather than return part of the epoch.
// - save and load run _save_sync and _load_sync (looked up on the instance) in the running loop's default
//   executor; zarr, numcodecs and numpy are imported at load and, with time, read through this module. A
//   save cancelled while its thread still waits for the directory lock ends that wait (CancelledError in the
//   thread) before anything is written; one cancelled later runs to its end.
#include "korvane/storage/directory_lock.hpp"
#include "pyglue/byte_budget.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/paths.hpp"
#include "pyglue/pyglue.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::module_ref this_module;  // zarr, numcodecs, np, time, os, shutil, MAX_ARRAY_BYTES: read at each use

pyglue::kept<> path_class, asyncio_module, token_hex, json_loads, event_class, partial, run_unless_abandoned_function;

/// The largest array a load reads (the MAX_ARRAY_BYTES default): 8 GiB, the limit the data package puts on
/// downloads, archive members and HDF5 datasets.
constexpr long long max_array_bytes = 8LL << 30;

nb::object module_attr(const pyglue::name& name) { return this_module.attr(name); }

// ------------------------------------------------------------------ names and values

/// "epoch_" + format(epoch, "04d"), with Python's formatting (any int, the sign counted in the width).
std::string epoch_group_name(nb::handle epoch) { return "epoch_" + pyglue::format(epoch, "04d"); }

/// A member name never made by a save: prefix + 16 random hex digits. It holds no group name, so a side
/// member can be made for every group name the store takes.
std::string side_name(const char* prefix) { return prefix + nb::cast<std::string>(token_hex(8)); }

/// Refuses a key that would not be one plain node inside its group: ValueError naming the key.
void check_key(nb::handle key, const char* where) {
    static constexpr std::string_view reserved[] = {".zattrs", ".zarray", ".zgroup", ".zmetadata", "zarr.json"};
    const char* why = nullptr;
    std::string text;
    if (!PyUnicode_CheckExact(key.ptr())) {
        why = "keys must be str";
    } else {
        text = nb::cast<std::string>(key);
        if (text.empty() || text == "." || text == "..")
            why = "it is not a node name";
        else if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            why = "it contains '/', '\\' or NUL";
        else if (text.starts_with("__"))
            why = "names beginning with '__' are reserved";
        else
            for (std::string_view r : reserved)
                if (text == r) why = "it is a Zarr metadata file name";
    }
    if (why)
        pyglue::raise(PyExc_ValueError,
                      std::string("Unsafe checkpoint key ") + pyglue::repr(key) + " in " + where + ": " + why);
}

/// The items of `d` as a list of (key, value) tuples, taken now.
nb::list items_of(nb::handle d) { return nb::borrow<nb::dict>(d).items(); }

/// A framework tensor (`cpu`), an object with `numpy`, or anything numpy.asarray takes, as an array;
/// ValueError for an object-dtype result, which no checkpoint stores.
nb::object to_array(nb::handle value, const std::string& where) {
    nb::object out;
    if (pyglue::find_attr(value, "cpu"_n).is_valid())
        out = nb::object(nb::object(value.attr("cpu"_n)()).attr("detach"_n)()).attr("numpy"_n)();
    else if (pyglue::find_attr(value, "numpy"_n).is_valid())
        out = value.attr("numpy"_n)();
    else
        out = module_attr("np"_n).attr("asarray"_n)(value);
    if (nb::object dtype = pyglue::find_attr(out, "dtype"_n);
        dtype.is_valid() && pyglue::to_bool(dtype.attr("hasobject"_n)))
        pyglue::raise(PyExc_ValueError, "Checkpoint value '" + where + "' has an object dtype, which is not stored");
    return out;
}

// ------------------------------------------------------------------ CheckpointManager

void manager_init(nb::handle self, pyglue::file_name checkpoint_dir, nb::int_ keep_last, nb::str compression,
                  nb::int_ compression_level) {
    nb::object dir = path_class(checkpoint_dir.text);
    self.attr("checkpoint_dir"_n) = dir;
    dir.attr("mkdir"_n)(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    self.attr("keep_last"_n) = keep_last;
    self.attr("compression"_n) = compression;
    self.attr("compression_level"_n) = compression_level;

    nb::object zarr = module_attr("zarr"_n);
    nb::list pieces = nb::borrow<nb::list>(nb::object(zarr.attr("__version__"_n)).attr("split"_n)("."));
    nb::list version;
    for (size_t i = 0; i < nb::len(pieces) && i < 2; ++i)
        version.append(pyglue::int_of_text(nb::object(pieces[i]), 10));
    const bool v3 = pyglue::greater_equal(pyglue::tuple_of(version), nb::make_tuple(3, 0));
    self.attr("is_zarr_v3"_n) = nb::bool_(v3);

    nb::str location = nb::str(nb::handle(dir));
    nb::object compressor, store;
    if (v3) {
        nb::object codecs = pyglue::import("zarr.codecs"), storage = pyglue::import("zarr.storage");
        compressor = codecs.attr("BloscCodec"_n)(nb::arg("cname") = compression, nb::arg("clevel") = compression_level);
        store = storage.attr("LocalStore"_n)(location);
    } else {
        compressor = module_attr("numcodecs"_n)
                         .attr("Blosc"_n)(nb::arg("cname") = compression, nb::arg("clevel") = compression_level);
        store = zarr.attr("DirectoryStore"_n)(location);
    }
    self.attr("compressor"_n) = compressor;
    self.attr("store"_n) = store;
    self.attr("root"_n) = zarr.attr("open_group"_n)(nb::arg("store") = store, nb::arg("mode") = "a");
}

/// How a save creates arrays under this manager's root.
struct array_writer {
    bool v3;
    nb::object codec;

    static array_writer of(nb::handle self, nb::handle root) {
        const bool v3 = pyglue::to_bool(self.attr("is_zarr_v3"_n));
        nb::object codec = self.attr("compressor"_n);
        // Zarr 3 on a store in Zarr 2 format takes numcodecs codecs only.
        if (v3 && nb::object(nb::object(root.attr("metadata"_n)).attr("zarr_format"_n)).equal(nb::int_(2)))
            codec = module_attr("numcodecs"_n)
                        .attr("Blosc"_n)(nb::arg("cname") = self.attr("compression"_n),
                                         nb::arg("clevel") = self.attr("compression_level"_n));
        return {v3, codec};
    }

    void write(nb::handle group, nb::handle key, nb::handle value, const std::string& where) const {
        nb::object data = to_array(value, where);
        if (v3)
            group.attr("create_array"_n)(nb::arg("name") = key, nb::arg("data") = data, nb::arg("compressors") = codec);
        else
            group.attr("array"_n)(key, nb::arg("data") = data, nb::arg("compressor") = codec);
    }
};

/// Writes every item of `items` (a snapshot) as an array of `group`.
void write_arrays(const array_writer& writer, nb::handle group, nb::handle items, const std::string& prefix) {
    for (nb::handle item : items) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        writer.write(group, key, value, prefix + nb::cast<std::string>(key));
    }
}

/// Puts the complete group `temp` in place as `name`: an earlier `name` is renamed aside first, put back if
/// the second rename fails, and removed afterwards.
void install_group(nb::handle self, const std::string& temp, const std::string& name) {
    nb::object os = module_attr("os"_n), dir = self.attr("checkpoint_dir"_n);
    nb::object made = dir / nb::str(temp.c_str()), final_path = dir / nb::str(name.c_str());
    if (!pyglue::to_bool(nb::object(os.attr("path"_n)).attr("lexists"_n)(final_path))) {
        os.attr("rename"_n)(made, final_path);
        return;
    }
    nb::object aside = dir / nb::str(side_name("_replaced_").c_str());
    os.attr("rename"_n)(final_path, aside);
    try {
        os.attr("rename"_n)(made, final_path);
    } catch (...) {
        nb::error_scope pending;
        try {
            os.attr("rename"_n)(aside, final_path);
        } catch (nb::python_error&) {
        }
        throw;
    }
    module_attr("shutil"_n).attr("rmtree"_n)(aside, nb::arg("ignore_errors") = true);
}

/// Deletes the root member `name` after renaming it out of the listing, so it is never listed half deleted.
void remove_group(nb::handle self, const std::string& name) {
    nb::object dir = self.attr("checkpoint_dir"_n);
    nb::object aside = dir / nb::str(side_name("_removed_").c_str());
    module_attr("os"_n).attr("rename"_n)(dir / nb::str(name.c_str()), aside);
    module_attr("shutil"_n).attr("rmtree"_n)(aside, nb::arg("ignore_errors") = true);
}

void save_sync(nb::handle self, nb::int_ epoch, nb::dict model_state, std::optional<nb::dict> optimizer_state,
               std::optional<nb::dict> metadata) {
    // Read the state once and check every key before the store is touched.
    nb::list model_items = items_of(model_state), optimizer_items, metadata_items;
    if (optimizer_state && nb::len(*optimizer_state) > 0) optimizer_items = items_of(*optimizer_state);
    if (metadata && nb::len(*metadata) > 0) metadata_items = items_of(*metadata);
    std::vector<nb::object> inner_items;  // per optimizer entry: the snapshot of its dict, or null
    for (nb::handle item : model_items) check_key(PyTuple_GET_ITEM(item.ptr(), 0), "model_state");
    for (nb::handle item : optimizer_items) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        check_key(key, "optimizer_state");
        nb::object inner;
        if (PyDict_Check(value.ptr())) {
            inner = items_of(value);
            for (nb::handle entry : inner) check_key(PyTuple_GET_ITEM(entry.ptr(), 0), "optimizer_state");
        }
        inner_items.push_back(inner);
    }

    // Saves into one directory take turns, from threads or processes alike: each renames groups and applies
    // retention over a listing that another save would change under it.
    korvane::storage::directory_lock turn(self.attr("checkpoint_dir"_n));
    const double start = pyglue::wall_time(this_module);
    const std::string name = epoch_group_name(epoch), temp = side_name("_incomplete_");
    nb::object root = self.attr("root"_n);
    try {
        const array_writer writer = array_writer::of(self, root);
        nb::object group = root.attr("create_group"_n)(temp.c_str());
        write_arrays(writer, group.attr("create_group"_n)("model"), model_items, "model/");
        if (nb::len(optimizer_items) > 0) {
            nb::object optimizer = group.attr("create_group"_n)("optimizer");
            size_t i = 0;
            for (nb::handle item : optimizer_items) {
                nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
                const std::string where = "optimizer/" + nb::cast<std::string>(key);
                if (const nb::object& inner = inner_items[i++]; inner.is_valid())
                    write_arrays(writer, optimizer.attr("create_group"_n)(key), inner, where + "/");
                else
                    writer.write(optimizer, key, value, where);
            }
        }
        nb::object attrs = group.attr("attrs"_n);
        attrs["epoch"] = epoch;
        attrs["timestamp"] = nb::float_(pyglue::wall_time(this_module));
        attrs["save_duration_ms"] = nb::float_((pyglue::wall_time(this_module) - start) * 1000.0);
        for (nb::handle item : metadata_items)
            attrs[nb::handle(PyTuple_GET_ITEM(item.ptr(), 0))] = nb::handle(PyTuple_GET_ITEM(item.ptr(), 1));
        install_group(self, temp, name);
    } catch (...) {
        nb::error_scope pending;  // keep the save's error; the clean-up is best effort
        nb::object dir = self.attr("checkpoint_dir"_n);
        nb::object shutil = module_attr("shutil"_n), path = dir / nb::str(temp.c_str());
        try {
            shutil.attr("rmtree"_n)(path, nb::handle(Py_True));
        } catch (nb::python_error&) {
        }
        throw;
    }

    if (pyglue::to_saturated_int(self.attr("keep_last"_n), "keep_last") > 0) self.attr("_cleanup_old_checkpoints"_n)();
    pyglue::print("\u2713 Checkpoint saved: " + name + " (" +
                  pyglue::format_float(pyglue::wall_time(this_module) - start, ".2f") + "s)");
}

/// The running loop's default executor running `method(*args)`, as an awaitable.
nb::object in_executor(nb::handle method, nb::handle args) {
    nb::object loop = asyncio_module.handle().attr("get_running_loop"_n)();
    return pyglue::apply(loop.attr("run_in_executor"_n), nb::make_tuple(nb::none(), method) + args);
}

/// `method(*args)` with `abandoned` (a threading.Event) ending its waits for the directory lock: the body an
/// asynchronous save runs in the executor thread.
nb::object run_unless_abandoned(nb::object abandoned, nb::object method, nb::tuple args) {
    korvane::storage::directory_lock::abandoned_when scope(abandoned);
    return pyglue::apply(method, args);
}

pyglue::task save(nb::object self, nb::int_ epoch, nb::dict model_state, std::optional<nb::dict> optimizer_state,
                  std::optional<nb::dict> metadata) {
    // Values are made before the co_await: GCC 12 destroys a conditional's temporary inside a co_await
    // operand twice.
    nb::object optimizer = optimizer_state ? nb::object(*optimizer_state) : nb::none();
    nb::object extra = metadata ? nb::object(*metadata) : nb::none();
    // A cancelled save (Ctrl-C under asyncio.run) stops the executor thread's wait for the lock, which the
    // loop's shutdown would otherwise join for as long as another holder keeps it; a save past the wait
    // runs to its end.
    nb::object abandoned = event_class();
    nb::object body = partial(run_unless_abandoned_function.handle(), abandoned, self.attr("_save_sync"_n));
    nb::object pending = in_executor(body, nb::make_tuple(nb::make_tuple(epoch, model_state, optimizer, extra)));
    try {
        co_await pyglue::await(pending);
    } catch (nb::python_error&) {
        abandoned.attr("set"_n)();
        throw;
    }
    co_return nb::none();
}

/// The epoch group `name` of the root; ValueError "Checkpoint not found: <name>" when there is none.
nb::object epoch_group(nb::handle self, const std::string& name) {
    nb::object root = self.attr("root"_n);
    nb::str key(name.c_str());
    if (!pyglue::contains(root, key)) pyglue::raise(PyExc_ValueError, "Checkpoint not found: " + name);
    return root[key];
}

bool has_member(nb::handle group, const char* name) { return pyglue::contains(group, nb::str(name)); }

/// One array to read on load: where its value goes and the name shown in errors.
struct pending_read {
    nb::object target, key, array;
    std::string where;
};

/// The item size of an array whose metadata names the dtype `dtype` (Zarr 3 `data_type` when `v3`, else a
/// Zarr 2 `dtype`), as a Python int; a null object for a dtype no checkpoint array holds (variable-length
/// data, runtime objects, a name Zarr does not define). None for a Zarr 2 structured dtype, left to Zarr.
nb::object metadata_itemsize(nb::handle dtype, bool v3) {
    static constexpr std::string_view numeric[] = {"bool",    "int8",    "int16",     "int32",     "int64",
                                                   "uint8",   "uint16",  "uint32",    "uint64",    "float16",
                                                   "float32", "float64", "complex64", "complex128"};
    nb::object np_dtype = module_attr("np"_n).attr("dtype"_n);
    if (PyUnicode_Check(dtype.ptr())) {
        const std::string_view name = pyglue::utf8(dtype);
        if (v3) {
            for (std::string_view n : numeric)
                if (name == n) return np_dtype(dtype).attr("itemsize"_n);
            return nb::object();
        }
        nb::object d;
        try {
            d = np_dtype(dtype);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            return nb::object();
        }
        return pyglue::to_bool(d.attr("hasobject"_n)) ? nb::object() : nb::object(d.attr("itemsize"_n));
    }
    if (!v3) return PyList_Check(dtype.ptr()) ? nb::object(nb::none()) : nb::object();
    // Zarr 3 names fixed-length text and bytes, and NumPy's times, with a configuration.
    if (!PyDict_Check(dtype.ptr())) return nb::object();
    nb::object name = pyglue::find_item(dtype, nb::str("name")),
               config = pyglue::find_item(dtype, nb::str("configuration"));
    if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return nb::object();
    const std::string_view n = pyglue::utf8(name);
    if (n == "numpy.datetime64" || n == "numpy.timedelta64") return nb::int_(8);
    if (n != "fixed_length_utf32" && n != "null_terminated_bytes") return nb::object();
    nb::object length = config.is_valid() && PyDict_Check(config.ptr())
                            ? pyglue::find_item(config, nb::str("length_bytes"))
                            : nb::object();
    if (!length.is_valid() || !PyLong_Check(length.ptr()) || PyBool_Check(length.ptr()) ||
        pyglue::less(length, nb::int_(0)))
        return nb::object();
    return length;
}

/// Refuses array metadata `meta` (the member `where`) that declares a dtype, shape or chunk shape no array
/// has, before Zarr parses it (a few bytes of forged metadata otherwise meet Zarr's own errors, or sizes past
/// any integer it holds).
void check_array_metadata(nb::handle meta, bool v3, const std::string& where) {
    const std::string what = "Checkpoint array '" + where + "'";
    auto field = [&](nb::handle d, const char* key) {
        nb::object v = PyDict_Check(d.ptr()) ? pyglue::find_item(d, nb::str(key)) : nb::object();
        return v.is_valid() ? v : nb::object(nb::none());
    };
    nb::object dtype = field(meta, v3 ? "data_type" : "dtype");
    nb::object itemsize = metadata_itemsize(dtype, v3);
    if (!itemsize.is_valid())
        pyglue::raise(PyExc_ValueError, what + " has the dtype " + pyglue::repr(dtype) + ", which is not allowed");
    if (itemsize.is_none()) itemsize = nb::int_(1);
    nb::object shape = field(meta, "shape");
    nb::object chunks =
        v3 ? field(field(field(meta, "chunk_grid"), "configuration"), "chunk_shape") : field(meta, "chunks");
    auto is_list = [](nb::handle v) { return PyList_Check(v.ptr()) != 0; };
    if (!is_list(shape) || !pyglue::declared_bytes(shape, itemsize).is_valid())
        pyglue::raise(PyExc_ValueError, what + " declares the shape " + pyglue::str(shape) + ", which no array has");
    bool chunks_valid =
        is_list(chunks) && nb::len(chunks) == nb::len(shape) && pyglue::declared_bytes(chunks, itemsize).is_valid();
    if (chunks_valid)
        for (nb::handle extent : chunks) chunks_valid = chunks_valid && pyglue::greater(extent, nb::int_(0));
    if (!chunks_valid)
        pyglue::raise(PyExc_ValueError, what + " declares the chunk shape " + pyglue::str(chunks) + " for the shape " +
                                            pyglue::str(shape) + ", which no array has");
}

/// Checks, before Zarr lists or opens anything in it, the metadata of every array in the group directory `dir`
/// (member prefix `prefix`) and, `depth` levels down, in its subgroups.
void check_metadata_files(nb::handle dir, const std::string& prefix, int depth) {
    nb::object os = module_attr("os"_n), os_path = os.attr("path"_n);
    nb::object is_file = os_path.attr("isfile"_n), is_dir = os_path.attr("isdir"_n);
    auto read_json = [&](nb::handle file) {
        nb::object f = pyglue::import("io").attr("open"_n)(file, "rb");
        nb::object text;
        try {
            text = f.attr("read"_n)();
        } catch (...) {
            f.attr("close"_n)();
            throw;
        }
        f.attr("close"_n)();
        return json_loads(text);
    };
    for (nb::handle entry : nb::object(os.attr("listdir"_n)(dir))) {
        nb::object member = dir / nb::borrow(entry);
        if (!pyglue::to_bool(is_dir(member))) continue;
        const std::string where = prefix + pyglue::str(entry);
        nb::object v3_meta = member / nb::str("zarr.json"), v2_meta = member / nb::str(".zarray");
        if (pyglue::to_bool(is_file(v3_meta))) {
            nb::object meta = read_json(v3_meta);
            nb::object kind = PyDict_Check(meta.ptr()) ? pyglue::find_item(meta, nb::str("node_type")) : nb::object();
            if (kind.is_valid() && kind.equal(nb::str("array")))
                check_array_metadata(meta, true, where);
            else if (depth > 0)
                check_metadata_files(member, where + "/", depth - 1);
        } else if (pyglue::to_bool(is_file(v2_meta))) {
            check_array_metadata(read_json(v2_meta), false, where);
        } else if (depth > 0) {
            check_metadata_files(member, where + "/", depth - 1);
        }
    }
}

/// A chunk holds on average at least this many declared bytes, past the first free_chunks of an array: a
/// store declaring far more chunks than its size needs makes a load pay per chunk, not per byte.
constexpr long long min_chunk_bytes = 16 << 10, free_chunks = 1024;

/// Refuses an array that is not plain numeric data under this manager's codecs, that declares more bytes
/// than `budget` has left (before any chunk is read or any output allocated), or far more chunks than its size
/// needs.
void check_array(const pending_read& r, pyglue::byte_budget& budget) {
    static constexpr std::string_view v2_compressors[] = {"blosc", "zstd", "lz4", "zlib", "gzip", "bz2", "lzma"};
    static constexpr std::string_view v3_codecs[] = {"bytes", "blosc", "zstd", "gzip", "transpose", "crc32c"};
    auto refuse = [&](const std::string& codec) {
        pyglue::raise(PyExc_ValueError,
                      "Checkpoint array '" + r.where + "' uses the codec '" + codec + "', which is not allowed");
    };
    auto allowed = [](const std::string& id, const auto& list) {
        for (std::string_view ok : list)
            if (id == ok) return true;
        return false;
    };
    auto check_v2 = [&](nb::handle compressor, nb::handle filters) {
        if (!filters.is_none())
            for (nb::handle f : filters) refuse(pyglue::str(f.attr("codec_id"_n)));
        if (compressor.is_none()) return;
        const std::string id = pyglue::str(compressor.attr("codec_id"_n));
        if (!allowed(id, v2_compressors)) refuse(id);
    };

    nb::object dtype = r.array.attr("dtype"_n);
    if (nb::object has = pyglue::find_attr(dtype, "hasobject"_n); !has.is_valid() || pyglue::to_bool(has))
        pyglue::raise(PyExc_ValueError, "Checkpoint array '" + r.where + "' has the dtype " + pyglue::str(dtype) +
                                            ", which is not allowed");
    // nbytes is shape x itemsize from the metadata alone: a few bytes of metadata can declare any shape.
    nb::object size = r.array.attr("nbytes"_n);
    budget.take(size, "Checkpoint array '" + r.where + "'");
    pyglue::check_chunk_grid(r.array.attr("shape"_n), r.array.attr("chunks"_n), size, free_chunks, min_chunk_bytes,
                             "Checkpoint array '" + r.where + "'");
    nb::object meta = pyglue::find_attr(r.array, "metadata"_n);
    nb::object format = meta.is_valid() ? pyglue::find_attr(meta, "zarr_format"_n) : nb::object();
    if (!format.is_valid()) {  // Zarr 2
        check_v2(r.array.attr("compressor"_n), r.array.attr("filters"_n));
    } else if (format.equal(nb::int_(2))) {
        check_v2(meta.attr("compressor"_n), meta.attr("filters"_n));
    } else {
        for (nb::handle codec : meta.attr("codecs"_n)) {
            const std::string id = pyglue::str(nb::object(codec.attr("to_dict"_n)())["name"]);
            if (!allowed(id, v3_codecs)) refuse(id);
        }
    }
}

/// Refuses a group whose directory `dir` holds a subdirectory that is not one of its members (an array or
/// group whose metadata is gone): ValueError naming the epoch and the member.
void check_whole(nb::handle group, nb::handle dir, const std::string& epoch_name, const std::string& prefix) {
    nb::object os = module_attr("os"_n), is_dir = nb::object(os.attr("path"_n)).attr("isdir"_n);
    nb::set members;
    for (nb::handle key : nb::object(group.attr("keys"_n)())) members.add(key);
    for (nb::handle entry : nb::object(os.attr("listdir"_n)(dir))) {
        if (pyglue::contains(members, entry) || !pyglue::to_bool(is_dir(dir / nb::borrow(entry)))) continue;
        pyglue::raise(PyExc_ValueError, "Checkpoint " + epoch_name +
                                            " is incomplete: " + pyglue::repr(nb::str(prefix.c_str()) + entry) +
                                            " is not a readable array or group");
    }
}

/// Queues every array of `group` for reading into `target` (in the group's listing order).
void queue_arrays(std::vector<pending_read>& reads, nb::handle group, nb::handle target, const std::string& prefix) {
    for (nb::handle key : nb::object(group.attr("keys"_n)())) {
        target[key] = nb::none();
        reads.push_back({nb::borrow(target), nb::borrow(key), group[key], prefix + pyglue::str(key)});
    }
}

nb::dict load_sync(nb::handle self, nb::int_ epoch) {
    const std::string name = epoch_group_name(epoch);
    nb::object group = epoch_group(self, name);
    nb::object dir = nb::object(self.attr("checkpoint_dir"_n)) / nb::str(name.c_str());
    pyglue::byte_budget budget(module_attr("MAX_ARRAY_BYTES"_n), "MAX_ARRAY_BYTES", "Checkpoint " + name);
    check_metadata_files(dir, "", 2);
    check_whole(group, dir, name, "");
    nb::dict model_state, optimizer_state;
    std::vector<pending_read> reads;
    if (has_member(group, "model")) {
        check_whole(group["model"], dir / nb::str("model"), name, "model/");
        queue_arrays(reads, group["model"], model_state, "model/");
    }
    if (has_member(group, "optimizer")) {
        nb::object optimizer = group["optimizer"], group_class = module_attr("zarr"_n).attr("Group"_n);
        nb::object optimizer_dir = dir / nb::str("optimizer");
        check_whole(optimizer, optimizer_dir, name, "optimizer/");
        for (nb::handle key : nb::object(optimizer.attr("keys"_n)())) {
            nb::object member = optimizer[key];
            const bool is_group = nb::isinstance(member, group_class);
            const std::string where = "optimizer/" + pyglue::str(key);
            if (is_group) {
                check_whole(member, optimizer_dir / nb::borrow(key), name, where + "/");
                nb::dict inner;
                optimizer_state[key] = inner;
                queue_arrays(reads, member, inner, where + "/");
            } else {
                optimizer_state[key] = nb::none();
                reads.push_back({optimizer_state, nb::borrow(key), member, where});
            }
        }
    }
    for (const pending_read& r : reads) check_array(r, budget);
    for (const pending_read& r : reads) {
        const bool scalar = nb::int_(r.array.attr("ndim"_n)).equal(nb::int_(0));
        r.target[r.key] = scalar ? r.array[nb::tuple()] : r.array[nb::slice(nb::none(), nb::none(), nb::none())];
    }

    nb::dict out;
    out["epoch"] = epoch;
    out["model_state"] = model_state;
    out["optimizer_state"] = optimizer_state;
    out["metadata"] = pyglue::dict_of(group.attr("attrs"_n));
    return out;
}

pyglue::task load(nb::object self, nb::int_ epoch) {
    nb::object pending = in_executor(self.attr("_load_sync"_n), nb::make_tuple(epoch));
    nb::object result = co_await pyglue::await(pending);
    co_return result;
}

nb::list list_checkpoints(nb::handle self) {
    nb::list out;
    for (nb::handle key : nb::object(nb::object(self.attr("root"_n)).attr("keys"_n)())) {
        nb::str name = nb::borrow<nb::str>(key);
        if (!nb::cast<std::string>(name).starts_with("epoch_")) continue;
        nb::object pieces = name.attr("split"_n)("_");
        out.append(pyglue::int_of_text(nb::object(pieces[1]), 10));
    }
    out.sort();
    return out;
}

nb::object latest_checkpoint(nb::handle self) {
    nb::list found = nb::borrow<nb::list>(self.attr("list_checkpoints"_n)());
    return nb::len(found) > 0 ? nb::object(found[nb::len(found) - 1]) : nb::none();
}

void cleanup_old_checkpoints(nb::handle self) {
    nb::list found = nb::borrow<nb::list>(self.attr("list_checkpoints"_n)());
    const int64_t keep = pyglue::to_saturated_int(self.attr("keep_last"_n), "keep_last");
    const int64_t count = (int64_t) nb::len(found);
    if (count <= keep || keep <= 0) return;
    nb::object root = self.attr("root"_n);
    for (int64_t i = 0; i < count - keep; ++i) {
        const std::string name = epoch_group_name(found[(size_t) i]);
        if (!has_member(root, name.c_str())) continue;
        remove_group(self, name);
        pyglue::print("  Removed old checkpoint: " + name);
    }
}

nb::dict get_checkpoint_info(nb::handle self, nb::int_ epoch) {
    nb::object group = epoch_group(self, epoch_group_name(epoch));
    nb::object size = nb::int_(0);
    if (has_member(group, "model")) {
        nb::object model = group["model"];
        for (nb::handle key : nb::object(model.attr("keys"_n)()))
            size = pyglue::add(size, nb::object(model[key]).attr("nbytes"_n));
    }
    nb::dict attrs = pyglue::dict_of(group.attr("attrs"_n));
    nb::dict out;
    out["epoch"] = epoch;
    out["timestamp"] = attrs.attr("get"_n)("timestamp");
    out["model_size_mb"] = pyglue::true_divide(size, nb::int_(1048576));
    out["metadata"] = attrs;
    return out;
}

void define_checkpoint_manager(nb::module_& m) {
    path_class = pyglue::import("pathlib").attr("Path"_n);
    asyncio_module = pyglue::import("asyncio");
    token_hex = pyglue::import("secrets").attr("token_hex"_n);
    json_loads = pyglue::import("json").attr("loads"_n);
    event_class = pyglue::import("threading").attr("Event"_n);
    partial = pyglue::import("functools").attr("partial"_n);
    run_unless_abandoned_function =
        pyglue::function("_run_unless_abandoned", {"abandoned", "method", "args"}, run_unless_abandoned, nullptr,
                         pyglue::plain, "korvane.storage.snapshot_keeper");

    pyglue::class_builder(m, "CheckpointManager")
        .doc(
            "Training checkpoints in a Zarr store: one group per epoch (\"epoch_0007\") with the model arrays,\n"
            "the optimizer state and the metadata as attributes, every array compressed with Blosc.\n\n"
            "save() and load() run the Zarr work in the running loop's default executor. After each save\n"
            "only the keep_last highest-numbered epochs remain (keep_last <= 0 keeps all). A re-save of an\n"
            "epoch replaces its group only once the new one is complete; state keys must be plain node names.\n"
            "Concurrent saves into one directory (threads, tasks or processes) run one at a time.")
        .def("__init__",
             {"self",
              "checkpoint_dir",
              {"keep_last", nb::int_(5)},
              {"compression", nb::str("zstd")},
              {"compression_level", nb::int_(3)}},
             manager_init)
        .def("save", {"self", "epoch", "model_state", {"optimizer_state", nb::none()}, {"metadata", nb::none()}}, save,
             "Save the state of `epoch`, replacing an earlier save of it, then apply retention.")
        .def("_save_sync", {"self", "epoch", "model_state", "optimizer_state", "metadata"}, save_sync,
             "The blocking save.")
        .def("load", {"self", "epoch"}, load,
             "The saved state of `epoch`: epoch, model_state, optimizer_state and metadata.")
        .def("_load_sync", {"self", "epoch"}, load_sync, "The blocking load.")
        .def("list_checkpoints", {"self"}, list_checkpoints, "The saved epoch numbers, ascending.")
        .def("latest_checkpoint", {"self"}, latest_checkpoint, "The highest saved epoch number, or None.")
        .def("_cleanup_old_checkpoints", {"self"}, cleanup_old_checkpoints,
             "Remove all epoch groups but the keep_last highest-numbered ones.")
        .def("get_checkpoint_info", {"self", "epoch"}, get_checkpoint_info,
             "Timestamp, uncompressed model size in MB and attributes of `epoch`, read without array data.")
        .finish();
}

}  // namespace

NB_MODULE(snapshot_keeper, m) {
    m.doc() = "Training checkpoints in a Zarr store.";
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    m.attr("zarr"_n) = pyglue::import("zarr");
    m.attr("numcodecs"_n) = pyglue::import("numcodecs");
    m.attr("time"_n) = pyglue::import("time");
    m.attr("os"_n) = pyglue::import("os");
    m.attr("shutil"_n) = pyglue::import("shutil");
    m.attr("MAX_ARRAY_BYTES"_n) = nb::int_(max_array_bytes);
    define_checkpoint_manager(m);
}
