"""Capture of the reports printed by the vanilla logging path (no log manager exists)."""
import re

from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

_CODE = re.compile(r"error code: (-\d+)|\[(-\d+)\]")


def reported(capsys):
    """Signed error values of the report lines printed since the last call, in order."""
    return [int(a or b) for a, b in _CODE.findall(capsys.readouterr().out)]


def code(name):
    """Signed value of the error code `name` (for example "FE_00420")."""
    return _EFwErrorCode[name].toSInt
