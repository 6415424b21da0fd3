// Message vocabulary: the predefined message ids (type, channel, cluster, label, peer),
// the id checks and printable form of _SubsysMsgUtil, and what C++ callers need to tell
// the forms of an id apart without calling into Python.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::messagedecls {

/// The five message-id enumerations.
enum IdEnum { kType = 0, kChannel = 1, kCluster = 2, kLabel = 3, kPeer = 4, kNoEnum = -1 };

/// Member values (each enumeration counts down from its don't-care member).
enum : long long {
    kTDontCare = -100,
    kTIntraProcess = -101,
    kChDontCare = -200,
    kChIntraTask = -201,
    kChInterTask = -202,
    kChCustom = -206,
    kCDontCare = -300,
    kLDontCare = -400,
    kPDontCare = -500,
    kPGlobalBroadcast = -501,
    kPFwBroadcast = -502,
    kPXTaskBroadcast = -503,
};

/// The enumeration class of `e` (valid once messagedecls is loaded).
RV_EXPORT py::handle enum_type(IdEnum e);

/// The form of an id as components pass it, tested in this order: a member of one of the
/// five enumerations (`own`); a member of any other integer enumeration; an integer (a bool
/// counts as 0 or 1); a list (list subclasses included); anything else.
struct IdForm {
    IdEnum own = kNoEnum;   ///< which of the five enumerations it is a member of
    bool int_enum = false;  ///< a member of an integer enumeration (ours included)
    bool integer = false;   ///< it has an integer value (`value`, `overflow`)
    bool list = false;
    long long value = 0;
    int overflow = 0;  ///< the value's sign when it does not fit `value`, else 0
};

/// classify for an id that is not an exact int.
RV_EXPORT IdForm classify_object(py::handle id);

/// Raises the host's error set by a failed read of an id's value.
[[noreturn, gnu::cold]] RV_EXPORT void raise_value_error();

/// The form of `id` (no Python call for members of the five enumerations and exact ints), made
/// where it is called (for a caller that classifies ids on every message).
[[gnu::always_inline]] inline IdForm classify_here(py::handle id) {
    if (Py_TYPE(id.ptr()) != &PyLong_Type) return classify_object(id);
    IdForm f;  // a plain id: no enumeration to test
    f.integer = true;
    f.value = PyLong_AsLongLongAndOverflow(id.ptr(), &f.overflow);
    if (f.value == -1 && PyErr_Occurred()) raise_value_error();
    return f;
}
/// The form of `id`, as classify_here makes it.
inline IdForm classify(py::handle id) { return classify_here(id); }

/// Whether a single id of form `f` passes the peer check (is_valid_peer_id without a list): a
/// member of the peer enumeration (for a sender, no broadcast one), or an integer in a task-id range.
inline bool peer_form_ok(const IdForm& f, bool sender) {
    if (f.own == kPeer) return !sender || !(f.value <= kPGlobalBroadcast && f.value >= kPXTaskBroadcast);
    if (!f.integer) return false;
    if (f.overflow) return f.overflow > 0;  // above every bound: an application task id
    return f.value > 501000 || (f.value > 1001 && f.value < 101000);
}

/// _SubsysMsgUtil's checks (they report a refusal themselves, as the Python operations do).
/// `form`, when given, is classify(id) made by the caller already.
RV_EXPORT bool is_valid_cluster_id(py::handle id, bool allow_list = false, const IdForm* form = nullptr);
RV_EXPORT bool is_valid_label_id(py::handle id, bool allow_list = false, py::handle grp = py::none(),
                                 const IdForm* form = nullptr);
RV_EXPORT bool is_valid_peer_id(py::handle id, bool allow_list = false, bool sender = false,
                                const IdForm* form = nullptr);
RV_EXPORT bool is_valid_task_id(py::handle id, bool sender = false, bool type_check = true);
/// _SubsysMsgUtil.StringizeID: an enumeration member's name, else str() of the value.
RV_EXPORT py::object stringize_id(py::handle id);

}  // namespace rv::messagedecls
