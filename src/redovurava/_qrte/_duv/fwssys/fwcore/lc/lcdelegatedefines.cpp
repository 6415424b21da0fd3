// Lifecycle definitions: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::lcdelegatedefines {

namespace {

constexpr const char* kModule = "lcdelegatedefines";
Kept g_sd_request, g_op_bit, g_task_info, g_proxy_info, g_is_set, g_add, g_remove;

struct Names {
    Kept emblem = Kept::interned("taskEmblem"), error = Kept::interned("taskError"),
         cease = Kept::interned("isInLcCeaseMode"), auto_encl = Kept::interned("isAutoEnclosed"),
         encl_py = Kept::interned("isEnclosingPyThread"), driving = Kept::interned("isDrivingXTask"),
         uid = Kept::interned("dtaskUID"), name = Kept::interned("dtaskName"), ut_conn = Kept::interned("_utConn"),
         xr = Kept::interned("xrNumber"), xphase = Kept::interned("taskXPhase"), hthrd = Kept::interned("dHThrd"),
         is_alive = Kept::interned("is_alive"), thread_uid = Kept::interned("threadUID");
};
const Names& names() {
    static const Names n;
    return n;
}

/// _TaskInfo: a live view of one framework task (not owned), with the error-impact mutex
/// of the framework main task (not owned; None in every other record).
// An exact engine task's badge, error record and host thread are read in C++, and so are the
// framework main task's (acoretask::read_part); any other task's by name.
/// The badge, error record and host thread of a task that read_part answers (true, `invalid`
/// what its `_isInvalid` answers); false for any other task.
bool read_view(py::handle t, py::object& badge, py::object& error, py::object& thread, bool& invalid) {
    acoretask::AbsCoreTask* p = acoretask::read_part(t, invalid);
    if (!p) return false;
    badge = p->tb;
    error = p->te;
    thread = p->dht;
    return true;
}
/// What read_view reads of a task (`read` false: nothing, the task is asked by name), read once
/// for the queries below that follow each other with no Python code between them.
struct ViewRead {
    bool read = false, invalid = false;
    py::object badge, error, thread;
    explicit ViewRead(py::handle t) {
        if (!t.is_none()) read = read_view(t, badge, error, thread, invalid);
    }
};
bool view_invalid(py::handle t, const ViewRead& r) {
    if (t.is_none()) return true;
    if (r.read) return r.badge.is_none() || r.error.is_none();
    return t.attr(names().emblem.get()).is_none() || t.attr(names().error.get()).is_none();
}
bool view_invalid(py::handle t) { return view_invalid(t, ViewRead(t)); }
bool view_responsive(py::handle t, const ViewRead& r) {
    if (t.is_none()) return false;
    py::object th;
    if (r.read) {
        if (r.badge.is_none()) return false;
        th = r.thread;
    } else {
        if (t.attr(names().emblem.get()).is_none()) return false;
        th = t.attr(names().hthrd.get());
    }
    return !th.is_none() && taskkit::thread_alive(th);
}
bool view_responsive(py::handle t) { return view_responsive(t, ViewRead(t)); }
/// `threadUID` of a framework task as its property answers it (None while the task is invalid or
/// has no badge): a task that read_part answers and an exact badge read in C++.
py::object thread_uid(py::handle t, const ViewRead& r) {
    if (!r.read) return t.attr(names().thread_uid.get());
    if (r.invalid || r.badge.is_none()) return py::none();
    py::object uid;
    if (taskemblem::exact_thread_uid(r.badge, uid)) return uid;
    return r.badge.attr(names().thread_uid.get());
}

/// `a != b` of two thread uids: plain integers (the engine's badges keep them so) compared in C++
/// when each fits in 64 bits, anything else by the host's comparison.
bool uids_differ(const py::object& a, const py::object& b) {
    if (a.ptr() == b.ptr()) return false;
    if (PyLong_CheckExact(a.ptr()) && PyLong_CheckExact(b.ptr())) {
        int oa = 0, ob = 0;  // an exact integer never fails the conversion, it may overflow
        const long long x = PyLong_AsLongLongAndOverflow(a.ptr(), &oa), y = PyLong_AsLongLongAndOverflow(b.ptr(), &ob);
        if (oa == 0 && ob == 0) return x != y;
    }
    return compare(a, b, Py_NE);
}

struct TaskInfo : basetypes2::AbsSlotsObject {
    py::object t = py::none(), m = py::none();

    bool invalid() const { return view_invalid(t); }
    bool responsive() const { return view_responsive(t); }
};

/// _ProxyInfo: the records of the current task and (in another task) of the framework main task.
struct ProxyInfo : basetypes2::AbsSlotsObject {
    py::object ci = py::none(), mi = py::none();
};

TaskInfo& task_info(py::handle o) { return pyinternals::part_of_class<TaskInfo>(o, g_task_info); }

/// _TaskInfo's members that its C++ part answers for the proxy (the properties' own bodies).
NativeMembers g_info_members("_TaskInfo", {"_isResponsive", "_taskInst"});

bool is_task_info(py::handle o) {
    if (Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(g_task_info.ptr())) return true;
    int r = PyObject_IsInstance(o.ptr(), g_task_info.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void proxy_info_init(py::handle self, py::handle cur, py::handle main_info, bool ignore_cease) {
    ProxyInfo& p = self.cast<ProxyInfo&>();
    p.ci = py::none();
    p.mi = py::none();
    basetypes2::init_root(self);
    auto refuse = [&] { basetypes2::clean_up(self); };
    if (!acoretask::is_abs_core_task(cur) || !is_task_info(main_info)) return refuse();
    TaskInfo& main = task_info(main_info);
    // A main-task record whose task is gone has no thread to compare: the current task is
    // then another task (the record is refused below, as it is not responsive).
    py::object main_uid = py::none();
    if (!main.t.is_none()) main_uid = main.t.attr(names().thread_uid.get());
    if (compare(cur.attr(names().thread_uid.get()), main_uid, Py_NE)) {
        p.ci = g_task_info.get()(cur, py::none());
        p.mi = py::reinterpret_borrow<py::object>(main_info);
    } else {
        p.ci = py::reinterpret_borrow<py::object>(main_info);
    }
    TaskInfo& ci = task_info(p.ci);
    if (ci.invalid() || !ci.responsive()) return refuse();
    if (!p.mi.is_none() && !main.responsive()) return refuse();
    if (ignore_cease) return;
    if (truth(cur.attr(names().cease.get()))) return refuse();
    if (!p.mi.is_none() && truth(main.t.attr(names().cease.get()))) return refuse();
}

void bind_sd_request(py::module_& m) {
    g_sd_request.set(
        ClassBuilder(m, "_ELcSDRequest", basetypes::fw_enum())
            .member("eRLcFailure", kRLcFailure)
            .member("eRPreShutdown", kRPreShutdown)
            .member("eRShutdown", kRShutdown)
            .def_property_readonly("isFailureHandling",
                                   [](py::handle s) { return s.is(g_sd_request.get().attr("eRLcFailure")); })
            .def_property_readonly("isPreShutdown",
                                   [](py::handle s) { return s.is(g_sd_request.get().attr("eRPreShutdown")); })
            .def_property_readonly("isShutdown",
                                   [](py::handle s) { return s.is(g_sd_request.get().attr("eRShutdown")); })
            .unique()
            .finish());
}

void bind_op_mode_bits(py::module_& m, py::handle bitmask) {
    g_is_set.set(bitmask.attr("IsEnumBitFlagSet"));
    g_add.set(bitmask.attr("AddEnumBitFlag"));
    g_remove.set(bitmask.attr("RemoveEnumBitFlag"));
    auto test = [](int bit) {
        return [bit](py::object eOmBitMask_) { return g_is_set.get()(eOmBitMask_, op_mode_bit(bit)); };
    };
    g_op_bit.set(ClassBuilder(m, "_ELcOpModeBitFlag", basetypes::fw_int_flag())
                     .member("ebfIdle", kBfIdle)
                     .member("ebfLcNormal", kBfLcNormal)
                     .member("ebfLcPreShutdown", kBfLcPreShutdown)
                     .member("ebfLcShutdown", kBfLcShutdown)
                     .def_property_readonly("compactName",
                                            [](py::handle self) -> py::object {
                                                py::object name = self.attr("name");
                                                if (name.is_none()) return name;
                                                return name[py::slice(3, std::nullopt, std::nullopt)];
                                            })
                     .def_property_readonly("_toLcOperationModeID",
                                            [](py::handle self) {
                                                switch (int_value(self)) {
                                                    case kBfLcNormal:
                                                        return lcdecls::lc_op_mode(lcdecls::kLcNormal);
                                                    case kBfLcPreShutdown:
                                                        return lcdecls::lc_op_mode(lcdecls::kLcPreShutdown);
                                                    case kBfLcShutdown:
                                                        return lcdecls::lc_op_mode(lcdecls::kLcShutdown);
                                                    default:
                                                        return lcdecls::lc_op_mode(lcdecls::kModeIdle);
                                                }
                                            })
                     .def_property_readonly("_toLcShutdownRequest",
                                            [](py::handle self) -> py::object {
                                                switch (int_value(self)) {
                                                    case kBfLcPreShutdown:
                                                        return sd_request(kRPreShutdown);
                                                    case kBfLcShutdown:
                                                        return sd_request(kRShutdown);
                                                    default:
                                                        return py::none();
                                                }
                                            })
                     .def_static("DefaultMask", []() { return op_mode_bit(kBfIdle); })
                     .def_static("IsNormal", test(kBfLcNormal), py::arg("eOmBitMask_"))
                     .def_static("IsPreShutdown", test(kBfLcPreShutdown), py::arg("eOmBitMask_"))
                     .def_static("IsShutdown", test(kBfLcShutdown), py::arg("eOmBitMask_"))
                     .def_static(
                         "IsBitFlagSet", [](py::object m_, py::object f_) { return g_is_set.get()(m_, f_); },
                         py::arg("eOmBitMask_"), py::arg("eOmBitFlag_"))
                     .def_static(
                         "AddBitFlag", [](py::object m_, py::object f_) { return g_add.get()(m_, f_); },
                         py::arg("eOmBitMask_"), py::arg("eOmBitFlag_"))
                     .def_static(
                         "RemoveBitFlag", [](py::object m_, py::object f_) { return g_remove.get()(m_, f_); },
                         py::arg("eOmBitMask_"), py::arg("eOmBitFlag_"))
                     .unique()
                     .finish());
}

/// A record property: `neutral` while the record is invalid, else `get(record)`.
template <class F>
void record_property(py::class_<TaskInfo, basetypes2::AbsSlotsObject>& cls, const char* name, py::object neutral,
                     F get) {
    cls.def_property_readonly(name, [neutral, get](TaskInfo& r) -> py::object {
        if (r.invalid()) return neutral;
        return get(r);
    });
}

void bind_task_info(py::module_& m) {
    using basetypes2::AbsSlotsObject;
    auto cls = basetypes2::object_class<TaskInfo, AbsSlotsObject>(m, "_TaskInfo");
    def_init(
        cls,
        [](py::handle self, py::object taskInst_, py::object mm_) {
            basetypes2::init_root(self);
            TaskInfo& r = task_info(self);
            r.m = mm_;
            r.t = taskInst_;
        },
        py::arg("taskInst_"), py::arg("mm_"));
    const py::object F = py::bool_(false), N = py::none();
    auto of_task = [](const Kept& n) { return [&n](TaskInfo& r) -> py::object { return r.t.attr(n.get()); }; };
    // The emblem is held for the whole read: a task may give a new emblem object on every read
    // (and none since the validity test, which then reads as invalid).
    auto of_emblem = [](const Kept& n, py::object neutral) {
        return [&n, neutral](TaskInfo& r) -> py::object {
            py::object emblem = r.t.attr(names().emblem.get());
            if (emblem.is_none()) return neutral;
            return emblem.attr(n.get());
        };
    };
    record_property(cls, "isInLcCeaseMode", F, of_task(names().cease));
    record_property(cls, "isCoreMain", F, [](TaskInfo& r) { return py::bool_(!r.m.is_none()); });
    record_property(cls, "isAutoEnclosed", F, of_emblem(names().auto_encl, F));
    record_property(cls, "isEnclosingPyThread", F, of_emblem(names().encl_py, F));
    record_property(cls, "isDrivingXTask", F, of_emblem(names().driving, F));
    record_property(cls, "dtaskUID", N, of_emblem(names().uid, N));
    record_property(cls, "dtaskName", N, of_emblem(names().name, N));
    record_property(cls, "taskError", N, of_task(names().error));
    record_property(cls, "taskEmblem", N, of_task(names().emblem));
    record_property(cls, "utConn", N, of_task(names().ut_conn));
    record_property(cls, "xrNumber", N, of_task(names().xr));
    cls.def_property_readonly("taskXPhase", [](TaskInfo& r) -> py::object {
        if (r.invalid()) return py::reinterpret_borrow<py::object>(taskkit::xphase_na());
        return r.t.attr(names().xphase.get());
    });
    record_property(cls, "_errorImpactSyncMutex", N, [](TaskInfo& r) { return r.m; });
    cls.def_property_readonly("_isInvalid", &TaskInfo::invalid);
    cls.def_property_readonly("_isResponsive", &TaskInfo::responsive);
    cls.def_property_readonly("_taskInst", [](TaskInfo& r) { return r.t; });
    cls.def("_ToString", [](py::handle self) { return self.get_type().attr("__name__"); });
    cls.def("_CleanUp", [](TaskInfo& r) {
        r.m = py::none();
        r.t = py::none();
    });
    g_task_info.set(cls);
    g_info_members.bind(cls);
}

void bind_proxy_info(py::module_& m) {
    using basetypes2::AbsSlotsObject;
    auto cls = basetypes2::object_class<ProxyInfo, AbsSlotsObject>(m, "_ProxyInfo");
    def_init(
        cls,
        [](py::handle self, py::object curTaskInst_, py::object coreMainTaskInfo_, py::object bIgnoreCeaseMode_) {
            proxy_info_init(self, curTaskInst_, coreMainTaskInfo_, truth(bIgnoreCeaseMode_));
        },
        py::arg("curTaskInst_"), py::arg("coreMainTaskInfo_"), py::arg("bIgnoreCeaseMode_") = true);
    cls.def_property_readonly("curTaskInfo", [](ProxyInfo& p) { return p.ci; });
    cls.def_property_readonly("coreMainInfo", [](ProxyInfo& p) { return p.mi; });
    cls.def("_ToString", [](py::handle) { return py::none(); });
    cls.def("_CleanUp", [](ProxyInfo& p) {
        if (!p.ci.is_none() && !p.mi.is_none()) p.ci.attr("CleanUp")();
        p.ci = py::none();
        p.mi = py::none();
    });
    g_proxy_info.set(cls);
}

}  // namespace

// From the enumerations' value maps, without their class calls: the monitor asks them holding its
// API mutex, where Python code would let a pending signal's handler run.
py::object sd_request(int value) { return enum_member(loaded(g_sd_request, kModule), value); }
py::object op_mode_bit(int value) { return enum_member(loaded(g_op_bit, kModule), value); }

py::object make_proxy_info(py::handle cur_task, py::handle core_main_info, bool ignore_cease_mode) {
    return loaded(g_proxy_info, kModule)(cur_task, core_main_info, ignore_cease_mode);
}
void current_view(py::handle cur_task, py::handle core_main_info, py::object& viewed, bool& core_main,
                  py::handle alive_main) {
    viewed = py::none();
    core_main = false;
    if (!acoretask::is_abs_core_task(cur_task) || !is_task_info(core_main_info)) return;
    TaskInfo& main = task_info(core_main_info);
    py::object main_task = main.t;
    // each task's parts read once up to the first step that may run Python code (the host
    // thread's liveness)
    const ViewRead main_read(main_task), cur_read(cur_task);
    py::object main_uid = main_task.is_none() ? py::object(py::none()) : thread_uid(main_task, main_read);
    const bool other = uids_differ(thread_uid(cur_task, cur_read), main_uid);
    py::object t = other ? py::reinterpret_borrow<py::object>(cur_task) : main_task;
    const ViewRead& t_read = other ? cur_read : main_read;
    // the framework main task that the caller has just found responsive is not read again
    const bool main_alive = alive_main && main_task.ptr() == alive_main.ptr();
    if (view_invalid(t, t_read) || !((!other && main_alive) || view_responsive(t, t_read))) return;
    if (other && !main_alive && !view_responsive(main_task)) return;
    viewed = std::move(t);
    core_main = !other && !main.m.is_none();
}

bool is_view_invalid(py::handle task) { return view_invalid(task); }

int native_info_responsive(py::handle info, py::object* task) {
    return native_info_responsive(info, task, {}, nullptr);
}

int native_info_responsive(py::handle info, py::object* task, py::handle read_task, acoretask::AbsCoreTask* read) {
    TaskInfo* part = g_info_members.native<TaskInfo>(info, g_info_members.all());
    if (!part) return -1;
    TaskInfo& i = *part;
    bool responsive = false;
    if (read && !i.t.is_none() && i.t.ptr() == read_task.ptr()) {
        // view_responsive with what read_view would read again
        py::object th = read->tb.is_none() ? py::object(py::none()) : read->dht;
        responsive = !th.is_none() && taskkit::thread_alive(th);
    } else {
        responsive = i.responsive();
    }
    if (!responsive) return 0;
    if (task) *task = i.t;
    return 1;
}

py::object make_task_info(py::handle task, py::handle mutex) { return loaded(g_task_info, kModule)(task, mutex); }

RV_MODULE(m) {
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask");
    bind_sd_request(m);
    bind_op_mode_bits(m, bt2.attr("_EBitMask"));
    bind_task_info(m);
    bind_proxy_info(m);
}

}  // namespace rv::lcdelegatedefines
