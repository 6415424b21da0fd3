"""Task load blocks (today's scope): the cease states and their predicates."""
import pytest

from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb import _ELcCeaseTLBState as CS

PRED = {"_isNone": CS.eNone, "_isPrepareCeasing": CS.eRFTPrepareCeasing, "_isEnterCeasing": CS.eEnterCeasing,
        "_isEndingCease": CS.eEndingCease, "_isDeceased": CS.eDeceased}


def test_values():
    assert [int(s) for s in CS] == [0] + list(range(85490, 85496))


@pytest.mark.parametrize("state", list(CS))
def test_predicates(state):
    for p, s in PRED.items():
        assert getattr(state, p) is (state is s)
    assert state._isCeasing is (state in (CS.ePreShutdownPhase, CS.eShutdownPhase))
