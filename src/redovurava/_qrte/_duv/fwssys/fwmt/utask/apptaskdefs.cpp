// User-task definitions: the module redovurava._qrte._duv.fwssys.fwmt.utask.apptaskdefs.
// _EUTaskXState, the execution state of an application task as the application sees it (its
// first value is the framework task's initialized state, read when the module loads), and
// _UTaskMirror, the copy of one application task's identity, execution state and task-owned
// data that its agent, user task and connection share.
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskdefs.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/gc.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::apptaskdefs {
namespace {

// ---------------------------------------------------------------------------------------
// _EUTaskXState: nine members whose values count up by one from the initialized state.

enum Step : long long {
    kInitialized,
    kPendingRun,
    kRunning,
    kDone,
    kCanceled,
    kFailed,
    kStopping,
    kCanceling,
    kAborting,
};

long long g_first = 0;  ///< the value of eUTInitialized
Kept g_xstate_cls, g_str_none, g_scr_na, g_compound, g_serialize, g_deserialize;
PyTypeObject* g_xstate_type = nullptr;
PyTypeObject* g_mirror_type = nullptr;
/// The mirror's fields that the user task and its connection read in C++: each stands in for
/// its property alone, so a subclass that keeps the property is read in C++ too.
enum Member { kUid, kAgent, kConn, kAlias, kUpdateTaskID, kUpdateTaskCondition };
rv::NativeMembers g_members("_UTaskMirror", {"mrUTaskUID", "mrUTAgent", "mrUTConn", "mrAliasName", "_MrUpdateTaskID",
                                             "_MrUpdateTaskCondition"});

/// A state's step above eUTInitialized.
long long step_of(py::handle member) { return int_value(member) - g_first; }

bool is_started(long long s) { return s > kInitialized; }
bool is_terminated(long long s) { return s > kRunning && s < kStopping; }

py::object state_text(long long s, bool detached) {
    const tid::Id id = s < kRunning      ? tid::eEUTaskXState_ToString_02
                       : s == kRunning   ? tid::eEUTaskXState_ToString_03
                       : s == kDone      ? tid::eEUTaskXState_ToString_04
                       : s == kCanceled  ? tid::eEUTaskXState_ToString_08
                       : s == kFailed    ? tid::eEUTaskXState_ToString_05
                       : s == kStopping  ? tid::eEUTaskXState_ToString_06
                       : s == kCanceling ? tid::eEUTaskXState_ToString_09
                                         : tid::eEUTaskXState_ToString_07;
    py::object t = coretdbengine::get_text(id);
    if (!detached || is_terminated(s)) return t;
    PyObject* r = PyNumber_Add(t.ptr(), coretdbengine::get_text(tid::eEUTaskXState_ToString_01).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void bind_xstate(py::module_& m) {
    static const char* const kNames[] = {"eUTInitialized", "eUTPendingRun", "eUTRunning",   "eUTDone",    "eUTCanceled",
                                         "eUTFailed",      "eUTStopping",   "eUTCanceling", "eUTAborting"};
    ClassBuilder b(m, "_EUTaskXState", basetypes::fw_int_enum());
    for (long long s = kInitialized; s <= kAborting; ++s) b.member(kNames[s], g_first + s);
    auto is = [&b](const char* name, bool (*pred)(long long)) {
        b.def_property_readonly(name, [pred](py::handle self) { return pred(step_of(self)); });
    };
    is("isUtStarted", &is_started);
    is("isUtPendingRun", [](long long s) { return s == kPendingRun; });
    is("isUtRunning", [](long long s) { return s == kRunning; });
    is("isUtDone", [](long long s) { return s == kDone; });
    is("isUtCanceled", [](long long s) { return s == kCanceled; });
    is("isUtFailed", [](long long s) { return s == kFailed; });
    is("isUtTerminated", &is_terminated);
    is("isUtStopping", [](long long s) { return s == kStopping; });
    is("isUtCanceling", [](long long s) { return s == kCanceling; });
    is("isUtAborting", [](long long s) { return s == kAborting; });
    b.def(
        "_ToString", [](py::handle self, py::handle detached) { return state_text(step_of(self), truth(detached)); },
        py::arg("bDetached_") = true);
    py::object cls = b.unique().finish();
    g_xstate_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    g_xstate_cls.set(cls);
}

// ---------------------------------------------------------------------------------------
// _UTaskMirror.

/// _UTaskMirror's C++ part: the thirteen fields. Sharing rule: the re-entrant lock `l` (a
/// _PyRLock) guards only the task-owned data `ud`, held across its pickling and unpickling,
/// with the GIL released while a take blocks. Every other field is one reference, read or
/// written whole with the GIL held; each accessor answers from one reading of it. The task-owned
/// data is unpickled by default when read (_MrGetUData), so only the application's own objects
/// belong there, never bytes from outside the process: unpickling runs whatever code the bytes
/// name. In the neutral state (an object made with __new__) there is no lock, and the data
/// operations do nothing.
struct UTaskMirror {
    py::object a = py::none();     ///< the task agent
    py::object ust = py::none();   ///< the execution state (an _EUTaskXState member)
    py::object xp = py::none();    ///< the task's configuration
    py::object c = py::none();     ///< the user-task connection
    py::object bS = py::none();    ///< the synchronous-task flag given with the connection
    py::object bR = py::none();    ///< whether the task is callback-driven
    py::object an = py::none();    ///< the alias name
    py::object sr = py::none();    ///< the last self-check result
    py::object uid = py::none();   ///< the task id
    py::object n = py::none();     ///< the task name
    py::object l = py::none();     ///< the lock of the task-owned data
    py::object ud = py::none();    ///< the task-owned data (an object or its pickled bytes)
    py::object cuid = py::none();  ///< the compound task id, set once

    /// The mirror, its agent and connection refer to one another: visible to the collector.
    int traverse(visitproc visit, void* arg) {
        for (py::object* f : {&a, &ust, &xp, &c, &bS, &bR, &an, &sr, &uid, &n, &l, &ud, &cuid}) Py_VISIT(f->ptr());
        return 0;
    }
    void clear() {
        for (py::object* f : {&a, &ust, &xp, &c, &bS, &bR, &an, &sr, &uid, &n, &l, &ud, &cuid}) {
            py::object old = std::move(*f);
            *f = py::none();
        }
    }
};

/// _MrUpdateTaskID and _MrUpdateTaskCondition of a mirror's part.
void update_task_id(UTaskMirror& r, py::object tuid, py::object tname) {
    r.n = std::move(tname);
    r.uid = std::move(tuid);
}
void update_task_condition(UTaskMirror& r, py::object xtState, bool detach) {
    r.ust = std::move(xtState);
    if (detach) {
        r.a = py::none();
        r.c = py::none();
    }
}

void mirror_type_setup(PyHeapTypeObject* heap_type) {
    pyinternals::neutral_state_setup<UTaskMirror>(heap_type);
    gc::type_setup<UTaskMirror>(heap_type);
}

UTaskMirror& part(PyObject* self) {
    if (auto* p = g_members.native<UTaskMirror>(self, 0)) return *p;  // the simple layout, at once
    return py::handle(self).cast<UTaskMirror&>();
}

/// Holds the mirror's data lock for a scope (nothing for a mirror without one).
struct DataHold : pylocks::RLockHold {
    explicit DataHold(const UTaskMirror& m) : pylocks::RLockHold(m.l) {}
    bool taken() const { return held(); }
};

/// A state query of the mirror: false without a state; an _EUTaskXState member answers from its
/// value, any other state object from its predicates, asked by name.
struct Query {
    const char* name;
    bool (*pred)(long long);
    const char* names[2];
};
const Query kQueries[] = {
    {"mrIsStarted", &is_started, {"isUtStarted", nullptr}},
    {"mrIsDone", [](long long s) { return s == kDone; }, {"isUtDone", nullptr}},
    {"mrIsCanceled", [](long long s) { return s == kCanceled; }, {"isUtCanceled", nullptr}},
    {"mrIsFailed", [](long long s) { return s == kFailed; }, {"isUtFailed", nullptr}},
    {"mrIsStopping", [](long long s) { return s == kStopping || s == kCanceling; }, {"isUtStopping", "isUtCanceling"}},
    {"mrIsCanceling", [](long long s) { return s == kCanceling; }, {"isUtCanceling", nullptr}},
    {"mrIsAborting", [](long long s) { return s == kAborting; }, {"isUtAborting", nullptr}},
};

template <int K>
PyObject* query_entry(PyObject*, PyObject* self) {
    return c_entry([&]() -> PyObject* {
        py::object st = part(self).ust;
        bool r = false;
        if (st.is_none()) {
        } else if (Py_TYPE(st.ptr()) == g_xstate_type) {
            r = kQueries[K].pred(step_of(st));
        } else {
            for (const char* n : kQueries[K].names)
                if (n && !r) r = truth(st.attr(n));
        }
        return py::bool_(r).release().ptr();
    });
}

template <int K>
void def_query(py::handle cls) {
    static PyMethodDef def = {kQueries[K].name, &query_entry<K>, METH_O, nullptr};
    py::object fget = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!fget) throw py::error_already_set();
    cls.attr(def.ml_name) = host("builtins", "property")(fget);
}

template <int... K>
void def_queries(py::handle cls, std::integer_sequence<int, K...>) {
    (def_query<K>(cls), ...);
}

/// A getter `F(mirror, self)` as a host function (METH_O) of the property `name`, with `set`
/// (None: read-only) as its setter.
template <py::object (*F)(UTaskMirror&, py::handle)>
PyObject* getter_entry(PyObject*, PyObject* self) {
    return c_entry([&] { return F(part(self), self).release().ptr(); });
}

template <py::object (*F)(UTaskMirror&, py::handle)>
void def_getter(py::handle cls, const char* name, py::object set = py::none()) {
    static PyMethodDef def = {name, &getter_entry<F>, METH_O, nullptr};
    py::object fget = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!fget) throw py::error_already_set();
    cls.attr(name) = host("builtins", "property")(fget, set);
}

template <class F>
py::object setter(const char* param, F f) {
    return py::cpp_function([f](py::handle self, py::object v) { f(part(self.ptr()), std::move(v)); }, py::arg("self"),
                            py::arg(param));
}

py::object is_connected(UTaskMirror& m, py::handle) {
    py::object c = m.c;
    return c.is_none() ? py::object(py::bool_(false)) : by_name(c, NM("_isUTConnected"));
}

/// The alias name as the task name falls back on it: the field while the mirror keeps its own
/// property, else the property by name.
py::object alias_name(UTaskMirror& m, py::handle self) {
    if (g_members.keeps(self, rv::NativeMembers::bit(kAlias))) return m.an;
    return by_name(self, NM("mrAliasName"));
}

py::object task_name(UTaskMirror& m, py::handle self) {
    py::object n = m.n;
    return n.is_none() ? alias_name(m, self) : n;
}

/// The text of the execution state: the connection's while it is connected, else "None"
/// without a state, else the state's detached text.
py::object map_state_text(UTaskMirror& m, py::handle) {
    py::object c = m.c;
    if (!c.is_none() && is(c, NM("_isUTConnected"))) return by_name(c, NM("_utXStateToString"));
    py::object st = m.ust;
    if (st.is_none()) return py::reinterpret_borrow<py::object>(g_str_none.get());
    if (Py_TYPE(st.ptr()) == g_xstate_type) return state_text(step_of(st), true);
    return call_by_name(st, NM("_ToString"), true);
}

template <py::object UTaskMirror::*Field>
py::object field(UTaskMirror& m, py::handle) {
    return m.*Field;
}

/// The task-owned data: read under the data lock, unpickled (which runs the application's
/// classes' code) once it is given back.
py::object get_data(py::handle self, py::handle deser) {
    UTaskMirror& m = part(self.ptr());
    py::object v;
    {
        DataHold hold(m);
        if (!hold.taken()) return py::none();
        v = m.ud;
    }
    if (truth(deser) && PyBytes_Check(v.ptr())) return g_deserialize.get()(v, true);
    return v;
}

/// Stores the task-owned data, pickled first (its members' __reduce__ run with no lock held);
/// the data lock is held for the store alone.
void set_data(py::handle self, py::object data, py::handle ser) {
    UTaskMirror& m = part(self.ptr());
    if (m.l.is_none()) return;  // a mirror without a lock stores nothing (and pickles nothing)
    if (truth(ser) && !PyBytes_Check(data.ptr())) data = g_serialize.get()(data, true, true);
    py::object before;  // released once the lock is given back
    DataHold hold(m);
    if (!hold.taken()) return;
    before = std::exchange(m.ud, std::move(data));
}

void bind_mirror(py::module_& m) {
    py::class_<UTaskMirror> cls(m, "_UTaskMirror", py::custom_type_setup(&mirror_type_setup),
                                "The copy of one application task's identity, execution state and task-owned "
                                "data. The task-owned data is unpickled by default when read, so only the "
                                "application's own objects belong there, never bytes from outside.");
    g_mirror_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    def_init(
        cls,
        [](py::handle self, py::object aa_, py::object xtCfg_, py::object aliasName_, py::object bRcTM_) {
            UTaskMirror& r = part(self.ptr());
            r.c = py::none();
            r.n = py::none();
            r.bS = py::none();
            r.ud = py::none();
            r.ust = py::none();
            r.uid = py::none();
            r.cuid = py::none();
            r.a = std::move(aa_);
            r.l = pylocks::new_rlock(lockorder::Rank::app_task);
            r.an = std::move(aliasName_);
            r.bR = std::move(bRcTM_);
            r.sr = py::reinterpret_borrow<py::object>(g_scr_na.get());
            r.xp = std::move(xtCfg_);
        },
        py::arg("aa_"), py::arg("xtCfg_"), py::arg("aliasName_"), py::arg("bRcTM_") = false);
    cls.def("__str__", [](py::handle self) {
        UTaskMirror& r = part(self.ptr());
        return coretdbengine::get_text(tid::eAppTaskConn_XTaskMirror_ToString_01)
            .attr("format")(task_name(r, self), map_state_text(r, self));
    });
    def_queries(cls, std::make_integer_sequence<int, sizeof(kQueries) / sizeof(kQueries[0])>());
    def_getter<&is_connected>(cls, "mrIsConnected");
    def_getter<&field<&UTaskMirror::c>>(cls, "mrUTConn");
    def_getter<&field<&UTaskMirror::a>>(cls, "mrUTAgent");
    def_getter<&field<&UTaskMirror::an>>(cls, "mrAliasName",
                                         setter("aliasn_", [](UTaskMirror& r, py::object v) { r.an = std::move(v); }));
    def_getter<&task_name>(cls, "mrUTaskName");
    def_getter<&field<&UTaskMirror::uid>>(cls, "mrUTaskUID");
    def_getter<&field<&UTaskMirror::xp>>(cls, "mrUTaskProfile");
    def_getter<&field<&UTaskMirror::bR>>(cls, "_mrIsRcTaskMirror");
    def_getter<&field<&UTaskMirror::ust>>(cls, "_mrUTaskXState");
    def_getter<&map_state_text>(cls, "_mrUTaskXStateAsStr");
    def_getter<&field<&UTaskMirror::cuid>>(cls, "_mrTaskCompUID", setter("info_", [](UTaskMirror& r, py::object v) {
                                               int is = PyObject_IsInstance(v.ptr(), g_compound.ptr());
                                               if (is < 0) throw py::error_already_set();
                                               if (!is && !PyTuple_Check(v.ptr())) return;
                                               if (r.cuid.is_none()) r.cuid = std::move(v);
                                           }));
    def_getter<&field<&UTaskMirror::sr>>(cls, "_mrSelfCheckResult",
                                         setter("scr_", [](UTaskMirror& r, py::object v) { r.sr = std::move(v); }));
    cls.def(
        "_MrUpdateConn",
        [](py::handle self, py::object cc_, py::object aa_, py::object bSyncTask_) {
            UTaskMirror& r = part(self.ptr());
            r.a = std::move(aa_);
            r.c = std::move(cc_);
            r.bS = std::move(bSyncTask_);
        },
        py::arg("cc_"), py::arg("aa_"), py::arg("bSyncTask_"));
    cls.def(
        "_MrUpdateTaskID",
        [](py::handle self, py::object tuid_, py::object tname_) {
            update_task_id(part(self.ptr()), std::move(tuid_), std::move(tname_));
        },
        py::arg("tuid_"), py::arg("tname_"));
    cls.def(
        "_MrUpdateTaskCondition",
        [](py::handle self, py::object xtState_, py::handle bDetach_) {
            update_task_condition(part(self.ptr()), std::move(xtState_), truth(bDetach_));
        },
        py::arg("xtState_"), py::arg("bDetach_") = false);
    // The data lock under its private name (tests wait for its waiters).
    def_getter<&field<&UTaskMirror::l>>(cls, "_UTaskMirror__l");
    cls.def("_MrGetUData", &get_data, py::arg("bDeser_") = true);
    cls.def("_MrSetUData", &set_data, py::arg("tskData_"), py::arg("bSer_") = false);
    cls.def(mangle("_UTaskMirror", "__MapUtXStateToString").c_str(),
            [](py::handle self) { return map_state_text(part(self.ptr()), self); });
}

}  // namespace

py::object mirror_uid(py::handle mirror) {
    rv::assert_gil_held();
    if (auto* p = g_members.native<UTaskMirror>(mirror, rv::NativeMembers::bit(kUid))) return p->uid;
    return rv::by_name(mirror, NM("mrUTaskUID"));
}

py::object mirror_agent(py::handle mirror) {
    rv::assert_gil_held();
    if (auto* p = g_members.native<UTaskMirror>(mirror, rv::NativeMembers::bit(kAgent))) return p->a;
    return rv::by_name(mirror, NM("mrUTAgent"));
}

py::object mirror_conn(py::handle mirror) {
    rv::assert_gil_held();
    if (auto* p = g_members.native<UTaskMirror>(mirror, rv::NativeMembers::bit(kConn))) return p->c;
    return rv::by_name(mirror, NM("mrUTConn"));
}

bool mirror_conn_is(py::handle mirror, py::handle conn, py::object& uid) {
    rv::assert_gil_held();
    if (auto* p = g_members.native<UTaskMirror>(mirror, rv::NativeMembers::bit(kConn) | rv::NativeMembers::bit(kUid))) {
        if (!p->c.is(conn)) return false;
        uid = p->uid;
        return true;
    }
    return mirror_conn(mirror).is(conn);
}

bool mirror_agent_links(py::handle mirror, py::object& agent, MirrorLinks& links) {
    rv::assert_gil_held();
    constexpr uint64_t kLinks =
        rv::NativeMembers::bit(kAgent) | rv::NativeMembers::bit(kConn) | rv::NativeMembers::bit(kUid);
    if (auto* p = g_members.native<UTaskMirror>(mirror, kLinks)) {
        agent = p->a;
        links.conn = p->c.ptr();
        links.uid = p->uid.ptr();
        return true;
    }
    agent = mirror_agent(mirror);
    return false;
}

RV_MODULE(m) {
    g_first = int_value(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition")
                            .attr("_TaskCondition")
                            .attr("_EState")
                            .attr("eInitialized"));
    g_scr_na.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit")
                     .attr("_ETaskSelfCheckResultID")
                     .attr("eScrNA"));
    py::object serdes = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_SerDes");
    g_serialize.set(serdes.attr("SerializeObject"));
    g_deserialize.set(serdes.attr("DeserializeData"));
    g_compound.set(py::module_::import("quarvex").attr("CompoundTUID"));
    g_str_none.set(basetypes::common_defines().attr("_STR_NONE"));
    bind_xstate(m);
    bind_mirror(m);
    g_members.bind(reinterpret_cast<PyObject*>(g_mirror_type));
}

bool exact_update_task_id(py::handle mirror, py::handle tuid, py::handle tname) {
    rv::assert_gil_held();
    auto* p = g_members.native<UTaskMirror>(mirror, rv::NativeMembers::bit(kUpdateTaskID));
    if (!p) return false;
    update_task_id(*p, py::reinterpret_borrow<py::object>(tuid), py::reinterpret_borrow<py::object>(tname));
    return true;
}

bool exact_update_task_condition(py::handle mirror, py::handle xtState, bool detach) {
    rv::assert_gil_held();
    auto* p = g_members.native<UTaskMirror>(mirror, rv::NativeMembers::bit(kUpdateTaskCondition));
    if (!p) return false;
    update_task_condition(*p, py::reinterpret_borrow<py::object>(xtState), detach);
    return true;
}

}  // namespace rv::apptaskdefs
