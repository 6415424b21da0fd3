// Lifecycle state, shared between the units of the deliverable (not for other modules): the
// failure-cause records and their list (unit lcphase/frcrec.cpp) and the helpers both units use.
#pragma once

#include "rv/tid.hpp"
#include "rv/toolkit.hpp"

namespace rv::lcphase::internal {

/// _EFrcRecTaskType, _FrcRecord and _FrcRecMgr, set when the module binds them.
extern Kept g_rtype_cls, g_rec_type, g_mgr_type;

py::object text(tid::Id id);
/// _LcPhase._RaiseException: SystemExit with the message while the vanilla system-exit mode
/// is on, else the internal error VFE_00413 (the message goes nowhere).
void raise_exception(py::handle msg);

/// The text of `id` formatted with `args`, handed to raise_exception (a missing text gives
/// the arguments alone).
template <class... A>
void report(tid::Id id, A&&... args) {
    py::object t = text(id);
    py::tuple values = py::make_tuple(std::forward<A>(args)...);
    py::object msg;
    if (py::isinstance<py::str>(t)) {
        msg = t.attr("format")(*values);
    } else {
        py::list parts;
        for (py::handle v : values) parts.append(py::str(v));
        msg = py::str(" ").attr("join")(parts);
    }
    raise_exception(msg);
}

/// The uid of a host thread (None for None).
py::object thread_uid(py::handle thread);
/// A valid framework task: an _AbsCoreTask whose isValid is true.
bool is_valid_task(py::handle t);
/// Whether the task's emblem says it is a framework (core) task.
bool is_core_task_emblem(py::handle task);
/// The task's host thread (`dHThrd`) and a thread's name (None for None).
py::object host_thread(py::handle task);
py::object thread_name(py::handle thread);

/// What the records read of a task (its validity, emblem, host thread, ids and alias), asked once
/// before the state's lock: a task double or a subclass may replace these members, which are then
/// asked by name with no lock of the state held. `given` is false for None (the calling thread).
struct TaskFacts {
    bool given = false, valid = false, core = false;
    py::object thread_uid = py::none(), thread_name = py::none(), task_uid = py::none(), task_name = py::none(),
               alias = py::none();
};
TaskFacts task_facts(py::handle atask);

/// _FrcRecMgr's C++ part: the records, oldest first (`ar`: None or a non-empty list).
struct FrcRecMgr {
    py::object ar = py::none();
};
FrcRecMgr& mgr(py::handle o);
py::object first_record(const FrcRecMgr& g);
long long mgr_size(const FrcRecMgr& g);
/// FindFrcRecord: the last record matching the component and the task's (or the calling)
/// thread; every record is asked.
py::object find_record(FrcRecMgr& g, py::handle cid, const TaskFacts& task);
/// AddFrcRecord: a new record of a cloned fatal error for the task `atask` (refused and reported
/// otherwise).
bool add_record(FrcRecMgr& g, py::handle cid, py::handle ferr, py::handle atask, const TaskFacts& task);
void mgr_cleanup(FrcRecMgr& g);
/// The list's text form (None when empty).
py::object mgr_text(const FrcRecMgr& g);
/// _CloneFrcView: a fault view with the record's values.
py::object clone_view(py::handle rec);
void bind_record(py::module_& m);
void bind_mgr(py::module_& m);

}  // namespace rv::lcphase::internal
