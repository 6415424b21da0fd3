// Dispatch agent interface: _IDispAgent, through which the dispatcher hands a message to a
// receiving task and the dispatch registry decides whether a receiver may get one. Every
// interface body answers None; the runnable derives from IDispAgent and overrides
// PushMessage, a Python subclass overrides by name. Read-only properties are plain
// attributes of the Python classes: read them by name.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::ifdispenvoy {

struct RV_EXPORT IDispAgent : basetypes2::AbsSlotsObject {
    /// Offers one message to the agent's external queue without waiting: an _EExecutionCmdID.
    virtual py::object PushMessage(py::object msg_, py::object msgDump_, py::object pldDump_, py::object bCustomPL_,
                                   py::object customDesCB_, py::object callback_);
};

/// The class _IDispAgent (valid once ifdispenvoy is imported).
RV_EXPORT py::handle disp_agent_type();

/// `_isOperating` of the agent `agent`: in C++ for a runnable whose class keeps the runnable
/// module's own query (that module registers the answer with set_operating_query: -1 not
/// answered there, else 0 or 1, plus kOperatingTracked), by name for anything else.
RV_EXPORT bool agent_operating(py::handle agent);
/// agent_operating's answer with how it was found: `tracked`, the answer can change only with a
/// counted state change (rv::state_generation(): the agent's own query read an engine task's state
/// record); `own`, the runnable module's own query answered (the agent was asked nothing by name).
struct Operating {
    bool operating = false;
    bool tracked = false;
    bool own = false;
};
RV_EXPORT Operating agent_operating_answer(py::handle agent);
/// Added to a query's answer that follows counted state changes only.
constexpr int kOperatingTracked = 2;
RV_EXPORT void set_operating_query(int (*q)(py::handle agent));
/// Whether agents of class `tp` still answer `_isOperating` with the runnable module's own query
/// (its member table's answer; false before that module registers it with
/// set_operating_class_query): an answer agent_operating gave with `own` stands while it holds.
RV_EXPORT bool class_keeps_operating_query(PyTypeObject* tp);
RV_EXPORT void set_operating_class_query(bool (*q)(PyTypeObject* tp));

}  // namespace rv::ifdispenvoy
