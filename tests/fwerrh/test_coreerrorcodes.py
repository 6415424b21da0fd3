"""The error-code enumeration: members, values, declaration order and conversions."""
import enum
import pickle

import pytest

from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as E

FAMILIES = ["FE_LCSF_", "VFE_", "VUE_", "FE_", "UE_"]


def family(member):
    return next(p for p in FAMILIES if member.name.startswith(p) and member.name[len(p):].isdigit())


def test_counts_order_and_uniqueness():
    members = list(E)
    print(f"_EFwErrorCode: {len(members)} members")
    assert len(members) == 984
    assert issubclass(E, enum.IntEnum)
    assert members[0] is E.FE_LCSF_001 and members[-1] is E.UE_00275
    counts = {p: sum(1 for m in members if family(m) == p) for p in FAMILIES}
    assert counts == {"FE_LCSF_": 90, "VFE_": 516, "VUE_": 30, "FE_": 175, "UE_": 173}
    # Families are declared one after the other, ascending number and value within each.
    fams = [family(m) for m in members]
    assert [f for i, f in enumerate(fams) if i == 0 or fams[i - 1] != f] == FAMILIES
    for p in FAMILIES:
        ms = [m for m in members if family(m) == p]
        nums = [int(m.name[len(p):]) for m in ms]
        assert nums == sorted(nums) and [m.value for m in ms] == sorted(m.value for m in ms)
        digits = 3 if p == "FE_LCSF_" else 5
        assert all(len(m.name) == len(p) + digits for m in ms)
    assert len({m.value for m in members}) == 984
    assert "_EFwErrorCode__FE_OFFSET" not in E.__members__ and E._EFwErrorCode__FE_OFFSET == 0x8000


def test_value_rules_of_every_member():
    for m in E:
        p = family(m)
        n = int(m.name[len(p):])
        if p == "FE_LCSF_":
            expected = 0x8000 + 4000 + n
        elif p == "VFE_":
            expected = 0x8000 + (6000 + n if n <= 567 else 5636 + n if n <= 963 else 5635 + n)
        elif p == "VUE_":
            expected = 8000 + n
        elif p == "FE_":
            expected = 0x8000 + 10000 + n
        else:
            expected = 20000 + n
        assert m.value == expected, m


@pytest.mark.parametrize(
    "name,value,to_str,to_int",
    [("FE_LCSF_001", 36769, "0x8FA1", 4001), ("FE_LCSF_999", 37767, "0x9387", 4999), ("VFE_00474", 39242, "0x994A", 6474),
     ("VFE_00567", 39335, "0x99A7", 6567), ("VFE_00932", 39336, "0x99A8", 6568), ("VFE_00963", 39367, "0x99C7", 6599),
     ("VFE_00965", 39368, "0x99C8", 6600), ("VFE_00995", 39398, "0x99E6", 6630), ("VUE_00002", 8002, "0x1F42", 8002),
     ("FE_00001", 42769, "0xA711", 10001), ("FE_00932", 43700, "0xAAB4", 10932), ("UE_00001", 20001, "0x4E21", 20001)],
)
def test_examples(name, value, to_str, to_int):
    m = E[name]
    assert (m.value, m.toStr, m.toInt, m.toSInt) == (value, to_str, to_int, -to_int)
    assert m == value and E(value) is m and hash(m) == hash(value)
    assert m._EFwErrorCode__netValue == to_int


def test_conversions_of_all_members():
    for m in E:
        assert m.toStr == "0x{0:04X}".format(m.value) and len(m.toStr) == 6
        assert m.toSInt < 0 and m.toSInt == -m.toInt
        assert (m.toInt == m.value) is (m.value < 0x8000)


@pytest.mark.parametrize("missing", ["FE_LCSF_015", "FE_LCSF_048", "FE_LCSF_111", "FE_LCSF_998", "VUE_00001", "VUE_00033",
                                     "VFE_00011", "VFE_00568", "VFE_00931", "VFE_00964", "VFE_00989", "FE_00003",
                                     "FE_00017", "UE_00010", "UE_00243"])
def test_missing_numbers_name_no_member(missing):
    with pytest.raises(KeyError):
        E[missing]
    assert not hasattr(E, missing)


@pytest.mark.parametrize("value", [8001, 39345, 39399, 39700, 42768, 0x8000])
def test_values_of_no_member(value):
    with pytest.raises(ValueError):
        E(value)


def test_sorted_by_value_and_pickle():
    by_value = sorted(E, key=lambda m: m.value)
    assert family(by_value[0]) == "VUE_" and family(by_value[-1]) == "FE_"
    members = list(E)
    assert members[members.index(E.FE_LCSF_110) + 1] is E.FE_LCSF_999
    assert pickle.loads(pickle.dumps(E.VFE_00474)) is E.VFE_00474
