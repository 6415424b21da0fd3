// Task badge: what the framework task and thread constructors ask of _TaskEmblem in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::taskemblem {

/// A new _TaskEmblem made as `_TaskEmblem(taskName_, taskID_, threadUID_, taskType_, trMask_,
/// threadNID_, fwsID_, bEnclHThrd_, bEnclSThrd_, bAEnclHThrd_, bXQ_, bIQ_, bRcTask_)` makes it
/// (the same checks and reports), without the call machinery. Valid once taskemblem is imported.
RV_EXPORT py::object make(py::handle taskName, py::handle taskID, py::handle threadUID, py::handle taskType,
                          py::handle trMask, py::handle threadNID, py::handle fwsID, bool enclHThrd, bool enclSThrd,
                          bool aEnclHThrd, bool xq, bool iq, bool rcTask);
/// `dtaskUID` of a badge: read in C++ for a _TaskEmblem that keeps the queries, by name for anything else.
RV_EXPORT py::object task_uid(py::handle badge);
/// task_uid of a _TaskEmblem that keeps the query: true with it in `uid` (None while the badge is invalid); false
/// for anything else (ask it by name).
RV_EXPORT bool exact_task_uid(py::handle badge, py::object& uid);
/// What `_Clone()` answers for a badge that keeps the class's own (its copy, or none for an invalid
/// badge); a null object for anything else (ask it by name).
RV_EXPORT py::object exact_clone(py::handle badge);
/// Whether a copy of `badge` runs no Python code (exact_clone copies it, and the class keeps its
/// own `__init__`).
RV_EXPORT bool clones_in_cpp(py::handle badge);
/// `isValid` and `isSupportingInternalQueue` (`internal`) / `isSupportingExternalQueue` of a
/// badge, read in C++ for a _TaskEmblem that keeps the queries: -1 for anything else (ask it by name).
RV_EXPORT int exact_valid(py::handle badge);
RV_EXPORT int exact_queue_support(py::handle badge, bool internal);
/// exact_valid with, for a valid badge, exact_queue_support (`queue`) or task_uid (`uid`,
/// borrowed from the badge) read by the same question: -1 for anything else (ask each as above).
RV_EXPORT int exact_valid_queue(py::handle badge, bool internal, bool& queue);
/// The value of a task id that is an exact int within the native range (`fits`), as a badge keeps it.
struct UidValue {
    long long v = 0;
    bool fits = false;
};
/// (`value`, when given, is set for a valid badge: the id's value where it is an exact int that fits.)
RV_EXPORT int exact_valid_uid(py::handle badge, py::handle& uid, UidValue* value = nullptr);
/// `isCoreMain` of a badge: read in C++ for a _TaskEmblem that keeps the queries, by name for anything else.
RV_EXPORT bool is_core_main(py::handle badge);
/// `isDrivingXTask` (and, with `rc`, `isRcTask` too) of a badge, read in C++ for an exact
/// _TaskEmblem: 1 or 0; -1 for anything else (ask it by name).
RV_EXPORT int exact_driving(py::handle badge, bool rc);

/// The flags the current-task queries read of a badge, as its properties answer them (all false
/// while the badge is invalid).
struct BadgeFlags {
    bool valid = false;
    bool auto_enclosed = false;        ///< isAutoEnclosed
    bool enclosing_py_thread = false;  ///< isEnclosingPyThread
    bool rc_task = false;              ///< isRcTask
    bool driving = false;              ///< isDrivingXTask
};
/// The flags with the badge's ids (None while the badge is invalid).
struct BadgeView : BadgeFlags {
    py::object task_uid = py::none();    ///< dtaskUID
    py::object thread_uid = py::none();  ///< threadUID
};
/// Fills `v` from a _TaskEmblem that keeps the queries in C++ and answers true; false for anything else (ask
/// it by name).
RV_EXPORT bool exact_view(py::handle badge, BadgeView& v);
/// exact_view's question (the same members: the ids' queries among them) with only the flags read
/// into `f`, for a caller that does not use the ids.
RV_EXPORT bool exact_flags(py::handle badge, BadgeFlags& f);
/// `!isAutoEnclosed and isEnclosingPyThread` of a _TaskEmblem that keeps the queries as exact_view reads both
/// (1 or 0); -1 for anything else (ask it by name).
RV_EXPORT int exact_encloses_unasked(py::handle badge);
/// `threadUID` of a _TaskEmblem that keeps the queries (None while it is invalid), as exact_view reads it: true;
/// false for anything else (ask it by name).
RV_EXPORT bool exact_thread_uid(py::handle badge, py::object& uid);

}  // namespace rv::taskemblem
