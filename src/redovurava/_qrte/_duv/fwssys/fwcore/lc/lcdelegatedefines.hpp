// Lifecycle definitions: shutdown requests, the operation-mode bits of the lifecycle proxy
// and the proxy's task records (_TaskInfo, _ProxyInfo).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"

namespace rv::acoretask {
struct AbsCoreTask;
}

namespace rv::lcdelegatedefines {

/// Values of _ELcSDRequest and _ELcOpModeBitFlag.
enum SDRequest : int { kRLcFailure = 40, kRPreShutdown = 51, kRShutdown = 52 };
enum OpModeBit : int { kBfIdle = 0, kBfLcNormal = 1, kBfLcPreShutdown = 2, kBfLcShutdown = 4 };

/// The members by value (valid once lcdelegatedefines is imported).
RV_EXPORT py::object sd_request(int value);
RV_EXPORT py::object op_mode_bit(int value);

/// A new _ProxyInfo (refused records read None in both fields), as the lifecycle proxy builds one.
RV_EXPORT py::object make_proxy_info(py::handle cur_task, py::handle core_main_info, bool ignore_cease_mode = true);
/// What a _ProxyInfo made of `cur_task` and `core_main_info` (its views kept whatever the cease
/// mode) would view, without making it: `viewed` is the task of its current-task view (None
/// when the record would be refused) and `core_main` whether that view is the framework main
/// task's record. `alive_main`: a task that the caller has just found responsive (its badge set and
/// its host thread alive; null for none): its responsiveness is not read again.
RV_EXPORT void current_view(py::handle cur_task, py::handle core_main_info, py::object& viewed, bool& core_main,
                            py::handle alive_main = py::handle());
/// Whether a _TaskInfo of `task` reads as invalid (no task, emblem or error record): its queries
/// then answer neutrally.
RV_EXPORT bool is_view_invalid(py::handle task);
/// `_isResponsive` of a _TaskInfo that keeps the class's own `_isResponsive` and `_taskInst`, read
/// in C++: 1 or 0; -1 for anything else (ask it by name). On 1, `task` (when given) is set to the
/// record's task.
RV_EXPORT int native_info_responsive(py::handle info, py::object* task = nullptr);
/// native_info_responsive for a caller that has just read `read_task`'s part with
/// acoretask::read_part (`read`, null when it answered none) and run no Python code since: a record
/// of that very task is answered from `read`.
RV_EXPORT int native_info_responsive(py::handle info, py::object* task, py::handle read_task,
                                     acoretask::AbsCoreTask* read);
/// A new _TaskInfo.
RV_EXPORT py::object make_task_info(py::handle task, py::handle mutex);

// The interface of the lifecycle proxy lives in lcdecls.
inline py::handle delegate_type() { return lcdecls::delegate_type(); }
inline bool is_delegate(py::handle obj) { return lcdecls::is_delegate(obj); }

}  // namespace rv::lcdelegatedefines
