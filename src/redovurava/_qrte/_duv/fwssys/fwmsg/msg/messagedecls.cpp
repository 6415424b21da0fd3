// Message vocabulary: the module redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls.
// The five message-id enumerations, the id checks of _SubsysMsgUtil and _MessageCluster.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"

#include <utility>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"

namespace rv::messagedecls {
namespace {

Kept g_enums[5];
Kept g_qvxapi;                 // the public interface module: EXmsgPredefinedID is read from it at each check
Kept g_qvxapi_dict;            // its dictionary (a module keeps its one dictionary for life)
Kept g_pub_ids;                // its own EXmsgPredefinedID, kept at load
long long g_pub_min = 0;       // that enumeration's MinUserDefinedID, read at load
Kept g_enum_name, g_min_name;  // "EXmsgPredefinedID", "MinUserDefinedID"

/// The member name and value of each enumeration's members; the query is "is" + name[1:]
/// unless given.
struct MemberDef {
    const char* name;
    long long value;
    const char* query = nullptr;
};

const std::vector<MemberDef>& members(IdEnum e) {
    static const std::vector<MemberDef> defs[5] = {
        {{"eTDontCare", -100}, {"eTIntraProcess", -101}, {"eTIncoming", -102}, {"eTOutgoing", -103}},
        {{"eChDontCare", -200},
         {"eChIntraTask", -201},
         {"eChInterTask", -202},
         {"eChInterProcess", -203},
         {"eChInterCPU", -204},
         {"eChNetwork", -205},
         {"eChCustom", -206}},
        {{"eCDontCare", -300}, {"eCFrameworkActivity", -301}},
        {{"eLDontCare", -400}, {"eLTmrMgrBackLogAddTimer", -401}, {"eLTmrMgrBackLogRemoveTimer", -402}},
        {{"ePDontCare", -500},
         {"ePGlobalBroadcast", -501},
         {"ePFwBroadcast", -502},
         {"ePXTaskBroadcast", -503},
         {"ePCoreMain", -504},
         {"ePTmrMgr", -505, "isPTimerManager"}},
    };
    return defs[e];
}

bool is_pbroadcast(long long v) { return v <= kPGlobalBroadcast && v >= kPXTaskBroadcast; }

/// The text of `id` formatted with `args`, or None when the text table has none.
template <class... A>
py::object fmt(tid::Id id, A&&... args) {
    py::object t = coretdbengine::get_text(id);
    if (!PyUnicode_Check(t.ptr())) return py::none();
    return t.attr("format")(std::forward<A>(args)...);
}

/// min_user_defined_id where the module does not hold its own enumeration, or is read by name.
[[gnu::noinline]] long long min_user_defined_id_read(PyObject* e) {
    py::handle mod = loaded(g_qvxapi, "messagedecls");
    if (PyModule_CheckExact(mod.ptr())) {
        PyObject* v = e ? pyinternals::plain_class_attr(e, g_min_name.ptr()) : nullptr;
        if (v && PyLong_Check(v)) return int_value(v);
    }
    return int_value(mod.attr(g_enum_name.get()).attr(g_min_name.get()));
}

/// EXmsgPredefinedID.MinUserDefinedID as an integer, as read at this check: from the public
/// module's dictionary and the class's own chain where that read runs nothing (an exact module, a
/// plain integer entry: pyinternals::plain_class_attr), else by name. While the module holds its
/// own enumeration, the member's value read at load: an enumeration refuses a new value for a
/// member and its removal. The module's entry is read again only once the module's dictionary has
/// changed since the latest read (DictEntryReads).
inline long long min_user_defined_id() {
    static DictEntryReads<1> s_enum_read;  // the module's entry of the enumeration
    PyObject* e = nullptr;
    // (a module subclass may read attributes its own way)
    if (g_qvxapi_dict && PyModule_CheckExact(g_qvxapi.ptr())) {
        e = s_enum_read.find(g_qvxapi_dict.ptr(), g_enum_name.ptr());
        if (e && e == g_pub_ids.ptr()) return g_pub_min;
    }
    return min_user_defined_id_read(e);
}

bool at_least(const IdForm& f, long long bound) {
    if (f.overflow) return f.overflow > 0;
    return f.value >= bound;
}

/// The application's bound, read when a check first needs it.
struct Bound {
    long long v = 0;
    bool read = false;
    long long get() {
        if (!read) v = min_user_defined_id(), read = true;
        return v;
    }
};

/// One id for the cluster or label check: a member of the check's own enumeration, else an
/// integer value at or above the application's bound.
inline bool accept_single(const IdForm& f, IdEnum own, Bound& bound) {
    if (f.own == own) return true;
    return f.integer && at_least(f, bound.get());
}

/// The cluster or label check without its report: false with the list-refusal flag set
/// when a list is not allowed.
bool check_cluster_or_label(py::handle id, bool allow_list, IdEnum own, bool& list_refused, const IdForm* form) {
    Bound bound;
    const IdForm f = form ? *form : classify(id);
    if (!f.list) return accept_single(f, own, bound);
    if (!allow_list) {
        list_refused = true;
        return false;
    }
    Py_ssize_t n = PyList_GET_SIZE(id.ptr());
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(id.ptr()); ++i)
        if (!accept_single(classify(PyList_GET_ITEM(id.ptr(), i)), own, bound)) return false;
    return true;
}

bool task_id_ok(const IdForm& f, bool sender, bool type_check) {
    (void)type_check;  // also with the type check off: no task-id range takes a non-integer
    return peer_form_ok(f, sender);
}

}  // namespace

py::handle enum_type(IdEnum e) { return loaded(g_enums[e], "messagedecls"); }

void raise_value_error() { throw py::error_already_set(); }

IdForm classify_object(py::handle id) {
    IdForm f;
    PyObject* o = id.ptr();
    PyTypeObject* t = Py_TYPE(o);
    for (int e = 0; e < 5; ++e)
        if (g_enums[e] && t == reinterpret_cast<PyTypeObject*>(g_enums[e].ptr())) {
            f.own = static_cast<IdEnum>(e);
            f.int_enum = f.integer = true;
            f.value = PyLong_AsLongLong(o);
            return f;
        }
    if (PyLong_Check(o)) {
        f.integer = true;
        if (!PyLong_CheckExact(o) && !PyBool_Check(o)) {
            static const Kept kEnum(py::reinterpret_borrow<py::object>(host("enum", "Enum")));
            // A class below Enum answers the instance check itself; any other one is asked (a road).
            f.int_enum = PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(kEnum.ptr())) || instance_of(id, kEnum);
        }
        f.value = PyLong_AsLongLongAndOverflow(o, &f.overflow);
        if (f.value == -1 && PyErr_Occurred()) throw py::error_already_set();
        return f;
    }
    f.list = PyList_Check(o);
    return f;
}

py::object stringize_id(py::handle id) {
    int r = PyObject_IsInstance(id.ptr(), host("enum", "Enum").ptr());
    if (r < 0) throw py::error_already_set();
    if (r) {
        static const Kept kName = Kept::interned("_name_");
        py::object name = id.attr(kName.get());
        if (!name.is_none()) return name;
    }
    return py::str(id);
}

namespace {

/// The refusal of is_valid_cluster_id, reported.
[[gnu::noinline]] bool refuse_cluster_id(py::handle id, bool list_refused) {
    py::object msg = list_refused ? fmt(tid::eLogMsg_Shared_TID_004, stringize_id(id))
                                  : fmt(tid::eLogMsg_SubsysMsgUtil_TID_003, stringize_id(id));
    logfront::log_error_ec(coreerrorcodes::code(ec::UE_00137), msg);
    return false;
}

/// The refusal of is_valid_label_id, reported.
[[gnu::noinline]] bool refuse_label_id(py::handle id, bool list_refused, py::handle grp) {
    py::object msg;
    if (list_refused) {
        msg = fmt(tid::eLogMsg_Shared_TID_004, stringize_id(id));
    } else {
        py::object group = grp.is_none() ? py::str("") : fmt(tid::eLogMsg_SubsysMsgUtil_TID_001, stringize_id(grp));
        msg = fmt(tid::eLogMsg_SubsysMsgUtil_TID_002, group, stringize_id(id));
    }
    logfront::log_error_ec(coreerrorcodes::code(ec::UE_00138), msg);
    return false;
}

}  // namespace

// (A single id of a form the caller read: its own test, then the refusal's report.)
bool is_valid_cluster_id(py::handle id, bool allow_list, const IdForm* form) {
    bool list_refused = false;
    if (form && !form->list) {
        Bound bound;
        return accept_single(*form, kCluster, bound) || refuse_cluster_id(id, false);
    }
    return check_cluster_or_label(id, allow_list, kCluster, list_refused, form) || refuse_cluster_id(id, list_refused);
}

bool is_valid_label_id(py::handle id, bool allow_list, py::handle grp, const IdForm* form) {
    bool list_refused = false;
    if (form && !form->list) {
        Bound bound;
        return accept_single(*form, kLabel, bound) || refuse_label_id(id, false, grp);
    }
    return check_cluster_or_label(id, allow_list, kLabel, list_refused, form) || refuse_label_id(id, list_refused, grp);
}

bool is_valid_task_id(py::handle id, bool sender, bool type_check) {
    return task_id_ok(classify(id), sender, type_check);
}

bool is_valid_peer_id(py::handle id, bool allow_list, bool sender, const IdForm* form) {
    const IdForm f = form ? *form : classify(id);
    bool ok = false, list_refused = false;
    if (!f.list) {
        ok = task_id_ok(f, sender, true);
    } else if (!allow_list) {
        list_refused = true;
    } else if (PyList_GET_SIZE(id.ptr()) > 0) {
        ok = true;
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(id.ptr()); ++i)
            ok = task_id_ok(classify(PyList_GET_ITEM(id.ptr(), i)), sender, true);
    }
    if (ok) return true;
    py::object msg = list_refused ? fmt(tid::eLogMsg_Shared_TID_004, stringize_id(id))
                                  : fmt(tid::eLogMsg_SubsysMsgUtil_TID_004, stringize_id(id));
    logfront::log_error_ec(coreerrorcodes::code(ec::UE_00139), msg);
    return false;
}

namespace {

void bind_enums(py::module_& m) {
    const char* names[5] = {"_EMessageType", "_EMessageChannel", "_EMessageCluster", "_EMessageLabel", "_EMessagePeer"};
    for (int e = 0; e < 5; ++e) {
        ClassBuilder b(m, names[e], basetypes::fw_int_enum());
        for (const MemberDef& d : members(static_cast<IdEnum>(e))) b.member(d.name, d.value);
        for (const MemberDef& d : members(static_cast<IdEnum>(e))) {
            std::string q = d.query ? std::string(d.query) : "is" + std::string(d.name + 1);
            b.def_is(q.c_str(), d.value);
        }
        if (e == kPeer)
            b.def_property_readonly("isPBroadcast", [](py::handle self) { return is_pbroadcast(int_value(self)); });
        g_enums[e].set(b.unique().finish());
    }
}

void bind_subsys_msg_util(py::module_& m) {
    ClassBuilder b(m, "_SubsysMsgUtil", host("builtins", "object"));
    b.slots({});
    b.def_static(
         "IsValidClusterID",
         [](py::handle anID_, bool bAllowAsList_) { return is_valid_cluster_id(anID_, bAllowAsList_); },
         py::arg("anID_"), py::arg("bAllowAsList_") = false)
        .def_static(
            "IsValidLabelID",
            [](py::handle anID_, bool bAllowAsList_, py::handle grpIDCalledFor_) {
                return is_valid_label_id(anID_, bAllowAsList_, grpIDCalledFor_);
            },
            py::arg("anID_"), py::arg("bAllowAsList_") = false, py::arg("grpIDCalledFor_") = py::none())
        .def_static(
            "IsValidPeerID",
            [](py::handle anID_, bool bAllowAsList_, bool bSender_) {
                return is_valid_peer_id(anID_, bAllowAsList_, bSender_);
            },
            py::arg("anID_"), py::arg("bAllowAsList_") = false, py::arg("bSender_") = false)
        .def_static(
            "IsValidTaskID",
            [](py::handle anID_, bool bSender_, bool bDoTypeCheck_) {
                return is_valid_task_id(anID_, bSender_, bDoTypeCheck_);
            },
            py::arg("anID_"), py::arg("bSender_") = false, py::arg("bDoTypeCheck_") = true)
        .def_static("StringizeID", &stringize_id, py::arg("someID_"));
    b.finish();
}

// --- _MessageCluster -------------------------------------------------------------------

/// _MessageCluster: a cluster id and its member labels; both set (valid) or both None.
/// Takes no lock: its owner (the cluster map) serialises the calls.
struct MessageCluster : basetypes2::AbsSlotsObject {
    py::object c = py::none();
    py::object al = py::none();
    bool valid() const { return !c.is_none(); }
};

bool is_ldontcare(py::handle id) {
    IdForm f = classify(id);
    return f.own == kLabel && f.value == kLDontCare;
}

bool contains(py::handle list, py::handle item) {
    int r = PySequence_Contains(list.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void oec(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

void cluster_init(MessageCluster& mc, py::object clrID_, py::object lblID_) {
    mc.c = py::none();
    mc.al = py::none();
    if (!is_valid_cluster_id(clrID_, false)) return oec(ec::VFE_00555);
    if (lblID_.is_none()) return oec(ec::VFE_00556);
    const bool is_list = PyList_Check(lblID_.ptr());
    if (is_list && PyList_GET_SIZE(lblID_.ptr()) == 0) return oec(ec::VFE_00557);
    py::list candidates = is_list ? py::reinterpret_borrow<py::list>(lblID_) : py::list();
    if (!is_list) candidates.append(lblID_);
    if (!is_valid_label_id(lblID_, true, clrID_)) return oec(ec::VFE_00558);
    for (py::handle item : candidates)
        if (is_ldontcare(item)) return oec(ec::VFE_00559);
    mc.c = clrID_;
    mc.al = candidates;
}

bool is_member(MessageCluster& mc, py::handle lbl) {
    if (!mc.valid()) return false;
    py::object c = mc.c, al = mc.al;
    if (!is_valid_label_id(lbl, true, c)) return false;
    if (PyList_Check(lbl.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(lbl);
        for (py::handle item : items)
            if (!contains(al, item)) return false;
        return true;
    }
    return contains(al, lbl);
}

bool update_cluster(MessageCluster& mc, py::handle lbl) {
    if (!mc.valid()) return false;
    py::object c = mc.c, al = mc.al;
    if (!is_valid_label_id(lbl, true, c)) return false;
    auto add = [&](py::handle item) {
        if (is_ldontcare(item)) return false;
        if (!contains(al, item) && PyList_Append(al.ptr(), item.ptr()) < 0) throw py::error_already_set();
        return true;
    };
    if (PyList_Check(lbl.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(lbl);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            if (!add(PyList_GET_ITEM(items.ptr(), i))) return false;
        return true;
    }
    return add(lbl);
}

void bind_message_cluster(py::module_& m) {
    auto cls = basetypes2::object_class<MessageCluster, basetypes2::AbsSlotsObject>(m, "_MessageCluster");
    def_init(
        cls,
        [](py::handle self, py::object clrID_, py::object lblID_) {
            basetypes2::init_root(self);
            cluster_init(self.cast<MessageCluster&>(), clrID_, lblID_);
        },
        py::arg("clrID_"), py::arg("lblID_") = py::none());
    cls.def_property_readonly("isValid", [](const MessageCluster& mc) { return mc.valid(); })
        .def_property_readonly("clusterID", [](const MessageCluster& mc) { return mc.c; })
        .def_property_readonly("clusterName", [](const MessageCluster& mc) { return stringize_id(mc.c); })
        .def_property_readonly("labels", [](const MessageCluster& mc) { return mc.al; })
        .def("IsMember", &is_member, py::arg("lblID_"))
        .def("UpdateCluster", &update_cluster, py::arg("lblID_"))
        .def("_ToString",
             [](py::handle self) -> py::object {
                 MessageCluster& mc = self.cast<MessageCluster&>();
                 if (!mc.valid()) return py::none();
                 py::object c = mc.c, al = mc.al;
                 py::list parts;
                 for (py::handle item : al) parts.append(stringize_id(item));
                 py::object joined = py::str(", ").attr("join")(parts);
                 return fmt(tid::eMessageCluster_ToString_01, py::type::of(self).attr("__name__"), stringize_id(c),
                            joined);
             })
        .def("_CleanUp", [](MessageCluster& mc) {
            py::object al = mc.al;
            if (!al.is_none() && PyList_SetSlice(al.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
                throw py::error_already_set();
            mc.c = py::none();
            mc.al = py::none();
        });
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_qvxapi.set(py::module_::import("quarvex._qvxapi"));
    if (PyModule_Check(g_qvxapi.ptr()))  // (its class may change to the exact module type later)
        g_qvxapi_dict.set(py::reinterpret_borrow<py::object>(PyModule_GetDict(g_qvxapi.ptr())));
    for (auto [k, name] : {std::pair{&g_enum_name, "EXmsgPredefinedID"}, std::pair{&g_min_name, "MinUserDefinedID"}}) {
        PyObject* o = PyUnicode_InternFromString(name);
        if (!o) throw py::error_already_set();
        k->set(py::reinterpret_steal<py::object>(o));
    }
    g_pub_ids.set(g_qvxapi.get().attr("EXmsgPredefinedID"));
    g_pub_min = int_value(g_pub_ids.get().attr("MinUserDefinedID"));
    bind_enums(m);
    bind_subsys_msg_util(m);
    bind_message_cluster(m);
}

}  // namespace rv::messagedecls
