"""The reporting interface of the sync resources: user errors with their message."""
from redovurava._qrte._duv.fwssys.fwcore.logging import rlogfront
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC


def test_user_error_carries_code_and_message(reports):
    assert rlogfront._LogErrorEC(EC.UE_00072, "the text") is None
    [r] = reports.take()
    assert (r.log_type, r.code, r.text) == ("ERR", EC.UE_00072.toSInt, "the text")
