// Log entries: _LogItem, the entry that the log manager creates for a log request, with
// its record, queries, class-level output-format switches, header and text. The error and
// fatal entries derive from it (in C++: from LogItem, overriding the virtual queries and
// hooks; their classes are set up with item_type_setup).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/gc.hpp"

namespace rv::logitem {

/// The C++ state of a log entry: the thirteen fields (None when not set; the creation time
/// is a native clock reading, formatted only when shown). Touch the fields with the GIL.
struct RV_EXPORT LogItem : basetypes2::AbsSlotsObject, logline::RecordProvider {
    py::object t = py::none(), fp = py::none(), fn = py::none(), lr = py::none(), ml = py::none(), ms = py::none(),
               no = py::none(), tn = py::none(), tid = py::none(), uid = py::none(), xph = py::none(), xrn = py::none();
    logdecls::Stamp tst{};

    // Queries that the error entries answer for themselves (the plain entry's fixed answers).
    virtual py::object is_clone(py::handle self);
    virtual py::object is_pending_resolution(py::handle self);
    virtual py::object has_error_impact(py::handle self);
    virtual py::object has_no_error_impact(py::handle self);
    virtual py::object has_no_impact_by_frc_linkage(py::handle self);
    virtual py::object error_impact(py::handle self);
    virtual py::object error_code(py::handle self);
    virtual py::object error_code_to_string(py::handle self);
    virtual py::object callstack(py::handle self);
    virtual py::object caused_by_system_exception(py::handle self);
    virtual py::object nested_log_xcp(py::handle self);
    virtual py::object task_instance(py::handle self);
    virtual py::object xr_number(py::handle self);
    // Hooks: _Clone, _SetCleanUpPermission, _ForceCleanUp, _CleanUp.
    virtual py::object clone(py::handle self);
    virtual void set_cleanup_permission(py::handle self, py::handle permitted);
    virtual void force_cleanup(py::handle self);
    virtual void cleanup(py::handle self);

    /// Visits and drops the held references (cycle collector).
    int traverse(visitproc visit, void* arg);
    void clear();
};

/// The constructor's work on `self` (an entry whose root is initialised): construction from
/// the request's values, a copy of `cloneby`, or an empty entry. Never raises on bad values;
/// reports them and leaves the entry invalid.
RV_EXPORT void init_item(py::handle self, LogItem& it, py::handle log_type, py::handle task_name, py::handle task_id,
                         py::handle short_msg, py::handle long_msg, py::handle cloneby, bool skip_setup, py::handle xrn,
                         py::handle xtask_task);

/// A new _LogItem for a log request (no argument parsing; what the log manager calls).
RV_EXPORT py::object make(py::handle log_type, py::handle task_name, py::handle task_id, py::handle short_msg,
                          py::handle xrn = py::none(), py::handle xtask_task = py::none());

/// The type set-up of _LogItem and of its C++ subclasses T: a neutral T from allocation on,
/// the finaliser for direct instances, and the entry and its record visible to the cycle
/// collector. Bind a subclass with object_class<T, Base>(m, name, py::custom_type_setup(&item_type_setup<T>)).
template <class T>
void item_type_setup(PyHeapTypeObject* heap_type) {
    basetypes2::object_type_setup<T>(heap_type);
    gc::type_setup<LogItem>(heap_type);  // its deallocation runs the finaliser as well
}

/// Fills in, from the calling thread, the task name that the header of `entry` (a _LogItem or
/// derived entry; anything else is left alone) would take from the thread building it first
/// (its task-name switch on, no task name), without building the header. The log manager calls it
/// on the thread that logged, before it hands the entry's line on: the line's text may be built
/// on another thread (the log-reader agent's steps are carried out by whichever thread is at it).
/// GIL held.
RV_EXPORT void settle_task_name(py::handle entry);

/// _LogItem._IsCompactOutputFormatEnabled() (a class-level switch; GIL held).
RV_EXPORT bool compact_output_enabled();

/// The _LogItem class (valid once logitem is imported).
RV_EXPORT py::handle item_type();
/// `isValid` of a plain entry (exactly a _LogItem that keeps its class's own) read from its
/// fields, and true; false for any other object (ask it by name).
RV_EXPORT bool native_valid(py::handle entry, bool& valid);

}  // namespace rv::logitem
