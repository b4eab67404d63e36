// korvane.core.correlation_groups: a registry of groups of correlated (entangled) entities.
//
// The registry knows entities only by id. Its whole state is two public dictionaries:
// `groups` (group id -> EntangledGroup) and `entity_to_groups` (entity id -> set of group ids).
#include "pyglue/pyglue.hpp"

#include <cmath>

namespace nb = nanobind;
using pyglue::call;

namespace {

nb::dict groups_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("groups")); }
nb::dict entries_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("entity_to_groups")); }

nb::object get_item(nb::dict d, nb::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
}

/// The group registered under `group_id`; KeyError when an entry names a group that is gone.
nb::object lookup_group(nb::dict groups, nb::handle group_id) {
    nb::object g = get_item(groups, group_id);
    if (!g.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, group_id.ptr());
        throw nb::python_error();
    }
    return g;
}

/// Drops `group_id` from the entry of `entity_id`, deleting the entry once it is empty.
void discard_from_entry(nb::dict entries, nb::handle entity_id, nb::handle group_id) {
    nb::object entry = get_item(entries, entity_id);
    if (!entry.is_valid()) return;
    if (PySet_Discard(entry.ptr(), group_id.ptr()) < 0) throw nb::python_error();
    if (PySet_GET_SIZE(entry.ptr()) == 0) nb::del(entries[entity_id]);
}

void add_to_entry(nb::dict entries, nb::handle entity_id, nb::handle group_id) {
    nb::object entry = get_item(entries, entity_id);
    if (!entry.is_valid()) {
        entry = nb::steal(PySet_New(nullptr));
        entries[entity_id] = entry;
    }
    if (PySet_Add(entry.ptr(), group_id.ptr()) < 0) throw nb::python_error();
}

nb::list partners(nb::handle self, nb::handle entity_id) {
    nb::object entry = get_item(entries_of(self), entity_id);
    nb::object found = nb::steal(PySet_New(nullptr));
    if (entry.is_valid()) {
        nb::dict groups = groups_of(self);
        for (nb::handle group_id : entry) {
            nb::object members = lookup_group(groups, group_id).attr("entity_ids");
            for (nb::handle member : members)
                if (!member.equal(entity_id) && PySet_Add(found.ptr(), member.ptr()) < 0) throw nb::python_error();
        }
    }
    return nb::steal<nb::list>(PySequence_List(found.ptr()));
}

}  // namespace

NB_MODULE(correlation_groups, m) {
    // Only names the type of `new_data`; importing it keeps the module's dependency explicit.
    nb::module_::import_("numpy");

    nb::dict group_ns;
    group_ns["__doc__"] = "Represents a group of entangled entities";
    nb::object dict_type = nb::borrow((PyObject*) &PyDict_Type);
    nb::object group_cls = pyglue::record(
        m, "EntangledGroup",
        {{"group_id", "str"}, {"entity_ids", "set"}, {"correlation_strength", "float"},
         pyglue::field::factory("metadata", "dict", dict_type)},
        group_ns);

    pyglue::class_builder registry(m, "EntanglementRegistry");
    registry.doc("Tracks and manages entangled relationships between entities");

    registry.def("__init__", {"self"}, [](const call& a) {
        a[0].attr("groups") = nb::dict();
        a[0].attr("entity_to_groups") = nb::dict();
        return nb::none();
    });

    registry.def(
        "create_entangled_group", {"self", "group_id", "entity_ids", {"correlation_strength", nb::float_(0.85)}},
        [group_cls](const call& a) {
            double strength = pyglue::to_float(a[3], "correlation_strength");
            nb::str group_id = pyglue::expect_str(a[1], "group_id");
            nb::list ids = pyglue::expect_list(a[2], "entity_ids");
            if (!(strength >= 0.0 && strength <= 1.0))
                pyglue::raise(PyExc_ValueError, "Correlation strength must be between 0 and 1");
            nb::object members = nb::steal(PySet_New(ids.ptr()));
            if (!members.is_valid()) throw nb::python_error();

            nb::dict groups = groups_of(a[0]);
            nb::dict entries = entries_of(a[0]);
            // A reused id replaces the old group: its members lose the id first.
            nb::object old = get_item(groups, group_id);
            if (old.is_valid())
                for (nb::handle member : old.attr("entity_ids")) discard_from_entry(entries, member, group_id);

            nb::object group = group_cls(group_id, members, nb::float_(strength));
            groups[group_id] = group;
            for (nb::handle entity : ids) add_to_entry(entries, entity, group_id);
            return group;
        });

    registry.def("update_entity", {"self", "entity_id", "new_data"}, [](const call& a) {
        return partners(a[0], pyglue::expect_str(a[1], "entity_id"));
    });

    registry.def("get_entangled_partners", {"self", "entity_id"}, [](const call& a) {
        return partners(a[0], pyglue::expect_str(a[1], "entity_id"));
    });

    registry.def("measure_correlation", {"self", "entity_a", "entity_b"}, [](const call& a) -> nb::object {
        nb::str ea = pyglue::expect_str(a[1], "entity_a");
        nb::str eb = pyglue::expect_str(a[2], "entity_b");
        nb::dict entries = entries_of(a[0]);
        nb::object entry_a = get_item(entries, ea), entry_b = get_item(entries, eb);
        if (!entry_a.is_valid() || !entry_b.is_valid()) return nb::none();
        nb::object shared = nb::steal(PyNumber_And(entry_a.ptr(), entry_b.ptr()));
        if (!shared.is_valid()) throw nb::python_error();
        if (PySet_GET_SIZE(shared.ptr()) == 0) return nb::none();
        nb::dict groups = groups_of(a[0]);
        double best = 0.0;
        for (nb::handle group_id : shared) {
            double s = pyglue::to_float(lookup_group(groups, group_id).attr("correlation_strength"),
                                        "correlation_strength");
            if (s > best) best = s;
        }
        return nb::float_(best);
    });

    registry.def("add_entity_to_group", {"self", "group_id", "entity_id"}, [](const call& a) {
        nb::str group_id = pyglue::expect_str(a[1], "group_id");
        nb::str entity_id = pyglue::expect_str(a[2], "entity_id");
        nb::object group = get_item(groups_of(a[0]), group_id);
        if (!group.is_valid())
            pyglue::raise(PyExc_ValueError, "Group " + pyglue::str(group_id) + " does not exist");
        if (PySet_Add(group.attr("entity_ids").ptr(), entity_id.ptr()) < 0) throw nb::python_error();
        add_to_entry(entries_of(a[0]), entity_id, group_id);
        return nb::none();
    });

    registry.def("remove_entity_from_group", {"self", "group_id", "entity_id"}, [](const call& a) {
        nb::str group_id = pyglue::expect_str(a[1], "group_id");
        nb::str entity_id = pyglue::expect_str(a[2], "entity_id");
        nb::dict groups = groups_of(a[0]);
        nb::object group = get_item(groups, group_id);
        if (group.is_valid()) {
            nb::object members = group.attr("entity_ids");
            members.attr("discard")(entity_id);
            if (nb::len(members) == 0) nb::del(groups[group_id]);
        }
        discard_from_entry(entries_of(a[0]), entity_id, group_id);
        return nb::none();
    });

    registry.def("get_group", {"self", "group_id"}, [](const call& a) -> nb::object {
        nb::object group = get_item(groups_of(a[0]), pyglue::expect_str(a[1], "group_id"));
        return group.is_valid() ? group : nb::none();
    });

    registry.def("get_groups_for_entity", {"self", "entity_id"}, [](const call& a) {
        nb::list out;
        nb::object entry = get_item(entries_of(a[0]), pyglue::expect_str(a[1], "entity_id"));
        if (!entry.is_valid()) return out;
        nb::dict groups = groups_of(a[0]);
        for (nb::handle group_id : entry) {
            nb::object group = get_item(groups, group_id);
            if (group.is_valid()) out.append(group);
        }
        return out;
    });

    registry.finish();
}
