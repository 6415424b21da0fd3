"""What the engine offers so far: texts, time stamps, a stop watch, a timeout and the
clean-up protocol of framework objects."""
import time

from redovurava._qrte._duv.fwssys.fwcore.base.gdeadline import _Timeout
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _StopWatch, _TimeKit
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsSlotsObject
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

print("text of eMisc_Main  :", _CoreTDbEngine.GetText(_ECoreTextID.eMisc_Main))
print("time stamp          :", _TimeKit.GetTimestamp())

watch = _StopWatch()
time.sleep(0.02)
watch.Stop()
print("stop watch          :", watch)

timeout = _Timeout.CreateTimeoutMS(50)
print("timeout             :", timeout, "expired:", timeout.IsExpired())


class Resource(_AbsSlotsObject):
    def _CleanUp(self):
        print("clean-up            : resource released once")


res = Resource()
_AbsSlotsObject.Delete([res, {"again": res}])
