"""Entanglement registry: groups, partners, strongest shared correlation, membership changes."""

import dataclasses
import math

import pytest
from korvane.core.correlation_groups import EntangledGroup, EntanglementRegistry


@pytest.fixture
def registry():
    return EntanglementRegistry()


def test_new_registry_answers_empty_and_creates_nothing(registry):
    assert registry.get_group("g") is None
    assert registry.get_entangled_partners("a") == []
    assert registry.update_entity("a", None) == []
    assert registry.get_groups_for_entity("a") == []
    assert registry.measure_correlation("a", "b") is None
    assert registry.groups == {} and registry.entity_to_groups == {}


def test_create_group_collapses_duplicates_and_fills_entries(registry):
    group = registry.create_entangled_group("g", ["a", "b", "a"])
    assert group == EntangledGroup("g", {"a", "b"}, 0.85, {})
    assert repr(group).startswith("EntangledGroup(group_id='g', entity_ids={")
    assert repr(group).endswith("}, correlation_strength=0.85, metadata={})")
    assert registry.entity_to_groups == {"a": {"g"}, "b": {"g"}}
    assert registry.get_group("g") is group
    assert dataclasses.is_dataclass(group) and EntangledGroup.__doc__ == "Represents a group of entangled entities"


@pytest.mark.parametrize("strength, stored", [(0.0, 0.0), (1.0, 1.0), (1, 1.0), (True, 1.0)])
def test_strength_bounds_accepted(registry, strength, stored):
    value = registry.create_entangled_group("g", ["a"], strength).correlation_strength
    assert value == stored and type(value) is float


@pytest.mark.parametrize("strength", [-0.01, 1.01, math.nan])
def test_strength_out_of_range_registers_nothing(registry, strength):
    with pytest.raises(ValueError, match="^Correlation strength must be between 0 and 1$"):
        registry.create_entangled_group("g", ["a"], strength)
    assert registry.groups == {} and registry.entity_to_groups == {}


@pytest.mark.parametrize(
    "args, message",
    [
        (("g", ("a",)), "Argument 'entity_ids' has incorrect type (expected list, got tuple)"),
        (("g", {"a"}), "Argument 'entity_ids' has incorrect type (expected list, got set)"),
        ((1, ["a"]), "Argument 'group_id' has incorrect type (expected str, got int)"),
        ((None, ["a"]), "Argument 'group_id' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_types_checked_before_any_change(registry, args, message):
    with pytest.raises(TypeError) as err:
        registry.create_entangled_group(*args)
    assert str(err.value) == message
    assert registry.groups == {}


def test_unhashable_member_registers_nothing(registry):
    with pytest.raises(TypeError):
        registry.create_entangled_group("g", [["a"]])
    assert registry.groups == {} and registry.entity_to_groups == {}


def test_strongest_shared_group_and_partners(registry):
    registry.create_entangled_group("g1", ["a", "b"], 0.3)
    registry.create_entangled_group("g2", ["a", "c"], 0.9)
    assert registry.measure_correlation("a", "b") == 0.3
    assert registry.measure_correlation("a", "c") == 0.9
    assert registry.measure_correlation("b", "c") is None
    assert registry.measure_correlation("a", "a") == 0.9
    assert sorted(registry.get_entangled_partners("a")) == ["b", "c"]
    assert registry.get_entangled_partners("b") == ["a"]
    before = (dict(registry.groups), {k: set(v) for k, v in registry.entity_to_groups.items()})
    assert sorted(registry.update_entity("a", {"x": 1})) == ["b", "c"]
    assert (registry.groups, registry.entity_to_groups) == before


def test_overlapping_groups_and_zero_strength(registry):
    registry.create_entangled_group("g1", ["a", "b"], 0.3)
    registry.create_entangled_group("g3", ["a", "b"], 0.7)
    registry.create_entangled_group("z", ["x", "y"], 0.0)
    assert registry.measure_correlation("a", "b") == 0.7
    assert registry.get_entangled_partners("a") == ["b"]
    assert registry.measure_correlation("x", "y") == 0.0


def test_add_and_remove_members(registry):
    group = registry.create_entangled_group("g", ["a"])
    with pytest.raises(ValueError, match="^Group nope does not exist$"):
        registry.add_entity_to_group("nope", "b")
    assert "b" not in registry.entity_to_groups
    registry.add_entity_to_group("g", "b")
    assert group.entity_ids == {"a", "b"} and registry.entity_to_groups["b"] == {"g"}

    registry.remove_entity_from_group("other", "a")
    assert registry.entity_to_groups == {"a": {"g"}, "b": {"g"}}
    registry.remove_entity_from_group("g", "a")
    registry.remove_entity_from_group("g", "b")
    assert registry.get_group("g") is None and registry.entity_to_groups == {}


def test_empty_group_stays_until_removed(registry):
    registry.create_entangled_group("e", [])
    assert registry.get_group("e") is not None and registry.entity_to_groups == {}
    registry.remove_entity_from_group("e", "whoever")
    assert registry.get_group("e") is None


def test_reused_group_id_leaves_no_stale_partners(registry):
    registry.create_entangled_group("g", ["a", "b"], 0.5)
    registry.create_entangled_group("g", ["c", "d"], 0.6)
    assert "a" not in registry.entity_to_groups and "b" not in registry.entity_to_groups
    assert registry.get_entangled_partners("a") == []
    assert registry.get_entangled_partners("c") == ["d"]


def test_group_deleted_under_a_hand_emptied_record(registry):
    group = registry.create_entangled_group("g", ["a", "b"])
    group.entity_ids.clear()
    registry.remove_entity_from_group("g", "a")
    assert registry.get_groups_for_entity("b") == []
    with pytest.raises(KeyError):
        registry.get_entangled_partners("b")
