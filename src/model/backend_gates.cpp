// model/backend_gates.cpp: the reader of the backend-interface gate vocabulary.
#include "model/backend_gates.hpp"
#include "model/imports.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/support.hpp"

#include <string>

namespace model::backend {

using namespace pyglue;

namespace {

// Maps both ways between kinds and Python members: members goes from kind to object, kinds from an
// object's address back to the kind.
struct member_table {
    std::array<PyObject*, gate_kind_count> members{};  // kept for the life of the process
    identity_index kinds;
};

// Filled on the first call. If a member is missing, the attribute error propagates, the static
// stays uninitialised, and the next call tries again.
const member_table& members() {
    static const member_table table = [] {
        nb::handle gate_type = imports::backend_protocol_gate_type.get();
        member_table t;
        for (size_t i = 0; i < gate_kind_count; ++i) {
            // release() hands the reference to the table for good. The index looks members up by
            // address, which holds only while the object cannot be freed and its address reused.
            t.members[i] = nb::object(gate_type.attr(std::string(gate_table[i].name).c_str())).release().ptr();
            t.kinds.add(t.members[i], int(i));
        }
        return t;
    }();
    return table;
}

}  // namespace

std::optional<gate_kind> find_gate_kind(nb::handle member) {
    const int i = members().kinds.find(member.ptr());
    if (i < 0) return std::nullopt;
    return gate_kind(i);
}

nb::handle gate_type(gate_kind kind) { return members().members[size_t(kind)]; }

}  // namespace model::backend
