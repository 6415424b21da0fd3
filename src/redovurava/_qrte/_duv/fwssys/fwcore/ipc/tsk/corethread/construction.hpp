// Framework thread: what the main unit (corethread.cpp) and the construction unit
// (corethread/construction.cpp) share, and nobody else (the xtask unit keeps its own names).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/tid.hpp"

namespace rv::corethread {

using O = py::object;
using H = py::handle;

// --- given by the main unit ------------------------------------------------------------
// Classes and enumerations of other modules, kept at load, and this module's class.
extern Kept g_profile, g_xsheet, g_tag, g_taskkit, g_pythread, g_ttype, g_fwprofile, g_cls;
// (the small helpers inline and local to each unit, as the main unit had them: its send path
// uses them)
static inline O get(H o, H name) { return getattr_or_none(o, name); }
static inline void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }
static inline bool isinst(H o, H cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
static inline O member(const Kept& enm, const char* name) { return enm.get().attr(name); }
/// The same with an interned name (NM): no string is made per call.
static inline O member(const Kept& enm, H name) { return enm.get().attr(name); }
static inline O text(tid::Id id) { return coretdbengine::get_text(id); }
/// Calls `f` with the positional `args` and the keyword arguments `kw` (name, value): the
/// keywords go straight into a dictionary (no per-value conversion machinery).
O call_kw(H f, std::initializer_list<std::pair<H, H>> kw, const py::tuple& args = py::tuple());
/// The thread's C++ part.
static inline CoreThread& T(H self) { return part(self); }
using acoretask::update_conn_record;
/// The thread's state change and phase: in C++ while it keeps the members involved, by name
/// otherwise.
void set_condition(H self, taskcondition::State s);
void set_phase(H self, H phase);
/// A new _UTRefs of the connection `conn`, and a new _XTaskExecutorTable, made as their
/// classes make them.
O make_utrefs(H conn);
O new_table(O dictExecutors);
/// The body of the thread's host thread, and the start of a synchronous thread on the calling
/// thread.
void thread_body(H self);
void sync_start(H self);

// --- given by the construction unit ----------------------------------------------------
/// The callback tags of the XTask phases, in the order their executors are made (kept at load).
extern Kept g_tag_run, g_tag_setup, g_tag_teardown;
/// The API mask of the XTask driven through user-task agent `uta`.
O xtask_api_mask(H uta);
/// A new executor table of thread `self`: an executor for each XTask phase its API guide
/// provides.
O new_executor_table(H self);
/// _CoreThread's construction (its __init__), and the creation of an instance of the module's
/// own class (None when its construction failed).
void construct(H self, O fwthrdPrf_, O utaskConn_, O taskName_, O enclHThrd_, O bAEnclHThrd_, O bASEnclHThrd_,
               O thrdTgtCIF_, O bCoreMain_, O args_, O kwargs_, O tpAttrs_, O txCard_);
O create_thread(O fwthrdPrf_, O utaskConn_, O taskName_, O enclHThrd_, O bAEnclHThrd_, O bASEnclHThrd_, O thrdTgtCIF_,
                O args_, O kwargs_, O tpAttrs_);

}  // namespace rv::corethread
