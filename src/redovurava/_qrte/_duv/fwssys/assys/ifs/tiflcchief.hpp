// Lifecycle-manager callback interface: _TILcManager, through which the lifecycle guard
// calls back into the lifecycle manager. Every interface body answers None; the lifecycle
// manager derives from TILcManager and overrides the virtuals, a Python subclass overrides
// by name.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"

namespace rv::tiflcchief {

struct RV_EXPORT TILcManager : lcxphase::LcXPhaseDriver {
    virtual py::object TIFOnLcFailure(py::object failedCompID_, py::object frcError_, py::object atask_,
                                      py::object bPrvRequestReply_);
    virtual py::object TIFOnLcShutdownRequest(py::object sdRequest_);
    virtual py::object TIFFinalizeStopFW(py::object bCleanUpLcChief_);
    virtual py::object HMBS(py::object ppass_, py::object startOptions_, py::object mainXT_);
};

/// The class _TILcManager (valid once tiflcchief is imported).
RV_EXPORT py::handle lc_manager_type();

}  // namespace rv::tiflcchief
