// Main-service base: what other units use of _SvcMainBase (the framework main service derives
// from it in C++).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"

namespace rv::svcmainbase {

/// _SvcMainBase's C++ part: the data mutex `md` (the runnable's own, set at the end of a
/// successful construction), the table `dc` of the services it created (a dict from the
/// service id's value to the service) and the awaiting-custom-setup flag `ba`; all None
/// while not set up. Every access with the GIL; `ba` and `dc` are read under `md` by the
/// queries of other threads.
struct RV_EXPORT SvcMainBase : acoreservice::AbsFwService {
    py::object md = py::none(), dc = py::none(), ba = py::none();
};

/// The class _SvcMainBase (valid once svcmainbase is imported).
RV_EXPORT py::handle main_base_type();

}  // namespace rv::svcmainbase
