// Process-manager service: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcprocmgr.
//
// _SvcProcMgr, the framework service eSvcProcMgr of the runnable type eFwProcMgrRbl: the
// process table of the child processes that the framework started (class-level, a dict from
// a child's positive process unique id to its _ProcEntry, in insertion order), its 40 ms
// cycle that drops the entries of children that are gone (detaching, after giving the table's
// mutex back, the agents of dropped entries that are still attached), the joinable children for the
// join, and the teardown that detaches every remaining child from the framework.
//
// Locks: `__ma` serialises additions (only _AddProcess takes it); `__md` guards the table
// (additions, the cycle's removal, the joinable list and the teardown's hand-over of the
// table). Order: a connection's own mutex (held by a connection that adds itself), `__ma`,
// `__md`. No connection, agent or entry is asked while either is held (their members may be
// a subclass's, and an agent's queries evaluate its child): an addition hands the delegate to
// the connection and confirms its uid before it takes them (and takes the delegate back when
// the closed table refuses it); the cycle and the joinable list copy the table's entries under
// `__md` and ask their agents with it given back, and the cycle takes it again to remove the
// entries found removable that are still the table's. The teardown closes the table under
// `__md`: from then on additions are refused, so no child can land in a table that nobody walks
// any more; it detaches the children after giving `__md` back.
//
// Children whose connections let go of their platform processes before they had ended (a child's
// end is recorded once its exit data is read, a moment before the child is gone) are reaped by
// each cycle, without waiting, and by the teardown, which waits a bounded time for the ending ones,
// so that no joined child outlives the framework's join.
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxprocapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/xprocesslink.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"

namespace rv::svcprocmgr {
namespace {

namespace bt2 = basetypes2;
using O = py::object;
using H = py::handle;
using Hold = lockresb::ResourceHold;

constexpr long long kFreqMS = 40, kCeaseMS = 20, kRunLogAlertNS = 3000000000LL;
/// How long the teardown waits for the children that are ending to be gone.
constexpr long long kReapWaitMS = 1000;

Kept g_cls, g_entry_cls, g_mutex, g_xsheet, g_alert, g_rbl_type;

void oec(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

// ---------------------------------------------------------------------------------------
// _ProcEntry: one child of the table, its process agent (None after the clean-up).

struct ProcEntry : bt2::AbsSlotsObject {
    O xpa = py::none();
};

ProcEntry& epart(H self) { return self.cast<ProcEntry&>(); }

/// The entry's _xpAgent (its C++ body reads only the part).
NativeMembers g_entry_members("_ProcEntry", {"_xpAgent"});

O agent_of(H entry) {
    if (const ProcEntry* e = g_entry_members.native<ProcEntry>(entry, NativeMembers::bit(0))) return e->xpa;
    return entry.attr(NM("_xpAgent"));
}

void bind_entry(H scope) {
    auto cls = bt2::object_class<ProcEntry, bt2::AbsSlotsObject>(scope, "_ProcEntry");
    cls.attr("__doc__") = "One child process of the process table: its process agent.";
    def_init(
        cls,
        [](H self, O xpa_) {
            bt2::init_root(self);
            epart(self).xpa = std::move(xpa_);
        },
        py::arg("xpa_"));
    cls.def_property_readonly("_xpAgent", [](H self) { return epart(self).xpa; });
    cls.def("_ToString", [](H, py::args, py::kwargs) { return py::none(); });
    cls.def("_CleanUp", [](H self) { epart(self).xpa = py::none(); });
    g_entry_cls.set(cls);
    g_entry_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// _SvcProcMgr

/// Its C++ part: the API mutex `ma` and the data mutex `md` (None until a successful
/// construction, again after the clean-up) and `closed`, set under `md` by the teardown.
/// Every access with the GIL held.
struct SvcProcMgr : acoreservice::AbsFwService, ifxprocapi::ISvcProcMgr {
    O ma = py::none(), md = py::none();
    bool closed = false;

    O AddProcess(O xprocConn_, O puid_) override;
};

SvcProcMgr& part(H self) { return self.cast<SvcProcMgr&>(); }

/// The service's _fwSSM (its C++ body reads only the part).
NativeMembers g_svc_members("_SvcProcMgr", {"_fwSSM"});

/// The service's shutdown relay: from the C++ part where the service keeps _fwSSM, else by name.
O shutdown_relay(H self) {
    if (const SvcProcMgr* s = g_svc_members.native<SvcProcMgr>(self, NativeMembers::bit(0))) return s->ssm;
    return self.attr(NM("_fwSSM"));
}

const Kept& cls_name(const char* name) {
    // the private class attributes, by their mangled names
    static const Kept tbl = Kept::interned(mangle("_SvcProcMgr", "__tbl").c_str()),
                      sgltn = Kept::interned(mangle("_SvcProcMgr", "__sgltn").c_str()),
                      prf = Kept::interned(mangle("_SvcProcMgr", "__tskPrf").c_str());
    const std::string n(name);
    return n == "__tbl" ? tbl : n == "__sgltn" ? sgltn : prf;
}
O cls_attr(const char* name) { return g_cls.get().attr(cls_name(name).get()); }
/// The published instance and its task profile.
acoreservice::SingletonSlots singleton_slots() { return {g_cls, cls_name("__sgltn"), cls_name("__tskPrf")}; }
void set_cls_attr(const char* name, H v) {
    if (PyObject_SetAttr(g_cls.get().ptr(), cls_name(name).get().ptr(), v.ptr()) < 0) throw py::error_already_set();
}

bool running(H self) { return is(self, NM("isRunning")); }
bool invalid(H self) { return self.attr(NM("_rblType")).is_none(); }
bool pc(H self, H name) { return truth(self.attr(name)()); }

/// __GetTable: the class-level table, made empty on first access.
O get_table() {
    O t = cls_attr("__tbl");
    if (t.is_none()) {
        t = py::dict();
        set_cls_attr("__tbl", t);
    }
    return t;
}

/// Whether the process table holds no entry (read with the GIL, without the data mutex).
bool table_empty() {
    O t = cls_attr("__tbl");
    if (t.is_none()) return true;
    if (PyDict_CheckExact(t.ptr())) return PyDict_GET_SIZE(t.ptr()) == 0;
    return py::len(t) == 0;
}

/// The table's (key, entry) pairs, as a list of their own (the walk runs Python code).
py::list items(H tbl) {
    PyObject* it = PyDict_Check(tbl.ptr()) ? PyDict_Items(tbl.ptr()) : PySequence_List(tbl.attr("items")().ptr());
    if (!it) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(it);
}

/// One entry of the table as a walk found it: its key, the entry and the entry's agent.
struct Walked {
    O key, entry, agent;
    bool removable = false, joinable = false;
};

/// The entries of the table `tbl`, in table order: the pairs are copied (the caller holds `__md`
/// where the copy must be one step with its changes), the entries' agents and classes asked
/// afterwards (classify), with no lock held.
std::vector<Walked> walk_copy(H tbl) {
    std::vector<Walked> out;
    for (H kv : items(tbl))
        out.push_back({py::reinterpret_borrow<O>(PyTuple_GET_ITEM(kv.ptr(), 0)),
                       py::reinterpret_borrow<O>(PyTuple_GET_ITEM(kv.ptr(), 1)), O(), false, false});
    return out;
}

/// Asks each walked entry's agent whether its child is gone (removable: no agent, detached or
/// terminated) or may be joined (attached and started). Called with no lock held.
void classify(std::vector<Walked>& walked) {
    for (Walked& w : walked) {
        w.agent = agent_of(w.entry);
        H a = w.agent;
        w.removable = a.is_none() || !is(a, NM("_isAttachedToFW")) || is(a, NM("_isTerminated"));
        w.joinable = !w.removable && is(a, NM("_isStarted"));
    }
}

/// __GetProcEntryList: the keys of the removable and/or joinable entries, in table order.
py::list proc_entry_list(bool removable_only, bool joinable_only) {
    py::list out;
    if (!removable_only && !joinable_only) return out;
    std::vector<Walked> walked = walk_copy(get_table());
    classify(walked);
    for (const Walked& w : walked)
        if ((w.removable && removable_only) || (w.joinable && joinable_only)) out.append(w.key);
    return out;
}

void construct(H self) {
    SvcProcMgr& s = part(self);
    s.ma = s.md = py::none();
    s.closed = false;
    bt2::init_root(self);
    ifxprocapi::proc_mgr_type().attr("__init__")(self);
    if (!cls_attr("__sgltn").is_none()) return oec(ec::VFE_00951);
    O card = g_xsheet.get()(py::arg("runPhaseFreqMS_") = kFreqMS, py::arg("cceaseFreqMS_") = kCeaseMS);
    O alert = g_alert.get()(kRunLogAlertNS);
    if (!acoreservice::init_service(self, g_rbl_type.get().attr("eFwProcMgrRbl"), card, alert)) return;
    s.ma = lockres::new_mutex(lockorder::Rank::procmgr_api);
    s.md = lockres::new_mutex(lockorder::Rank::procmgr_data);
}

O get_instance(H bCreate_) {
    return acoreservice::singleton_instance(singleton_slots(), truth(bCreate_), ec::VFE_00952);
}

O to_string(H self) {
    if (invalid(self)) return py::none();
    O t = cls_attr("__tbl");
    const Py_ssize_t n = t.is_none() ? 0 : py::len(t);
    return coretdbengine::get_text(tid::eMisc_Shared_FmtStr_005)
        .attr("format")(self.attr(NM("_fwSID")).attr(NM("compactName")), n);
}

/// Closes the table (under `__md` when the service still has it) and detaches the agent of
/// every child left in it, after giving `__md` back; then reaps the children that are ending.
void detach_all(SvcProcMgr& s) {
    O tbl = py::none();
    {
        Hold h(s.md);
        s.closed = true;
        tbl = cls_attr("__tbl");
        set_cls_attr("__tbl", py::none());
    }
    if (!tbl.is_none()) {
        for (H kv : items(tbl)) {
            H entry = PyTuple_GET_ITEM(kv.ptr(), 1);
            O agent = agent_of(entry);
            if (!agent.is_none()) agent.attr(NM("_DetachFromFW"))();
            bt2::clean_up(entry);
        }
        tbl.attr("clear")();
    }
    xprocesslink::reap_children(kReapWaitMS);
}

void clean_up(H self) {
    SvcProcMgr& s = part(self);
    // Only the published singleton unpublishes itself (and its profile): an instance that
    // was refused or failed releases its own parts only.
    if (acoreservice::is_published(singleton_slots(), self)) {
        // a service whose teardown did not run (a failed lifecycle skips it) still lets go of
        // the children left in its table: their connections release token and handle
        if (!s.md.is_none()) detach_all(s);
        acoreservice::unpublish(singleton_slots());
    }
    O ma = s.ma;
    if (!ma.is_none()) {
        {
            Hold h(ma);
            s.ma = py::none();
            O md = std::move(s.md);
            s.md = py::none();
            if (!md.is_none()) bt2::clean_up(md);
        }
        bt2::clean_up(ma);
    }
    acoreservice::service_type().attr(NM("_CleanUp"))(self);
}

O tear_down(H self) {
    detach_all(part(self));
    return py::bool_(running(self));
}

O run_executable(H self) {
    SvcProcMgr& s = part(self);
    O ssm = shutdown_relay(self);
    if (!ssm.is_none() && is(ssm, NM("hpDrsAA"))) {
        if (is(ssm, NM("hpDrsAB"))) return py::bool_(false);
        ssm.attr(NM("_HMDrsBA"))();
    }
    O md = s.md;
    std::vector<O> removed;  // no object made while nothing leaves the table
    // Nothing to look at while the table is empty (an entry comes in under the data mutex, with
    // the GIL held: one made meanwhile is looked at in the next cycle).
    if (!md.is_none() && !table_empty()) {
        std::vector<Walked> walked;
        {
            Hold h(md);
            if (h.held() && !s.closed) walked = walk_copy(get_table());
        }
        classify(walked);        // the agents are asked with the data mutex given back
        std::vector<O> dropped;  // the entries left: released once the mutex is given back
        Hold h(md);
        if (h.held() && !s.closed) {
            O tbl = get_table();
            for (Walked& w : walked) {
                if (!w.removable) continue;
                // an entry replaced or removed meanwhile is not this walk's any more
                PyObject* now = PyDict_Check(tbl.ptr()) ? PyDict_GetItemWithError(tbl.ptr(), w.key.ptr()) : nullptr;
                if (!now && PyErr_Occurred()) throw py::error_already_set();
                if (now != w.entry.ptr()) continue;
                dropped.push_back(w.entry);
                removed.push_back(w.agent);
                if (PyObject_DelItem(tbl.ptr(), w.key.ptr()) < 0) throw py::error_already_set();
            }
        }
    }
    // an agent still attached (its connection gives no state once the lifecycle left its
    // normal mode) is detached here, else nobody releases its child's connection
    for (const O& agent : removed)
        if (!agent.is_none() && is(agent, NM("_isAttachedToFW"))) agent.attr(NM("_DetachFromFW"))();
    xprocesslink::reap_children(0);
    return py::bool_(running(self));
}

bool is_negative_int(H v) {
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
    return compare(v, py::int_(0), Py_LT);
}

/// The table key of the uid `puid` (a negative int): its magnitude as an exact int, whose
/// hash and equality run no code of an int subclass's.
O key_of(H puid) {
    O exact = py::reinterpret_steal<O>(PyNumber_Long(puid.ptr()));
    if (!exact) throw py::error_already_set();
    O key = py::reinterpret_steal<O>(PyNumber_Negative(exact.ptr()));
    if (!key) throw py::error_already_set();
    return key;
}

bool add_process(H self, H xprocConn_, H puid_) {
    SvcProcMgr& s = part(self);
    if (!running(self)) return false;
    O ssm = shutdown_relay(self);
    if (!ssm.is_none() && is(ssm, NM("hpDrsAA"))) return false;
    if (pc(self, NM("_PcHasLcAnyFailureState"))) {
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00237),
                               coretdbengine::get_text(tid::eLogMsg_SvcProcMgr_TID_001));
        return false;
    }
    if (pc(self, NM("_PcIsLcMonShutdownEnabled"))) {
        logfront::log_error_ec(coreerrorcodes::code(ec::UE_00238),
                               coretdbengine::get_text(tid::eLogMsg_SvcProcMgr_TID_001));
        return false;
    }
    if (!pc(self, NM("_PcIsLcDelegateModeNormal"))) return false;
    const int conn_ok = PyObject_IsInstance(xprocConn_.ptr(), ifxprocapi::conn_type().ptr());
    if (conn_ok < 0) throw py::error_already_set();
    O agent = conn_ok ? O(xprocConn_.attr(NM("_xprocessAgent"))) : O(py::none());
    if (!conn_ok || agent.is_none() || !is_negative_int(puid_)) {
        oec(ec::VFE_00962);
        return false;
    }
    O ma = s.ma, md = s.md;
    if (ma.is_none() || md.is_none()) return false;
    // The connection (a subclass's members asked by name) is set up before the locks are taken:
    // nobody else knows it before it is in the table.
    O key = key_of(puid_);
    xprocConn_.attr(NM("_PcSetLcDelegate"))(self.attr(NM("_PcGetLcDelegate"))());
    xprocConn_.attr(NM("_ConfirmPUID"))();
    O entry = g_entry_cls.get()(agent);
    O replaced;  // an entry the new one replaces: released once the mutexes are given back
    bool entered = false;
    {
        Hold ha(ma);
        if (ha.held()) {
            Hold hd(md);
            if (hd.held() && !s.closed) {
                O tbl = get_table();
                if (PyDict_Check(tbl.ptr())) {
                    PyObject* old = PyDict_GetItemWithError(tbl.ptr(), key.ptr());
                    if (!old && PyErr_Occurred()) throw py::error_already_set();
                    replaced = py::reinterpret_borrow<O>(old);
                }
                if (PyObject_SetItem(tbl.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
                entered = true;
            }
        }
    }
    // refused (the teardown closed the table meanwhile): the connection gives its delegate back,
    // so that its owner sees it unset
    if (!entered) xprocConn_.attr(NM("_PcSetLcDelegate"))(py::none(), py::bool_(true));
    return entered;
}

O joinable_list(H self, H lstPIDs_) {
    SvcProcMgr& s = part(self);
    if (!running(self) || pc(self, NM("_PcHasLcAnyFailureState")) || pc(self, NM("_PcIsLcMonShutdownEnabled")))
        return py::none();
    py::list out;
    O md = s.md;
    if (md.is_none()) return out;
    std::vector<Walked> walked;
    {
        Hold h(md);
        if (!h.held()) return out;
        walked = walk_copy(get_table());
    }
    classify(walked);  // the agents are asked with the data mutex given back
    for (const Walked& w : walked) {
        if (!w.joinable) continue;
        const O& agent = w.agent;
        O pid = agent.attr(NM("_xprocessPID"));
        if (pid.is_none()) continue;
        if (!lstPIDs_.is_none()) {
            const int in = PySequence_Contains(lstPIDs_.ptr(), pid.ptr());
            if (in < 0) throw py::error_already_set();
            if (!in) continue;
        }
        out.append(agent);
    }
    return out;
}

void bind_service(py::module_& m) {
    py::class_<SvcProcMgr, acoreservice::AbsFwService, ifxprocapi::ISvcProcMgr> cls(
        m, "_SvcProcMgr", py::metaclass(bt2::object_meta()),
        py::custom_type_setup(&acoreservice::service_type_setup<SvcProcMgr>));
    cls.attr("__doc__") = "The process-manager service: the table of the child processes the framework started.";
    g_cls.set(cls);
    bind_entry(cls);
    const O N = py::none();
    cls.attr("_FreqMS") = py::int_(kFreqMS);
    cls.attr("_CeaseMS") = py::int_(kCeaseMS);
    set_cls_attr("__tbl", N);
    set_cls_attr("__sgltn", N);
    set_cls_attr("__tskPrf", N);
    def_init(cls, &construct);
    cls.def_static(
        "_GetInstance", [](H b) { return get_instance(b); }, py::arg("bCreate_") = false);
    cls.def(
        "_ToString", [](H self, H, H) { return to_string(self); }, py::arg("bVerbose_") = false, py::arg("annex_") = N);
    cls.def("_CleanUp", &clean_up);
    cls.def("_TearDownExecutable", &tear_down);
    cls.def("_RunExecutable", &run_executable);
    cls.def("_AddProcess", &add_process, py::arg("xprocConn_"), py::arg("puid_"));
    cls.def("_GetJoinableList", &joinable_list, py::arg("lstPIDs_") = N);
    cls.def_static(mangle("_SvcProcMgr", "__GetTable").c_str(), &get_table);
    cls.def_static(
        mangle("_SvcProcMgr", "__GetProcEntryList").c_str(),
        [](H r, H j) { return proc_entry_list(truth(r), truth(j)); }, py::arg("bRemovableOnly_") = false,
        py::arg("bJoiniableOnly_") = false);
    cls.def_property_readonly(mangle("_SvcProcMgr", "__ma").c_str(), [](H self) { return part(self).ma; });
    cls.def_property_readonly(mangle("_SvcProcMgr", "__md").c_str(), [](H self) { return part(self).md; });
    g_svc_members.bind(cls);
}

}  // namespace

O SvcProcMgr::AddProcess(O xprocConn_, O puid_) {
    O self = py::cast(this, py::return_value_policy::reference);
    return py::bool_(add_process(self, xprocConn_, puid_));
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    g_mutex.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_rbl_type.set(tk.attr("_ERblType"));
    g_xsheet.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet").attr("_TaskXSheet"));
    g_alert.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.timekit").attr("_TimeAlert"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf");
    bind_service(m);
}

}  // namespace rv::svcprocmgr
