// korvane.core.correlation_groups: a registry of groups of correlated (entangled) entities.
//
// Invariants:
// - The registry knows entities only by id. Its whole state is two public dictionaries, read from the
//   instance at every call: `groups` (group id -> EntangledGroup) and `entity_to_groups` (entity id -> set of
//   group ids).
// - Every id in an entity's entry names a group that lists the entity, and an entry is deleted once it is
//   empty. Re-creating a group under a registered id first takes the id out of the old members' entries, so
//   no entity is left naming partners it no longer has.
// - Arguments are checked before anything changes.
#include "pyglue/pyglue.hpp"

#include <algorithm>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// ------------------------------------------------------------------ EntangledGroup

pyglue::record_type entangled_group;

void define_entangled_group(nb::module_& m) {
    nb::object dict_type = nb::borrow((PyObject*) &PyDict_Type);
    entangled_group = pyglue::record_builder(m, "EntangledGroup")
                          .doc("Represents a group of entangled entities")
                          .fields({{"group_id", "str"},
                                   {"entity_ids", "set"},
                                   {"correlation_strength", "float"},
                                   pyglue::field::factory("metadata", "dict", dict_type)})
                          .finish();
}

// ------------------------------------------------------------- EntanglementRegistry

nb::dict groups_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("groups"_n)); }
nb::dict entries_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("entity_to_groups"_n)); }

/// The group registered under `group_id`; KeyError when an entry names a group that is gone.
nb::object lookup_group(nb::dict groups, nb::handle group_id) {
    nb::object g = pyglue::find_item(groups, group_id);
    if (!g.is_valid()) pyglue::raise(PyExc_KeyError, group_id);
    return g;
}

/// Drops `group_id` from the entry of `entity_id`, deleting the entry once it is empty.
void discard_from_entry(nb::dict entries, nb::handle entity_id, nb::handle group_id) {
    nb::object entry = pyglue::find_item(entries, entity_id);
    if (!entry.is_valid()) return;
    nb::borrow<nb::set>(entry).discard(group_id);
    if (PySet_GET_SIZE(entry.ptr()) == 0) nb::del(entries[entity_id]);
}

void add_to_entry(nb::dict entries, nb::handle entity_id, nb::handle group_id) {
    nb::object entry = pyglue::find_item(entries, entity_id);
    if (!entry.is_valid()) {
        entry = nb::set();
        entries[entity_id] = entry;
    }
    nb::borrow<nb::set>(entry).add(group_id);
}

nb::list partners(nb::handle self, nb::handle entity_id) {
    nb::object entry = pyglue::find_item(entries_of(self), entity_id);
    nb::set found;
    if (entry.is_valid()) {
        nb::dict groups = groups_of(self);
        for (nb::handle group_id : entry) {
            nb::object members = lookup_group(groups, group_id).attr("entity_ids"_n);
            for (nb::handle member : members)
                if (!member.equal(entity_id)) found.add(member);
        }
    }
    return pyglue::list_of(found);
}

void registry_init(nb::handle self) {
    self.attr("groups"_n) = nb::dict();
    self.attr("entity_to_groups"_n) = nb::dict();
}

nb::object create_entangled_group(nb::handle self, nb::str group_id, nb::list entity_ids, nb::handle strength_arg) {
    const double strength = pyglue::to_float(strength_arg);
    if (!(strength >= 0.0 && strength <= 1.0))
        pyglue::raise(PyExc_ValueError, "Correlation strength must be between 0 and 1");
    nb::set members(entity_ids);

    nb::dict groups = groups_of(self), entries = entries_of(self);
    // A reused id replaces the old group: its members lose the id first.
    if (nb::object old = pyglue::find_item(groups, group_id); old.is_valid())
        for (nb::handle member : old.attr("entity_ids"_n)) discard_from_entry(entries, member, group_id);

    nb::object group = entangled_group.make({group_id, members, nb::float_(strength)});
    groups[group_id] = group;
    for (nb::handle entity : entity_ids) add_to_entry(entries, entity, group_id);
    return group;
}

nb::object measure_correlation(nb::handle self, nb::str entity_a, nb::str entity_b) {
    nb::dict entries = entries_of(self);
    nb::object entry_a = pyglue::find_item(entries, entity_a), entry_b = pyglue::find_item(entries, entity_b);
    if (!entry_a.is_valid() || !entry_b.is_valid()) return nb::none();
    nb::object shared = entry_a & entry_b;
    if (PySet_GET_SIZE(shared.ptr()) == 0) return nb::none();
    nb::dict groups = groups_of(self);
    double best = 0.0;
    for (nb::handle group_id : shared)
        best = std::max(best, pyglue::to_float(lookup_group(groups, group_id).attr("correlation_strength"_n)));
    return nb::float_(best);
}

void add_entity_to_group(nb::handle self, nb::str group_id, nb::str entity_id) {
    nb::object group = pyglue::find_item(groups_of(self), group_id);
    if (!group.is_valid()) pyglue::raise(PyExc_ValueError, "Group " + pyglue::str(group_id) + " does not exist");
    nb::borrow<nb::set>(group.attr("entity_ids"_n)).add(entity_id);
    add_to_entry(entries_of(self), entity_id, group_id);
}

void remove_entity_from_group(nb::handle self, nb::str group_id, nb::str entity_id) {
    nb::dict groups = groups_of(self);
    if (nb::object group = pyglue::find_item(groups, group_id); group.is_valid()) {
        nb::object members = group.attr("entity_ids"_n);
        members.attr("discard"_n)(entity_id);
        if (nb::len(members) == 0) nb::del(groups[group_id]);
    }
    discard_from_entry(entries_of(self), entity_id, group_id);
}

nb::object get_group(nb::handle self, nb::str group_id) {
    nb::object group = pyglue::find_item(groups_of(self), group_id);
    return group.is_valid() ? group : nb::none();
}

nb::list get_groups_for_entity(nb::handle self, nb::str entity_id) {
    nb::list out;
    nb::object entry = pyglue::find_item(entries_of(self), entity_id);
    if (!entry.is_valid()) return out;
    nb::dict groups = groups_of(self);
    for (nb::handle group_id : entry)
        if (nb::object group = pyglue::find_item(groups, group_id); group.is_valid()) out.append(group);
    return out;
}

void define_entanglement_registry(nb::module_& m) {
    pyglue::class_builder(m, "EntanglementRegistry")
        .doc("Tracks and manages entangled relationships between entities")
        .def("__init__", {"self"}, registry_init)
        .def("create_entangled_group", {"self", "group_id", "entity_ids", {"correlation_strength", nb::float_(0.85)}},
             create_entangled_group)
        .def("update_entity", {"self", "entity_id", "new_data"},
             [](nb::handle self, nb::str entity_id, nb::handle) { return partners(self, entity_id); })
        .def("get_entangled_partners", {"self", "entity_id"},
             [](nb::handle self, nb::str entity_id) { return partners(self, entity_id); })
        .def("measure_correlation", {"self", "entity_a", "entity_b"}, measure_correlation)
        .def("add_entity_to_group", {"self", "group_id", "entity_id"}, add_entity_to_group)
        .def("remove_entity_from_group", {"self", "group_id", "entity_id"}, remove_entity_from_group)
        .def("get_group", {"self", "group_id"}, get_group)
        .def("get_groups_for_entity", {"self", "entity_id"}, get_groups_for_entity)
        .finish();
}

}  // namespace

NB_MODULE(correlation_groups, m) {
    // Only names the type of `new_data`; importing it keeps the module's dependency explicit.
    pyglue::import("numpy");
    define_entangled_group(m);
    define_entanglement_registry(m);
}
