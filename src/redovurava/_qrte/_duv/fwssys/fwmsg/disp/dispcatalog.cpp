// Dispatch registry (its cluster map and dispatch target): the module
// redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog.
#include <mutex>
#include <optional>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifdispenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/corecallable.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/sync.hpp"
#include "rv/tid.hpp"

namespace rv::dispcatalog {
namespace {

namespace md = messagedecls;
using O = py::object;

// ---------------------------------------------------------------------------------------
// _MsgClusterMap

/// The process-wide map of clusters: None, or a dict from cluster id to _MessageCluster in
/// insertion order. Guarded by its own lock (its callers hold unrelated locks of their
/// own); the lock is held only around reading and changing the map and its clusters, and
/// every report is made after it is released.
struct ClusterMap {
    std::recursive_mutex m;
    O dict = py::none();
};
ClusterMap g_map;
Kept g_cluster_cls;

/// A report made once the map's lock is released.
struct Pending {
    ec::Code code;
    O msg;
};
void emit(const std::optional<Pending>& p) {
    if (p) logfront::log_error_ec(coreerrorcodes::code(p->code), p->msg);
}

O text(tid::Id id) { return coretdbengine::get_text(id); }

/// The stored cluster of `c` (the lock held), or None.
O stored(py::handle c) {
    if (g_map.dict.is_none()) return py::none();
    PyObject* v = PyDict_GetItemWithError(g_map.dict.ptr(), c.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<O>(v) : py::none();
}

bool is_dc(py::handle id, md::IdEnum e, long long dc) {
    md::IdForm f = md::classify(id);
    return f.own == e && f.value == dc;
}

bool contains_all(py::handle labels, py::handle lbl) {
    auto in = [&](py::handle x) {
        int r = PySequence_Contains(labels.ptr(), x.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    if (PyList_Check(lbl.ptr())) {
        O items = py::reinterpret_steal<O>(PySequence_List(lbl.ptr()));
        for (py::handle x : items)
            if (!in(x)) return false;
        return true;
    }
    return in(lbl);
}

bool is_defined(py::handle c, bool ignore_undefined) {
    if (!md::is_valid_cluster_id(c)) return false;
    {
        LockGuard<std::recursive_mutex> g(g_map.m);
        if (!stored(c).is_none()) return true;
    }
    if (ignore_undefined) return false;
    logfront::log_error_ec(coreerrorcodes::code(ec::UE_00123),
                           text(tid::eLogMsg_MsgClusterMap_TID_001).attr("format")(md::stringize_id(c)));
    return false;
}

bool is_cluster_member(py::handle c, py::handle l, bool allow_list, bool report) {
    static const Kept kLabels = Kept::interned("labels");
    if (!is_defined(c, !report)) return false;
    if (!md::is_valid_label_id(l, allow_list, c)) return false;
    bool member = false;
    {
        LockGuard<std::recursive_mutex> g(g_map.m);
        O cl = stored(c);
        member = !cl.is_none() && contains_all(cl.attr(kLabels.get()), l);
    }
    if (!member && report)
        logfront::log_error_ec(
            coreerrorcodes::code(ec::UE_00125),
            text(tid::eLogMsg_MsgClusterMap_TID_005).attr("format")(md::stringize_id(l), md::stringize_id(c)));
    return member;
}

O get_cluster(py::handle c) {
    if (!is_defined(c, false)) return py::none();
    LockGuard<std::recursive_mutex> g(g_map.m);
    return stored(c);
}

O get_all_clusters(py::handle l, bool allow_list) {
    static const Kept kLabels = Kept::interned("labels");
    if (!md::is_valid_label_id(l, allow_list)) return py::none();
    LockGuard<std::recursive_mutex> g(g_map.m);
    if (g_map.dict.is_none()) return py::none();
    py::list selected;
    for (auto kv : py::reinterpret_borrow<py::dict>(g_map.dict))
        if (contains_all(kv.second.attr(kLabels.get()), l)) selected.append(kv.second);
    if (selected.empty()) return py::none();
    return std::move(selected);
}

/// Steps on an existing cluster (the lock held): the cluster when it holds or takes the
/// labels, else None with the report to make.
O extend(py::handle cl, py::handle c, py::handle l, std::optional<Pending>& pending) {
    static const Kept kIsMember = Kept::interned("IsMember"), kUpdate = Kept::interned("UpdateCluster");
    if (truth(cl.attr(kIsMember.get())(l))) return py::reinterpret_borrow<O>(cl);
    if (truth(cl.attr(kUpdate.get())(l))) return py::reinterpret_borrow<O>(cl);
    pending =
        Pending{ec::UE_00131, text(tid::eLogMsg_MsgClusterMap_TID_002).attr("format")(md::stringize_id(c), py::str(l))};
    return py::none();
}

O update_cluster(py::handle c, py::handle l, bool allow_list, bool ignore_dc) {
    static const Kept kValid = Kept::interned("isValid"), kId = Kept::interned("clusterID");
    if (!md::is_valid_cluster_id(c)) return py::none();
    if (is_dc(c, md::kCluster, md::kCDontCare)) {
        if (!ignore_dc)
            logfront::log_error_ec(coreerrorcodes::code(ec::UE_00127), text(tid::eLogMsg_MsgClusterMap_TID_003));
        return py::none();
    }
    if (!md::is_valid_label_id(l, allow_list, c)) return py::none();
    if (PyList_Check(l.ptr())) {
        O items = py::reinterpret_steal<O>(PySequence_List(l.ptr()));
        for (py::handle x : items)
            if (is_dc(x, md::kLabel, md::kLDontCare)) {
                if (!ignore_dc)
                    logfront::log_error_ec(
                        coreerrorcodes::code(ec::UE_00129),
                        text(tid::eLogMsg_MsgClusterMap_TID_004).attr("format")(md::stringize_id(c)));
                return py::none();
            }
    } else if (is_dc(l, md::kLabel, md::kLDontCare)) {
        if (!ignore_dc)
            logfront::log_error_ec(coreerrorcodes::code(ec::UE_00130),
                                   text(tid::eLogMsg_MsgClusterMap_TID_004).attr("format")(md::stringize_id(c)));
        return py::none();
    }
    std::optional<Pending> pending;
    O result = py::none();
    {
        LockGuard<std::recursive_mutex> g(g_map.m);
        O cl = stored(c);
        if (!cl.is_none()) {
            result = extend(cl, c, l, pending);
            goto done;
        }
    }
    {
        // A new cluster; its constructor reports a refusal itself (outside the map's lock).
        O fresh = g_cluster_cls.get()(c, l);
        if (!truth(fresh.attr(kValid.get()))) {
            basetypes2::clean_up(fresh);
            return py::none();
        }
        bool lost = false;
        {
            LockGuard<std::recursive_mutex> g(g_map.m);
            O cl = stored(c);
            if (!cl.is_none()) {
                // Another caller created it meanwhile: extend that one.
                lost = true;
                result = extend(cl, c, l, pending);
            } else {
                if (g_map.dict.is_none()) g_map.dict = py::dict();
                if (PyDict_SetItem(g_map.dict.ptr(), fresh.attr(kId.get()).ptr(), fresh.ptr()) < 0)
                    throw py::error_already_set();
                result = fresh;
            }
        }
        if (lost) basetypes2::clean_up(fresh);
    }
done:
    emit(pending);
    return result;
}

void dep_injection(py::handle cmd) {
    static const Kept kDeInject = Kept::interned("isDeInject");
    if (!truth(cmd.attr(kDeInject.get()))) return;
    if (ssyscommons::is_subsys_msg_disabled()) return;
    O taken;
    {
        LockGuard<std::recursive_mutex> g(g_map.m);
        if (g_map.dict.is_none()) return;
        taken = std::move(g_map.dict);
        g_map.dict = py::none();
    }
    O clusters = py::reinterpret_steal<O>(PyDict_Values(taken.ptr()));
    for (py::handle cl : clusters) basetypes2::clean_up(cl);
    PyDict_Clear(taken.ptr());
}

struct MsgClusterMap {};

void bind_cluster_map(py::module_& m) {
    py::class_<MsgClusterMap> cls(m, "_MsgClusterMap", neutral_state<MsgClusterMap>());
    cls.attr("__doc__") = "The process-wide map of message clusters, used through its static operations.";
    def_init(cls, [](py::handle) {});
    cls.def_static(
        "IsDefinedCluster", [](py::handle c, py::handle ign) { return is_defined(c, truth(ign)); }, py::arg("clrID_"),
        py::arg("bIgnoreUndefined_") = false);
    cls.def_static(
        "IsClusterMember",
        [](py::handle c, py::handle l, py::handle al, py::handle rep) {
            return is_cluster_member(c, l, truth(al), truth(rep));
        },
        py::arg("clrID_"), py::arg("lblID_"), py::arg("bAllowAsListOfLabels_") = false,
        py::arg("bReportError_") = false);
    cls.def_static("GetCluster", &get_cluster, py::arg("clrID_"));
    cls.def_static(
        "GetAllClusters", [](py::handle l, py::handle al) { return get_all_clusters(l, truth(al)); }, py::arg("lblID_"),
        py::arg("bAllowAsListOfLabels_") = false);
    cls.def_static(
        "UpdateCluster",
        [](py::handle c, py::handle l, py::handle al, py::handle ign) {
            return update_cluster(c, l, truth(al), truth(ign));
        },
        py::arg("clrID_"), py::arg("lblID_"), py::arg("bAllowAsListOfLabels_") = false,
        py::arg("bIgnoreDontCare_") = false);
    cls.def_static("_DepInjection", &dep_injection, py::arg("dinjCmd_"));
}

// ---------------------------------------------------------------------------------------
// _DispatchTarget

/// _DispatchTarget: agent, callback wrapper and auto-destroy flag, all set by an accepted
/// construction or all None. Validity is asked anew on every query (the agent may stop
/// operating on another thread at any time).
struct DispatchTarget : basetypes2::AbsSlotsObject {
    O a = py::none();
    O c = py::none();
    O bA = py::none();
};

Kept g_target_cls;

DispatchTarget* target_part(py::handle obj) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    auto* tt = reinterpret_cast<PyTypeObject*>(g_target_cls.ptr());
    if (tp != tt && !PyType_IsSubtype(tp, tt)) return nullptr;
    return &py::handle(obj).cast<DispatchTarget&>();
}

DispatchTarget& tpart(py::handle self) { return self.cast<DispatchTarget&>(); }

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// The validity check: of the arguments when `agent` is given, else of the stored fields.
bool check(const DispatchTarget& t, py::handle agent, py::handle cb) {
    static const Kept kOperating = Kept::interned("_isOperating"), kValid = Kept::interned("isValid");
    bool ok;
    if (!agent.is_none()) {
        ok = is_instance(agent, ifdispenvoy::disp_agent_type());
        if (ok && !cb.is_none()) ok = is_instance(cb, corecallable::callable_class());
    } else {
        agent = t.a;
        cb = t.c;
        ok = !agent.is_none();
    }
    if (ok) ok = truth(agent.attr(kOperating.get()));
    if (ok && !cb.is_none()) ok = truth(cb.attr(kValid.get()));
    return ok;
}

bool valid(const DispatchTarget& t) { return check(t, py::none(), py::none()); }

bool target_eq(py::handle self, py::handle other) {
    DispatchTarget* b = target_part(other);
    if (!b) return false;
    const DispatchTarget& a = tpart(self);
    if (!valid(a) || !valid(*b)) return false;
    if (a.a.ptr() != b->a.ptr()) return false;
    if (a.c.is_none()) return b->c.is_none();
    if (b->c.is_none()) return false;
    // Wrappers compare as wrappers: two wrappers of one callable are one receiver.
    return a.c.ptr() == b->c.ptr() || compare(a.c, b->c, Py_EQ);
}

O target_hash(py::handle self) {
    const DispatchTarget& t = tpart(self);
    if (!valid(t)) return py::none();
    if (t.c.is_none()) {
        O ident = py::reinterpret_steal<O>(PyLong_FromVoidPtr(t.a.ptr()));
        return py::int_(static_cast<long long>(PyObject_Hash(ident.ptr())));
    }
    // The wrapper's own hash, which agrees with its equality (see target_eq).
    Py_hash_t h = PyObject_Hash(t.c.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(static_cast<long long>(h));
}

void target_init(py::handle self, py::handle agent, py::handle cb, py::handle auto_destroy) {
    DispatchTarget& t = tpart(self);
    t.a = py::none(), t.c = py::none(), t.bA = py::none();
    basetypes2::init_root(self);
    if (agent.is_none() || !check(t, agent, cb)) {
        basetypes2::clean_up(self);
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00528));
        return;
    }
    t.a = py::reinterpret_borrow<O>(agent);
    t.c = py::reinterpret_borrow<O>(cb);
    t.bA = py::reinterpret_borrow<O>(auto_destroy);
}

void target_clean_up(py::handle self) {
    DispatchTarget& t = tpart(self);
    if (t.a.is_none()) return;
    if (truth(t.bA) && !t.c.is_none()) basetypes2::clean_up(t.c);
    t.a = py::none(), t.c = py::none(), t.bA = py::none();
}

void bind_target(py::module_& m) {
    auto cls = basetypes2::object_class<DispatchTarget, basetypes2::AbsSlotsObject>(m, "_DispatchTarget");
    cls.attr("__doc__") = "Where a matching message goes: a task's dispatch agent, optionally with a callback.";
    def_init(cls, &target_init, py::arg("agent_"), py::arg("callback_") = py::none(), py::arg("bAutoDestroy_") = false);
    cls.def_property_readonly("isValid", [](py::handle self) { return valid(tpart(self)); });
    cls.def_property_readonly("_isCallbackDispatch", [](py::handle self) {
        const DispatchTarget& t = tpart(self);
        return valid(t) && !t.c.is_none();
    });
    cls.def_property_readonly("_dispatchAgent", [](py::handle self) { return tpart(self).a; });
    cls.def_property_readonly("_dispatchCallback", [](py::handle self) { return tpart(self).c; });
    cls.def("__eq__", &target_eq, py::arg("other_"));
    cls.def(
        "__ne__", [](py::handle self, py::handle other) { return !target_eq(self, other); }, py::arg("other_"));
    cls.def("__hash__", &target_hash);
    cls.def(
        "_IsSameAgent",
        [](py::handle self, py::handle other, py::handle skip) {
            DispatchTarget* b = target_part(other);
            if (!truth(skip) && (!b || !valid(tpart(self)) || !valid(*b))) return false;
            if (!b) b = &other.cast<DispatchTarget&>();
            return tpart(self).a.ptr() == b->a.ptr();
        },
        py::arg("other_"), py::arg("bSkipPreCheck_") = false);
    cls.def("_ToString", [](py::handle self) -> O {
        static const Kept kName = Kept::interned("_agentName");
        const DispatchTarget& t = tpart(self);
        if (!valid(t)) return py::none();
        return t.a.attr(kName.get());
    });
    def_noargs<&target_clean_up>(cls, "_CleanUp");
    cls.def(
        mangle("_DispatchTarget", "__IsValid").c_str(),
        [](py::handle self, py::handle agent, py::handle cb) { return check(tpart(self), agent, cb); },
        py::arg("agent_") = py::none(), py::arg("callback_") = py::none());
    g_target_cls.set(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_cluster_cls.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls").attr("_MessageCluster"));
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.corecallable");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve");
    bind_cluster_map(m);
    bind_target(m);
}

}  // namespace rv::dispcatalog
