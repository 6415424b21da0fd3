// Dispatch registry (its cluster map and dispatch target): the module
// redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog.
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispcatalog.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifdispenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/corecallable.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispsieve.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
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
    RankedMutex<std::recursive_mutex> m{lockorder::Rank::msg_clusters};
    O dict = py::none();
};
// Never destroyed: a map still holding clusters at exit is not released after the
// interpreter is gone (its destructor would touch Python objects without a thread state).
ClusterMap& g_map = *new ClusterMap;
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
    assert_held(g_map.m);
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
        LockGuard<RankedMutex<std::recursive_mutex>> g(g_map.m);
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
        LockGuard<RankedMutex<std::recursive_mutex>> g(g_map.m);
        O cl = stored(c);
        member = !cl.is_none() && contains_all(by_name(cl, kLabels), l);
    }
    if (!member && report)
        logfront::log_error_ec(
            coreerrorcodes::code(ec::UE_00125),
            text(tid::eLogMsg_MsgClusterMap_TID_005).attr("format")(md::stringize_id(l), md::stringize_id(c)));
    return member;
}

O get_cluster(py::handle c) {
    if (!is_defined(c, false)) return py::none();
    LockGuard<RankedMutex<std::recursive_mutex>> g(g_map.m);
    return stored(c);
}

O get_all_clusters(py::handle l, bool allow_list) {
    static const Kept kLabels = Kept::interned("labels");
    if (!md::is_valid_label_id(l, allow_list)) return py::none();
    LockGuard<RankedMutex<std::recursive_mutex>> g(g_map.m);
    if (g_map.dict.is_none()) return py::none();
    py::list selected;
    for (auto kv : py::reinterpret_borrow<py::dict>(g_map.dict))
        if (contains_all(by_name(kv.second, kLabels), l)) selected.append(kv.second);
    if (selected.empty()) return py::none();
    return std::move(selected);
}

/// Steps on an existing cluster (the lock held): the cluster when it holds or takes the
/// labels, else None with the report to make.
O extend(py::handle cl, py::handle c, py::handle l, std::optional<Pending>& pending) {
    assert_held(g_map.m);
    static const Kept kIsMember = Kept::interned("IsMember"), kUpdate = Kept::interned("UpdateCluster");
    if (truth(by_name(cl, kIsMember)(l))) return py::reinterpret_borrow<O>(cl);
    if (truth(by_name(cl, kUpdate)(l))) return py::reinterpret_borrow<O>(cl);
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
        LockGuard<RankedMutex<std::recursive_mutex>> g(g_map.m);
        O cl = stored(c);
        if (!cl.is_none()) {
            result = extend(cl, c, l, pending);
            goto done;
        }
    }
    {
        // A new cluster; its constructor reports a refusal itself (outside the map's lock).
        O fresh = g_cluster_cls.get()(c, l);
        if (!truth(by_name(fresh, kValid))) {
            basetypes2::clean_up(fresh);
            return py::none();
        }
        bool lost = false;
        {
            LockGuard<RankedMutex<std::recursive_mutex>> g(g_map.m);
            O cl = stored(c);
            if (!cl.is_none()) {
                // Another caller created it meanwhile: extend that one.
                lost = true;
                result = extend(cl, c, l, pending);
            } else {
                if (g_map.dict.is_none()) g_map.dict = py::dict();
                if (PyDict_SetItem(g_map.dict.ptr(), by_name(fresh, kId).ptr(), fresh.ptr()) < 0)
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
    if (!truth(by_name(cmd, kDeInject))) return;
    if (ssyscommons::is_subsys_msg_disabled()) return;
    O taken;
    {
        LockGuard<RankedMutex<std::recursive_mutex>> g(g_map.m);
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
    bool made = false;  // constructed once (a further construction changes the fields in place)
    // Its agent's operating state was answered at construction by the runnable's own query, asking
    // the agent nothing by name: the routing index may leave it unasked as long as the agent's class
    // keeps that query (ifdispenvoy::class_keeps_operating_query).
    bool own = false;
    // The last validity that a walk found by an answer only a counted state change can change
    // (valid_at): the generation read before that walk and the agent it was found for (compared,
    // never used). While both are the same and the agent's class keeps the runnable's own query,
    // the answer stands without asking the agent again.
    unsigned long long valid_gen = 0;
    const PyObject* valid_agent = nullptr;
    // The agent's task id as the dispatcher read it while that answer stood (note_task_id), or null.
    O valid_atid;
    /// Whether the answer valid_at found last stands at the generation `gen` for the agent held now.
    bool stands_at(unsigned long long gen) const { return valid_agent && valid_agent == a.ptr() && valid_gen == gen; }
};

Kept g_target_cls;

/// How often a target or card constructed once has been constructed again (with GIL): like
/// dispsieve::refills, a registry rebuilds its index when the sum of the two moved.
unsigned long long g_reinits = 0;
unsigned long long index_stamp() { return g_reinits + dispsieve::refills(); }

// The members of _DispatchTarget that the dispatcher and the registry read in C++ while a target
// keeps them: its fields, its validity and its equality (two targets of different agents are
// never equal); and the class's __init__, whose body a card runs after the class's allocation to
// make its target (no class call) while the class keeps it.
enum TargetMember { kAgent, kCallback, kValid, kEq, kTargetInit };
NativeMembers g_target_members("_DispatchTarget",
                               {"_dispatchAgent", "_dispatchCallback", "isValid", "__eq__", "__init__"});
constexpr uint64_t bit(TargetMember m) { return NativeMembers::bit(m); }

using pyinternals::allocate;

DispatchTarget* target_part(py::handle obj) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    auto* tt = reinterpret_cast<PyTypeObject*>(g_target_cls.ptr());
    if (tp != tt && !PyType_IsSubtype(tp, tt)) return nullptr;
    return &py::handle(obj).cast<DispatchTarget&>();
}

DispatchTarget& tpart(py::handle self) { return pyinternals::part_of_class<DispatchTarget>(self, g_target_cls); }

/// The validity check's answer: whether the target is valid, and whether its agent's operating
/// state was answered by the runnable's own query.
struct Checked {
    bool valid = false;
    bool own = false;
};

/// The validity check: of the arguments when `agent` is given, else of the stored fields.
Checked check(const DispatchTarget& t, py::handle agent, py::handle cb) {
    static const Kept kValid = Kept::interned("isValid");
    bool ok;
    if (!agent.is_none()) {
        ok = py::isinstance(agent, ifdispenvoy::disp_agent_type());
        if (ok && !cb.is_none()) ok = py::isinstance(cb, corecallable::callable_class());
    } else {
        agent = t.a;
        cb = t.c;
        ok = !agent.is_none();
    }
    bool own = false;
    if (ok) {
        const ifdispenvoy::Operating a = ifdispenvoy::agent_operating_answer(agent);
        ok = a.operating;
        own = ok && a.own;
    }
    if (ok && !cb.is_none()) ok = truth(by_name(cb, kValid));
    return {ok, own};
}

bool valid(const DispatchTarget& t) { return check(t, py::none(), py::none()).valid; }

/// valid(t); `tracked` tells whether the answer can change only with a counted state change
/// (an engine runnable's own query of an engine task, no callback).
bool valid_tracked(const DispatchTarget& t, bool& tracked) {
    tracked = false;
    if (t.a.is_none()) return false;
    if (!t.c.is_none()) return valid(t);
    const ifdispenvoy::Operating a = ifdispenvoy::agent_operating_answer(t.a);
    tracked = a.tracked;
    return a.operating;
}

/// valid_tracked for a walk that read the generation `gen` (rv::state_generation()) before asking
/// any target: a target found valid by a tracked answer at this same generation, for the agent it
/// still holds, is not asked again.
bool valid_at(DispatchTarget& t, bool& tracked, unsigned long long gen) {
    if (t.stands_at(gen) && t.c.is_none() && ifdispenvoy::class_keeps_operating_query(Py_TYPE(t.a.ptr()))) {
        tracked = true;
        return true;
    }
    const bool ok = valid_tracked(t, tracked);
    t.valid_agent = ok && tracked ? t.a.ptr() : nullptr;
    t.valid_gen = gen;
    t.valid_atid = O();
    return ok;
}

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
    if (t.made) ++g_reinits;
    t.made = true;
    t.a = py::none(), t.c = py::none(), t.bA = py::none();
    t.own = false;
    t.valid_agent = nullptr;
    t.valid_atid = O();
    basetypes2::init_root(self);
    const Checked c = agent.is_none() ? Checked{} : check(t, agent, cb);
    if (!c.valid) {
        basetypes2::clean_up(self);
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00528));
        return;
    }
    t.a = py::reinterpret_borrow<O>(agent);
    t.c = py::reinterpret_borrow<O>(cb);
    t.bA = py::reinterpret_borrow<O>(auto_destroy);
    t.own = c.own;
}

/// _DispatchTarget(agent, cb, auto_destroy): while the class keeps its own __init__, the class's
/// allocation and that __init__'s body run here (no class call through the host).
O make_target(py::handle agent, py::handle cb, bool auto_destroy) {
    const py::handle bA = auto_destroy ? Py_True : Py_False;
    if (!g_target_members.type_keeps(g_target_cls.get(), bit(kTargetInit))) return g_target_cls.get()(agent, cb, bA);
    O t = allocate(g_target_cls);
    target_init(t, agent, cb, bA);
    return t;
}

void target_clean_up(py::handle self) {
    DispatchTarget& t = tpart(self);
    if (t.a.is_none()) return;
    if (truth(t.bA) && !t.c.is_none()) basetypes2::clean_up(t.c);
    t.a = py::none(), t.c = py::none(), t.bA = py::none();
    t.valid_agent = nullptr;
    t.valid_atid = O();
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
        return by_name(t.a, kName);
    });
    def_noargs<&target_clean_up>(cls, "_CleanUp");
    cls.def(
        mangle("_DispatchTarget", "__IsValid").c_str(),
        [](py::handle self, py::handle agent, py::handle cb) { return check(tpart(self), agent, cb).valid; },
        py::arg("agent_") = py::none(), py::arg("callback_") = py::none());
    g_target_cls.set(cls);
    g_target_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// _DispatchRegCard

/// One registration: the filter and its target, both set by an accepted construction and
/// dropped together by clean-up (the card is valid while it has its filter).
struct RegCard : basetypes2::AbsSlotsObject {
    O f = py::none();
    O t = py::none();
    bool made = false;  // constructed once
};

Kept g_card_cls, g_header_iface;

// The card class's __init__, whose body the registry runs after the class's allocation to make a
// card (no class call) while the class keeps it.
enum CardMember { kCardInit };
NativeMembers g_card_members("_DispatchRegCard", {"__init__"}, NativeMembers::Classes::exact);
constexpr uint64_t bit(CardMember m) { return NativeMembers::bit(m); }

RegCard* card_part(py::handle obj) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    auto* ct = reinterpret_cast<PyTypeObject*>(g_card_cls.ptr());
    if (tp != ct && !PyType_IsSubtype(tp, ct)) return nullptr;
    return &py::handle(obj).cast<RegCard&>();
}
RegCard& cpart(py::handle self) { return pyinternals::part_of_class<RegCard>(self, g_card_cls); }

// Class-wide switches, read once when the module is loaded.
bool g_anony_addr = false, g_self_bcast = false;

void card_init(py::handle self, py::handle sieve, py::handle agent, py::handle cb) {
    static const Kept kIsSpec = Kept::interned("IsValidCallableSpec");
    RegCard& c = cpart(self);
    if (c.made) ++g_reinits;
    c.made = true;
    c.f = py::none(), c.t = py::none();
    basetypes2::init_root(self);
    auto refuse = [&](std::optional<ec::Code> code) {
        basetypes2::clean_up(self);
        if (code) vlogfront::log_oec(true, coreerrorcodes::code(*code));
    };
    dispsieve::DispatchFilter* fp = dispsieve::filter_part(sieve);
    if (!fp || !fp->valid) return refuse(ec::VFE_00524);
    if (!py::isinstance(agent, ifdispenvoy::disp_agent_type()) || !ifdispenvoy::agent_operating(agent))
        return refuse(ec::VFE_00525);
    O callable = py::none();
    bool auto_destroy = false;
    if (!cb.is_none()) {
        if (!truth(by_name(corecallable::callable_class(), kIsSpec)(cb))) return refuse(ec::VFE_00526);
        if (py::isinstance(cb, corecallable::callable_class())) {
            callable = py::reinterpret_borrow<O>(cb);
        } else {
            callable = corecallable::create_instance(cb);
            if (callable.is_none()) return refuse(std::nullopt);
            auto_destroy = true;
        }
    }
    c.f = py::reinterpret_borrow<O>(sieve);
    c.t = make_target(agent, callable, auto_destroy);
}

void card_clean_up(py::handle self) {
    RegCard& c = cpart(self);
    if (c.f.is_none()) return;
    O f = std::move(c.f), t = std::move(c.t);
    c.f = py::none(), c.t = py::none();
    basetypes2::clean_up(f);
    basetypes2::clean_up(t);
}

/// The card's hash: the filter's hash (its field values) plus the identity of the stored
/// agent, or of the stored callback wrapper for a callback target. Never fails for a valid
/// card. Equal hashes do not make equal cards: the registry confirms with equality.
Py_hash_t card_hash(const RegCard& c) {
    Py_hash_t hf;
    if (!dispsieve::own_hash(c.f, hf)) {
        hf = PyObject_Hash(c.f.ptr());
        if (hf == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    const DispatchTarget& t = tpart(c.t);
    PyObject* ident = t.c.is_none() ? t.a.ptr() : t.c.ptr();
    auto sum = static_cast<Py_uhash_t>(hf) + (reinterpret_cast<Py_uhash_t>(ident) >> 4);
    auto h = static_cast<Py_hash_t>(sum);
    return h == -1 ? -2 : h;
}

bool card_eq(py::handle self, py::handle other) {
    RegCard* b = card_part(other);
    const RegCard& a = cpart(self);
    if (!b || a.f.is_none() || b->f.is_none()) return false;
    return compare(a.f, b->f, Py_EQ) && compare(a.t, b->t, Py_EQ);
}

bool same_id(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

/// The broadcast decision for a card whose other fields let the message through (`q`: the
/// answers of an exact header, else null and the header is asked by name).
AgentTaskId g_agent_task_id = nullptr;

/// The agent's `_agentTaskID`: in C++ where the dispatcher's reader answers it, else by name.
O agent_task_id(py::handle agent) {
    static const Kept kTaskID = Kept::interned("_agentTaskID");
    if (g_agent_task_id)
        if (O id = g_agent_task_id(agent)) return id;
    return by_name(agent, kTaskID);
}

AgentFlag g_agent_is_xtask = nullptr;

/// The agent's `_isXTaskAgent`: in C++ where the dispatcher's reader answers it, else by name.
bool agent_is_xtask(py::handle agent) {
    static const Kept kXAgent = Kept::interned("_isXTaskAgent");
    const int a = g_agent_is_xtask ? g_agent_is_xtask(agent) : -1;
    return a >= 0 ? a != 0 : truth(by_name(agent, kXAgent));
}

AgentBroadcastAnswers g_agent_bcast = nullptr;

/// The agent's answers to a broadcast's questions in C++ (AgentBroadcastAnswers), -1 without a reader.
int agent_broadcast_answers(py::handle agent, O& atid) { return g_agent_bcast ? g_agent_bcast(agent, atid) : -1; }

bool broadcast_match(const RegCard& c, const dispsieve::DispatchFilter& f, py::handle hdr, bool fw_hdr,
                     const coremessagehdr::Query* q = nullptr) {
    static const Kept kFwB = Kept::interned("isFwBroadcastMsg"), kGB = Kept::interned("isGlobalBroadcastMsg"),
                      kFwAgent = Kept::interned("_isFwAgent"), kSender = Kept::interned("senderID");
    bool fw_bcast = fw_hdr && (q ? q->fw_bcast : truth(by_name(hdr, kFwB)));
    bool g_bcast = fw_hdr && (q ? q->g_bcast : truth(by_name(hdr, kGB)));
    if (f.bcast) {
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00527));
        return false;
    }
    O agent = tpart(c.t).a;
    if (agent.is_none()) return false;  // the target came out invalid
    bool cand = g_bcast ? true : fw_bcast ? truth(by_name(agent, kFwAgent)) : agent_is_xtask(agent);
    if (cand && same_id(agent_task_id(agent), q ? py::reinterpret_borrow<O>(q->sender) : O(by_name(hdr, kSender))))
        return g_self_bcast;
    return cand;
}

/// The fields of an exact framework header or an exact API message header (read in C++);
/// false for any other header (asked by name).
bool read_header_query(py::handle hdr, coremessagehdr::Query& q) {
    return coremessagehdr::exact_query(hdr, q) || xmsgheadimpl::exact_query(hdr, q);
}

/// An exact header's ids, as a match compares them (bits of MatchRecord::ids).
enum HeaderId { kHdrType, kHdrChannel, kHdrSender, kHdrCluster, kHdrLabel, kHdrReceiver, kHdrIds };
constexpr py::handle coremessagehdr::Query::*kHeaderIds[kHdrIds] = {
    &coremessagehdr::Query::type,    &coremessagehdr::Query::channel, &coremessagehdr::Query::sender,
    &coremessagehdr::Query::cluster, &coremessagehdr::Query::label,   &coremessagehdr::Query::receiver};

/// An id whose equality with another such id is that of their integer values, with no Python code
/// run: an exact int or a bool (the builtin types, whose comparison no class can replace).
bool plain_int(py::handle id) { return PyLong_CheckExact(id.ptr()) || PyBool_Check(id.ptr()); }

/// What the matches of a look-up asked of an exact header: the ids they compared, and whether
/// every compare was of two plain ints (plain_int) and no cluster membership was looked up (the
/// answers then depend on the ids' values alone).
struct MatchRecord {
    unsigned ids = 0;
    bool plain = true;
    /// The agent's answers to the broadcast's questions of the card matched last, read in C++
    /// (agent_broadcast_answers; -1: none asked so), with its task id.
    int bcast = -1;
    O atid;
};

/// same_id of a filter's id `f` and the header's id `field` of `q`, noted in `rec` (when given).
bool same_header_id(MatchRecord* rec, const coremessagehdr::Query& q, HeaderId field, py::handle f) {
    const py::handle h = q.*kHeaderIds[field];
    if (rec) {
        rec->ids |= 1u << field;
        rec->plain = rec->plain && plain_int(f) && plain_int(h);
    }
    return same_id(f, h);
}

/// broadcast_match of an exact header `q`, noted in `rec`: where the agent answers the broadcast's
/// questions in C++ (rec.bcast, rec.atid), a global broadcast or an application task broadcast
/// to an application task's agent compares the sender's id; any other match (a filter that asks
/// for broadcasts, which is reported; a framework broadcast, which asks the agent's kind by name;
/// an agent asked by name) is asked as broadcast_match asks it and is not plain.
bool broadcast_match_noted(const RegCard& c, const dispsieve::DispatchFilter& f, py::handle hdr,
                           const coremessagehdr::Query& q, MatchRecord& rec) {
    rec.bcast = -1;
    rec.atid = O();
    const bool g_bcast = q.fw && q.g_bcast, fw_bcast = q.fw && q.fw_bcast && !g_bcast;
    O agent = tpart(c.t).a;
    O atid;
    const int own = f.bcast || fw_bcast || agent.is_none() ? -1 : agent_broadcast_answers(agent, atid);
    if (own < 0) {
        rec.plain = false;
        return broadcast_match(c, f, hdr, q.fw, &q);
    }
    rec.bcast = own;
    rec.atid = atid;
    if (!g_bcast && own == 0) return false;
    rec.ids |= 1u << kHdrSender;
    rec.plain = rec.plain && plain_int(atid) && plain_int(q.sender);
    if (same_id(atid, q.sender)) return g_self_bcast;
    return true;
}

/// card_match for an exact header: the same checks in the same order, on its fields (the type and
/// channel of a framework header only, as the header's isFwMsgHeader asks). `rec`: what it asked.
bool card_match_exact(const RegCard& c, const dispsieve::DispatchFilter& f, py::handle hdr,
                      const coremessagehdr::Query& q, MatchRecord* rec = nullptr) {
    if (!q.valid) return false;
    if (q.fw && !f.dc_type && !same_header_id(rec, q, kHdrType, f.t)) return false;
    if (q.fw && !f.dc_channel && !same_header_id(rec, q, kHdrChannel, f.ch)) return false;
    if (!f.dc_sender && !same_header_id(rec, q, kHdrSender, f.s)) return false;
    if (!f.dc_cluster && !q.dc_cluster && !same_header_id(rec, q, kHdrCluster, f.c)) return false;
    if (!f.dc_label && !q.dc_label && !same_header_id(rec, q, kHdrLabel, f.l)) return false;
    if (rec && ((!f.dc_cluster && !q.dc_label) || (!q.dc_cluster && !f.dc_label))) rec->plain = false;
    if (!f.dc_cluster && !q.dc_label && !is_cluster_member(f.c, q.label, false, false)) return false;
    if (!q.dc_cluster && !f.dc_label && !is_cluster_member(q.cluster, f.l, false, false)) return false;
    if (q.bcast) return rec ? broadcast_match_noted(c, f, hdr, q, *rec) : broadcast_match(c, f, hdr, q.fw, &q);
    if (!f.dc_receiver && !q.dc_receiver && !same_header_id(rec, q, kHdrReceiver, f.r)) return false;
    return q.dc_receiver ? g_anony_addr : true;
}

/// card_match with the exact header's query already read (`q` null: the header is asked); `rec`
/// (with `q`): what the match asked of it.
bool card_match_with(py::handle self, py::handle hdr, const coremessagehdr::Query* q, MatchRecord* rec = nullptr);

bool card_match(py::handle self, py::handle hdr) { return card_match_with(self, hdr, nullptr); }

bool card_match_with(py::handle self, py::handle hdr, const coremessagehdr::Query* known, MatchRecord* rec) {
    const RegCard& c = cpart(self);
    if (c.f.is_none()) return false;
    O keep_f = c.f, keep_t = c.t;  // the card may be cleaned up while a query runs
    const dispsieve::DispatchFilter& f = *dispsieve::filter_part(keep_f);
    if (!f.valid) return false;
    if (known) return card_match_exact(c, f, hdr, *known, rec);
    if (coremessagehdr::Query q; read_header_query(hdr, q)) return card_match_exact(c, f, hdr, q);
    // Any other header: asked by name.
    static const Kept kValid = Kept::interned("isValid"), kFw = Kept::interned("isFwMsgHeader"),
                      kType = Kept::interned("typeID"), kChannel = Kept::interned("channelID"),
                      kSender = Kept::interned("senderID"), kCluster = Kept::interned("clusterID"),
                      kLabel = Kept::interned("labelID"), kReceiver = Kept::interned("receiverID"),
                      kDcC = Kept::interned("isDontCareCluster"), kDcL = Kept::interned("isDontCareLabel"),
                      kDcR = Kept::interned("isDontCareReceiver"), kBcast = Kept::interned("isBroadcastMsg");
    if (!py::isinstance(hdr, g_header_iface.get()) || !truth(by_name(hdr, kValid))) return false;
    const bool fw_hdr = truth(by_name(hdr, kFw));
    if (fw_hdr) {
        if (!f.dc_type && !same_id(f.t, by_name(hdr, kType))) return false;
        if (!f.dc_channel && !same_id(f.ch, by_name(hdr, kChannel))) return false;
    }
    if (!f.dc_sender && !same_id(f.s, by_name(hdr, kSender))) return false;
    O hc = by_name(hdr, kCluster), hl = by_name(hdr, kLabel);
    const bool dc_msg_grp = truth(by_name(hdr, kDcC)), dc_msg_lbl = truth(by_name(hdr, kDcL));
    if (!f.dc_cluster && !dc_msg_grp && !same_id(f.c, hc)) return false;
    if (!f.dc_label && !dc_msg_lbl && !same_id(f.l, hl)) return false;
    if (!f.dc_cluster && !dc_msg_lbl && !is_cluster_member(f.c, hl, false, false)) return false;
    if (!dc_msg_grp && !f.dc_label && !is_cluster_member(hc, f.l, false, false)) return false;
    if (truth(by_name(hdr, kBcast))) return broadcast_match(c, f, hdr, fw_hdr);
    const bool dc_msg_rcv = truth(by_name(hdr, kDcR));
    if (!f.dc_receiver && !dc_msg_rcv && !same_id(f.r, by_name(hdr, kReceiver))) return false;
    return dc_msg_rcv ? g_anony_addr : true;
}

void bind_card(py::module_& m) {
    auto cls = basetypes2::object_class<RegCard, basetypes2::AbsSlotsObject>(m, "_DispatchRegCard");
    cls.attr("__doc__") = "One registration of a dispatch registry: a dispatch filter with its target.";
    def_init(cls, &card_init, py::arg("dispSieve_"), py::arg("agent_"), py::arg("callback_") = py::none());
    cls.def_property_readonly("isValid", [](py::handle self) { return !cpart(self).f.is_none(); });
    cls.def_property_readonly("dispatchFilter", [](py::handle self) { return cpart(self).f; });
    cls.def_property_readonly("dispatchTarget", [](py::handle self) { return cpart(self).t; });
    cls.def("IsMatchingMsg", &card_match, py::arg("msgHdr_"));
    cls.def("__eq__", &card_eq, py::arg("other_"));
    cls.def(
        "__ne__", [](py::handle self, py::handle other) { return !card_eq(self, other); }, py::arg("other_"));
    cls.def("__hash__", [](py::handle self) -> Py_hash_t {
        const RegCard& c = cpart(self);
        if (c.f.is_none()) throw py::type_error("an invalid registration card has no hash value");
        return card_hash(c);
    });
    cls.def("_ToString", [](py::handle self) -> O {
        static const Kept kToString = Kept::interned("ToString");
        const RegCard& c = cpart(self);
        if (c.f.is_none()) return py::none();
        return by_name(c.f, kToString)();
    });
    def_noargs<&card_clean_up>(cls, "_CleanUp");
    g_card_cls.set(cls);
    g_card_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// _DispatchRegistry

/// The registrations in the order of their first insertion, with an index from the card's
/// hash to the cards of that hash (a bucket: equality decides which one is meant), and the
/// routing index: every registration filed by the receiver, cluster and label of its filter,
/// so that a target lookup asks only the cards that may let its header through. The mutex
/// guards the table and the index only: cards are built, matched and cleaned up outside it,
/// and a target lookup matches against a snapshot of the cards it asks.
struct Registry : basetypes2::AbsSlotsObject {
    struct Entry;
    using Iter = std::list<Entry>::iterator;
    /// Entries by their place in the table (their sequence number): table order.
    using Bucket = std::map<unsigned long long, Iter>;
    /// Where an entry is filed for one id of its filter: with the filters that do not care
    /// about the id (`any`), or under the id's value.
    struct Slot {
        bool any = false;
        long long key = 0;
    };
    struct Entry {
        Py_hash_t h;
        O card;
        unsigned long long seq = 0;
        bool asked = false;  // filed with the cards every lookup asks
        Slot r, c, l;
        PyTypeObject* agent_class = nullptr;  // counted in agent_classes (outside `asked`)
    };
    /// The entries filed by one id of their filters.
    struct IdIndex {
        std::unordered_map<long long, Bucket> by;
        Bucket any;
        void clear() { by.clear(), any.clear(); }
        /// How many entries a lookup of `key` asks.
        size_t count(long long key) const {
            auto it = by.find(key);
            return any.size() + (it == by.end() ? 0 : it->second.size());
        }
    };
    RankedMutex<std::recursive_mutex> m{lockorder::Rank::disp_registry};
    bool valid = false;
    bool task = false;
    std::list<Entry> order;
    std::unordered_multimap<Py_hash_t, Iter> index;
    // The routing index: by receiver (a header that is no broadcast), by cluster and by label (a
    // broadcast); the cards whose filter or target it cannot vouch for are in `asked`. `stamp` is
    // index_stamp() when the entries were last filed; `next_seq` numbers the insertions.
    IdIndex receivers, clusters, labels;
    Bucket asked;
    unsigned long long next_seq = 0, stamp = 0;
    // The classes of the agents of the filed entries outside `asked`, with the number of such
    // entries: a class that no longer keeps the runnable's own operating query makes every lookup
    // ask every card.
    struct AgentClass {
        O cls;  // held while counted
        size_t entries;
    };
    std::unordered_map<PyTypeObject*, AgentClass> agent_classes;
    // The drop of invalid targets: `clean_gen` is rv::state_generation() read before a drop that
    // found every target valid with answers that change only with a counted state change, and
    // `clean_seq` the number the next insertion got then (a drop at the same generation asks only
    // the cards inserted since).
    unsigned long long clean_gen = 0, clean_seq = 0;
    bool clean = false;
    // Grows with every change to what a look-up walks: an entry filed or taken out of the routing
    // index, the index cleared (file, unfile and clear_routing count it). Written under the mutex
    // with the GIL held, read with the GIL.
    unsigned long long changes = 0;

    /// The answer of the latest look-up for the dispatcher (native_targets) that the next one with
    /// an equal header takes again while nothing it read can have changed: a look-up of an exact
    /// header to one receiver or a broadcast, routed by the index, whose matches compared plain ints
    /// only and looked up no cluster (MatchRecord), whose every target validity it asked was
    /// answered by an answer only a counted state change can change, and which asked no target's
    /// equality (nor, for a broadcast, any agent's kind or task id by name). It stands while the
    /// table (`changes`), the targets, cards and filters constructed in place (index_stamp()) and
    /// the state generation are as they were, every filed agent class keeps the runnable's own
    /// operating query (as the routing asks), every card walked holds the same valid filter and
    /// target, every target asked holds its agent, and every agent a broadcast's match asked gives
    /// the same answers in C++ again (its class or instance may have replaced a member since).
    struct Answer {
        O targets;  ///< the list handed out, never changed (null: no answer kept)
        unsigned long long changes = 0, stamp = 0, gen = 0;
        coremessagehdr::Query q;  ///< the header's reading (its ids held in `ids`)
        unsigned compared = 0;    ///< the ids the matches compared (bits of HeaderId), the receiver always
        O ids[kHdrIds];
        /// A card walked, as it was then, and what was asked of its target's validity.
        struct Walked {
            enum Asked : unsigned char { kNotAsked, kValid, kInvalid };
            O card, f, t;
            const PyObject* a;  ///< the target's agent then (compared, never followed: the target holds it)
            const RegCard* c;
            const dispsieve::DispatchFilter* fp;
            const DispatchTarget* tp;
            Asked asked;
            /// The agent's class when it is one of agent_classes (asked there already), else null.
            const PyTypeObject* filed_class;
            /// A broadcast's match: the agent's answers to its questions (MatchRecord::bcast, asked
            /// again), with its task id; -1 where none were asked.
            int bcast = -1;
            O atid;
        };
        std::vector<Walked> walked;
    };
    /// Replaced whole (std::swap: pointer moves, no Python code), the answer it held dropped after:
    /// a release that runs Python code finds no half-made answer.
    Answer answer;
};

Kept g_registry_cls;

// The registry's query that the dispatcher runs in C++ while a registry keeps it, and the
// registrations that the dispatcher and the runnables run in C++ likewise.
enum RegistryMember { kTargets, kInsert, kErase };
NativeMembers g_registry_members("_DispatchRegistry",
                                 {"_GetAllDispatchTargets", "_InsertDispatchFilter", "_EraseDispatchFilter"});
constexpr uint64_t bit(RegistryMember m) { return NativeMembers::bit(m); }

Registry& rpart(py::handle self) { return pyinternals::part_of_class<Registry>(self, g_registry_cls); }

/// The cards a lookup walks, each held: a few in place (a routed lookup asks one or two), the
/// others on the heap. Made on the walk's own frame, so that a walk that runs while another walks
/// on this thread (a card's query by name can run application code that sends) has its own.
class CardList {
public:
    CardList() = default;
    CardList(const CardList&) = delete;
    CardList& operator=(const CardList&) = delete;
    void reserve(size_t n) {
        if (n > kFew) more_.reserve(n);
    }
    void push_back(const O& card) {
        if (more_.empty() && n_ < kFew) {
            few_[n_++] = card;
            return;
        }
        if (more_.empty()) {  // the ones in place move first, in their order
            for (size_t i = 0; i < n_; ++i) more_.push_back(std::move(few_[i]));
            n_ = 0;
        }
        more_.push_back(card);
    }
    const O* begin() const { return more_.empty() ? few_ : more_.data(); }
    const O* end() const { return begin() + (more_.empty() ? n_ : more_.size()); }

private:
    static constexpr size_t kFew = 4;
    O few_[kFew];
    size_t n_ = 0;
    std::vector<O> more_;
};

/// The filed card equal to `card` (same hash: the card itself, or an equal one), or a null object.
/// The cards of the hash are collected under the mutex and compared with it given back: an
/// equality asks the targets' validity, which may ask an agent by name. `changes`: the table's count
/// of changes as they were collected (the caller's step under the mutex stands while it is the same).
O equal_card(Registry& r, Py_hash_t h, py::handle card, unsigned long long& changes) {
    CardList same_hash;
    {
        LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
        changes = r.changes;
        auto range = r.index.equal_range(h);
        for (auto it = range.first; it != range.second; ++it) same_hash.push_back(it->second->card);
    }
    for (const O& c : same_hash)
        if (c.ptr() == card.ptr() || card_eq(c, card)) return c;
    return O();
}

/// The entry of the filed card `card` (compared as the object), or order.end(). Mutex held.
std::list<Registry::Entry>::iterator entry_of(Registry& r, Py_hash_t h, py::handle card) {
    assert_held(r.m);
    auto range = r.index.equal_range(h);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->card.ptr() == card.ptr()) return it->second;
    return r.order.end();
}

/// The value an id is filed under, for an id whose equality is that of its integer value (a plain
/// integer or a member of the engine's own id enumerations); false for any other id (its card is
/// asked by every lookup).
bool id_key(py::handle id, long long& key) {
    PyObject* o = id.ptr();
    bool plain = PyLong_CheckExact(o) || PyBool_Check(o);
    for (md::IdEnum e : {md::kType, md::kChannel, md::kCluster, md::kLabel, md::kPeer})
        plain = plain || Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(md::enum_type(e).ptr());
    if (!plain) return false;
    int overflow = 0;
    key = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (key == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow;
}

/// The slots of `e` in the routing index: false when the index cannot vouch for its card, whose
/// match and target validity must then be asked by every lookup: a filter that is no longer
/// valid or whose receiver, cluster or label is filed by no value, a callback target (its
/// callable is asked by name), an agent whose operating state was asked by name when the target
/// was made (DispatchTarget::own). Asks nothing by name itself.
bool slots_of(Registry::Entry& e) {
    const RegCard& c = cpart(e.card);
    if (c.f.is_none() || c.t.is_none()) return false;
    const dispsieve::DispatchFilter* f = dispsieve::filter_part(c.f);
    if (!f || !f->valid) return false;
    const DispatchTarget& t = tpart(c.t);
    if (t.a.is_none() || !t.c.is_none() || !t.own) return false;
    if (!ifdispenvoy::class_keeps_operating_query(Py_TYPE(t.a.ptr()))) return false;
    auto slot = [](bool dc, py::handle id, Registry::Slot& s) {
        s.any = dc;
        return dc || id_key(id, s.key);
    };
    return slot(f->dc_receiver, f->r, e.r) && slot(f->dc_cluster, f->c, e.c) && slot(f->dc_label, f->l, e.l);
}

/// Files `e` in the routing index. Mutex held.
void file(Registry& r, Registry::Iter e) {
    assert_held(r.m);
    ++r.changes;
    e->asked = !slots_of(*e);
    e->agent_class = nullptr;
    if (!e->asked) {
        const DispatchTarget& t = tpart(cpart(e->card).t);
        PyTypeObject* tp = Py_TYPE(t.a.ptr());
        auto it = r.agent_classes.find(tp);
        if (it == r.agent_classes.end())
            it = r.agent_classes
                     .emplace(tp, Registry::AgentClass{py::reinterpret_borrow<O>(reinterpret_cast<PyObject*>(tp)), 0})
                     .first;
        ++it->second.entries;
        e->agent_class = tp;
    }
    if (e->asked) {
        r.asked.emplace(e->seq, e);
        return;
    }
    auto put = [&](Registry::IdIndex& x, const Registry::Slot& s) { (s.any ? x.any : x.by[s.key]).emplace(e->seq, e); };
    put(r.receivers, e->r), put(r.clusters, e->c), put(r.labels, e->l);
}

/// Takes `e` out of the routing index (where file put it). Mutex held.
void unfile(Registry& r, Registry::Iter e) {
    assert_held(r.m);
    ++r.changes;
    if (e->asked) {
        r.asked.erase(e->seq);
        return;
    }
    auto cls = r.agent_classes.find(e->agent_class);
    if (cls != r.agent_classes.end() && --cls->second.entries == 0) r.agent_classes.erase(cls);
    auto take = [&](Registry::IdIndex& x, const Registry::Slot& s) {
        if (s.any) {
            x.any.erase(e->seq);
            return;
        }
        auto it = x.by.find(s.key);
        if (it == x.by.end()) return;
        it->second.erase(e->seq);
        if (it->second.empty()) x.by.erase(it);
    };
    take(r.receivers, e->r), take(r.clusters, e->c), take(r.labels, e->l);
}

void clear_routing(Registry& r) {
    ++r.changes;
    r.receivers.clear(), r.clusters.clear(), r.labels.clear();
    r.asked.clear();
    r.agent_classes.clear();
}

/// Files every entry anew when a filter, target or card changed in place since they were filed.
/// Mutex held.
void refresh_routing(Registry& r) {
    assert_held(r.m);
    const unsigned long long now = index_stamp();
    if (r.stamp == now) return;
    clear_routing(r);
    for (auto e = r.order.begin(); e != r.order.end(); ++e) file(r, e);
    r.stamp = now;
}

void unlink(Registry& r, std::list<Registry::Entry>::iterator e) {
    unfile(r, e);
    auto range = r.index.equal_range(e->h);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == e) {
            r.index.erase(it);
            break;
        }
    r.order.erase(e);
}

/// A new valid card for the arguments, or None (an invalid one is cleaned up). While the card
/// class keeps its own __init__, the class's allocation and that __init__'s body run here (no
/// class call through the host).
O new_card(py::handle sieve, py::handle agent, py::handle cb) {
    O card;
    if (g_card_members.type_keeps(g_card_cls.get(), bit(kCardInit))) {
        card = allocate(g_card_cls);
        card_init(card, sieve, agent, cb);
    } else {
        card = g_card_cls.get()(sieve, agent, cb);
    }
    if (cpart(card).f.is_none()) {
        basetypes2::clean_up(card);
        return py::none();
    }
    return card;
}

/// The insertion of a new valid card: filed unless an equal card is filed already (the card then
/// goes), and its cluster registered where clusters are made at registration. Kept out of line:
/// reg_insert's frame is on the stack while the card is made, at the start of every task's run.
[[gnu::noinline]] bool insert_card(Registry& r, const O& card) {
    static const Kept kCluster = Kept::interned("clusterID"), kLabel = Kept::interned("labelID");
    const Py_hash_t h = card_hash(cpart(card));
    bool dup = false;
    for (bool filed = false; !filed;) {
        unsigned long long seen = 0;
        const O same = equal_card(r, h, card, seen);
        LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
        if (!r.valid) {
            dup = filed = true;  // cleaned up meanwhile: the card goes
        } else if (r.changes != seen) {
            continue;  // the table changed while the cards were compared: compared again
        } else if (same) {
            dup = filed = true;
        } else {
            r.order.push_back(Registry::Entry{h, card, r.next_seq++, false, {}, {}, {}});
            auto e = std::prev(r.order.end());
            r.index.emplace(h, e);
            file(r, e);
            filed = true;
        }
    }
    if (dup) {
        basetypes2::clean_up(card);
        return r.valid;
    }
    if (ssyscommons::is_auto_create_cluster_enabled()) {
        O f = cpart(card).f, c, l;
        if (!f.is_none()) {
            if (!dispsieve::own_cluster_and_label(f, c, l)) c = by_name(f, kCluster), l = by_name(f, kLabel);
            update_cluster(c, l, false, true);
        }
    }
    return true;
}

bool reg_insert(py::handle self, py::handle sieve, py::handle agent, py::handle cb) {
    Registry& r = rpart(self);
    if (!r.valid) return false;
    O card = new_card(sieve, agent, cb);
    return !card.is_none() && insert_card(r, card);
}

bool reg_erase(py::handle self, py::handle sieve, py::handle agent, py::handle cb) {
    Registry& r = rpart(self);
    if (!r.valid) return false;
    O temp = new_card(sieve, agent, cb);
    if (temp.is_none()) return false;
    const Py_hash_t h = card_hash(cpart(temp));
    O removed;
    for (bool done = false; !done;) {
        unsigned long long seen = 0;
        const O same = equal_card(r, h, temp, seen);
        if (!same) break;
        LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
        if (r.changes != seen) continue;  // the table changed while the cards were compared: compared again
        auto e = entry_of(r, h, same);
        if (e != r.order.end()) {
            removed = e->card;
            unlink(r, e);
        }
        done = true;
    }
    if (!removed) return false;
    basetypes2::clean_up(removed);
    basetypes2::clean_up(temp);
    return true;
}

/// The routing index's part for an exact header `q`: the entries filed for the ids it selects by
/// (`by` and `key`); false when it selects by none (every card is asked): a header that is invalid,
/// names no receiver or is a broadcast to every cluster and label, or whose id is filed by no
/// value, or while the class of a filed agent no longer keeps the runnable's own operating query. Of a
/// broadcast's cluster and label the one with fewer entries is taken. Mutex held.
bool route(const Registry& r, const coremessagehdr::Query& q, const Registry::IdIndex*& by, long long& key) {
    assert_held(r.m);
    if (!q.valid) return false;
    for (const auto& [tp, cls] : r.agent_classes)
        if (!ifdispenvoy::class_keeps_operating_query(tp)) return false;
    if (!q.bcast) {
        by = &r.receivers;
        return !q.dc_receiver && id_key(q.receiver, key);
    }
    long long ck = 0, lk = 0;
    const bool by_c = !q.dc_cluster && id_key(q.cluster, ck), by_l = !q.dc_label && id_key(q.label, lk);
    if (!by_c && !by_l) return false;
    if (by_c && (!by_l || r.clusters.count(ck) <= r.labels.count(lk))) {
        by = &r.clusters, key = ck;
    } else {
        by = &r.labels, key = lk;
    }
    return true;
}

/// The cards a target lookup asks, in table order: for an exact header that the routing index
/// selects by, the cards filed for its ids and those the index cannot vouch for; else every card.
/// A card left out would not let the header through, and its lookup would ask nothing by name.
/// With `table`: the table's count of changes and index_stamp() as the cards were taken, and
/// whether the index selected them (false: every card).
struct TableSeen {
    unsigned long long changes = 0, stamp = 0;
    bool routed = false;
};
void cards_to_ask(Registry& r, const coremessagehdr::Query* q, CardList& cards, TableSeen* table = nullptr) {
    LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
    refresh_routing(r);
    if (table) *table = TableSeen{r.changes, r.stamp, false};
    const Registry::IdIndex* by = nullptr;
    long long key = 0;
    if (!q || !route(r, *q, by, key)) {
        cards.reserve(r.order.size());
        for (const auto& e : r.order) cards.push_back(e.card);
        return;
    }
    if (table) table->routed = true;
    static const Registry::Bucket kNone;
    auto it = by->by.find(key);
    const Registry::Bucket* parts[] = {&r.asked, &by->any, it == by->by.end() ? &kNone : &it->second};
    Registry::Bucket::const_iterator at[3], end[3];
    for (int i = 0; i < 3; ++i) at[i] = parts[i]->begin(), end[i] = parts[i]->end();
    cards.reserve(parts[0]->size() + parts[1]->size() + parts[2]->size());
    for (;;) {  // the three parts merged by table order
        int next = -1;
        for (int i = 0; i < 3; ++i)
            if (at[i] != end[i] && (next < 0 || at[i]->first < at[next]->first)) next = i;
        if (next < 0) break;
        cards.push_back(at[next]->second->card);
        ++at[next];
    }
}

/// Whether the list `l` holds a target equal to `t`. An equality asked (of two targets of one agent,
/// or of one that does not keep the class's own) is a road of the host-ran count (rv::compare).
bool contains_equal(const py::list& l, py::handle t) {
    if (PyList_GET_SIZE(l.ptr()) == 0) return false;
    const DispatchTarget* tp = g_target_members.native<DispatchTarget>(t, bit(kEq));
    for (py::handle x : l) {
        if (x.ptr() == t.ptr()) return true;
        // Two targets of different agents that keep the own equality are never equal (whatever
        // their validity).
        if (tp)
            if (const DispatchTarget* xp = g_target_members.native<DispatchTarget>(x, bit(kEq)))
                if (xp->a.ptr() != tp->a.ptr()) continue;
        if (compare(x, t, Py_EQ)) return true;
    }
    return false;
}

/// Two ids of exact headers that compare alike with every id (plain_int): the same object, or
/// plain ints of one value.
bool same_plain(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (!a || !b || !plain_int(a) || !plain_int(b)) return false;
    int oa = 0, ob = 0;
    const long long va = PyLong_AsLongLongAndOverflow(a.ptr(), &oa), vb = PyLong_AsLongLongAndOverflow(b.ptr(), &ob);
    if (oa || ob) return compare(a, b, Py_EQ);  // exact ints beyond 64 bits: no Python code either
    return va == vb;
}

/// Whether the readings of two exact headers answer every question a match or the routing asks
/// alike: the same flags, and the ids `compared` the same (same_plain).
bool same_reading(const coremessagehdr::Query& a, const coremessagehdr::Query& b, unsigned compared) {
    if (a.valid != b.valid || a.internal != b.internal || a.bcast != b.bcast || a.g_bcast != b.g_bcast ||
        a.fw_bcast != b.fw_bcast || a.x_bcast != b.x_bcast || a.dc_cluster != b.dc_cluster ||
        a.dc_label != b.dc_label || a.dc_receiver != b.dc_receiver || a.fw != b.fw)
        return false;
    for (unsigned left = compared; left; left &= left - 1) {
        const int i = __builtin_ctz(left);
        if (!same_plain(a.*kHeaderIds[i], b.*kHeaderIds[i])) return false;
    }
    return true;
}

/// Whether the registry's kept answer (Registry::Answer) stands for the exact header `q` at the
/// state generation `gen`. Asks nothing by name and runs no Python code.
bool answer_stands(Registry& r, const coremessagehdr::Query& q, unsigned long long gen) {
    const Registry::Answer& a = r.answer;
    if (!a.targets || a.changes != r.changes || a.gen != gen || a.stamp != index_stamp()) return false;
    if (!same_reading(a.q, q, a.compared)) return false;
    for (const auto& [tp, cls] : r.agent_classes)  // as the routing asks
        if (!ifdispenvoy::class_keeps_operating_query(tp)) return false;
    for (const Registry::Answer::Walked& w : a.walked) {
        if (w.c->f.ptr() != w.f.ptr() || w.c->t.ptr() != w.t.ptr() || !w.fp->valid) return false;
        if (w.asked == Registry::Answer::Walked::kNotAsked) continue;
        const DispatchTarget& t = *w.tp;
        if (t.a.ptr() != w.a || !t.c.is_none()) return false;
        PyTypeObject* agent_class = Py_TYPE(t.a.ptr());
        if (agent_class != w.filed_class && !ifdispenvoy::class_keeps_operating_query(agent_class)) return false;
        if (w.asked == Registry::Answer::Walked::kValid && !t.stands_at(gen)) return false;
        if (w.bcast >= 0) {  // the broadcast's questions to the agent, answered in C++ again
            O atid;
            const int own = agent_broadcast_answers(t.a, atid);
            if (own != w.bcast || !same_plain(atid, w.atid)) return false;
        }
    }
    return true;
}

/// The registry's kept answer for the exact header `q` when it stands at the state generation read now (`gen`),
/// else a null object. Asks nothing by name and runs no Python code.
O kept_answer(Registry& r, const coremessagehdr::Query& q, unsigned long long& gen) {
    gen = state_generation();
    if (!r.valid || !answer_stands(r, q, gen)) return O();
    return r.answer.targets;
}

O targets_of(py::handle self, py::handle hdr, bool* tracked, unsigned long long* gen,
             const coremessagehdr::Query* known = nullptr) {
    if (tracked) {
        *gen = state_generation();  // before any target is asked
        *tracked = true;
    }
    Registry& r = rpart(self);
    if (!r.valid) return py::none();
    // An exact header is read once for every card (its fields held here while the cards run);
    // a caller that read it just before hands its reading on.
    coremessagehdr::Query own_q;
    const bool exact = known || read_header_query(hdr, own_q);
    const coremessagehdr::Query& q = known ? *known : own_q;
    // The callbacks' list is made at the first callback target (most answers have none).
    py::list agents;
    O callbacks;
    O held[] = {py::reinterpret_borrow<O>(q.type),    py::reinterpret_borrow<O>(q.channel),
                py::reinterpret_borrow<O>(q.cluster), py::reinterpret_borrow<O>(q.label),
                py::reinterpret_borrow<O>(q.sender),  py::reinterpret_borrow<O>(q.receiver)};
    (void)held;
    // An exact header that is no broadcast, with a don't-care cluster, is matched before the
    // target's validity is asked where its match compares ids only (it checks no id, reports
    // nothing and asks no agent): its label is don't-care too, or the card's filter has a
    // don't-care cluster (no cluster membership is looked up either way). A card it does not
    // match then costs no query.
    const bool ids_only_hdr = exact && q.valid && !q.bcast && q.dc_cluster;
    // Whether this answer may be kept (Registry::Answer), with what it read.
    bool keep = tracked && exact && q.valid;
    MatchRecord rec;
    TableSeen table;
    std::vector<Registry::Answer::Walked> walked;
    CardList cards;
    cards_to_ask(r, exact ? &q : nullptr, cards, keep ? &table : nullptr);
    keep = keep && table.routed;
    for (const O& card : cards) {
        const RegCard& c = cpart(card);
        O t = c.t;
        if (t.is_none()) continue;
        DispatchTarget& tp = tpart(t);
        const dispsieve::DispatchFilter* fp = ids_only_hdr && !c.f.is_none() ? dispsieve::filter_part(c.f) : nullptr;
        const bool match_first = ids_only_hdr && (q.dc_label || (fp && fp->valid && fp->dc_cluster));
        MatchRecord* noted = keep ? &rec : nullptr;
        // A card without a valid filter lets nothing through until it is made anew (counted in
        // index_stamp()): it is not noted.
        Registry::Answer::Walked* w = nullptr;
        if (keep) {
            const dispsieve::DispatchFilter* f = c.f.is_none() ? nullptr : dispsieve::filter_part(c.f);
            if (f && f->valid) {
                walked.push_back(
                    {card, c.f, t, tp.a.ptr(), &c, f, &tp, Registry::Answer::Walked::kNotAsked, nullptr, -1, O()});
                w = &walked.back();
            }
        }
        // The agent's answers to a broadcast's questions, as the card's match noted them.
        auto note_bcast = [&] {
            if (w && noted) w->bcast = rec.bcast, w->atid = std::move(rec.atid);
            if (noted) rec.bcast = -1;
        };
        if (match_first && !card_match_with(card, hdr, &q, noted)) {
            note_bcast();
            continue;
        }
        bool t_tracked = false;
        const bool ok = tracked ? valid_at(tp, t_tracked, *gen) : valid(tp);
        keep = keep && t_tracked;
        if (w) w->asked = ok ? Registry::Answer::Walked::kValid : Registry::Answer::Walked::kInvalid;
        if (!ok) continue;
        if (!match_first) {
            const bool matched = card_match_with(card, hdr, exact ? &q : nullptr, noted);
            note_bcast();
            if (!matched) continue;
        }
        if (!t_tracked && tracked) *tracked = false;
        if (!tp.c.is_none() && !callbacks) callbacks = py::list();
        py::list into = py::reinterpret_borrow<py::list>(tp.c.is_none() ? agents : callbacks);
        // (an answer kept is one that asked no target's equality)
        const hostran::Since unasked("dispcatalog:targets-unasked", keep);
        const bool held = contains_equal(into, t);
        keep = keep && unasked.valid();
        if (!held) into.append(t);
    }
    O answer;
    if (!callbacks || PyList_GET_SIZE(callbacks.ptr()) == 0) {
        answer = std::move(agents);
    } else if (agents.empty()) {
        answer = std::move(callbacks);
    } else {
        py::list out;
        for (py::handle a : agents) {
            bool shadowed = false;
            for (py::handle c : callbacks)
                if (tpart(a).a.ptr() == tpart(c).a.ptr()) {
                    shadowed = true;
                    break;
                }
            if (!shadowed) out.append(a);
        }
        for (py::handle c : callbacks) out.append(c);
        answer = std::move(out);
    }
    if (keep && rec.plain) {
        Registry::Answer a;
        a.changes = table.changes;
        a.stamp = table.stamp;
        a.gen = *gen;
        a.q = q;
        // The routing's keys: a broadcast's cluster and label, else the receiver.
        a.compared = rec.ids | (q.bcast ? (1u << kHdrCluster) | (1u << kHdrLabel) : 1u << kHdrReceiver);
        for (int i = 0; i < kHdrIds; ++i) a.ids[i] = py::reinterpret_borrow<O>(q.*kHeaderIds[i]);
        for (Registry::Answer::Walked& w : walked) {
            PyTypeObject* agent_class = Py_TYPE(w.tp->a.ptr());
            w.filed_class = r.agent_classes.count(agent_class) ? agent_class : nullptr;
        }
        a.walked = std::move(walked);
        a.targets = answer;
        std::swap(r.answer, a);  // the answer held before is dropped with `a`
    }
    return answer;
}

O reg_targets(py::handle self, py::handle hdr) { return targets_of(self, hdr, nullptr, nullptr); }

/// The cards to walk for a drop of invalid targets: none at all when the last walk found every
/// target valid and neither the table nor any counted state changed since, only the cards
/// inserted since when no counted state changed, else every card, in table order; `gen` and
/// `seq` get what this walk starts from.
std::vector<O> drop_snapshot(Registry& r, unsigned long long& gen, unsigned long long& seq) {
    gen = state_generation();  // before the table and the targets are read
    std::vector<O> cards;
    LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
    seq = r.next_seq;
    if (r.clean && r.clean_gen == gen) {
        // Insertions go to the end of the table, in the order of their numbers.
        for (auto e = r.order.rbegin(); e != r.order.rend() && e->seq >= r.clean_seq; ++e) cards.push_back(e->card);
        std::reverse(cards.begin(), cards.end());
        return cards;
    }
    cards.reserve(r.order.size());
    for (const auto& e : r.order) cards.push_back(e.card);
    return cards;
}

void reg_drop_invalid(py::handle self) {
    Registry& r = rpart(self);
    if (!r.valid) return;
    unsigned long long gen = 0, seq = 0;
    std::vector<O> stale;
    bool all_tracked = true;
    for (const O& card : drop_snapshot(r, gen, seq)) {
        O t = cpart(card).t;
        bool tracked = false;
        if (t.is_none() || !valid_tracked(tpart(t), tracked)) stale.push_back(card);
        all_tracked = all_tracked && tracked;
    }
    if (stale.empty()) {
        LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
        // A walk over the new cards alone started from a clean table: the others stay as they were.
        r.clean = all_tracked;
        r.clean_gen = gen;
        r.clean_seq = seq;
        return;
    }
    std::vector<O> removed;
    {
        LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
        for (const O& card : stale)
            for (auto e = r.order.begin(); e != r.order.end(); ++e)
                if (e->card.ptr() == card.ptr()) {
                    removed.push_back(card);
                    unlink(r, e);
                    break;
                }
    }
    for (const O& card : removed) basetypes2::clean_up(card);
}

void reg_clean_up(py::handle self) {
    Registry& r = rpart(self);
    if (!r.valid) return;
    std::list<Registry::Entry> left;
    {
        LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
        left.swap(r.order);
        r.index.clear();
        clear_routing(r);
        r.valid = false;
    }
    Registry::Answer dropped;
    std::swap(r.answer, dropped);
    for (const auto& e : left) basetypes2::clean_up(e.card);
    r.task = false;
}

size_t reg_size(Registry& r) {
    if (!r.valid) return 0;
    LockGuard<RankedMutex<std::recursive_mutex>> g(r.m);
    return r.order.size();
}

void bind_registry(py::module_& m) {
    auto cls = basetypes2::object_class<Registry, basetypes2::AbsSlotsObject>(m, "_DispatchRegistry");
    cls.attr("__doc__") = "The registrations of dispatch filters with their targets.";
    def_init(
        cls,
        [](py::handle self, py::handle bTaskRegistry_) {
            basetypes2::init_root(self);
            Registry& r = rpart(self);
            r.stamp = index_stamp();
            r.task = truth(bTaskRegistry_);
            r.valid = true;
        },
        py::arg("bTaskRegistry_") = false);
    cls.def_property_readonly("_isTaskRegistry", [](py::handle self) { return rpart(self).valid && rpart(self).task; });
    cls.def_property_readonly("_isCallbackRegistry",
                              [](py::handle self) { return rpart(self).valid && !rpart(self).task; });
    cls.def_property_readonly("_regSize", [](py::handle self) { return reg_size(rpart(self)); });
    cls.def("_InsertDispatchFilter", &reg_insert, py::arg("dispSieve_"), py::arg("dispAgent_"),
            py::arg("callback_") = py::none());
    cls.def("_EraseDispatchFilter", &reg_erase, py::arg("dispSieve_"), py::arg("dispAgent_"),
            py::arg("callback_") = py::none());
    cls.def("_GetAllDispatchTargets", &reg_targets, py::arg("msgHdr_"));
    cls.def("_DropInvalidTargets", &reg_drop_invalid);
    cls.def("_ToString", [](py::handle self) -> O {
        if (!rpart(self).valid) return py::none();
        return py::str("");
    });
    def_noargs<&reg_clean_up>(cls, "_CleanUp");
    g_registry_cls.set(cls);
    g_registry_members.bind(cls);
}

}  // namespace

int native_filter_request(py::handle registry, py::handle sieve, py::handle agent, py::handle cb, bool insert) {
    if (!g_registry_members.keeps(registry, bit(insert ? kInsert : kErase))) return -1;
    return (insert ? reg_insert : reg_erase)(registry, sieve, agent, cb) ? 1 : 0;
}

py::object native_targets(py::handle registry, py::handle hdr, bool* tracked, unsigned long long* gen,
                          const coremessagehdr::Query* known) {
    if (!g_registry_members.keeps(registry, bit(kTargets))) return O();
    if (!tracked) return targets_of(registry, hdr, tracked, gen, known);
    // The answer kept for a header like this one, when it stands (read first: nothing else is asked then).
    coremessagehdr::Query own_q;
    if (!known && read_header_query(hdr, own_q)) known = &own_q;
    if (known)
        if (O kept = kept_answer(rpart(registry), *known, *gen)) {
            *tracked = true;
            return kept;
        }
    return targets_of(registry, hdr, tracked, gen, known);
}

py::object kept_targets(py::handle registry, const coremessagehdr::Query& known, unsigned long long& gen) {
    // The part read with the member question where the registry is in the simple layout.
    Registry* r = g_registry_members.native<Registry>(registry, bit(kTargets));
    if (!r) {
        if (!g_registry_members.keeps(registry, bit(kTargets))) return O();
        r = &rpart(registry);
    }
    return kept_answer(*r, known, gen);
}

bool native_target(py::handle target, py::object& agent, py::object& callback, bool* valid_now) {
    const DispatchTarget* t =
        g_target_members.native<DispatchTarget>(target, bit(kAgent) | bit(kCallback) | bit(kValid));
    if (!t) return false;
    agent = t->a;
    callback = t->c;
    if (valid_now) *valid_now = valid(*t);
    return true;
}

bool native_target_at(py::handle target, unsigned long long gen, py::object& agent, py::object& callback,
                      py::object& atid) {
    const DispatchTarget* t =
        g_target_members.native<DispatchTarget>(target, bit(kAgent) | bit(kCallback) | bit(kValid));
    if (!t) return false;
    agent = t->a;
    callback = t->c;
    atid = t->stands_at(gen) ? t->valid_atid : O();
    return true;
}

void note_task_id(py::handle target, unsigned long long gen, py::handle atid) {
    DispatchTarget* t = g_target_members.native<DispatchTarget>(target, bit(kAgent) | bit(kCallback) | bit(kValid));
    if (t && t->stands_at(gen)) t->valid_atid = py::reinterpret_borrow<O>(atid);
}

void set_agent_task_id(AgentTaskId fn) { g_agent_task_id = fn; }
void set_agent_is_xtask(AgentFlag fn) { g_agent_is_xtask = fn; }
void set_agent_broadcast_answers(AgentBroadcastAnswers fn) { g_agent_bcast = fn; }

bool cluster_member(py::handle c, py::handle l) { return is_cluster_member(c, l, false, false); }
bool register_cluster_label(py::handle c, py::handle l) { return truth(update_cluster(c, l, false, false)); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_cluster_cls.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls").attr("_MessageCluster"));
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.corecallable");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve");
    g_header_iface.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage").attr("_ICoreMessageHeader"));
    g_anony_addr = ssyscommons::is_anonymous_addressing_enabled();
    g_self_bcast = ssyscommons::is_self_external_messaging_enabled();
    bind_cluster_map(m);
    bind_target(m);
    bind_card(m);
    bind_registry(m);
}

}  // namespace rv::dispcatalog
