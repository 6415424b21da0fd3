"""Prints the versions and the platform facts the framework answers (no framework needs to run)."""
import quarvex as q

print("front-end version   :", q.GetQuarvexFeVersion())
print("runtime version     :", q.GetRedovurAvaVersion())
print("interpreter         :", q.GetPythonVersion())
print("free-threaded       :", q.IsFTPythonVersion())
print("platform            :", q.GetPlatform())
print("cpu cores           :", q.GetAvailableCpuCoresCount())
print("default start method:", q.GetSystemDefaultStartMethodID().name)
