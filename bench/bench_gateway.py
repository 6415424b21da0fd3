"""The gateway's executor against a plain Python method call answering the same value: a fast
request (the default run-phase cycle) and a main request (whether the framework is available,
against a flag read under an RLock); the direct engine call beside both."""
import threading

from benchkit import row
from quarvex import _ApiRequest, _EApiRequestID
from redovurava._qrte._duv.fwssys.fwctrl.coreapibase import _CoreApiBase
from redovurava._qrte._rfwg.gwimpl import _HCAAFH
from redovurava._qrte._rfwg.gwimplae import _XTaskConfig


class PyApi:
    """The Python equivalent: a method answering a constant, and a flag read under an RLock."""

    def __init__(self):
        self._l = threading.RLock()
        self._up = False

    def freq(self):
        return 100

    def available(self):
        with self._l:
            return self._up


xtor = _HCAAFH._HMAI()
freq_req = _ApiRequest(_EApiRequestID.eGetDefaultRunPhaseFrequencyMS)
avail_req = _ApiRequest(_EApiRequestID.eIsFwAvailable)
xtor(freq_req), xtor(avail_req)  # both groups bound before timing
names = dict(xtor=xtor, freq_req=freq_req, avail_req=avail_req, api=PyApi(), B=_CoreApiBase, C=_XTaskConfig)

row("gateway: _HMAIF eGetDefaultRunPhaseFrequencyMS vs Python method", "xtor(freq_req)", "api.freq()", **names)
row("gateway: direct _XTaskConfig.GetDefaultRunPhaseFrequencyMS vs Python method",
    "C.GetDefaultRunPhaseFrequencyMS()", "api.freq()", **names)
row("gateway: _HMAIF eIsFwAvailable vs Python flag under RLock", "xtor(avail_req)", "api.available()", **names)
row("gateway: direct _CoreApiBase.FwApiIsFwAvailable vs Python flag under RLock", "B.FwApiIsFwAvailable()",
    "api.available()", **names)
