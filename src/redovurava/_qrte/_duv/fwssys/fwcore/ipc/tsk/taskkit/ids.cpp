// Task utilities: the task-id scheme, its counters and the validity tests of task ids; the alias
// of the application task that a framework task runs.
#include <atomic>
#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/sync.hpp"
#include "rv/tid.hpp"

namespace rv::taskkit {
namespace internal {
namespace {

constexpr const char* kBaseTypes = "redovurava._qrte._duv.fwssys.fwcore.types.basetypes";

Kept g_defines;   // _TaskIDDefines
Kept g_compound;  // CompoundTUID of the public interface layer

/// One id counter: its value is the last id handed out. Each counter has a lock of its own;
/// the creation on first demand, the allocation and the drop at de-injection all happen
/// under it, so two first requests never make two counters and an allocation racing with
/// the de-injection sees the counter either before or after the drop. No Python runs
/// under the lock.
struct Counter {
    Counter(long long base_, long long last_) : base(base_), last(last_) {}
    const long long base;
    const long long last;  ///< the last id of the range (LLONG_MAX: unbounded)
    RankedMutex<std::mutex> m{lockorder::Rank::task_ids};
    bool present = false;
    long long value = 0;
    /// How many times the counter was dropped: the ids of one generation are those handed out
    /// between two drops (one framework run, and the time before it since the last run's end).
    long long generation = 0;

    /// The next id, or kInvalidTaskID past the end of the range (the counter stays there);
    /// `gen` receives the generation the id belongs to.
    long long next(long long& gen) {
        std::lock_guard<RankedMutex<std::mutex>> l(m);
        gen = generation;
        if (!present) {
            present = true;
            value = base;
        }
        if (value >= last) return kInvalidTaskID;
        return ++value;
    }
    long long current_generation() {
        std::lock_guard<RankedMutex<std::mutex>> l(m);
        return generation;
    }
    void create() {
        std::lock_guard<RankedMutex<std::mutex>> l(m);
        if (!present) {
            present = true;
            value = base;
        }
    }
    void drop() {
        std::lock_guard<RankedMutex<std::mutex>> l(m);
        present = false;
        ++generation;
    }
};

// Process-lifetime objects: never destroyed, so no exit-time order matters.
Counter& core_ids() {
    static Counter* c = new Counter(kCoreTaskIDBase, kLastCoreTaskID);
    return *c;
}
Counter& aencl_ids() {
    static Counter* c = new Counter(kAEnclTaskIDBase, kLastAEnclTaskID);
    return *c;
}
Counter& utask_ids() {
    static Counter* c = new Counter(kUTaskIDBase, LLONG_MAX);
    return *c;
}
Counter& process_ids() {
    static Counter* c = new Counter(kPUIDBase, LLONG_MAX);
    return *c;
}

std::atomic<int> g_gil_disabled{-1};  // __bGDFT: -1 not asked yet
std::atomic<int> g_native_ids{-1};    // _NATIVE_THREAD_ID_SUPPORT_EVAL

py::object compound(long long id, long long index) {
    py::object idx = index ? py::object(py::int_(index)) : py::object(py::none());
    return g_compound.get()(py::int_(id), idx);
}

/// The integer value of a task id given as any object; false when it is no integer.
bool id_value(py::handle o, long long& value, int& overflow) {
    if (!PyLong_Check(o.ptr())) return false;
    value = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

bool is_valid_core_id(py::handle o) {
    long long v;
    int overflow;
    if (!id_value(o, v, overflow) || overflow) return false;
    return kCoreTaskIDBase < v && v < kAEnclTaskIDBase;
}

bool is_valid_app_id(py::handle o) {
    long long v;
    int overflow;
    if (!id_value(o, v, overflow)) return false;
    return is_app_task_id_value(v, overflow);
}

void dep_injection(py::handle cmd) {
    gil_disabled();
    const bool de_inject = truth(cmd.attr("isDeInject"));
    for (Counter* c : {&utask_ids(), &aencl_ids(), &core_ids(), &process_ids()}) {
        if (de_inject)
            c->drop();
        else
            c->create();
    }
}

}  // namespace

bool gil_disabled() {
    int v = g_gil_disabled.load(std::memory_order_acquire);
    if (v < 0) {
        v = truth(host(kBaseTypes, "_SystemInfo").attr("_IsGilDisabled")()) ? 1 : 0;
        g_gil_disabled.store(v, std::memory_order_release);
    }
    return v == 1;
}

bool native_thread_id_supported() {
    int v = g_native_ids.load(std::memory_order_acquire);
    if (v < 0) {
        v = truth(host(kBaseTypes, "_SystemInfo").attr("_IsPythonVersionCompatible")(3, 8)) ? 1 : 0;
        g_native_ids.store(v, std::memory_order_release);
        publish_native_id_eval(v);
    }
    return v == 1;
}

}  // namespace internal

bool native_thread_ids_supported() {
    rv::assert_gil_held();
    return internal::native_thread_id_supported();
}

namespace internal {

int native_thread_id_state() { return g_native_ids.load(std::memory_order_acquire); }

void publish_native_id_eval(int value) {
    if (g_defines) g_defines.get().attr("_NATIVE_THREAD_ID_SUPPORT_EVAL") = value;
}

void bind_task_id_defines(py::module_& m) {
    ClassBuilder b(m, "_TaskIDDefines", host("builtins", "object"));
    b.attr("_STARTUP_THREAD_ID", py::int_(kStartupThreadID))
        .attr("_TASK_ID_RANGE_SIZE", py::int_(kTaskIDRangeSize))
        .attr("_TASK_ID_BASE_FACTOR", py::int_(5))
        .attr("_ENCL_TASK_ID_BASE_FACTOR", py::int_(1))
        .attr("_INVALID_TASK_ID", host(kBaseTypes, "_Limits").attr("MIN_INT"))
        .attr("_NATIVE_THREAD_ID_SUPPORT_EVAL", py::int_(g_native_ids.load()))
        .attr("_PUID_BASE", py::int_(kPUIDBase))
        .attr("_UTASK_ID_BASE", py::int_(kUTaskIDBase))
        .attr("_CORETASK_ID_BASE", py::int_(kCoreTaskIDBase))
        .attr("_AENCL_TASK_ID_BASE", py::int_(kAEnclTaskIDBase))
        .def_static("GetStartupThreadID", [] { return kStartupThreadID; });
    g_defines.set(b.finish());
}

void add_task_id_ops(ClassBuilder& kit) {
    g_compound.set(py::reinterpret_borrow<py::object>(host("quarvex._qvxapi", "CompoundTUID")));
    kit.def_static(
           "GetNextTaskID",
           [](py::handle bAppTask_, py::handle bEnclSThrd_, py::handle bAEnclHThrd_) {
               TaskUID r = next_task_id(truth(bAppTask_), truth(bEnclSThrd_), truth(bAEnclHThrd_));
               return compound(r.id, r.index);
           },
           py::arg("bAppTask_"), py::arg("bEnclSThrd_") = false, py::arg("bAEnclHThrd_") = false)
        .def_static("GetNextProcessID",
                    [] {
                        TaskUID r = next_process_id();
                        return compound(r.id, r.index);
                    })
        .def_static("GetInvalidTaskID", [] { return kInvalidTaskID; })
        .def_static("IsValidCoreTaskID", &is_valid_core_id, py::arg("tskID_"))
        .def_static("IsValidAppTaskID", &is_valid_app_id, py::arg("tskID_"))
        .def_static("_DepInjection", &dep_injection, py::arg("dinjCmd_"));
}

}  // namespace internal

TaskUID next_task_id(bool app_task, bool encl_startup_thread, bool auto_encl_thread) {
    rv::assert_gil_held();
    using namespace internal;
    if (encl_startup_thread) {
        py::object tid = startup_thread().attr("dtaskUID");
        return {tid.is_none() ? kInvalidTaskID : tid.cast<long long>(), 0};
    }
    Counter& c = auto_encl_thread ? aencl_ids() : app_task ? utask_ids() : core_ids();
    long long gen = 0;
    const long long id = c.next(gen);
    if (id == kInvalidTaskID) {
        // The range is used up: the next id would belong to the next range.
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00330));
        return {kInvalidTaskID, 0, gen};
    }
    const bool indexed = app_task && !auto_encl_thread;
    return {id, indexed ? id - kUTaskIDBase : 0, gen};
}

long long app_task_id_generation() {
    rv::assert_gil_held();
    return internal::utask_ids().current_generation();
}

TaskUID next_process_id() {
    long long gen = 0;
    const long long id = internal::process_ids().next(gen);
    return {id, id - kPUIDBase, gen};
}

bool is_valid_app_task_id(py::handle id) { return internal::is_valid_app_id(id); }

py::object app_task_alias(py::handle task) {
    rv::assert_gil_held();
    // A framework thread keeps the task's agent in its user-task references; a framework task
    // reaches the application task through its runnable, which keeps it to its clean-up.
    static const std::string kRefs = mangle("_CoreThread", "__utr");
    py::object refs = getattr_or_none(task, py::str(kRefs));
    py::object owner;
    if (!refs.is_none()) {
        owner = getattr_or_none(refs, NM("_utAgent"));
    } else {
        py::object rbl = getattr_or_none(task, NM("_dxUnit"));
        owner = rbl.is_none() ? py::object(py::none()) : getattr_or_none(rbl, NM("_xtInst"));
    }
    return owner.is_none() ? py::object(py::none()) : getattr_or_none(owner, NM("aliasName"));
}

bool is_made_up_alias(py::handle alias) {
    rv::assert_gil_held();
    if (!PyUnicode_Check(alias.ptr())) return false;
    for (tid::Id prefix : {tid::eMisc_TNPrefix_XTask, tid::eMisc_TNPrefix_CXTask, tid::eMisc_TNPrefix_RCTask,
                           tid::eMisc_TNPrefix_CRCTask}) {
        py::str p = coretdbengine::get_text(prefix);
        if (!truth(alias.attr("startswith")(p))) continue;
        py::object rest = alias[py::slice(py::len(p), py::len(alias), 1)];
        if (py::len(rest) > 0 && truth(rest.attr("isdigit")())) return true;
    }
    return false;
}

}  // namespace rv::taskkit
