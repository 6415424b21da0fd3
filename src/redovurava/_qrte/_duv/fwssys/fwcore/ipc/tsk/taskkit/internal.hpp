// Shared between the source units of the task-utilities module (not for other modules).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"

namespace rv::taskkit::internal {

/// _TaskIDDefines (ids.cpp); the class is kept for the cache of the native-id test.
void bind_task_id_defines(py::module_& m);
/// The task-id operations of _TaskKit (ids.cpp).
void add_task_id_ops(ClassBuilder& kit);
/// The platform-thread operations of _TaskKit (threads.cpp).
void add_thread_ops(ClassBuilder& kit);
/// _TaskKit._StartHThread: starts the host thread `hthrd_` (not yet alive), then, unless
/// `bNPRD_`, pauses for the configured pre-run delay. False for no thread or one alive already.
bool start_thread(py::handle hthrd_, py::handle bNPRD_);
/// The host's start of a host thread that the engine made and has not started (no pre-run
/// delay): false for no thread; a thread started before is refused by the host's own start
/// (its RuntimeError), which the caller takes as a thread that did not start.
bool start_new_thread(py::handle hthrd);
/// _StartupThread and _AutoEnclosedThreadsBag (threads.cpp).
void bind_startup_thread(py::module_& m);
void bind_auto_enclosed_threads_bag(py::module_& m);
/// The task vocabulary: rights, resources, types, phases, contexts, feasibility,
/// bookmarks, self-check results (vocab.cpp).
void bind_task_vocabulary(py::module_& m);
/// The service ids, runnable types and callback vocabularies (svcids.cpp).
void bind_service_vocabulary(py::module_& m);
/// _UTaskApiGuide and _ARblApiGuide (apiguides.cpp).
void bind_api_guides(py::module_& m);
/// _EUTaskApiFuncTag, _ERblApiFuncTag and _EBitMask.IsEnumBitFlagSet (svcids.cpp).
py::handle utask_api_tag_type();
py::handle rbl_api_tag_type();
py::handle mask_test();
/// The bit of the runnable tag that the tag test `test` (IsEnabledRunExecutable, ...) checks;
/// -1 for another name.
long long rbl_tag_test_bit(const char* test);

/// _SystemInfo._IsGilDisabled, asked once per process (the __bGDFT cache).
bool gil_disabled();
/// _TaskKit.IsNativeThreadIdSupported (cached; sets _NATIVE_THREAD_ID_SUPPORT_EVAL).
bool native_thread_id_supported();
/// The cached native-id answer: -1 not evaluated yet, 0 not supported, 1 supported.
int native_thread_id_state();
/// Records the native-id answer on _TaskIDDefines (ids.cpp).
void publish_native_id_eval(int value);

/// The startup-thread record, created for the calling thread when absent.
py::object startup_thread();
/// The host thread of a startup-thread record (None without one).
py::object startup_host(py::handle record);

/// id() of `o` as the host forms it.
inline py::object uid_of(py::handle o) {
    PyObject* r = PyLong_FromVoidPtr(o.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace rv::taskkit::internal
