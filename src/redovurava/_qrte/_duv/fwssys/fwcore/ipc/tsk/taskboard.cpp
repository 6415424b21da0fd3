// Task-manager facade: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard.
// _TaskManager hands every public operation unchanged to the implementation's protected
// operation of the same name (looked up by name on the object, which is always the
// implementation: it derives from both _TaskManager and _ITMgrImpl).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"

#include "rv/native.hpp"
#include "rv/sync.hpp"

namespace rv::taskboard {
namespace {

Kept g_cls;
// The interned name is made once, on first use, and is then shared by the write in set_ttaskboard
// and the read in impl_by_name.
const Kept& k_impl() {
    static const Kept k = Kept::interned("_theTMgrImpl");
    return k;
}

using O = py::object;

/// self.<name>(args...): the implementation's operation, its answer unchanged.
template <class... A>
O forward(py::handle self, const char* name, A&&... a) {
    // The operation is looked up on the object at each call, so one replaced in a derived class or
    // on the instance is the one that runs. An exception it raises passes through to the caller.
    return self.attr(name)(std::forward<A>(a)...);
}

// Every parameter is taken as a plain object, so no conversion or type check happens here: a wrong
// type or None reaches the implementation as the caller gave it. The defaults below are therefore
// part of the public contract, since the implementation receives them as if they had been passed.
void bind_task_manager(py::module_& m) {
    auto cls = basetypes2::object_class<TaskManager, basetypes2::AbsSlotsObject>(m, "_TaskManager");
    def_init(cls, [](py::handle self) { basetypes2::init_root(self); });
    // None means that no manager is published: until set_ttaskboard writes another value,
    // ttaskboard answers a null handle and _TaskBoard() answers None.
    cls.attr("_theTMgrImpl") = py::none();
    const O N = py::none(), T = py::bool_(true), F = py::bool_(false);
    cls.def_property_readonly("isTMgrAvailable", [](py::handle self) { return self.attr("_isTMgrAvailable"); });
    cls.def(
        "IsCurTask", [](py::handle self, O taskID_) { return forward(self, "_IsCurTask", taskID_); },
        py::arg("taskID_"));
    cls.def(
        "CreateTask",
        [](py::handle self, O fwtPrf_, O rbl_, O taskName_, O enclHThrd_, O rmask_, O delayedStartMS_, O args_,
           O kwargs_, O tpAttrs_, O bStart_, O tskOpPCheck_) {
            // Passed by keyword, so these names must match the parameter names of the
            // implementation's _CreateTask; the order of the arguments does not matter here.
            return self.attr("_CreateTask")(
                py::arg("fwtPrf_") = fwtPrf_, py::arg("rbl_") = rbl_, py::arg("taskName_") = taskName_,
                py::arg("enclHThrd_") = enclHThrd_, py::arg("rmask_") = rmask_,
                py::arg("delayedStartMS_") = delayedStartMS_, py::arg("args_") = args_, py::arg("kwargs_") = kwargs_,
                py::arg("tpAttrs_") = tpAttrs_, py::arg("bStart_") = bStart_, py::arg("tskOpPCheck_") = tskOpPCheck_);
        },
        py::arg("fwtPrf_") = N, py::arg("rbl_") = N, py::arg("taskName_") = N, py::arg("enclHThrd_") = N,
        py::arg("rmask_") = N, py::arg("delayedStartMS_") = N, py::arg("args_") = N, py::arg("kwargs_") = N,
        py::arg("tpAttrs_") = N, py::arg("bStart_") = F, py::arg("tskOpPCheck_") = N);
    // bStart_ defaults to None here but to False in CreateTask, and both are handed on as they
    // are. Making the two alike would change what the implementation receives from a caller that
    // leaves the argument out.
    cls.def(
        "CreateThread",
        [](py::handle self, O fwthrdPrf_, O utaskConn_, O taskName_, O enclHThrd_, O bStart_, O thrdTgtCIF_, O args_,
           O kwargs_, O tpAttrs_, O tskOpPCheck_) {
            // The public parameter utaskConn_ goes on under the keyword utConn_, the one name that
            // differs between the two sides. Renaming either side alone breaks the call.
            return self.attr("_CreateThread")(py::arg("fwthrdPrf_") = fwthrdPrf_, py::arg("utConn_") = utaskConn_,
                                              py::arg("taskName_") = taskName_, py::arg("enclHThrd_") = enclHThrd_,
                                              py::arg("bStart_") = bStart_, py::arg("thrdTgtCIF_") = thrdTgtCIF_,
                                              py::arg("args_") = args_, py::arg("kwargs_") = kwargs_,
                                              py::arg("tpAttrs_") = tpAttrs_, py::arg("tskOpPCheck_") = tskOpPCheck_);
        },
        py::arg("fwthrdPrf_") = N, py::arg("utaskConn_") = N, py::arg("taskName_") = N, py::arg("enclHThrd_") = N,
        py::arg("bStart_") = N, py::arg("thrdTgtCIF_") = N, py::arg("args_") = N, py::arg("kwargs_") = N,
        py::arg("tpAttrs_") = N, py::arg("tskOpPCheck_") = N);
    cls.def("GetCurTaskEmblem", [](py::handle self) { return forward(self, "_GetCurTaskEmblem"); });
    cls.def(
        "GetTask", [](py::handle self, O taskID_, O bDoWarn_) { return forward(self, "_GetTask", taskID_, bDoWarn_); },
        py::arg("taskID_"), py::arg("bDoWarn_") = T);
    cls.def(
        "GetTaskID", [](py::handle self, O taskName_) { return forward(self, "_GetTaskID", taskName_); },
        py::arg("taskName_"));
    cls.def(
        "GetTaskEmblem",
        [](py::handle self, O taskID_, O bDoWarn_) { return forward(self, "_GetTaskEmblem", taskID_, bDoWarn_); },
        py::arg("taskID_"), py::arg("bDoWarn_") = T);
    cls.def(
        "GetTaskError", [](py::handle self, O taskID_) { return forward(self, "_GetTaskError", taskID_); },
        py::arg("taskID_") = N);
    cls.def(
        "StartTask",
        [](py::handle self, O taskID_, O tskOpPCheck_) { return forward(self, "_StartTask", taskID_, tskOpPCheck_); },
        py::arg("taskID_"), py::arg("tskOpPCheck_") = N);
    cls.def(
        "StopTask",
        [](py::handle self, O taskID_, O bCancel_, O bRemoveTask_, O tskOpPCheck_) {
            // Passed by position, so the order must stay that of the implementation's parameters:
            // StopTask(7) becomes _StopTask(7, False, True, None), which means no cancel, then
            // remove.
            return forward(self, "_StopTask", taskID_, bCancel_, bRemoveTask_, tskOpPCheck_);
        },
        py::arg("taskID_"), py::arg("bCancel_") = F, py::arg("bRemoveTask_") = T, py::arg("tskOpPCheck_") = N);
    cls.def(
        "CancelTask",
        [](py::handle self, O taskID_, O bRemoveTask_, O tskOpPCheck_) {
            // Cancelling has no protected operation of its own: it is a stop with bCancel_ fixed
            // to true. CancelTask(7) becomes _StopTask(7, True, True, None), so a change to
            // _StopTask affects both public calls.
            return forward(self, "_StopTask", taskID_, py::bool_(true), bRemoveTask_, tskOpPCheck_);
        },
        py::arg("taskID_"), py::arg("bRemoveTask_") = T, py::arg("tskOpPCheck_") = N);
    cls.def(
        "JoinTask",
        [](py::handle self, O taskID_, O timeout_, O tskOpPCheck_) {
            return forward(self, "_JoinTask", taskID_, timeout_, tskOpPCheck_);
        },
        py::arg("taskID_"), py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N);
    cls.def(
        "SelfCheckTask", [](py::handle self, O taskID_) { return forward(self, "_SelfCheckTask", taskID_); },
        py::arg("taskID_"));
    cls.def(
        "StartUTask",
        [](py::handle self, O utConn_, O tskOpPCheck_) { return forward(self, "_StartUTask", utConn_, tskOpPCheck_); },
        py::arg("utConn_"), py::arg("tskOpPCheck_") = N);
    cls.def(
        "StopUTask",
        [](py::handle self, O utConn_, O bCancel_, O bCleanupDriver_, O tskOpPCheck_) {
            return forward(self, "_StopUTask", utConn_, bCancel_, bCleanupDriver_, tskOpPCheck_);
        },
        py::arg("utConn_"), py::arg("bCancel_") = F, py::arg("bCleanupDriver_") = T, py::arg("tskOpPCheck_") = N);
    cls.def(
        "JoinUTask",
        [](py::handle self, O utConn_, O timeout_, O tskOpPCheck_) {
            return forward(self, "_JoinUTask", utConn_, timeout_, tskOpPCheck_);
        },
        py::arg("utConn_"), py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N);
    // From here on task_manager_type and ttaskboard have a class to work with; before it,
    // ttaskboard answers a null handle.
    g_cls.set(cls);
}

// Python callers get None where C++ callers get a null handle. The borrowed handle is turned into
// an owned reference, so the result outlives a later withdrawal of the manager.
O board() {
    py::handle tm = ttaskboard();
    return tm ? py::reinterpret_borrow<O>(tm) : py::none();
}

void bind_functions(py::module_& m) {
    m.def("_TaskBoard", &board);
    m.def("_TTaskBoard", &board);
}

}  // namespace

py::handle task_manager_type() { return loaded(g_cls, "taskboard"); }

namespace {
/// The class attribute read by name (a descriptor stands in the class's namespace): the answer is
/// kept until the next such read, so that the handle ttaskboard gives stays valid as a plain
/// attribute's does.
[[gnu::noinline]] py::handle impl_by_name() {
    // Holds one owned reference, the last answer given; it backs the borrowed handle returned
    // below.
    static PyObject* kept = nullptr;
    // (the descriptor's __get__, and the release of the answer kept before, may run Python code)
    PyObject* v = by_name(g_cls, k_impl()).release().ptr();
    // `kept` is read only after the look-up, because a __get__ that calls back into this function
    // may have replaced it meanwhile; an earlier copy would then be released twice. The new value
    // is stored before the old one is released for the same reason: the release may run code that
    // reads `kept`.
    PyObject* old = kept;
    kept = v;
    Py_XDECREF(old);
    return v != Py_None ? py::handle(v) : py::handle();
}
}  // namespace

py::handle ttaskboard() {
    rv::assert_gil_held();
    if (!g_cls) return {};
    // The class attribute's value, remembered while the class keeps its version: the member is a
    // single reference, replaced as a whole. A descriptor put in its place answers the read itself.
    static ClassAttribute kImpl("_theTMgrImpl", ClassAttribute::Scope::entry);
    PyObject* v = kImpl.read(g_cls.ptr());
    // An ordinary attribute read would call __get__ on such a value, so the raw entry is not the
    // answer and the slower read by name is made instead.
    if (v && Py_TYPE(v)->tp_descr_get) return impl_by_name();
    return v && v != Py_None ? py::handle(v) : py::handle();
}

namespace {
// What the task manager's module set at its load: the member table of its class, the members
// of it each answer stands for, and the C++ answers.
NativeMembers* g_tm_members = nullptr;
uint64_t g_cur_task_members = 0, g_available_members = 0;
py::object (*g_cur_task)(py::handle, bool) = nullptr;
bool (*g_available)(py::handle) = nullptr;
}  // namespace

// All five values belong together: tm_availability and cur_task test only the member table and
// then call the function without a null check, so both functions must be given. The table is kept
// by address and must outlive every later query.
void set_native_manager(NativeMembers& members, uint64_t cur_task_members,
                        py::object (*cur_task)(py::handle tm, bool auto_encl), uint64_t available_members,
                        bool (*available)(py::handle tm)) {
    g_tm_members = &members;
    g_cur_task_members = cur_task_members;
    g_available_members = available_members;
    g_cur_task = cur_task;
    g_available = available;
}

namespace {
// Either output pointer may be null: task_badge asks for no connection and task_conn for no badge,
// so the reader must fill only what it is given.
bool (*g_task_links)(py::handle, py::object*, py::object*) = nullptr;
}  // namespace

void set_exact_task_links(bool (*links)(py::handle task, py::object* badge, py::object* conn)) { g_task_links = links; }

namespace {
int (*g_task_valid)(py::handle task) = nullptr;
[[gnu::noinline]] bool task_valid_by_name(py::handle task) { return truth(by_name(task, NM("isValid"))); }
}  // namespace

void set_task_valid(int (*valid)(py::handle task)) { g_task_valid = valid; }

bool task_valid(py::handle task) {
    rv::assert_gil_held();
    // A missing reader counts as -1, the same as a task the reader does not know. 0 is a final
    // answer (not valid) and does not lead to the question by name.
    const int v = g_task_valid ? g_task_valid(task) : -1;
    return v >= 0 ? v != 0 : task_valid_by_name(task);
}

py::object task_badge(py::handle task) {
    rv::assert_gil_held();
    py::object b;
    if (g_task_links && g_task_links(task, &b, nullptr)) return b;
    return by_name(task, NM("taskEmblem"));
}

bool exact_task_links(py::handle task, py::object& badge, py::object& conn) {
    rv::assert_gil_held();
    return g_task_links && g_task_links(task, &badge, &conn);
}

py::object task_conn(py::handle task) {
    rv::assert_gil_held();
    py::object c;
    if (g_task_links && g_task_links(task, nullptr, &c)) return c;
    return by_name(task, NM("_utConn"));
}

namespace {
bool (*g_task_view)(py::handle, TaskView&) = nullptr;
}  // namespace

void set_exact_task_view(bool (*view)(py::handle task, TaskView& v)) { g_task_view = view; }

TaskView task_view(py::handle task) {
    TaskView v;
    if (g_task_view && g_task_view(task, v)) return v;
    // A fresh view starts with `exact` true, so it must be cleared here. Connection, thread and
    // cease block then stay None, which in this view means not read rather than absent.
    v.exact = false;
    v.badge = by_name(task, NM("taskEmblem"));
    v.error = by_name(task, NM("taskError"));
    return v;
}

bool in_cease_mode(py::handle task, const TaskView& v) {
    // `exact` has to be tested too: in a view read by name the cease block is None for every task,
    // and the block alone would report a ceasing task as not ceasing.
    if (v.exact && v.cease_block.is_none()) return false;  // no cease block: not ceasing
    return truth(by_name(task, NM("isInLcCeaseMode")));
}

namespace {
bool (*g_conn_error)(py::handle, py::object&) = nullptr;
}  // namespace

Availability tm_availability(py::handle tm) {
    rv::assert_gil_held();
    // The table is tested first because it stays null until set_native_manager has run. `keeps`
    // then decides per object, so a manager with a replaced property is asked by name and reported
    // with `own` false.
    if (g_tm_members && g_tm_members->keeps(tm, g_available_members)) return {g_available(tm), true};
    return {truth(by_name(tm, NM("isTMgrAvailable"))), false};
}

bool tm_available(py::handle tm) {
    rv::assert_gil_held();
    return tm_availability(tm).available;
}

void set_exact_conn_error(bool (*reader)(py::handle conn, py::object& err)) { g_conn_error = reader; }

py::object conn_current_error(py::handle conn) {
    rv::assert_gil_held();
    py::object err;
    if (g_conn_error && g_conn_error(conn, err)) return err;
    return by_name(conn, NM("_currentError"));
}

py::object cur_task(py::handle tm, bool auto_encl) {
    rv::assert_gil_held();
    if (g_tm_members && g_tm_members->keeps(tm, g_cur_task_members)) return g_cur_task(tm, auto_encl);
    return call_by_name(tm, NM("_GetCurTask"), py::arg("bAutoEncl_") = auto_encl);
}

namespace {
bool (*g_recorded_cur_task)(py::handle, CurTaskLinks&) = nullptr;
}  // namespace

void set_recorded_cur_task(bool (*recorded)(py::handle tm, CurTaskLinks& links)) { g_recorded_cur_task = recorded; }

bool recorded_cur_task(py::handle tm, CurTaskLinks& links) {
    rv::assert_gil_held();
    // Without a reader the answer is false and `links` is left untouched, so the caller must then
    // go through cur_task.
    return g_recorded_cur_task && g_recorded_cur_task(tm, links);
}

py::object published_cur_task(bool auto_encl) {
    py::handle tm = ttaskboard();
    if (!tm) return py::none();
    // The handle from ttaskboard is borrowed, and cur_task may run Python code that withdraws the
    // manager. This reference keeps the object alive until the call returns.
    py::object keep = py::reinterpret_borrow<py::object>(tm);
    return cur_task(keep, auto_encl);
}

void set_ttaskboard(py::handle task_manager) {
    py::handle cls = task_manager_type();
    py::handle v = task_manager ? task_manager : py::handle(Py_None);
    // Setting the attribute through the type changes the class's version, which makes the value
    // remembered in ttaskboard be read anew. The class attribute holds the reference to the
    // manager, so publishing it also keeps it alive.
    if (PyObject_SetAttr(cls.ptr(), k_impl().ptr(), v.ptr()) < 0) throw py::error_already_set();
}

RV_MODULE(m) {
    // The base class must be registered before _TaskManager is bound on top of it, so this import
    // comes first.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_task_manager(m);
    bind_functions(m);
}

}  // namespace rv::taskboard
