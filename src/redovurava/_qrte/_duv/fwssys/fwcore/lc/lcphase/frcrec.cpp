// Lifecycle state: the failure-cause records (_EFrcRecTaskType, _FrcRecord) and their list
// (_FrcRecMgr), which the state keeps, one record per failed component and thread; and the
// helpers of the module's units (task and thread identities, the state's refusal).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcphase/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/lcfaultview.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::lcphase::internal {

using lcfaultview::LcFaultView;

Kept g_rtype_cls, g_rec_type, g_mgr_type;

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

/// _LcPhase._RaiseException: SystemExit with the message while the vanilla system-exit mode
/// is on, else the internal error VFE_00413 (the message goes nowhere).
void raise_exception(py::handle msg) {
    if (vlogfront::is_vsystem_exit_enabled()) raise(host("builtins", "SystemExit"), msg);
    vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00413));
}

py::object thread_uid(py::handle thread) {
    if (thread.is_none()) return py::none();
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(thread.ptr()));
}

/// A valid framework task: an _AbsCoreTask whose isValid is true.
bool is_valid_task(py::handle t) {
    static const Kept kValid = Kept::interned("isValid");
    return !t.is_none() && acoretask::is_abs_core_task(t) && truth(t.attr(kValid.get()));
}

bool is_core_task_emblem(py::handle task) {
    static const Kept kEmblem = Kept::interned("taskEmblem"), kCore = Kept::interned("isCoreTask");
    py::object e = getattr_or_none(task, kEmblem.get());
    if (e.is_none()) return false;
    py::object c = getattr_or_none(e, kCore.get());
    return !c.is_none() && truth(c);
}

py::object host_thread(py::handle task) {
    static const Kept kThrd = Kept::interned("dHThrd");
    return task.attr(kThrd.get());
}

py::object thread_name(py::handle thread) {
    if (thread.is_none()) return py::none();
    static const Kept kName = Kept::interned("name");
    return py::str(thread.attr(kName.get()));
}

// ---------------------------------------------------------------------------------------
// _EFrcRecTaskType, _FrcRecord

enum RecTaskType { kByHThrd = 0, kByThrd = 1, kByTsk = 2 };

struct FrcRecord : LcFaultView {};

/// The alias that the application gave to the task `atask` runs, which the record's texts name:
/// None for another task and for an alias the engine made up.
py::object own_alias_of(py::handle atask) {
    py::object alias = taskkit::app_task_alias(atask);
    return alias.is_none() || taskkit::is_made_up_alias(alias) ? py::object(py::none()) : alias;
}

TaskFacts task_facts(py::handle atask) {
    TaskFacts f;
    f.given = !atask.is_none();
    f.valid = is_valid_task(atask);
    if (!f.valid) return f;
    static const Kept kUid = Kept::interned("dtaskUID"), kName = Kept::interned("dtaskName");
    f.core = is_core_task_emblem(atask);
    py::object th = host_thread(atask);
    f.thread_name = thread_name(th);
    f.thread_uid = thread_uid(th);
    f.task_uid = getattr_or_none(atask, kUid.get());
    f.task_name = getattr_or_none(atask, kName.get());
    f.alias = own_alias_of(atask);
    return f;
}

/// Whether the failure `ferr` names no task (made where no task was found for it, as on a task's
/// thread once the task manager no longer lists the task).
bool names_no_task(py::handle ferr) {
    static const Kept kUid = Kept::interned("dtaskUID");
    return getattr_or_none(ferr, kUid).is_none();
}

/// The record's copy of a failure that names no task takes the task's name and uid, as they were
/// read when the failure was recorded.
void name_task(FrcRecord& r, const TaskFacts& task) {
    if (r.fe.is_none()) return;
    static const Kept kAdapt = Kept::interned("_Adapt"), kTn = Kept::interned("taskName_"),
                      kTid = Kept::interned("taskID_");
    py::dict kw;
    kw[kTn.get()] = task.task_name;
    kw[kTid.get()] = task.task_uid;
    r.fe.attr(kAdapt.get())(**kw);
}

/// A record of the failure `ferr` of the component `cid` and, where valid, the task `task`. The
/// record keeps what its texts name (the task's id, name and alias, its host thread) as they are
/// when it is made: a failure of the task that names no task is the task's own, and names it.
void init_record(py::handle self, py::handle cid, py::handle ferr, const TaskFacts& task) {
    py::object ffe = py::bool_(false), rtt = py::none(), name, uid, alias = py::none();
    const bool adopt = task.valid && names_no_task(ferr);
    if (task.valid) {
        alias = task.alias;
        static const Kept kForeign = Kept::interned("IsForeignTaskError");
        ffe = py::bool_(!adopt && truth(ferr.attr(kForeign.get())(task.task_uid)));
        rtt = py::bool_(task.core);
        name = task.thread_name;
        uid = task.thread_uid;
    } else {
        name = thread_name(taskkit::cur_thread());
        uid = py::int_(taskkit::cur_thread_uid());
    }
    static const Kept kInit = Kept::interned("__init__");
    lcfaultview::fault_view_type().attr(kInit.get())(self, py::arg("cid_") = cid, py::arg("ferr_") = ferr,
                                                     py::arg("bFFE_") = ffe, py::arg("bRTT_") = rtt,
                                                     py::arg("thrdName_") = name, py::arg("thrdID_") = uid);
    FrcRecord& r = self.cast<FrcRecord&>();
    r.alias = std::move(alias);
    if (adopt) name_task(r, task);
}

/// A host-thread record adopts the task found on its thread: the record says whether it is a
/// framework task, its copy of the failure takes the task's name and uid, and the record its alias
/// (what the view's _UpdateTaskInfo does, with the task's members asked beforehand).
void adopt_task(FrcRecord& r, const TaskFacts& task) {
    if (r.fe.is_none()) return;
    r.rtt = py::bool_(task.core);
    name_task(r, task);
    if (!r.fe.is_none()) r.alias = task.alias;
}

/// The record's hash: the component's compact name's hash plus the thread uid, hashed.
py::object record_hash(py::handle cid, py::handle tuid) {
    static const Kept kCompact = Kept::interned("compactName");
    Py_hash_t h = PyObject_Hash(py::object(cid.attr(kCompact.get())).ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object sum = py::int_(static_cast<long long>(h)) + py::reinterpret_borrow<py::object>(tuid);
    Py_hash_t r = PyObject_Hash(sum.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(static_cast<long long>(r));
}

/// _IsMatching: the component ids equal and the record's host thread the lookup's (the
/// calling thread, or the given task's host thread). The thread uids are compared
/// themselves, so no two pairs can collide. A host-thread record found through a valid task
/// on its thread adopts that task.
bool is_matching(py::handle rec, py::handle cid, const TaskFacts& task) {
    FrcRecord& r = rec.cast<FrcRecord&>();
    if (r.fe.is_none() || !compare(cid, r.cid, Py_EQ)) return false;
    py::object tuid;
    if (!task.given) {
        tuid = py::int_(taskkit::cur_thread_uid());
    } else {
        if (!task.valid) return false;
        tuid = task.thread_uid;
        if (r.rtt.is_none() && compare(r.tid, tuid, Py_EQ)) adopt_task(r, task);
    }
    return !r.fe.is_none() && compare(r.tid, tuid, Py_EQ);
}

py::object clone_view(py::handle rec) {
    const FrcRecord& r = rec.cast<const FrcRecord&>();
    py::object rtt = r.rtt.is_none() ? py::none() : py::object(py::bool_(truth(r.rtt)));
    py::object ffe = py::bool_(!r.ffe.is_none() && truth(r.ffe));
    py::object view = lcfaultview::fault_view_type()(py::arg("cid_") = r.cid, py::arg("ferr_") = r.fe,
                                                     py::arg("bFFE_") = ffe, py::arg("bRTT_") = rtt,
                                                     py::arg("thrdName_") = r.tname, py::arg("thrdID_") = r.tid);
    if (LcFaultView* v = view.cast<LcFaultView*>()) v->alias = r.alias;
    return view;
}

void bind_record(py::module_& m) {
    g_rtype_cls.set(ClassBuilder(m, "_EFrcRecTaskType", basetypes::fw_int_flag())
                        .member("eByHThrd", kByHThrd)
                        .member("eByThrd", kByThrd)
                        .member("eByTsk", kByTsk)
                        .unique()
                        .finish());
    auto cls = basetypes2::object_class<FrcRecord, LcFaultView>(m, "_FrcRecord");
    def_init(
        cls,
        [](py::handle self, py::handle cid_, py::handle ferr_, py::handle atask_) {
            init_record(self, cid_, ferr_, task_facts(atask_));
        },
        py::arg("cid_"), py::arg("ferr_"), py::arg("atask_") = py::none());
    cls.def("__hash__",
            [](const FrcRecord& r) -> py::object {
                if (r.fe.is_none()) return py::none();
                return record_hash(r.cid, r.tid);
            })
        .def(
            "_IsMatching",
            [](py::handle self, py::handle cid_, py::handle atask_) {
                return is_matching(self, cid_, task_facts(atask_));
            },
            py::arg("cid_"), py::arg("atask_") = py::none())
        .def("_CloneFrcView", [](py::handle self) { return clone_view(self); })
        .def_static(
            mangle("_FrcRecord", "__GetHash").c_str(),
            [](py::handle cid_, py::handle tuid_) { return record_hash(cid_, tuid_); }, py::arg("cid_"),
            py::arg("tuid_"));
    g_rec_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// _FrcRecMgr

FrcRecMgr& mgr(py::handle o) { return o.cast<FrcRecMgr&>(); }

py::object first_record(const FrcRecMgr& g) { return g.ar.is_none() ? py::none() : py::object(g.ar[py::int_(0)]); }
long long mgr_size(const FrcRecMgr& g) { return g.ar.is_none() ? 0 : static_cast<long long>(py::len(g.ar)); }

py::object find_record(FrcRecMgr& g, py::handle cid, const TaskFacts& task) {
    if (cid.is_none()) {
        report(tid::eLogMsg_LcPhaseImpl_TID_001);
        return py::none();
    }
    if (g.ar.is_none()) return py::none();
    py::object found = py::none();
    py::list recs = py::reinterpret_borrow<py::list>(g.ar);
    for (py::handle rec : py::list(recs))  // every record is asked (each may adopt the task)
        if (is_matching(rec, cid, task)) found = py::reinterpret_borrow<py::object>(rec);
    return found;
}

bool add_record(FrcRecMgr& g, py::handle cid, py::handle ferr, py::handle atask, const TaskFacts& task) {
    static const Kept kClone = Kept::interned("isClone"), kTask = Kept::interned("_taskInstance");
    if (cid.is_none() || !py::isinstance(ferr, errjournal::fatal_log_type()) || !truth(ferr.attr(kClone.get()))) {
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00408));
        report(tid::eLogMsg_LcPhaseImpl_TID_002, py::str(cid), py::str(ferr));
        return false;
    }
    if (atask.is_none() && !py::object(ferr.attr(kTask.get())).is_none()) {
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00409));
        return false;
    }
    py::handle type = g_rec_type.get();
    py::object rec = type.attr("__new__")(type);
    init_record(rec, cid, ferr, task);
    if (g.ar.is_none()) g.ar = py::list();
    py::reinterpret_borrow<py::list>(g.ar).append(rec);
    return true;
}

py::object mgr_text(const FrcRecMgr& g) {
    if (g.ar.is_none() || py::len(g.ar) == 0) return py::none();
    static const Kept kToString = Kept::interned("ToString");
    py::object res = basetypes::common_defines().attr("_STR_EMPTY");
    py::list recs = py::reinterpret_borrow<py::list>(g.ar);
    for (size_t i = 0; i < py::len(recs); ++i) {
        if (i > 0) {
            if (i == 1) res = res + text(tid::eLcPhaseImpl_FrcList_ToString_001);
            res = res + text(tid::eLcPhaseImpl_FrcList_ToString_002).attr("format")(i);
        }
        res = res + py::object(recs[i].attr(kToString.get())());
    }
    return res;
}

void mgr_cleanup(FrcRecMgr& g) {
    if (g.ar.is_none()) return;
    py::list recs = py::reinterpret_borrow<py::list>(g.ar);
    for (py::handle rec : recs) rec.attr("CleanUp")();
    g.ar = py::none();
}

void bind_mgr(py::module_& m) {
    py::class_<FrcRecMgr> cls(m, "_FrcRecMgr", neutral_state<FrcRecMgr>());
    def_init(cls, [](FrcRecMgr& g) { g.ar = py::none(); });
    cls.def("__str__",
            [](const FrcRecMgr& g) -> py::object {
                py::object t = mgr_text(g);
                return t.is_none() ? py::str("") : t;
            })
        .def_property_readonly("size", [](const FrcRecMgr& g) { return mgr_size(g); })
        .def_property_readonly("firstFrcRecord", [](const FrcRecMgr& g) { return first_record(g); })
        .def_property_readonly(mangle("_FrcRecMgr", "__ar").c_str(), [](const FrcRecMgr& g) { return g.ar; })
        .def(
            "FindFrcRecord",
            [](FrcRecMgr& g, py::handle cid_, py::handle atask_) { return find_record(g, cid_, task_facts(atask_)); },
            py::arg("cid_"), py::arg("atask_") = py::none())
        .def(
            "AddFrcRecord",
            [](FrcRecMgr& g, py::handle cid_, py::handle ferr_, py::handle atask_) {
                return add_record(g, cid_, ferr_, atask_, task_facts(atask_));
            },
            py::arg("cid_"), py::arg("ferr_"), py::arg("atask_") = py::none())
        .def("ToString", [](const FrcRecMgr& g) { return mgr_text(g); })
        .def("CleanUp", [](FrcRecMgr& g) { mgr_cleanup(g); });
    g_mgr_type.set(cls);
}

}  // namespace rv::lcphase::internal
