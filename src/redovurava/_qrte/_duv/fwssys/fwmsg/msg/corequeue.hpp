// Framework queue _CoreQueue: the internal and external queues of tasks. Today's scope: the
// factories, the non-waiting push and pop, the polling pop of a queue blocking on its size,
// the sizes and the clean-up.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corequeue {

/// The class _CoreQueue (valid once corequeue is imported).
RV_EXPORT py::handle queue_type();

}  // namespace rv::corequeue
