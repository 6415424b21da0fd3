// Task badge: the identity record of a framework task or thread (name, task id, task type,
// rights, misc-info bits, host-thread ids, service id). The module
// redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem.
//
// A badge is built by the one thread that constructs it; afterwards only the host-thread ids
// change (_UpdateRuntimeIDs). Every field access is a single read or write of one object
// reference under the GIL, so a reader on another thread sees either the old or the new id.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"

#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::taskemblem {
namespace {

using basetypes2::AbsSlotsObject;

Kept g_cls;                                       // _TaskEmblem
Kept g_misc_info;                                 // _TaskEmblem._EMiscInfo
Kept g_task_type;                                 // _ETaskType
Kept g_tt_core_main_task, g_tt_core_main_thread;  // its members eCoreMainTask, eCoreMainThread
Kept g_right_flag;                                // _ETaskRightFlag
Kept g_mask_test;                                 // _EBitMask.IsEnumBitFlagSet
Kept g_mask_add;                                  // _EBitMask.AddEnumBitFlag

/// _EMiscInfo values.
enum MiscInfo : long long {
    kEnclPyThrd = 1,
    kAutoEnclPyThrd = 2,
    kEnclStartupThrd = 4,
    kRcTask = 8,
    kExtQueueSupport = 16,
    kIntQueueSupport = 32
};

py::handle int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }

/// _TaskEmblem: valid exactly while `t` is set; a failed construction or a clean-up leaves
/// all eight fields None.
struct TaskEmblem : AbsSlotsObject {
    py::object t = py::none();    ///< task type (_ETaskType)
    py::object bm = py::none();   ///< misc-info bits (_EMiscInfo)
    py::object tid = py::none();  ///< task id
    py::object rm = py::none();   ///< rights (_ETaskRightFlag)
    py::object n = py::none();    ///< task name
    py::object nid = py::none();  ///< native id of the host thread
    py::object uid = py::none();  ///< uid of the host thread
    py::object c = py::none();    ///< service id (_EFwsID) of a framework service's task
    /// The value of `bm` (0 while it is None), set with it: the misc-info tests read it.
    long long bits = 0;
    /// The value of `tid` where it is an exact int that fits, set with it.
    UidValue tid_value;
    /// Whether `t` drives an XTask, as type_drives_xtask answered it for the member `t` (-1: not
    /// read yet); set again with `t`.
    mutable signed char drives = -1;

    bool valid() const { return !t.is_none(); }
    void clear() {
        c = py::none();
        n = py::none();
        t = py::none();
        drives = -1;
        bm = py::none();
        bits = 0;
        rm = py::none();
        nid = py::none();
        tid = py::none();
        tid_value = UidValue();
        uid = py::none();
    }
};

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

py::object member_of(const Kept& cls, long long value) { return enum_member(cls, value); }
/// `cls(member)` for a member of `cls` itself is that member.
py::object member_of(const Kept& cls, py::handle member) {
    if (Py_TYPE(member.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()))
        return py::reinterpret_borrow<py::object>(member);
    return member_of(cls, int_value(member));
}

/// The badge queries that the engine's readers answer from the C++ part (each as its property
/// does, from the part alone): for the class and its subclasses that keep them; and the class's
/// `__init__`, which a clone runs in C++ while the class keeps it, and `_Clone`.
enum Member {
    kTaskUID,
    kValid,
    kIntQueue,
    kExtQueue,
    kCoreMain,
    kDriving,
    kRcTaskQuery,
    kAutoEnclosed,
    kEnclosing,
    kThreadUID,
    kInit,
    kClone,
};
NativeMembers g_members("_TaskEmblem", {"dtaskUID", "isValid", "isSupportingInternalQueue", "isSupportingExternalQueue",
                                        "isCoreMain", "isDrivingXTask", "isRcTask", "isAutoEnclosed",
                                        "isEnclosingPyThread", "threadUID", "__init__", "_Clone"});
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }

/// The C++ part of a badge that keeps the queries `need`; null otherwise (ask it by name).
const TaskEmblem* own(py::handle badge, uint64_t need) { return g_members.native<TaskEmblem>(badge, need); }

/// The C++ part: exact instances without the generic cast.
TaskEmblem& emblem(py::handle self) { return pyinternals::part_of_class<TaskEmblem>(self, g_cls); }

void emblem_clean_up(py::handle self) { emblem(self).clear(); }

bool is_badge(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), g_cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

/// A clone's fields: the type, info and rights are members of their enumerations (the
/// enumeration's call with their value would answer these very members), so they are shared.
void copy_from(TaskEmblem& e, const TaskEmblem& src) {
    e.c = src.c;
    e.n = src.n;
    e.t = src.t;
    e.drives = src.drives;
    e.bm = src.bm;
    e.bits = src.bits;
    e.rm = src.rm;
    e.nid = src.nid;
    e.tid = src.tid;
    e.tid_value = src.tid_value;
    e.uid = src.uid;
}

void init_badge(py::handle self, py::handle taskName_, py::handle taskID_, py::handle threadUID_, py::handle taskType_,
                py::handle trMask_, py::handle threadNID_, py::handle fwsID_, py::handle bEnclHThrd_,
                py::handle bEnclSThrd_, py::handle bAEnclHThrd_, py::handle bXQ_, py::handle bIQ_, py::handle bRcTask_,
                py::handle cloneBy_) {
    basetypes2::init_root(self);
    auto& e = emblem(self);
    e.clear();
    auto fail = [&self](ec::Code code) {
        report(code);
        basetypes2::clean_up(self);
    };

    if (!cloneBy_.is_none()) {
        if (!is_badge(cloneBy_)) {
            basetypes2::clean_up(self);
            report(ec::VFE_00250);
            return;
        }
        const auto& src = emblem(cloneBy_);
        if (!src.valid() || src.tid.is_none()) {
            basetypes2::clean_up(self);
            report(ec::VFE_00251);
            return;
        }
        copy_from(e, src);
        return;
    }

    // The base utilities report a failed check themselves (and may raise the log manager's
    // fault to the creator; the fields are all None until the checks passed).
    if (!basekit::is_instance(taskID_, int_type(), true) || !basekit::is_identifier(taskName_, true) ||
        !basekit::is_instance(taskType_, g_task_type, true) || !basekit::is_instance(trMask_, g_right_flag, true)) {
        basetypes2::clean_up(self);
        return;
    }
    const bool encl = truth(bEnclHThrd_);
    if (encl) {
        if (threadNID_.is_none()) {
            if (taskkit::native_thread_ids_supported()) return fail(ec::VFE_00252);
        } else if (!basekit::is_instance(threadNID_, int_type(), true)) {
            basetypes2::clean_up(self);
            return;
        }
    } else if (truth(bEnclSThrd_) || truth(bAEnclHThrd_)) {
        return fail(ec::VFE_00253);
    } else if ((truth(bXQ_) || truth(bIQ_)) && !truth(taskType_.attr("isCoreTask"))) {
        return fail(ec::VFE_00254);
    }

    py::object type = member_of(g_task_type, taskType_);
    long long bits = 0;
    if (encl) bits |= kEnclPyThrd;
    if (truth(bEnclSThrd_)) bits |= kEnclStartupThrd;
    if (truth(bAEnclHThrd_)) bits |= kAutoEnclPyThrd;
    if (truth(bXQ_)) bits |= kExtQueueSupport;
    if (truth(bIQ_)) bits |= kIntQueueSupport;
    if (truth(bRcTask_) && (truth(type.attr("isXTaskTask")) || truth(type.attr("isXTaskThread")))) bits |= kRcTask;

    e.c = py::reinterpret_borrow<py::object>(fwsID_);
    e.n = py::reinterpret_borrow<py::object>(taskName_);
    e.t = type;
    e.drives = -1;
    e.bm = member_of(g_misc_info, bits);
    e.bits = bits;
    e.rm = member_of(g_right_flag, trMask_);
    e.nid = py::reinterpret_borrow<py::object>(threadNID_);
    e.tid = py::reinterpret_borrow<py::object>(taskID_);
    e.tid_value = UidValue();
    if (PyLong_CheckExact(taskID_.ptr())) {
        int overflow = 0;
        e.tid_value.v = PyLong_AsLongLongAndOverflow(taskID_.ptr(), &overflow);
        if (e.tid_value.v == -1 && PyErr_Occurred()) throw py::error_already_set();
        e.tid_value.fits = overflow == 0;
    }
    e.uid = py::reinterpret_borrow<py::object>(threadUID_);
}

py::object clone(const TaskEmblem& e, py::handle self) {
    if (!e.valid() || e.tid.is_none()) return py::none();
    py::object copy;
    if (g_members.type_keeps(g_cls.get(), bit(kInit))) {
        // The class's own __init__ with cloneBy_, run here without its argument dispatch.
        copy = pyinternals::allocate(g_cls.get());
        const py::handle N = Py_None;
        init_badge(copy, N, N, N, N, N, N, N, N, N, N, N, N, N, self);
    } else {
        copy = g_cls.get()(py::arg("taskName_") = py::none(), py::arg("taskID_") = py::none(),
                           py::arg("threadUID_") = py::none(), py::arg("taskType_") = py::none(),
                           py::arg("cloneBy_") = self);
    }
    const auto& ce = emblem(copy);
    if (!ce.valid() || ce.tid.is_none()) {
        basetypes2::clean_up(copy);
        return py::none();
    }
    return copy;
}

void update_runtime_ids(TaskEmblem& e, py::handle threadUID_, py::handle threadNID_) {
    if (!e.valid()) return;
    if (!threadUID_.is_none()) {
        if (!basekit::is_instance(threadUID_, int_type(), true)) return;
        e.uid = py::reinterpret_borrow<py::object>(threadUID_);
    }
    if (!threadNID_.is_none()) {
        if (!basekit::is_instance(threadNID_, int_type(), true)) return;
        e.nid = py::reinterpret_borrow<py::object>(threadNID_);
    }
}

/// Formats text `id` with `args`; None while the text database has no text for it.
template <class... Args>
py::object fmt(tid::Id id, Args&&... args) {
    py::object text = coretdbengine::get_text(id);
    if (!PyUnicode_Check(text.ptr())) return py::none();
    return text.attr("format")(std::forward<Args>(args)...);
}

py::object to_string(const TaskEmblem& e, py::handle bCompact_, py::handle bExcludeUID_) {
    if (!e.valid()) return py::none();
    py::object text = fmt(tid::eTaskEmblem_ToString_01, e.n, int_value(e.t), int_value(e.bm), int_value(e.rm));
    if (text.is_none() || truth(bCompact_)) return text;
    py::handle cd = basetypes::common_defines();
    py::object part = fmt(tid::eMisc_Shared_FmtStr_018, e.nid.is_none() ? cd.attr("_CHAR_SIGN_DASH") : e.nid);
    if (part.is_none()) return py::none();
    text = text + part;
    if (truth(bExcludeUID_)) return text;
    part = fmt(tid::eMisc_Shared_FmtStr_018, e.uid.is_none() ? cd.attr("_STR_NONE") : e.uid);
    if (part.is_none()) return py::none();
    return text + part;
}

void bind_task_emblem(py::module_& m) {
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    py::object bitmask = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_EBitMask");
    g_mask_test.set(bitmask.attr("IsEnumBitFlagSet"));
    g_mask_add.set(bitmask.attr("AddEnumBitFlag"));
    g_task_type.set(tk.attr("_ETaskType"));
    g_tt_core_main_task.set(g_task_type.get().attr("eCoreMainTask"));
    g_tt_core_main_thread.set(g_task_type.get().attr("eCoreMainThread"));
    g_right_flag.set(tk.attr("_ETaskRightFlag"));
    auto cls = basetypes2::object_class<TaskEmblem, AbsSlotsObject>(
        m, "_TaskEmblem",
        "Identity record of a task. Only the host-thread ids change after construction; each is read "
        "and written as one reference with the GIL held.");

    // The nested bit set and its static tests.
    auto test = [](long long bit) {
        return
            [bit](py::handle eInfoBitMask_) { return truth(g_mask_test.get()(eInfoBitMask_, g_misc_info.get()(bit))); };
    };
    g_misc_info.set(ClassBuilder(cls, "_EMiscInfo", basetypes::fw_int_flag())
                        .member("ebfNone", 0)
                        .member("ebfEnclPyThrd", kEnclPyThrd)
                        .member("ebfAutoEnclPyThrd", kAutoEnclPyThrd)
                        .member("ebfEnclStartupThrd", kEnclStartupThrd)
                        .member("ebfRcTask", kRcTask)
                        .member("ebfExtQueueSupport", kExtQueueSupport)
                        .member("ebfIntQueueSupport", kIntQueueSupport)
                        .def_static("DefaultMask", [] { return g_misc_info.get()(0); })
                        .def_static("IsEnclosingPyThread", test(kEnclPyThrd), py::arg("eInfoBitMask_"))
                        .def_static("IsEnclosingStartupThread", test(kEnclStartupThrd), py::arg("eInfoBitMask_"))
                        .def_static("IsAutoEnclosed", test(kAutoEnclPyThrd), py::arg("eInfoBitMask_"))
                        .def_static("IsRcTask", test(kRcTask), py::arg("eInfoBitMask_"))
                        .def_static("IsSupportingExtQueue", test(kExtQueueSupport), py::arg("eInfoBitMask_"))
                        .def_static("IsSupportingIntQueue", test(kIntQueueSupport), py::arg("eInfoBitMask_"))
                        .def_static(
                            "AddInfoBitFlag",
                            [](py::handle eInfoBitMask_, py::handle eInfoBitFlag_) {
                                return g_mask_add.get()(eInfoBitMask_, eInfoBitFlag_);
                            },
                            py::arg("eInfoBitMask_"), py::arg("eInfoBitFlag_"))
                        .unique()
                        .finish());

    def_init(cls, &init_badge, py::arg("taskName_"), py::arg("taskID_"), py::arg("threadUID_"), py::arg("taskType_"),
             py::arg("trMask_") = py::object(g_right_flag.get().attr("eAppTask")), py::arg("threadNID_") = py::none(),
             py::arg("fwsID_") = py::none(), py::arg("bEnclHThrd_") = false, py::arg("bEnclSThrd_") = false,
             py::arg("bAEnclHThrd_") = false, py::arg("bXQ_") = false, py::arg("bIQ_") = false,
             py::arg("bRcTask_") = false, py::arg("cloneBy_") = py::none());

    // The queries are host-function getters (rv::def_getter): the engine's other units read them
    // by name on every step, without the binding layer's argument dispatch.
    auto prop = [&cls](const char* name, auto f) {
        rv::def_getter(cls, name, [f](py::handle self) { return rv::as_object(f(std::as_const(emblem(self)))); });
    };
    prop("isValid", [](const TaskEmblem& e) { return e.valid(); });
    // The task-type tests: the same test of the badge's task type.
    for (const char* q : {"isCCoreThread", "isCoreThread", "isCoreTask", "isCoreMain", "isCoreMainThread",
                          "isCoreMainTask", "isXTaskThread", "isMainXTaskThread", "isXTaskTask", "isMainXTaskTask"}) {
        auto* name = new Kept(Kept::interned(q));  // process lifetime, one per query
        prop(q, [name](const TaskEmblem& e) { return e.valid() && truth(e.t.attr(name->get())); });
    }
    prop("isDrivingXTask", [](const TaskEmblem& e) {
        return e.valid() && (truth(by_name(e.t, NM("isXTaskTask"))) || truth(by_name(e.t, NM("isXTaskThread"))));
    });
    // The misc-info tests.
    static const std::pair<const char*, long long> kInfo[] = {
        {"isRcTask", kRcTask},
        {"isEnclosingPyThread", kEnclPyThrd},
        {"isEnclosingStartupThread", kEnclStartupThrd},
        {"isAutoEnclosed", kAutoEnclPyThrd},
        {"isSupportingExternalQueue", kExtQueueSupport},
        {"isSupportingInternalQueue", kIntQueueSupport},
    };
    for (const auto& [q, bit] : kInfo) {
        const long long b = bit;
        prop(q, [b](const TaskEmblem& e) { return e.valid() && (e.bits & b) != 0; });
    }
    // The rights tests: the same test of the rights mask.
    for (const char* q :
         {"hasCoreTaskRight", "hasAppTaskRight", "hasXTaskTaskRight", "hasErrorObserverTaskRight",
          "hasDieXcpTargetTaskRight", "hasDieExceptionDelegateTargetTaskRight", "hasForeignErrorListnerTaskRight"}) {
        auto* name = new Kept(Kept::interned(q));  // process lifetime, one per query
        prop(q, [name](const TaskEmblem& e) { return e.valid() && truth(e.rm.attr(name->get())); });
    }
    auto field = [](py::object TaskEmblem::*f) {
        return [f](const TaskEmblem& e) { return e.valid() ? e.*f : py::none(); };
    };
    prop("fwSID", field(&TaskEmblem::c));
    prop("dtaskUID", field(&TaskEmblem::tid));
    prop("dtaskName", field(&TaskEmblem::n));
    prop("threadUID", field(&TaskEmblem::uid));
    prop("threadNID", field(&TaskEmblem::nid));
    cls.def("_Clone", [](py::handle self) { return clone(emblem(self), self); })
        .def("_UpdateRuntimeIDs", &update_runtime_ids, py::arg("threadUID_") = py::none(),
             py::arg("threadNID_") = py::none())
        .def("_ToString", &to_string, py::arg("bCompact_") = true, py::arg("bExcludeUID_") = true);
    def_noargs<&emblem_clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &emblem_clean_up);
    g_cls.set(cls);
    g_members.bind(cls);
}

}  // namespace

py::object make(py::handle taskName, py::handle taskID, py::handle threadUID, py::handle taskType, py::handle trMask,
                py::handle threadNID, py::handle fwsID, bool enclHThrd, bool enclSThrd, bool aEnclHThrd, bool xq,
                bool iq, bool rcTask) {
    py::object self = pyinternals::allocate(loaded(g_cls, "taskemblem"));
    auto b = [](bool v) { return py::handle(v ? Py_True : Py_False); };
    init_badge(self, taskName, taskID, threadUID, taskType, trMask, threadNID, fwsID, b(enclHThrd), b(enclSThrd),
               b(aEnclHThrd), b(xq), b(iq), b(rcTask), py::none());
    return self;
}

py::object task_uid(py::handle badge) {
    py::object uid;
    if (exact_task_uid(badge, uid)) return uid;
    return by_name(badge, NM("dtaskUID"));
}

bool exact_task_uid(py::handle badge, py::object& uid) {
    const TaskEmblem* e = own(badge, bit(kTaskUID));
    if (!e) return false;
    uid = e->valid() ? e->tid : py::none();
    return true;
}

bool clones_in_cpp(py::handle badge) {
    return own(badge, bit(kClone)) != nullptr && g_members.type_keeps(g_cls.get(), bit(kInit));
}

py::object exact_clone(py::handle badge) {
    if (const TaskEmblem* e = own(badge, bit(kClone))) return clone(*e, badge);
    return py::object();
}

int exact_valid(py::handle badge) {
    const TaskEmblem* e = own(badge, bit(kValid));
    if (!e) return -1;
    return e->valid() ? 1 : 0;
}

int exact_queue_support(py::handle badge, bool internal) {
    const TaskEmblem* e = own(badge, bit(internal ? kIntQueue : kExtQueue));
    if (!e) return -1;
    return e->valid() && (e->bits & (internal ? kIntQueueSupport : kExtQueueSupport)) != 0 ? 1 : 0;
}

int exact_valid_queue(py::handle badge, bool internal, bool& queue) {
    const TaskEmblem* e = own(badge, bit(kValid) | bit(internal ? kIntQueue : kExtQueue));
    if (!e) return -1;
    if (!e->valid()) return 0;
    queue = (e->bits & (internal ? kIntQueueSupport : kExtQueueSupport)) != 0;
    return 1;
}

int exact_valid_uid(py::handle badge, py::handle& uid, UidValue* value) {
    const TaskEmblem* e = own(badge, bit(kValid) | bit(kTaskUID));
    if (!e) return -1;
    if (!e->valid()) return 0;
    uid = e->tid;
    if (value) *value = e->tid_value;
    return 1;
}

bool is_core_main(py::handle badge) {
    if (const TaskEmblem* e = own(badge, bit(kCoreMain))) {
        // the task type's own test (the core main task or thread)
        return e->valid() && (e->t.is(g_tt_core_main_task.get()) || e->t.is(g_tt_core_main_thread.get()));
    }
    return is(badge, NM("isCoreMain"));
}

namespace {

/// Whether the task type `t` (a member of _ETaskType) is one that drives an XTask: its
/// `isXTaskTask` or `isXTaskThread`, asked once per member (the members are fixed). `kept`, when
/// given, is set where the answer is one kept for the member.
bool type_drives_xtask(py::handle t, bool* kept = nullptr) {
    static std::vector<std::pair<PyObject*, bool>> known;  // members kept by their enumeration
    for (const auto& k : known)
        if (k.first == t.ptr()) {
            if (kept) *kept = true;
            return k.second;
        }
    const bool d = truth(by_name(t, NM("isXTaskTask"))) || truth(by_name(t, NM("isXTaskThread")));
    if (py::isinstance(t, g_task_type.get())) {
        known.emplace_back(t.ptr(), d);
        if (kept) *kept = true;
    }
    return d;
}

/// type_drives_xtask for the task type of a valid badge `e`, kept with the badge's part while
/// the answer is one kept for the member.
bool drives_xtask(const TaskEmblem& e) {
    if (e.drives >= 0) return e.drives == 1;
    bool kept = false;
    const bool d = type_drives_xtask(e.t, &kept);
    if (kept) e.drives = d ? 1 : 0;
    return d;
}

}  // namespace

int exact_driving(py::handle badge, bool rc) {
    const TaskEmblem* e = own(badge, bit(kDriving) | (rc ? bit(kRcTaskQuery) : 0));
    if (!e) return -1;
    if (!e->valid() || (rc && (e->bits & kRcTask) == 0)) return 0;
    return drives_xtask(*e) ? 1 : 0;
}

namespace {
/// The members exact_view and exact_flags stand in for.
constexpr uint64_t kViewMembers = bit(kValid) | bit(kAutoEnclosed) | bit(kEnclosing) | bit(kRcTaskQuery) |
                                  bit(kDriving) | bit(kTaskUID) | bit(kThreadUID);

/// The flags of the badge whose part is `e`.
void read_flags(const TaskEmblem& e, BadgeFlags& f) {
    f.valid = e.valid();
    const long long bits = f.valid ? e.bits : 0;
    f.auto_enclosed = (bits & kAutoEnclPyThrd) != 0;
    f.enclosing_py_thread = (bits & kEnclPyThrd) != 0;
    f.rc_task = (bits & kRcTask) != 0;
    f.driving = f.valid && drives_xtask(e);
}
}  // namespace

bool exact_view(py::handle badge, BadgeView& v) {
    const TaskEmblem* e = own(badge, kViewMembers);
    if (!e) return false;
    read_flags(*e, v);
    v.task_uid = v.valid ? e->tid : py::none();
    v.thread_uid = v.valid ? e->uid : py::none();
    return true;
}

bool exact_flags(py::handle badge, BadgeFlags& f) {
    const TaskEmblem* e = own(badge, kViewMembers);
    if (!e) return false;
    read_flags(*e, f);
    return true;
}

int exact_encloses_unasked(py::handle badge) {
    const TaskEmblem* e = own(badge, bit(kAutoEnclosed) | bit(kEnclosing));
    if (!e) return -1;
    if (!e->valid()) return 0;
    const long long bits = e->bits;
    return (bits & kAutoEnclPyThrd) == 0 && (bits & kEnclPyThrd) != 0 ? 1 : 0;
}

bool exact_thread_uid(py::handle badge, py::object& uid) {
    const TaskEmblem* e = own(badge, bit(kThreadUID));
    if (!e) return false;
    uid = e->valid() ? e->uid : py::none();
    return true;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    bind_task_emblem(m);
}

}  // namespace rv::taskemblem
