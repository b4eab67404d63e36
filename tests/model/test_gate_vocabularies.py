"""The core and backend-interface gate vocabularies: each enumeration member to its native gate kind."""

import korvane._testing.pyglue_core as t


def test_gate_vocabularies_map_members_to_native_kinds():
    from korvane.backends import backend_protocol as bp
    from korvane.core import GateType

    assert [t.core_kind(m) for m in GateType] == [m.name for m in GateType]
    assert t.core_kind(GateType.PAULI_X) == "X" and t.core_kind(GateType.CCX) == "TOFFOLI"
    assert t.core_kind(bp.GateType.CNOT) is None and t.core_kind("H") is None
    assert [t.backend_kind(m) for m in bp.GateType] == [m.name for m in bp.GateType]
    assert t.backend_kind(GateType.CNOT) is None
