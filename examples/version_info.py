"""Imports the engine and prints its version information and the interpreter facts it checks."""
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwVersion, _SystemInfo

print("runtime version     :", _FwVersion._GetRteVersionInfo())
print("front-end version   :", _FwVersion._GetFeVersionInfo())
print("interpreter         :", _SystemInfo._GetPythonVer())
print("supported           :", _SystemInfo._IsPyVersionSupported())
print("lock disabled       :", _SystemInfo._IsGilDisabled())
print("platform            :", _SystemInfo._GetPlatform())
print("cpu cores           :", _SystemInfo._GetCpuCoresCount())
