// Task manager: the user-task operations of _TaskBoardImpl (start, stop and join of user tasks,
// the profiles of application tasks, the lifecycle binding of the manager).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"

namespace rv::taskboardimpl {

void bind_utaskops(py::module_&, Class&) {}

}  // namespace rv::taskboardimpl
