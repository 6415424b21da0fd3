// IPC deputy: the module redovurava._qrte._duv.fwssys.fwcore.ipc.ssdcomm.
//
// _SSDeputyIPC (highest scope eFullIPC) carries out a command by walking the IPC configuration
// entities of _SSConfigIPC in declaration order. A scope filter, from the command and the target
// scope, admits the entities of the step (the class lists `__lstPre`, `__lstSemi`, `__lstFull`,
// made by the first construction and kept for the process), and each admitted entity's step
// calls the class-level `_DepInjection` of the class that owns the entity's state. The answers
// of the lock-resource guard, the task manager, the user-task connection, the token manager and
// the child-process link decide the command; the other answers are dropped. Nothing is rolled
// back after a failed entity, and nothing is caught: an exception of a target leaves the pass.
//
// The sixteen target classes, the service ids and the subsystem share are loaded with this
// module, so no call path imports anything. The subsystem-share queries are read by name from
// its module at each step. The access pass of _AppTaskConn and _XProcessLink is `id()` of the
// class object, computed anew for each call and never stored, as the two classes check it.
// It takes no lock and keeps no state between calls.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcsubsysdeputy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

namespace rv::ssdcomm {
namespace {

using O = py::object;
using lcsubsysdeputy::LcSubsysDeputy;

Kept g_type, g_cmd, g_cfg_ipc, g_entity, g_subsys_id, g_scope, g_fws_id, g_share;
Kept g_svc, g_cluster_map, g_lock_base, g_lock_guard, g_task_kit, g_xsheet, g_bag, g_startup_thread, g_task_board,
    g_app_conn, g_token_mgr, g_proc_link, g_api_ap, g_share_cls, g_lc_failure, g_api_holder;

struct SSDeputyIPC : LcSubsysDeputy {};

enum Entity : int {
    kCleanFwsTable = 100,
    kCleanMap = 101,
    kDefineFwsTable = 102,
    kLockGuard = 103,
    kTaskIDs = 104,
    kMonitorCycle = 105,
    kThreadsBag = 106,
    kStartupThread = 107,
    kTaskManager = 108,
    kTaskConn = 109,
    kProcLink = 110,
    kApiAccessLock = 111,
    kShareLock = 112,
    kSilentMode = 113,
    kApiXtor = 114,
};
enum Scope : int { kIdle = 0, kPreIPC = 1, kSemiIPC = 2, kFullIPC = 3 };

void report(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

const std::string& list_name(const char* which) {
    static const std::string pre = mangle("_SSDeputyIPC", "__lstPre"), semi = mangle("_SSDeputyIPC", "__lstSemi"),
                             full = mangle("_SSDeputyIPC", "__lstFull");
    return which[0] == 'P' ? pre : which[0] == 'S' ? semi : full;
}

void make_lists() {
    py::handle cls = g_type.get();
    if (!cls.attr(list_name("P").c_str()).is_none()) return;
    auto list = [](std::initializer_list<int> vs) {
        py::list l;
        for (int v : vs) l.append(g_entity.get()(v));
        return l;
    };
    cls.attr(list_name("P").c_str()) = list({kApiAccessLock, kShareLock, kSilentMode});
    cls.attr(list_name("S").c_str()) = list({kLockGuard, kTaskManager, kTaskIDs, kMonitorCycle, kThreadsBag,
                                             kStartupThread, kDefineFwsTable, kTaskConn, kApiXtor});
    cls.attr(list_name("F").c_str()) = list({kCleanFwsTable, kCleanMap, kProcLink, kApiXtor});
}

bool in_list(const char* which, py::handle member) {
    O l = g_type.get().attr(list_name(which).c_str());
    return !l.is_none() && l.contains(member);
}

bool share_query(const char* name) { return truth(g_share.get().attr(name)()); }

bool cmd_is(py::handle cmd, py::handle query) { return truth(cmd.attr(query)); }

/// The scope filter: whether the entity `m` takes part in the command at the target scope.
bool admit(py::handle m, int tgt, py::handle cmd) {
    const long long v = int_value(m);
    if (in_list("P", m)) {
        if (tgt != kPreIPC) return false;
        if (cmd_is(cmd, NM("isDeInject"))) return v == kShareLock;
        return cmd_is(cmd, NM("isInject"));
    }
    if (in_list("S", m)) {
        if (cmd_is(cmd, NM("isFinalize"))) return tgt == kSemiIPC ? (v == kTaskConn || v == kApiXtor) : v == kApiXtor;
        if (cmd_is(cmd, NM("isInject"))) return tgt == kSemiIPC;
        if (cmd_is(cmd, NM("isDeInject"))) return tgt == kPreIPC;
        return true;
    }
    if (in_list("F", m)) {
        if (share_query("_IsSubsysMPDisabled") && v == kProcLink) return false;
        if (cmd_is(cmd, NM("isFinalize"))) return tgt == kFullIPC && v == kProcLink;
        if (cmd_is(cmd, NM("isInject"))) return tgt == kFullIPC && v != kProcLink;
        if (cmd_is(cmd, NM("isDeInject"))) return tgt == kSemiIPC;
        return true;
    }
    return true;
}

O inject(py::handle cls) { return cls.attr(NM("_DepInjection")); }

O access_pass(py::handle cls) { return py::reinterpret_steal<O>(PyLong_FromVoidPtr(cls.ptr())); }

O deinject_cmd() { return g_cmd.get().attr("eDeInject"); }

/// The step of one entity; false in `res` when it failed. Answers false for an entity without
/// a step.
bool step(long long entity, py::handle cmd, py::handle cfg, bool& res) {
    const O none = py::none();
    const bool de = cmd_is(cmd, NM("isDeInject")), in = cmd_is(cmd, NM("isInject")),
               fin = cmd_is(cmd, NM("isFinalize"));
    switch (entity) {
        case kCleanFwsTable:
            if (de) inject(g_svc.get())(cmd, none, none);
            return true;
        case kCleanMap:
            if (de) inject(g_cluster_map.get())(cmd);
            return true;
        case kDefineFwsTable: {
            if (!in) return true;
            inject(g_svc.get())(deinject_cmd(), none, none);
            py::handle ids = g_fws_id.get();
            py::list l;
            l.append(ids.attr("eSvcMain"));
            if (share_query("_IsLogRDActiveServiceRequired")) l.append(ids.attr("eSvcLogRD"));
            if (!share_query("_IsSubsysMsgDisabled")) l.append(ids.attr("eSvcDisp"));
            if (!share_query("_IsSubsysMPDisabled")) l.append(ids.attr("eSvcProcMgr"));
            if (!share_query("_IsSubsysTmrDisabled")) l.append(ids.attr("eFwsTmrMgr"));
            inject(g_svc.get())(cmd, none, l);
            return true;
        }
        case kLockGuard: {
            O enabled = cfg.attr(NM("isLockResourceGuardEnabled"));
            if (in) inject(g_lock_base.get())(cmd, enabled);
            if (truth(enabled)) res = truth(inject(g_lock_guard.get())(cmd));
            return true;
        }
        case kTaskIDs:
            inject(g_task_kit.get())(cmd);
            return true;
        case kMonitorCycle:
            if (de)
                inject(g_xsheet.get())(cmd);
            else
                inject(g_xsheet.get())(cmd, cfg.attr(NM("lcMonCyclicRunPauseTimespanMS")));
            return true;
        case kThreadsBag:
            inject(g_bag.get())(cmd);
            return true;
        case kStartupThread:
            if (de)
                inject(g_startup_thread.get())(cmd);
            else
                inject(g_startup_thread.get())(cmd, py::arg("bFreezeUpdate_") = true);
            return true;
        case kTaskManager:
            res = truth(inject(g_task_board.get())(cmd));
            return true;
        case kTaskConn: {
            O ak = access_pass(g_app_conn.get());
            res = truth(
                inject(g_app_conn.get())(cmd, ak, (fin || de) ? none : py::reinterpret_borrow<O>(g_task_board.get())));
            return true;
        }
        case kProcLink: {
            O ak = access_pass(g_proc_link.get());
            if (de) {
                res = truth(inject(g_token_mgr.get())(cmd));
                if (res) res = truth(inject(g_proc_link.get())(cmd, ak, py::arg("pmi_") = none));
                return true;
            }
            O pmi = inject(g_svc.get())(g_cmd.get().attr("eDontCare"), g_fws_id.get().attr("eSvcProcMgr"), none);
            O tracking_off = py::bool_(share_query("_IsSubsysMPXcpTrackingDisabled"));
            res = truth(inject(g_token_mgr.get())(cmd, py::arg("bXcpTrackingDisabled_") = tracking_off));
            if (res) res = truth(inject(g_proc_link.get())(cmd, ak, py::arg("pmi_") = pmi));
            return true;
        }
        case kApiAccessLock:
            inject(g_api_ap.get())(cmd);
            return true;
        case kShareLock:
            inject(g_share_cls.get())(cmd);
            return true;
        case kSilentMode:
            inject(g_lc_failure.get())(cmd, cfg.attr(NM("coreStartupConfig")).attr(NM("_isSilentFwLogLevel")));
            return true;
        case kApiXtor:
            if (fin) inject(g_api_holder.get())(cmd);
            return true;
        default:
            return false;
    }
}

bool proc_cmd(py::handle, py::handle tgtScope_, py::handle dinjCmd_, py::handle subsysCfg_) {
    if (!py::isinstance(dinjCmd_, g_cmd.get())) {
        report(ec::VFE_00057);
        return false;
    }
    if (!py::isinstance(subsysCfg_, g_cfg_ipc.get())) {
        report(ec::VFE_00058);
        return false;
    }
    if (cmd_is(dinjCmd_, NM("isReInject"))) return true;
    // The target scope is not type-tested here; a value that is no scope matches no scope.
    const int tgt = py::isinstance<py::int_>(tgtScope_) ? static_cast<int>(saturated_int(tgtScope_)) : -1;
    bool res = true;
    for (py::handle m : g_entity.get()) {
        if (!res) {
            report(ec::VFE_00954);
            break;
        }
        if (!admit(m, tgt, dinjCmd_)) continue;
        if (!step(int_value(m), dinjCmd_, subsysCfg_, res)) {
            report(ec::VFE_00060);
            return false;
        }
    }
    return res;
}

void bind_deputy(py::module_& m) {
    auto cls = basetypes2::object_class<SSDeputyIPC, LcSubsysDeputy>(m, "_SSDeputyIPC");
    for (const char* w : {"P", "S", "F"}) cls.attr(list_name(w).c_str()) = py::none();
    g_type.set(cls);
    def_init(
        cls,
        [](py::handle self, py::handle ppass_) {
            lcsubsysdeputy::init_deputy(self, ppass_, g_subsys_id.get().attr("eIPC"), g_scope.get().attr("eFullIPC"));
            make_lists();
        },
        py::arg("ppass_"));
    cls.def("_CleanUpByOwnerRequest", &lcsubsysdeputy::clean_up_deputy)
        .def("_ProcDeputyCmd", &proc_cmd, py::arg("tgtScope_"), py::arg("dinjCmd_"), py::arg("subsysCfg_"));
}

O cls_of(const char* module, const char* name) {
    return py::module_::import((std::string("redovurava._qrte.") + module).c_str()).attr(name);
}

}  // namespace

RV_MODULE(m) {
    py::module_ dep = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcsubsysdeputy");
    py::module_ bt = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    g_cmd.set(bt.attr("_EDepInjCmd"));
    g_subsys_id.set(bt.attr("_ESubSysID"));
    g_scope.set(dep.attr("_ELcScope"));
    g_cfg_ipc.set(cls_of("_duv.fwssys.fwcore.config.ssysconfset", "_SSConfigIPC"));
    g_entity.set(g_cfg_ipc.get().attr("_EIpcConfigEntityID"));
    g_share.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons"));
    g_share_cls.set(g_share.get().attr("_SSysCommons"));
    g_fws_id.set(cls_of("_duv.fwssys.fwcore.ipc.tsk.taskkit", "_EFwsID"));
    g_task_kit.set(cls_of("_duv.fwssys.fwcore.ipc.tsk.taskkit", "_TaskKit"));
    g_bag.set(cls_of("_duv.fwssys.fwcore.ipc.tsk.taskkit", "_AutoEnclosedThreadsBag"));
    g_startup_thread.set(cls_of("_duv.fwssys.fwcore.ipc.tsk.taskkit", "_StartupThread"));
    g_svc.set(cls_of("_duv.fwssys.fwcore.ipc.fws.acoreservice", "_AbsFwService"));
    g_cluster_map.set(cls_of("_duv.fwssys.fwmsg.disp.dispcatalog", "_MsgClusterMap"));
    g_lock_base.set(cls_of("_duv.fwssys.fwcore.ipc.ipcp.lockresb", "_LockResourceBase"));
    g_lock_guard.set(cls_of("_duv.fwssys.fwcore.ipc.ipcp.lockresg", "_LockResGuard"));
    g_xsheet.set(cls_of("_duv.fwssys.fwcore.ipc.tsk.taskxsheet", "_TaskXSheet"));
    g_task_board.set(cls_of("_duv.fwssys.fwcore.ipc.tsk.taskboardimpl", "_TaskBoardImpl"));
    g_app_conn.set(cls_of("_duv.fwssys.fwmt.utask.apptaskconn", "_AppTaskConn"));
    g_token_mgr.set(cls_of("_duv.fwssys.fwmp.pxs.pxstchief", "_FwPxsTokenMgr"));
    g_proc_link.set(cls_of("_duv.fwssys.fwmp.xprocesslink", "_XProcessLink"));
    g_api_ap.set(cls_of("_duv.fwssys.fwctrl.coreapiconnap", "_CoreApiConnectorAP"));
    g_lc_failure.set(cls_of("_duv.fwssys.fwcore.lc.lcxphase", "_LcFailure"));
    g_api_holder.set(cls_of("_rfwg.gwimpl", "_HCAAFH"));
    bind_deputy(m);
}

}  // namespace rv::ssdcomm
