// Runnable core: the queue passes of a runnable, its sends, triggered queue passes and
// dispatch-filter requests.
//
// Callbacks are never called here directly: a pass hands the executor of the callback its
// parameters (_SetExecutorParams) and has the runnable's step evaluation (__EvalXR) run and
// evaluate it; both are found by name. The driving task, the queues, the dispatcher's
// runnable and the registries are reached through their attributes.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/sigprobe.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/svcdisp.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgheadimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispcatalog.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/disp/dispsieve.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/corequeue.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/messagedecls.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_rfwg/gwimplad.hpp"
#include "rv/hostapi.hpp"
#include "rv/pyinternals.hpp"

namespace rv::runnablecore::internal {
namespace {

// Kept at load (bind_queues runs in the module's init, after the main unit's imports).
Kept g_ctx_ext, g_ctx_int;              // _ETaskApiContextID.eProcExtQueue / eProcIntQueue
Kept g_sort_key;                        // operator.attrgetter("_sortKey")
Kept g_hmcm;                            // gwimpl._HMCM, the public-message factory
Kept g_step_custom_iq, g_step_auto_iq;  // the internal-queue steps of an external-message pass

/// An entry's _message and _callback (in C++ for an entry that keeps the class's own).
py::object entry_message(py::handle entry);
py::object entry_callback(py::handle entry);
/// entry_message, with the entry's _callback read in the same step into `cb` where the entry keeps
/// both members and its message was read without any code called by name (else `cb` stays null:
/// ask entry_callback).
py::object entry_message_and_callback(py::handle entry, py::object& cb);
struct Item;
/// The entry members of the entry class's table (_sortKey, _message, _callback, and the
/// clean-up: the entry's own hook, the root's protocol and flag).
constexpr uint64_t kItemSortKey = NativeMembers::bit(0);
constexpr uint64_t kItemMessage = NativeMembers::bit(1);
constexpr uint64_t kItemCallback = NativeMembers::bit(2);
constexpr uint64_t kItemCleanUp = NativeMembers::bit(3) | NativeMembers::bit(4) | NativeMembers::bit(5);
constexpr uint64_t kItemFlag = NativeMembers::bit(5);  ///< the root's cleaned-up flag
/// An entry's CleanUp: the root's protocol with the entry's own hook in C++ where the entry keeps
/// both, else by name.
void clean_up_entry(py::handle entry);
Item* item_keeping(py::handle e, uint64_t need);
/// Hands back the entry at `i` of `batch` once it is cleaned up: the list's slot becomes None and
/// an entry of exactly the class that nothing else holds serves a later push. `part`: the entry's
/// part where the caller found it (null: found here).
void give_back_entry(py::list& batch, Py_ssize_t i, const Item* part = nullptr);
/// A new entry that its queue refused: its CleanUp, then kept for a later push where nothing else
/// holds it (`entry` left null then).
void clean_up_refused_entry(py::object& entry);
/// Whether `entry` carries an application message: an entry of the class (or a subclass) made
/// for an API message. Anything else is not counted as lost.
bool app_entry(py::handle entry);

/// Values of the _ERblApiFuncTag members of the three message callbacks.
constexpr int kTagIntMsg = 1 << 3, kTagExtMsg = 1 << 4, kTagIntQueue = 1 << 5;

bool is_continue(py::handle c) { return is_cmd(c, kContinue); }

/// `f(*args)` with the last len(kwnames) arguments passed by those keyword names.
py::object vcall(py::handle f, std::initializer_list<PyObject*> args, py::handle kwnames) {
    std::vector<PyObject*> v(args);
    const size_t nkw = PyTuple_GET_SIZE(kwnames.ptr());
    PyObject* r = PyObject_Vectorcall(f.ptr(), v.data(), v.size() - nkw, kwnames.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// A step that ends a pass or a callback's turn while an error leaves it: an error the step raises itself is
/// reported as unraisable, so that the first one goes on to the caller.
template <class F>
void finish_escaping(F&& step) {
    run_reporting_unraisable("a queue pass ending on an error", step);
}
/// Runs a queue callback's executor through the step evaluation, with the lifecycle
/// operation-mode check after the callback (`own`: the executor's part, found just before).
py::object evaluate(py::handle self, py::handle xtor, Executor* own = nullptr) {
    return eval_xr(self, xtor, py::none(), ModeCheck::kAfter, py::none(), false, own);
}

/// Runs one message callback through `xtor` and the step evaluation (the operation-mode
/// check after the callback). An API message reaches the callback as its public message
/// object, detached once the callback has returned.
py::object run_message_callback(py::handle self, py::handle xtor, py::handle msg, py::handle callback) {
    py::object arg = py::reinterpret_borrow<py::object>(msg);
    coremessage::Parts mp;
    bool valid = false;
    // An exact framework message is none; an exact API message with an exact API header is one
    // while it is valid; anything else is asked. (No object is read as both: each read needs its
    // class's part as the one bound base.)
    // (The message's isValid asked with its parts: one that keeps it too is valid with its header.)
    bool keeps_valid = false;
    const bool api_parts = xmsgcoreimpl::received_parts(msg, mp, keeps_valid);
    const bool exact_api = api_parts && !mp.header.is_none() && xmsgheadimpl::exact_valid(mp.header, valid);
    const bool qvx = exact_api ? valid : (api_parts || !coremessage::exact_parts(msg, mp)) && is(msg, NM("isQvxMsg"));
    if (qvx) {
        // The gateway's own message view made in C++ (an exact message and header found valid here
        // are not read again); a replaced message class by its factory.
        py::object view =
            gwimplad::exact_view(msg, exact_api ? mp.header : py::handle(), exact_api, exact_api && keeps_valid);
        arg = view ? std::move(view) : g_hmcm.get()(msg);
    }
    // The engine's own executor that keeps both of its steps (its parameters, then its run: no
    // Python code runs between them) is asked once for both; any other asks each step its own
    // question (a replaced one is called by name).
    Executor* own = own_executor(xtor);
    if (own)
        set_own_executor_params(*own, arg, callback);
    else
        set_executor_params(xtor, arg, callback);
    auto detach = [&] {
        // A view detached in C++ that the callback did not keep serves the next message.
        if (!gwimplad::detach_exact_view(arg)) call_by_name(arg, NM("_Detach"));
    };
    py::object c;
    try {
        c = evaluate(self, xtor, own);
    } catch (py::error_already_set&) {
        // The callback has returned all the same: a view it kept no longer reads the message.
        if (qvx) finish_escaping(detach);
        throw;
    }
    if (qvx) detach();
    return c;
}

/// Up to `n` entries taken without waiting, in queue order, appended to `batch`; stops at
/// the first pop that finds none.
void take(py::handle queue, long long n, py::list& batch) {
    if (n <= 0) return;
    // The queue's own pops, all at once.
    if (corequeue::is_exact(queue)) {
        corequeue::pop_nowait_into(queue, static_cast<size_t>(n), batch);
        return;
    }
    py::object pop = by_name(py::reinterpret_borrow<py::object>(queue), NM("PopNowait"));
    for (long long i = 0; i < n; ++i) {
        py::object e = pop();
        if (e.is_none()) break;
        batch.append(e);
    }
}
long long qsize(py::handle queue) {
    if (queue.is_none()) return 0;
    if (corequeue::is_exact(queue)) return static_cast<long long>(corequeue::qsize(queue));
    return int_value(by_name(py::reinterpret_borrow<py::object>(queue), NM("qsize")));
}
/// Sorts a batch of entries of the class itself whose unique numbers are machine integers
/// in C++ (the same stable order as the sort by `_sortKey`); false, untouched, for any other.
bool sort_plain_batch(py::list& batch);

/// Ascending by the absolute unique number; entries with equal keys keep the order taken.
void sort_batch(py::list& batch) {
    // A single entry of the class itself keeps its place: its key is read for nothing else.
    if (PyList_GET_SIZE(batch.ptr()) == 1 && item_keeping(PyList_GET_ITEM(batch.ptr(), 0), kItemSortKey)) return;
    if (sort_plain_batch(batch)) return;
    static const Kept kKey(py::make_tuple("key"));
    vcall(by_name(batch, NM("sort")), {g_sort_key.ptr()}, kKey);
}
/// Every entry's CleanUp, in one pass; the entries cleaned up that nothing else holds serve later
/// pushes (their slots in `batch` become None).
void clean_up_all(py::list& batch);
/// Whether an internal-queue message is an application message: an exact framework message is
/// none, an exact API message with an exact API header one while it is valid, anything else is asked.
bool app_message(py::handle msg) {
    coremessage::Parts mp;
    if (coremessage::exact_parts(msg, mp)) return false;
    coremessagehdr::Query hq;
    if (xmsgcoreimpl::exact_parts(msg, mp) && !mp.header.is_none() && xmsgheadimpl::exact_query(mp.header, hq))
        return hq.valid;
    return is(msg, NM("isQvxMsg"));
}
/// The internal-queue messages of `batch` from position `from` on, which will not be processed:
/// cleaned up (a framework object) and the application messages among them counted.
long long leave_messages(const py::list& batch, Py_ssize_t from) {
    long long n = 0;
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(batch.ptr()); ++i) {
        py::handle msg = PyList_GET_ITEM(batch.ptr(), i);
        n += app_message(msg);
        if (basetypes2::is_framework_object(msg)) basetypes2::call_clean_up(msg);
    }
    return n;
}
/// The application messages of `batch` from position `from` on, which the pass leaves
/// unprocessed: counted for the report at the run's end.
void leave(py::handle self, const py::list& batch, Py_ssize_t from) {
    long long n = 0;
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(batch.ptr()); ++i) n += app_entry(PyList_GET_ITEM(batch.ptr(), i));
    R(self).xq_left += n;
}

/// The external-message loop of one pass over `batch` (sorted): the internal-queue step (or
/// the state's command) before each entry decides whether it is processed.
py::object process_external_batch(py::handle self, const py::list& batch, bool count_runs) {
    AbsRunnable& r = R(self);
    const bool custom_iq = plan_has(r, g_step_custom_iq.get());
    const bool auto_iq = plan_has(r, g_step_auto_iq.get());
    py::object c = exec_cmd(kContinue);
    py::object xtor = api_executor(self, kTagExtMsg);
    const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
    Py_ssize_t untaken = 0;  // the first entry no callback has taken yet
    try {
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle entry = PyList_GET_ITEM(batch.ptr(), i);
            untaken = i;
            if (custom_iq || auto_iq) {
                if (count_runs) inc_run_number(self);
                clear_cur_user_error(self);  // its answer is not used here
                c = custom_iq ? execute_custom_managed_int_queue(self) : execute_auto_managed_int_queue(self);
            } else {
                c = count_clear_map(self, count_runs);
            }
            if (!is_continue(c)) {
                leave(self, batch, i);
                break;
            }
            py::object cb;
            py::object msg = entry_message_and_callback(entry, cb);
            if (msg.is_none()) continue;
            untaken = i + 1;
            c = run_message_callback(self, xtor, msg, cb ? cb : entry_callback(entry));
        }
    } catch (...) {
        // An error leaves the pass: the application messages no callback took are left, as at the
        // state's end (the caller cleans the batch up).
        finish_escaping([&] { leave(self, batch, untaken); });
        throw;
    }
    return c;
}

/// The longest wait for a first entry of an exact queue whose exact driving task wakes it at each
/// change of its state, where the runnable's class or the task's record replaces a query of the
/// state mapping (what the replacement reads may change without a signal): the state is asked at
/// each change and at least this often.
constexpr long long kObservedWaitMS = 1000;

/// While it lives, the driving task's state record wakes the queue at each change (its observer).
struct ObservedWait {
    py::object held;  ///< the record: the task may drop it while the wait lasts
    taskcondition::TaskCondition* rec = nullptr;
    bool own_queries = false;  ///< the record answers its state queries with the engine's own
    ObservedWait(const AbsRunnable& r, py::handle xq) {
        acoretask::AbsCoreTask* t = r.ft.is_none() ? nullptr : acoretask::exact_part(r.ft);
        rec = t ? taskcondition::change_record(t->tst) : nullptr;
        if (!rec) return;
        held = t->tst;
        own_queries = taskcondition::own_state_record(held) != nullptr;
        rec->observer = py::reinterpret_borrow<py::object>(xq);
    }
    ~ObservedWait() {
        if (rec) rec->observer = py::none();
    }
};

/// Whether the next stand-alone pass may take `saved`, which this pass has just put back as the
/// task's API context, without asking for it again: the runnable's own hooks read and set it on
/// an exact engine task, and no Python code runs before the next pass would ask. Such a task then
/// answers what was put back, unless that is the don't-care context (answered from the one
/// before); an invalid task ignores every set and answers the don't-care context, so putting
/// `saved` back again changes nothing there either.
bool context_known(py::handle self, py::handle saved) {
    if (Py_TYPE(saved.ptr()) != reinterpret_cast<PyTypeObject*>(g_ctx.ptr())) return false;
    if (saved.ptr() == kept_member(g_ctx.get(), "eDontCare", false).ptr()) return false;
    const AbsRunnable* r = runnable_keeping(self, hook_bit(kGetTaskApiContext) | hook_bit(kRblSetTaskAContext));
    return r && !r->ft.is_none() && acoretask::exact_part(r->ft);
}

py::object fw_disp_rbl();

/// The entries were taken out of the external queue: when a push found it full since the last
/// take, the dispatcher keeps messages for this runnable, and its cycle is ended at once so that
/// they come into the room made now instead of at its next cycle.
void made_room(py::handle self) {
    AbsRunnable& r = R(self);
    if (!r.xq_refused) return;
    r.xq_refused = false;
    kick_cycle(fw_disp_rbl());
}

/// One stand-alone pass: waits (woken by a push) for a first entry, then takes what is queued
/// and processes it. The wait asks the runnable's state at least once per run cycle, or, for an
/// exact queue of an exact driving task, at each change of the task's state: then without a bound
/// where the runnable and the record answer the state mapping's queries with their own (every
/// change they read wakes
/// the queue: the record's changes and clean-up, the runnable's clean-up, the queue's clean-up and
/// the shutdown gate), else at least once per second. `known` is the API context that the previous
/// pass put back where it is known without asking (see context_known); it is set for the next pass
/// on the way out.
py::object stand_alone_pass(py::handle self, py::handle xq, py::object& known) {
    AbsRunnable& r = R(self);
    py::object saved = known ? std::move(known) : api_context(self);
    known = py::object();
    auto put_back = [&] {
        set_api_context(self, saved);
        if (context_known(self, saved)) known = saved;
    };
    set_api_context(self, g_ctx_ext);
    // An exact card and an exact queue are read in C++; anything else by name.
    py::object cycle = r.xc.is_none() ? py::object(py::int_(0)) : taskxsheet::exact_run_phase_freq(r.xc);
    if (!cycle) cycle = by_name(r.xc, NM("runPhaseFreqMS"));
    const bool exact_q = corequeue::is_exact(xq);
    py::object pop_blocking =
        exact_q ? py::object() : by_name(py::reinterpret_borrow<py::object>(xq), NM("PopBlockingQueue"));
    py::object first = py::none();
    std::optional<ObservedWait> observed;
    if (exact_q) observed.emplace(r, xq);
    const bool kicked = observed && observed->rec;
    const bool unbounded = kicked && observed->own_queries && maps_state_natively(self);
    const long long cycle_ms = PyLong_Check(cycle.ptr()) ? saturated_int(cycle) : 0;
    py::object span = kicked ? py::object(py::int_(std::max(kObservedWaitMS, cycle_ms))) : cycle;
    for (;;) {
        const unsigned long long since = kicked ? corequeue::kick_count(xq) : 0;  // before the state is asked
        py::object c = map_state(self);
        if (!is_continue(c)) {
            put_back();
            if (!first.is_none()) {  // an entry taken meanwhile goes with the ending run
                R(self).xq_left += app_entry(first);
                clean_up_entry(first);
            }
            return c;
        }
        if (!first.is_none()) break;
        first = unbounded ? corequeue::pop_blocking_until_kicked(xq, since)
                : kicked  ? corequeue::pop_blocking_queue(xq, span, since)
                : exact_q ? corequeue::pop_blocking_queue(xq, cycle)
                          : pop_blocking(cycle);
    }
    observed.reset();
    py::list batch;
    batch.append(first);
    take(xq, qsize(xq), batch);
    made_room(self);
    sort_batch(batch);
    py::object c;
    try {
        c = process_external_batch(self, batch, true);
    } catch (...) {
        finish_escaping([&] { clean_up_all(batch); });
        finish_escaping(put_back);
        throw;
    }
    clean_up_all(batch);
    put_back();
    return c;
}

py::object combined_pass(py::handle self, py::handle xq) {
    py::object saved = api_context(self);
    set_api_context(self, g_ctx_ext);
    const long long n = qsize(xq);
    py::list batch;
    if (n >= 1) take(xq, n, batch);
    made_room(self);
    if (PyList_GET_SIZE(batch.ptr()) == 0) {
        set_api_context(self, saved);
        return exec_cmd(kContinue);
    }
    sort_batch(batch);
    py::object c;
    try {
        c = process_external_batch(self, batch, false);
    } catch (...) {
        finish_escaping([&] { clean_up_all(batch); });
        finish_escaping([&] { set_api_context(self, saved); });
        throw;
    }
    clean_up_all(batch);
    set_api_context(self, saved);
    return c;
}

}  // namespace

py::object execute_auto_managed_ext_queue(py::handle self, bool combined) {
    py::object xq = R(self).xq;
    if (combined) return combined_pass(self, xq);
    const int blocking = xq.is_none() ? 0 : corequeue::is_blocking_on_queue_size(xq);
    if (blocking == 0 || (blocking < 0 && !is(xq, NM("isBlockingOnQueueSize")))) {
        report(ec::VFE_00940);
        return exec_cmd(kAbort);
    }
    py::object known;  // the API context the last pass put back, where it is known
    for (;;) {
        py::object c = stand_alone_pass(self, xq, known);
        if (!is_continue(c)) return c;
    }
}

py::object execute_custom_managed_int_queue(py::handle self) {
    py::object saved = api_context(self);
    set_api_context(self, g_ctx_int);
    py::object c = evaluate(self, api_executor(self, kTagIntQueue));
    set_api_context(self, saved);
    return c;
}

py::object execute_auto_managed_int_queue(py::handle self, long long* processed) {
    AbsRunnable& r = R(self);
    py::object saved = api_context(self);
    set_api_context(self, g_ctx_int);
    py::object iq = r.iq;
    py::list batch;
    if (!iq.is_none()) take(iq, qsize(iq), batch);
    if (processed) *processed = 0;
    if (PyList_GET_SIZE(batch.ptr()) == 0) {
        set_api_context(self, saved);
        return exec_cmd(kContinue);
    }
    py::object c = map_state(self);
    py::object xtor = api_executor(self, kTagIntMsg);
    const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
    Py_ssize_t untaken = 0;  // the first message no callback has taken yet
    Py_ssize_t taken = -1;   // the message whose callback ran, until its clean-up is called
    try {
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle msg = PyList_GET_ITEM(batch.ptr(), i);
            untaken = i;
            if (!is_continue(c)) {  // the messages left go with the ending run
                R(self).iq_left += leave_messages(batch, i);
                break;
            }
            clear_cur_user_error(self);  // its answer is not used here
            untaken = i + 1;
            taken = i;
            c = run_message_callback(self, xtor, msg, py::none());
            taken = -1;
            call_by_name(msg, NM("CleanUp"));
            if (processed) ++*processed;
        }
    } catch (...) {
        // An error leaves the pass: the message whose callback it came from is cleaned up as after
        // its callback, those after it are left.
        finish_escaping([&] {
            if (taken >= 0) call_by_name(py::handle(PyList_GET_ITEM(batch.ptr(), taken)), NM("CleanUp"));
        });
        finish_escaping([&] { R(self).iq_left += leave_messages(batch, untaken); });
        finish_escaping([&] { set_api_context(self, saved); });
        throw;
    }
    set_api_context(self, saved);
    return c;
}

// ---------------------------------------------------------------------------------------
// Sending

namespace {

/// The class's published dispatcher (`_AbsRunnable__FwDispRbl`), a plain class attribute read on
/// every send: from the class's own chain where that read runs nothing (remembered while the
/// class keeps its version), else as getattr reads it.
py::object fw_disp_rbl() {
    static ClassAttribute kDisp("_AbsRunnable__FwDispRbl");
    py::handle cls = runnable_type();
    if (PyObject* v = kDisp.read(cls.ptr())) return py::reinterpret_borrow<py::object>(v);
    return get(cls, kDisp.name());
}

}  // namespace

namespace {

/// Whether the task whose exact part is `p` is outside any cease mode (a task without a cease
/// block is in none: what its ceaseTLBState answers then).
bool part_outside_cease(const acoretask::AbsCoreTask* p) {
    return p->ctlb.is_none() || acoretask::cease_state_of(*p).ptr() == g_cease_none.ptr();
}
/// exact_state_outside_cease of the driving task whose exact part is `p` (`invalid` as found).
[[gnu::always_inline]] inline int part_state_outside_cease(acoretask::AbsCoreTask* p, bool invalid, bool (*pred)(int)) {
    if (!part_outside_cease(p)) return -1;
    return acoretask::read_state(p, invalid, pred);
}
/// The same with the task's state word `word` as read with the GIL held since.
int word_state_outside_cease(const acoretask::AbsCoreTask* p, int word, bool (*pred)(int)) {
    if (!part_outside_cease(p)) return -1;
    return pred(word) ? 1 : 0;
}

}  // namespace

int exact_state_outside_cease(const AbsRunnable& r, bool (*pred)(int)) {
    bool invalid = false;
    acoretask::AbsCoreTask* p = r.ft.is_none() ? nullptr : acoretask::exact_part(r.ft, invalid);
    if (!p) return -1;
    return part_state_outside_cease(p, invalid, pred);
}

namespace {

/// Whether `v`, an instance of the exact id enumeration `e`, has the value `value`: the
/// enumeration's member of that value (kept in `member` at its first use; members never change)
/// is told by identity, any other instance by its value. Making the member runs the host's enum
/// code, which may hand the GIL to another sender making the same member: both keep the first.
[[gnu::noinline]] bool enum_value_is_slow(py::handle v, messagedecls::IdEnum e, long long value, Kept& member) {
    if (!member) member.keep(messagedecls::enum_type(e)(value));
    return v.ptr() == member.ptr() || int_value(v) == value;
}
inline bool enum_value_is(py::handle v, messagedecls::IdEnum e, long long value, Kept& member) {
    return (member && v.ptr() == member.ptr()) || enum_value_is_slow(v, e, value, member);
}

bool running_to_send(int s) {
    return taskcondition::is_started(s) && taskcondition::is_running(s) && !taskcondition::is_aborting(s);
}

/// Whether a runnable whose class keeps _AbsRunnable's own state queries and external-queue query
/// (asked at once) is bound, not ceasing, and driven by an exact engine task that is started,
/// running and not aborting (its state read once): then the send's state checks all pass and the
/// runnable answers its external-queue query itself. False in every other case, which asks them
/// one by one. `kept`: the caller found the class keeping them with no Python code run since.
constexpr uint64_t kSendHooks = hook_bit(kIsInvalid) | hook_bit(kIsInLcCeaseMode) | hook_bit(kIsAborting) |
                                hook_bit(kIsStarted) | hook_bit(kIsRunning) | hook_bit(kProvExtQueue);
/// `kept`: the part of a runnable the caller found keeping them, else null; `known`: the sending
/// task as the send's relay found it (its part taken as found when it drives the runnable), or null.
bool sends_while_running(py::handle self, const AbsRunnable* kept, const SendRecord* known) {
    const AbsRunnable* r = kept ? kept : runnable_keeping(self, kSendHooks);
    if (!r || r->t.is_none()) return false;
    if (known && known->running && r->ft.ptr() == known->sender.ptr()) {
        // The word the relay read still stands: the cease state is asked, the state not read again.
        if (known->word.valid())
            return word_state_outside_cease(known->running, known->word.get(), &running_to_send) == 1;
        return part_state_outside_cease(known->running, false, &running_to_send) == 1;
    }
    return exact_state_outside_cease(*r, &running_to_send) == 1;
}

/// `hooks_kept`: the part of the runnable, found keeping the state queries and external-queue
/// query that sends_while_running asks (with no Python code run since), else null; `known` as
/// sends_while_running takes it. (Inlined into its two callers: one call less per send.)
[[gnu::always_inline]] inline bool send_message(py::handle self, py::handle msg_, AbsRunnable* hooks_kept = nullptr,
                                                const SendRecord* known = nullptr) {
    if (ssyscommons::warn_on_disabled_subsys_msg()) return false;
    // An exact API message with an exact API header is read in C++, so is an exact message with
    // an exact header; anything else by name. (The two classes are apart: an object is at most
    // one of them, so the API message, which application tasks send, is tried first.)
    // (the message as the send's build read it, where the relay carries that reading: nothing ran since)
    const xmsgcoreimpl::BuiltReading* built =
        known && known->built && known->built->msg == msg_.ptr() ? known->built : nullptr;
    coremessage::Parts mp;
    coremessagehdr::Query hq;
    if (built) mp = built->parts;
    const bool api = !msg_.is_none() && (built || xmsgcoreimpl::outgoing_parts(msg_, mp)) && !mp.header.is_none() &&
                     xmsgheadimpl::exact_query(mp.header, hq);
    const bool fw = !api && !msg_.is_none() && coremessage::exact_parts(msg_, mp) && !mp.header.is_none() &&
                    coremessagehdr::exact_query(mp.header, hq);
    const bool exact = api || fw;
    if (msg_.is_none() || !(exact ? hq.valid : is(msg_, NM("isValid")))) return false;
    // (nothing asked by name since)
    const bool running = sends_while_running(self, exact ? hooks_kept : nullptr, exact ? known : nullptr);
    if (!running &&
        (ask(self, kIsInvalid) || ask(self, kIsInLcCeaseMode) || ask(self, kIsAborting) || !ask(self, kIsStarted)))
        return false;
    // The ids: an exact message's are its header's own, compared as they stand while no Python code
    // runs (members of the exact enumerations); held here while their queries are asked by name.
    py::object header = exact ? py::object() : by_name(msg_, NM("header"));  // read by name only
    py::object type_held = exact ? py::object() : by_name(header, NM("typeID"));
    py::object channel_held = exact ? py::object() : by_name(header, NM("channelID"));
    const py::handle type = exact ? hq.type : type_held;
    const py::handle channel = exact ? hq.channel : channel_held;
    // Members of the exact enumerations are compared by value (what their queries test). A kept
    // member is one of its exact enumeration: told by identity before the class is compared.
    static Kept k_intra, k_inter_task, k_intra_task;
    auto of_enum = [](py::handle v, messagedecls::IdEnum e, const Kept& member, const Kept& other) {
        return (member && v.ptr() == member.ptr()) || (other && v.ptr() == other.ptr()) ||
               Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(messagedecls::enum_type(e).ptr());
    };
    const bool exact_ids = exact && of_enum(type, messagedecls::kType, k_intra, k_intra) &&
                           of_enum(channel, messagedecls::kChannel, k_inter_task, k_intra_task);
    if (exact && !exact_ids) {
        type_held = py::reinterpret_borrow<py::object>(type);
        channel_held = py::reinterpret_borrow<py::object>(channel);
    }
    const bool intra = exact_ids ? enum_value_is(type, messagedecls::kType, messagedecls::kTIntraProcess, k_intra)
                                 : is(type, NM("isTIntraProcess"));
    const bool task_channel =
        exact_ids ? (enum_value_is(channel, messagedecls::kChannel, messagedecls::kChInterTask, k_inter_task) ||
                     enum_value_is(channel, messagedecls::kChannel, messagedecls::kChIntraTask, k_intra_task))
                  : (is(channel, NM("isChInterTask")) || is(channel, NM("isChIntraTask")));
    if (!intra || !task_channel) {
        report(ec::VFE_00111);
        return false;
    }
    AbsRunnable& r = hooks_kept ? *hooks_kept : R(self);
    if (exact ? hq.internal : is(header, NM("isInternalMsg"))) {
        if (!running && !ask(self, kIsRunning)) return false;
        if (!ssyscommons::is_internal_queue_support_enabled()) return false;
        if (!ask(self, kProvIntQueue)) {
            report(ec::VFE_00112);
            return false;
        }
        py::object iq = r.iq;
        if (iq.is_none()) return false;
        if (is(iq, NM("isFull"))) {
            py::object task_id = by_name(py::reinterpret_borrow<py::object>(self), NM("_taskUID"));
            logfront::log_error_ec(coreerrorcodes::code(ec::UE_00067),
                                   coretdbengine::get_text(tid::eLogMsg_AbsRunnable_TID_001)
                                       .attr("format")(task_id, by_name(iq, NM("qsize"))));
            return false;
        }
        return truth(call_by_name(iq, NM("PushNowait"), msg_));
    }
    if (!running && !ask(self, kIsRunning) && !(ask(self, kIsStopping) && is(api_context(self), NM("isTeardown"))))
        return false;
    // Whether no Python code has run since the message was read (the state checks and the
    // queue's query in C++): the dispatcher then takes the reading as it stands.
    // (an exact message while running: nothing was asked by name since sends_while_running found
    // the query kept)
    const bool own_ext = (exact && running) || internal::g_rbl_members.keeps(self, hook_bit(kProvExtQueue));
    const bool unchanged = exact && running && own_ext;
    // The runnable's own query answers and does nothing else: asked only where its answer counts
    // (a replaced one is asked as always).
    const bool mandatory = ssyscommons::is_sender_external_queue_support_mandatory();
    if ((mandatory || !own_ext) && !ask(self, kProvExtQueue) && mandatory) {
        report(ec::VFE_00939);
        return false;
    }
    py::object disp = fw_disp_rbl();
    if (disp.is_none()) return false;  // no dispatcher to hand it to
    return truth(unchanged ? svcdisp::dispatch_read(disp, msg_, mp, hq, fw) : svcdisp::dispatch(disp, msg_));
}

PyObject* send_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* msg = fastcall_arg("_SendMessage", "msg_", args, nargs, kwnames);
    if (!msg) return nullptr;
    return c_entry([&] { return py::bool_(send_message(self, msg)).release().ptr(); });
}

// ---------------------------------------------------------------------------------------
// Triggered queue passes

/// Whether the calling thread is the host thread of the runnable's driving task.
bool on_host_thread(const AbsRunnable& r) {
    if (r.ft.is_none()) return false;
    py::object thread = get(r.ft, NM("dHThrd"));
    return !thread.is_none() && reinterpret_cast<intptr_t>(thread.ptr()) == taskkit::cur_thread_uid();
}

void warn(py::handle self, tid::Id id, bool ext) {
    py::object task_id = by_name(py::reinterpret_borrow<py::object>(self), NM("_taskUID"));
    py::object qname = coretdbengine::get_text(ext ? tid::eMisc_QueueType_External : tid::eMisc_QueueType_Internal);
    logfront::log_warning(coretdbengine::get_text(id).attr("format")(task_id, qname));
}

long long trigger_external(py::handle self, py::handle ctx) {
    AbsRunnable& r = R(self);
    set_api_context(self, g_ctx_ext);
    py::object xq = r.xq;
    const long long n = qsize(xq);
    py::list batch;
    if (n >= 1) take(xq, n, batch);
    made_room(self);
    if (PyList_GET_SIZE(batch.ptr()) == 0) {
        set_api_context(self, ctx);
        return 0;
    }
    sort_batch(batch);
    long long count = 0;
    py::object xtor = api_executor(self, kTagExtMsg);
    py::object phase = call_by_name(py::reinterpret_borrow<py::object>(self), NM("_GetTaskXPhase"));
    const Py_ssize_t n_taken = PyList_GET_SIZE(batch.ptr());
    auto finish = [&] {
        clean_up_all(batch);
        set_api_context(self, ctx);
        call_by_name(py::reinterpret_borrow<py::object>(self), NM("_RblSetTaskXPhase"), phase);
    };
    Py_ssize_t untaken = 0;  // the first entry no callback has taken yet
    try {
        for (Py_ssize_t i = 0; i < n_taken; ++i) {
            py::handle entry = PyList_GET_ITEM(batch.ptr(), i);
            untaken = i;
            if (!is_continue(map_state(self))) {
                leave(self, batch, i);
                break;
            }
            py::object msg = entry_message(entry);
            if (msg.is_none()) continue;
            untaken = i + 1;
            run_message_callback(self, xtor, msg, entry_callback(entry));
            ++count;
        }
    } catch (...) {
        finish_escaping([&] { leave(self, batch, untaken); });
        finish_escaping([&] { clean_up_all(batch); });
        finish_escaping([&] {
            set_api_context(self, ctx);
            call_by_name(py::reinterpret_borrow<py::object>(self), NM("_RblSetTaskXPhase"), phase);
        });
        throw;
    }
    finish();
    return count;
}

long long trigger_queue_proc(py::handle self, bool ext) {
    if (ssyscommons::warn_on_disabled_subsys_msg()) return -1;
    if (is(self, NM("_isInvalid")) || is(self, NM("_isInLcCeaseMode"))) return -1;
    // Only a queue that the framework serves message by message can be triggered: a queue
    // served by the runnable's own queue callback has no message callback to run.
    if (!is(self, ext ? NM("_isProvidingAutoManagedExternalQueue") : NM("_isProvidingAutoManagedInternalQueue")))
        return -1;
    // A pass runs the task's callbacks: only on the task's own thread, never beside it.
    if (!on_host_thread(R(self))) return -1;
    py::object ctx = api_context(self);
    if (!is(self, NM("_isRunning"))) {
        if (is(self, NM("_isStopping")) && is(ctx, NM("isTeardown"))) {
            warn(self, tid::eLogMsg_AbsRunnable_TID_006, ext);
            return 0;
        }
        return -1;
    }
    if (is(ctx, NM("isDontCare"))) {
        warn(self, tid::eLogMsg_AbsRunnable_TID_003, ext);
        return 0;
    }
    if (is(ctx, NM("isProcessingQueue"))) {
        warn(self, tid::eLogMsg_AbsRunnable_TID_004, ext);
        return 0;
    }
    if (ext) return trigger_external(self, ctx);
    long long processed = 0;
    execute_auto_managed_int_queue(self, &processed);
    return processed;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Dispatch-filter requests

py::object create_default_dispatch_filter(py::handle receiver_id) {
    py::object f = dispsieve::make_default_filter(receiver_id);
    const dispsieve::DispatchFilter* part = f.is_none() ? nullptr : dispsieve::filter_part(f);
    return part && part->valid ? f : py::none();
}

bool forward_dispatch_filter_request(py::handle self, py::handle dispsieve, py::handle callback, bool add) {
    const bool refused = false;
    if (ssyscommons::is_subsys_msg_disabled()) return refused;
    if (ask(self, kIsInvalid) || ask(self, kIsInLcCeaseMode)) return refused;
    AbsRunnable& r = R(self);
    if (is(r.t, NM("isFwDispatcherRunnable"))) {
        report(ec::VFE_00116);
        return refused;
    }
    dispsieve::DispatchFilter* f = dispsieve::filter_part(dispsieve);
    if (!f || !f->valid) {
        report(ec::VFE_00117);
        return refused;
    }
    if (f->custom) {
        report(ec::VFE_00118);
        return refused;
    }
    const bool internal = f->internal;
    if (!ask(self, internal ? kProvIntQueue : kProvExtQueue)) {
        report(internal ? ec::VFE_00119 : ec::VFE_00120);
        return refused;
    }
    if (!callback.is_none()) {
        auto kind = internal ? sigprobe::CallbackKind::ProcIntMsg : sigprobe::CallbackKind::ProcExtMsg;
        if (!sigprobe::check_signature(sigprobe::callback_kind(kind), callback, true)) return refused;
    }
    py::object target = internal ? r.cbr : fw_disp_rbl();
    if (target.is_none()) return refused;  // no registry bound yet, or no dispatcher
    py::handle op = internal ? (add ? NM("_InsertDispatchFilter") : NM("_EraseDispatchFilter"))
                             : (add ? NM("_RegisterAgentDispatchFilter") : NM("_DeregisterAgentDispatchFilter"));
    // The engine's own registry and dispatcher register in C++; any other object by name.
    const int native = internal ? dispcatalog::native_filter_request(target, dispsieve, self, callback, add)
                                : svcdisp::native_agent_filter_request(target, dispsieve, self, callback, add);
    const bool res = native >= 0 ? native == 1 : truth(target.attr(op)(dispsieve, self, callback));
    if (!add) call_by_name(dispsieve, NM("CleanUp"));
    return res;
}

void bind_queues(py::module_&, py::handle cls_handle) {
    taskcondition::set_change_hook(&corequeue::kick);
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_ctx_ext.set(tk.attr("_ETaskApiContextID").attr("eProcExtQueue"));
    g_ctx_int.set(tk.attr("_ETaskApiContextID").attr("eProcIntQueue"));
    g_sort_key.set(host("operator", "attrgetter")("_sortKey"));
    g_step_custom_iq.set(member(g_step, "eCustomManagedInternalQueue_By_AutoManagedExternalQueue"));
    g_step_auto_iq.set(member(g_step, "eAutoManagedInternalQueue_By_AutoManagedExternalQueue"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve");
    g_hmcm.set(py::module_::import("redovurava._qrte._rfwg.gwimpl").attr("_HMCM"));

    py::class_<AbsRunnable> cls = py::reinterpret_borrow<py::class_<AbsRunnable>>(cls_handle);
    cls.def(
           mangle("_AbsRunnable", "__ExecuteAutoManagedExtQueue").c_str(),
           [](py::handle self, bool bCombinedManaged_) {
               return execute_auto_managed_ext_queue(self, bCombinedManaged_);
           },
           py::arg("bCombinedManaged_") = false)
        .def(mangle("_AbsRunnable", "__ExecuteCustomManagedIntQueue").c_str(),
             [](py::handle self) { return execute_custom_managed_int_queue(self); })
        .def(mangle("_AbsRunnable", "__ExecuteAutoManagedIntQueue").c_str(),
             [](py::handle self) { return execute_auto_managed_int_queue(self); })
        .def(
            mangle("_AbsRunnable", "__ForwardDispatchFilterRequest").c_str(),
            [](py::handle self, py::handle dispsieve_, py::handle callback_, py::handle bAdd_) {
                return forward_dispatch_filter_request(self, dispsieve_, callback_, truth(bAdd_));
            },
            py::arg("dispsieve_"), py::arg("callback_") = py::none(), py::arg("bAdd_") = true)
        .def(
            "_TriggerQueueProc",
            [](py::handle self, py::handle bExtQueue_) { return trigger_queue_proc(self, truth(bExtQueue_)); },
            py::arg("bExtQueue_"));
    // Per message: a host function (no binding-layer dispatch).
    static PyMethodDef send_def = {"_SendMessage",
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&send_entry)),
                                   METH_FASTCALL | METH_KEYWORDS, "_SendMessage(msg_)\n--\n\n"};
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &send_def);
    if (!descr) throw py::error_already_set();
    cls.attr("_SendMessage") = py::reinterpret_steal<py::object>(descr);
}

namespace {

namespace bt2 = basetypes2;
using bt2::AbsSlotsObject;

// ---------------------------------------------------------------------------------------
// External-queue entry

/// What became of an entry a send may still take back (decided with the GIL held): open, taken
/// by its receiver's run (processed, or counted as left unprocessed), left unprocessed by its
/// receiver's run while its send watched it (the send counts it or takes it back), or taken back.
enum class Fate : unsigned char { kOpen, kTaken, kLeftWatched, kTakenBack };

struct Item : AbsSlotsObject {
    py::object m = py::none(), cb = py::none(), bC = py::none(), bX = py::none(), uid = py::none(), dm = py::none(),
               dp = py::none(), cdcb = py::none();
    Fate fate = Fate::kOpen;
    /// The send that pushed it has not answered yet (HandOverMark::Pushed holds it).
    bool watched = false;
};

/// The receiver's run takes the entry `it`: false for one its send took back (skipped, not counted).
inline bool take_entry(Item& it) {
    if (it.fate == Fate::kTakenBack) return false;
    it.fate = Fate::kTaken;
    return true;
}

/// The entry's members that a pass reads: their C++ bodies read only the part, so a subclass
/// that keeps them is read in C++ too.
NativeMembers g_item_members("_ARBackLogItem",
                             {"_sortKey", "_message", "_callback", "_CleanUp", "CleanUp", basetypes2::kFlagName});

/// The entry class's `_FwDispInst` (the dispatcher's runnable), a plain class attribute read for
/// every message restored from its entry: from the class's own chain where that read runs nothing
/// (remembered while the class keeps its version), else as getattr reads it (None without one).
py::object fw_disp_inst() {
    static ClassAttribute kInst("_FwDispInst");
    if (!g_item) return py::none();
    if (PyObject* v = kInst.read(g_item.ptr())) return py::reinterpret_borrow<py::object>(v);
    return by_name_or_none(g_item, kInst.name());
}

/// The entry's _message, made once: by the dispatcher's own restore (which takes a road of the
/// host-ran count for each step that may run code) or by its restore called by name (a road).
py::object item_message(Item& it) {
    py::object disp = fw_disp_inst();
    if (disp.is_none() || it.uid.is_none()) return py::none();
    if (it.m.is_none()) {
        const bool own = svcdisp::exact_dispatcher(disp);
        py::object des = own ? py::object() : by_name(disp, NM("_DeserializeMsg"));
        py::object msg;
        if (own || des.is(svcdisp::deserialize_msg_function())) {
            // The entry needs its dump no more once its message is made (the restore takes the
            // roads of what it runs itself).
            msg = svcdisp::deserialize_msg(it.bX, it.uid, it.dm, it.dp, it.bC, it.cdcb, true);
        } else {
            // (the dispatcher's restore called by name)
            static const Kept kKw(py::make_tuple("pldDump_", "bCustomPL_", "customDesCB_"));
            py::object dump = svcdisp::dump_bytes(it.dm);
            PyObject* args[] = {it.bX.ptr(), it.uid.ptr(), dump.ptr(), it.dp.ptr(), it.bC.ptr(), it.cdcb.ptr()};
            msg = call_host_vector(des, args, 3, kKw);
        }
        if (it.m.is_none()) it.m = std::move(msg);
    }
    return it.m;
}

void item_clean_up(Item& it) {
    if (it.dm.is_none()) return;
    // An exact API message with no payload to take off is cleaned up in one step in C++.
    if (!it.m.is_none() && !xmsgcoreimpl::clean_up_received(it.m)) {
        // An exact message (framework or API) without a payload has none to detach; nor has a
        // restored one whose payload nothing asked for (it was never made).
        coremessage::Parts mp;
        bool detach = true;  // a payload to take off: asked of any other message
        if (coremessage::exact_parts(it.m, mp))
            detach = !mp.payload.is_none();
        else if (xmsgcoreimpl::drop_unmade_payload(it.m))
            detach = false;
        else if (xmsgcoreimpl::exact_parts(it.m, mp))
            detach = !mp.payload.is_none();
        if (detach) {
            // An exact API message and application payload in C++; anything else by name.
            py::object pl;
            if (!xmsgcoreimpl::detach_payload_exact(it.m, pl)) pl = call_by_name(it.m, NM("AttachPayload"), py::none());
            if (!pl.is_none() && !gwimplad::detach_marshaled_exact(pl) && is(pl, NM("isMarshalingRequired")) &&
                g_ixpayload && isinst(pl, g_ixpayload))
                call_by_name(pl, NM("DetachContainer"));
            // An emptied payload that nothing else holds serves the next restored message.
            gwimplad::give_back_payload(pl);
        }
        // A message keeping the root's CleanUp and its class's own hook is cleaned up in C++.
        basetypes2::call_clean_up(it.m);
    }
    if (!it.m.is_none()) {
        // A cleaned-up message that nothing else holds serves the next restore (the dump may be
        // the message itself, handed over whole).
        py::object m = std::move(it.m);
        it.m = py::none();
        it.dm = py::none();
        xmsgcoreimpl::give_back(m);
    } else {
        it.dm = py::none();
    }
    // The other fields let go (the message and its dump are None); those that hold None are left.
    const auto let_go = [](py::object& f) {
        if (f.ptr() != Py_None) py::object(std::exchange(f, py::none()));
    };
    let_go(it.bC);
    let_go(it.bX);
    let_go(it.cb);
    let_go(it.dp);
    let_go(it.uid);
    let_go(it.cdcb);
}

/// The entry's part where `e` answers the entry members `need` with the class's own (the
/// external-queue passes read them in C++), null otherwise: ask them by name.
Item* item_keeping(py::handle e, uint64_t need) { return g_item_members.native<Item>(e, need); }

Item& item_part(py::handle e) {
    if (void* v = pyinternals::simple_value(e.ptr())) return *static_cast<Item*>(v);
    return e.cast<Item&>();
}
void item_clean_up_entry(py::handle self) { item_clean_up(item_part(self)); }

/// The entry's fields set on its part `it` (the root's flag set up before).
void item_fill(Item& it, py::handle bXMsg_, py::handle msgUID_, py::handle msgDump_, py::handle pldDump_,
               py::handle bCustomPL_, py::handle customDesCB_, py::handle callback_) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    it.m = py::none();
    it.fate = Fate::kOpen;
    it.watched = false;
    it.bX = own(bXMsg_);
    it.uid = own(msgUID_);
    it.dm = own(msgDump_);
    it.dp = own(pldDump_);
    it.bC = own(bCustomPL_);
    it.cdcb = own(customDesCB_);
    it.cb = own(callback_);
}

void item_init(py::handle self, py::handle bXMsg_, py::handle msgUID_, py::handle msgDump_, py::handle pldDump_,
               py::handle bCustomPL_, py::handle customDesCB_, py::handle callback_) {
    bt2::init_root(self);
    item_fill(item_part(self), bXMsg_, msgUID_, msgDump_, pldDump_, bCustomPL_, customDesCB_, callback_);
}

/// Cleaned-up entries of exactly the class that nothing else holds, kept for later pushes (from
/// other threads): as many as a burst of pushes runs ahead of the receiver's clean-up, as for the
/// messages they carry (with room for one pass alone, a burst's entries beyond it were made on the
/// sending side and freed on the receiving one).
pyinternals::SpareInstances<1024> g_spare_items;

void give_back_entry(py::list& batch, Py_ssize_t i, const Item* part) {
    PyObject* e = PyList_GET_ITEM(batch.ptr(), i);
    if (Py_TYPE(e) != reinterpret_cast<PyTypeObject*>(g_item.ptr()) || Py_REFCNT(e) != 1) return;
    const Item& it = part ? *part : item_part(e);
    if (it.flag.ptr() != Py_True || !it.m.is_none() || !it.dm.is_none()) return;  // not cleaned up
    Py_INCREF(Py_None);
    PyList_SET_ITEM(batch.ptr(), i, Py_None);
    py::object owned = py::reinterpret_steal<py::object>(e);
    g_spare_items.give(owned, g_item);
}

/// A new _ARBackLogItem: what calling the class does (its allocation, then its __init__),
/// without the binding layer's argument dispatch (a kept cleaned-up one where there is one).
py::object make_item(py::handle bX, py::handle uid, py::handle dm, py::handle dp, py::handle bC, py::handle cdcb,
                     py::handle cb) {
    py::object item = g_spare_items.take();
    const bool kept = static_cast<bool>(item);
    if (!kept) item = pyinternals::allocate(g_item);
    // An entry that answers the root's flag member with the root's own has it set on the part
    // found with that one question (what init_root asks), and every field set as a new entry's
    // (a kept one's part, cleaned up, needs no reset first: each field it held is replaced, its
    // flag made live); any other goes through item_init on a reset part.
    if (Item* it = item_keeping(item, kItemFlag)) {
        if (kept)
            it->flag = py::reinterpret_borrow<py::object>(Py_False);
        else
            bt2::init_root_on(*it);
        item_fill(*it, bX, uid, dm, dp, bC, cdcb, cb);
    } else {
        if (kept) pyinternals::reset_part<Item>(item.ptr());
        item_init(item, bX, uid, dm, dp, bC, cdcb, cb);
    }
    return item;
}

void bind_item_class(py::handle scope) {
    auto cls = bt2::object_class<Item, AbsSlotsObject>(scope, "_ARBackLogItem");
    const py::object N = py::none();
    def_init(cls, &item_init, py::arg("bXMsg_"), py::arg("msgUID_"), py::arg("msgDump_"), py::arg("pldDump_") = N,
             py::arg("bCustomPL_") = N, py::arg("customDesCB_") = N, py::arg("callback_") = N);
    // The dispatcher's runnable, set on the class by the dispatcher's runnable when it is made.
    cls.attr("_FwDispInst") = N;
    cls.def_property_readonly("_message", [](Item& it) { return item_message(it); })
        .def_property_readonly("_msgUID", [](const Item& it) { return it.uid; })
        .def_property_readonly("_sortKey",
                               [](const Item& it) -> py::object {
                                   if (it.uid.is_none()) return py::none();
                                   return py::reinterpret_steal<py::object>(PyNumber_Absolute(it.uid.ptr()));
                               })
        .def_property_readonly("_callback", [](const Item& it) { return it.cb; })
        .def("_ToString", [](const Item&) { return py::none(); });
    // Called by every entry's clean-up: the host calls it without the binding layer's dispatch.
    def_noargs<&item_clean_up_entry>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &item_clean_up_entry);
    g_item.set(cls);
    g_item_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Dispatch side

}  // namespace

namespace {

/// The sort key of a plain entry whose unique number is a machine integer (false for any other).
bool plain_key(PyObject* e, unsigned long long& key) {
    const Item* it = item_keeping(e, kItemSortKey);
    if (!it) return false;
    PyObject* uid = it->uid.ptr();
    if (!PyLong_CheckExact(uid)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(uid, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    key = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
    return true;
}

bool sort_plain_batch(py::list& batch) {
    const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
    // One sender's messages arrive in order: a batch found in order needs no keys kept.
    bool sorted = true;
    unsigned long long last = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned long long key = 0;
        if (!plain_key(PyList_GET_ITEM(batch.ptr(), i), key)) return false;
        if (i > 0 && key < last) {
            sorted = false;
            break;
        }
        last = key;
    }
    if (sorted) return true;
    std::vector<std::pair<unsigned long long, PyObject*>> keyed;
    keyed.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(batch.ptr(), i);
        unsigned long long key = 0;
        if (!plain_key(e, key)) return false;
        keyed.emplace_back(key, e);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The list holds its references: put them back in the new order (each still held once).
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(batch.ptr(), i, keyed[static_cast<size_t>(i)].second);
    return true;
}

py::object entry_message(py::handle entry) {
    if (Item* it = item_keeping(entry, kItemMessage)) return take_entry(*it) ? item_message(*it) : py::none();
    return by_name(entry, NM("_message"));
}
py::object entry_callback(py::handle entry) {
    if (const Item* it = item_keeping(entry, kItemCallback)) return it->cb;
    return by_name(entry, NM("_callback"));
}
py::object entry_message_and_callback(py::handle entry, py::object& cb) {
    Item* it = item_keeping(entry, kItemMessage | kItemCallback);
    if (!it) return entry_message(entry);
    if (!take_entry(*it)) return py::none();
    const hostran::Since quiet("runnablecore:entry-message", true);
    py::object msg = item_message(*it);
    if (quiet.valid()) cb = it->cb;
    return msg;
}
/// clean_up_entry; answers the entry's part where it keeps the clean-up (else null).
Item* clean_up_entry_part(py::handle entry) {
    Item* it = item_keeping(entry, kItemCleanUp);
    if (!it)
        basetypes2::call_clean_up(entry);
    else if (basetypes2::begin_clean_up_on(*it))
        item_clean_up(*it);  // the entry's own hook on the part just found
    return it;
}
void clean_up_entry(py::handle entry) { clean_up_entry_part(entry); }

void clean_up_all(py::list& batch) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch.ptr()); ++i) {
        // The list holds the entry throughout: the part found for its clean-up still stands.
        const Item* it = clean_up_entry_part(PyList_GET_ITEM(batch.ptr(), i));
        give_back_entry(batch, i, it);
    }
}
void clean_up_refused_entry(py::object& entry) {
    const Item* it = clean_up_entry_part(entry);
    if (Py_TYPE(entry.ptr()) != reinterpret_cast<PyTypeObject*>(g_item.ptr())) return;
    const Item& part = it ? *it : item_part(entry);
    if (part.flag.ptr() != Py_True || !part.m.is_none() || !part.dm.is_none()) return;  // not cleaned up
    g_spare_items.give(entry, g_item);
}
bool app_entry(py::handle entry) {
    Item* it = item_keeping(entry, 0);
    if (!it && !isinst(entry, g_item)) return false;
    Item& part = it ? *it : item_part(entry);
    // An entry its send still watches is left to the send: taken back, or counted when it answers.
    if (part.watched && part.fate == Fate::kOpen) {
        part.fate = Fate::kLeftWatched;
        return false;
    }
    // (counted as left: taken by the run, no longer taken back)
    return take_entry(part) && truth(part.bX);
}

/// The rule of HandOverMark::Pushed::take_back_if_stopped for an entry pushed into a runnable's
/// queue: the entry is taken back when its receiver's run left it unprocessed, or when it is still
/// open and the receiver's driving task no longer runs outside any cease mode.
bool take_back_if_stopped(const xmsgcoreimpl::HandOverMark::Pushed& p) {
    Item& it = item_part(p.entry);
    if (it.fate == Fate::kOpen) {
        bool invalid = false;
        acoretask::AbsCoreTask* t = acoretask::exact_part(p.task, invalid);
        if (t && part_state_outside_cease(t, invalid, &pred_isRunning) == 1) return false;
    } else if (it.fate != Fate::kLeftWatched) {
        return false;
    }
    it.fate = Fate::kTakenBack;
    return true;
}

/// The rule of HandOverMark::Pushed::settle: the entry is no longer watched; one that its
/// receiver's run left while it was is given up now, as the run gives up what it leaves.
void settle_pushed(const xmsgcoreimpl::HandOverMark::Pushed& p) {
    Item& it = item_part(p.entry);
    it.watched = false;
    if (it.fate != Fate::kLeftWatched) return;
    it.fate = Fate::kTaken;
    svcdisp::give_up_unprocessed(task_id(R(p.receiver)), 1);
}

}  // namespace

void give_up_left_messages(py::handle self, py::handle xq, py::handle atid) {
    AbsRunnable& r = R(self);
    long long n = r.xq_left + r.iq_left;
    r.xq_left = r.iq_left = 0;
    // An exact queue gives its entries also once the shutdown gate has closed; any other queue is
    // asked by name.
    auto left_in = [](py::handle q) {
        py::list rest;
        if (q.is_none()) return rest;
        if (corequeue::is_exact(q))
            rest = corequeue::take_left(q);
        else
            take(q, qsize(q), rest);
        return rest;
    };
    if (!xq.is_none()) {
        py::list rest = left_in(xq);
        for (py::handle e : rest) n += app_entry(e);
        clean_up_all(rest);
    }
    n += leave_messages(left_in(R(self).iq), 0);
    svcdisp::give_up_unprocessed(atid, n);
    svcdisp::run_ended(self);
}

static bool ending(int s) { return taskcondition::is_terminated_state(s) || taskcondition::is_terminating(s); }

bool operating(py::handle self) {
    AbsRunnable& r = R(self);
    if (r.t.is_none()) return false;
    // Both end states of an exact engine task outside any cease mode read from one look-up.
    if (const int own = exact_state_outside_cease(r, &ending); own >= 0) return own == 0;
    if (in_cease_mode(r)) return false;
    // Both end states of an exact engine task read at once; any other task is asked by name.
    const int a = r.ft.is_none() ? -1 : acoretask::exact_state(r.ft, &ending);
    if (a >= 0) return a == 0;
    return !(RV_TASK_IS(r, isTerminated) || RV_TASK_IS(r, isTerminating));
}

namespace {}  // namespace

void bind_item(py::handle scope) { bind_item_class(scope); }

}  // namespace rv::runnablecore::internal

namespace rv::runnablecore {

using namespace internal;

namespace {

/// How push_queue found the runnable taking a push.
enum class Taker {
    kRunningInCpp,  ///< an exact engine task found running, its states read in C++ (no Python code run)
    kRunning,       ///< found running by its queries
    kTeardown,      ///< stopping in its teardown
};

/// The external queue of the runnable when it takes a push now (a task, not ceasing, running or
/// stopping in its teardown; `how` tells which), else a null object.
py::object push_queue(AbsRunnable& r, Taker& how) {
    if (r.t.is_none()) return py::object();
    // An exact engine task outside any cease mode that runs: its states read from one look-up of
    // its part, with no Python code run.
    if (exact_state_outside_cease(r, &pred_isRunning) == 1) {
        how = Taker::kRunningInCpp;
        py::object xq = r.xq;
        return xq.is_none() ? py::object() : xq;
    }
    if (in_cease_mode(r)) return py::object();
    how = Taker::kRunning;
    if (!RV_TASK_IS(r, isRunning)) {
        if (!RV_TASK_IS(r, isStopping)) return py::object();
        if (!is(task_get(r, NM("taskApiContext")), NM("isTeardown"))) return py::object();
        how = Taker::kTeardown;
    }
    py::object xq = r.xq;
    if (xq.is_none()) return py::object();  // no external queue: takes no messages
    return xq;
}

/// The entry of a message taken by push_queue's answer `xq` into it.
/// `found`: where push_queue found an exact engine task running, the stretch since (else null).
py::object push_entry(py::handle self, AbsRunnable& r, py::handle xq, Taker how, py::handle uid, py::handle qvx,
                      py::handle msgDump_, py::handle pldDump_, py::handle bCustomPL_, py::handle customDesCB_,
                      py::handle callback_, const hostran::Since* found) {
    py::object item = make_item(qvx, uid, msgDump_, pldDump_, bCustomPL_, customDesCB_, callback_);
    // The entry's making may have run Python code (a collection's finaliser) that stopped the
    // receiver: asked again then. From here to the exact queue's take nothing gives the GIL up,
    // so a stop from any thread comes before this question or after the take.
    if (found && !found->valid() && exact_state_outside_cease(r, &pred_isRunning) != 1) {
        clean_up_refused_entry(item);
        return cmd(kAbort);
    }
    // An exact queue takes it with one question; any other by name.
    const int own_push = corequeue::push_nowait_exact(xq, item);
    const bool exact_q = own_push >= 0;
    const bool pushed = exact_q ? own_push == 1 : truth(call_by_name(xq, NM("PushNowait"), item));
    if (pushed) {
        r.xq_full_warned = false;
        // The send under way on this thread watches the entry until it answers (an entry of the
        // class itself, whose members the passes read in C++, so that they see its fate).
        if (found && exact_q)
            if (xmsgcoreimpl::HandOverMark* mark = xmsgcoreimpl::HandOverMark::current())
                if (Item* it = item_keeping(item, kItemMessage | kItemCallback))
                    it->watched = mark->note_push(item, self, r.ft, &take_back_if_stopped, &settle_pushed);
        return cmd(kContinue);
    }
    // Its CleanUp (in C++ where the entry keeps it); nothing else holds it then: it serves a later push.
    clean_up_refused_entry(item);
    r.xq_refused = true;
    // Once per episode of a full queue: the dispatcher keeps the refused messages for later.
    if (how != Taker::kTeardown && !r.xq_full_warned &&
        compare(by_name(xq, NM("qsize")), by_name(xq, NM("capacity")), Py_EQ)) {
        r.xq_full_warned = true;
        logfront::log_warning(text(tid::eLogMsg_AbsRunnable_TID_002).attr("format")(task_id(r), uid));
    }
    return cmd(kStop);
}

}  // namespace

py::object push_message(py::handle self, py::handle msg_, py::handle msgDump_, py::handle pldDump_,
                        py::handle bCustomPL_, py::handle customDesCB_, py::handle callback_) {
    AbsRunnable& r = R(self);
    Taker how = Taker::kRunning;
    py::object xq = push_queue(r, how);
    if (!xq) return cmd(kAbort);
    const bool in_cpp = how == Taker::kRunningInCpp;
    const hostran::Since found("runnablecore:push-found-running", in_cpp);
    // An exact message (its header exact or none) is read in C++, so is an exact API message
    // (an API message while it is valid: without a header or with an invalid exact one it is
    // none, with any other header that header is asked); anything else by name.
    coremessage::Parts mp;
    coremessagehdr::Query hq;
    const bool exact =
        coremessage::exact_parts(msg_, mp) && (mp.header.is_none() || coremessagehdr::exact_query(mp.header, hq));
    const bool exact_x = !exact && xmsgcoreimpl::exact_parts(msg_, mp);
    py::object uid = exact || exact_x ? py::reinterpret_borrow<py::object>(mp.uid) : by_name(msg_, NM("uniqueID"));
    coremessagehdr::Query xh;
    py::object qvx = exact || (exact_x && mp.header.is_none())             ? py::object(py::bool_(false))
                     : exact_x && xmsgheadimpl::exact_query(mp.header, xh) ? py::object(py::bool_(xh.valid))
                                                                           : by_name(msg_, NM("isQvxMsg"));
    return push_entry(self, R(self), xq, how, uid, qvx, msgDump_, pldDump_, bCustomPL_, customDesCB_, callback_,
                      in_cpp ? &found : nullptr);
}

namespace {

/// push_parts to the runnable whose part is `r`.
py::object push_parts_to(py::handle self, AbsRunnable& r, py::handle uid, py::handle qvx, py::handle msgDump_,
                         py::handle pldDump_, py::handle bCustomPL_, py::handle customDesCB_, py::handle callback_) {
    Taker how = Taker::kRunning;
    py::object xq = push_queue(r, how);  // (the states asked by name take their roads)
    const bool in_cpp = xq && how == Taker::kRunningInCpp;
    if (!xq) return cmd(kAbort);
    const hostran::Since found("runnablecore:push-found-running", in_cpp);
    return push_entry(self, r, xq, how, uid, qvx, msgDump_, pldDump_, bCustomPL_, customDesCB_, callback_,
                      in_cpp ? &found : nullptr);
}

}  // namespace

py::object push_parts(py::handle self, py::handle uid, py::handle qvx, py::handle msgDump_, py::handle pldDump_,
                      py::handle bCustomPL_, py::handle customDesCB_, py::handle callback_) {
    return push_parts_to(self, R(self), uid, qvx, msgDump_, pldDump_, bCustomPL_, customDesCB_, callback_);
}

bool own_push_road(py::handle agent, OwnPushRoad& road, py::handle known_atid) {
    AbsRunnable* r = runnable_keeping(agent, hook_bit(kPushMessage) | hook_bit(kAgentTaskID));
    if (!r) return false;
    road.rbl = r;
    road.agent = agent;
    road.atid_in_cpp = true;
    if (known_atid) {
        road.atid = py::reinterpret_borrow<py::object>(known_atid);
        return true;
    }
    // The engine's own task record and badge read in C++; anything else as _agentTaskID reads it.
    acoretask::AbsCoreTask* t = r->ft.is_none() ? nullptr : acoretask::exact_part(r->ft);
    if (t && !t->tb.is_none() && taskemblem::exact_task_uid(t->tb, road.atid)) return true;
    road.atid_in_cpp = false;
    road.atid = task_id(*r);
    return true;
}

py::object push_on_road(const OwnPushRoad& road, py::handle uid, py::handle qvx, py::handle msgDump_,
                        py::handle pldDump_, py::handle bCustomPL_, py::handle customDesCB_, py::handle callback_) {
    return push_parts_to(road.agent, *static_cast<AbsRunnable*>(road.rbl), uid, qvx, msgDump_, pldDump_, bCustomPL_,
                         customDesCB_, callback_);
}

int own_broadcast_answers(py::handle agent, py::object& atid) {
    AbsRunnable* r = runnable_keeping(agent, hook_bit(kIsXTaskAgent) | hook_bit(kAgentTaskID));
    if (!r) return -1;
    // As agent_is_xtask answers: not one without a runnable type.
    const int x = r->t.is_none() ? 0 : taskkit::own_is_xtask_runnable(r->t);
    if (x < 0) return -1;
    acoretask::AbsCoreTask* t = r->ft.is_none() ? nullptr : acoretask::exact_part(r->ft);
    if (t && !t->tb.is_none() && taskemblem::exact_task_uid(t->tb, atid)) return x;
    return -1;
}

bool keeps_own_push(py::handle agent) { return internal::g_rbl_members.keeps(agent, hook_bit(kPushMessage)); }

bool keeps_own_send(py::handle rbl) { return internal::g_rbl_members.keeps(rbl, hook_bit(kSendMessage)); }

bool send_message_kept(py::handle rbl, py::handle msg, const SendRecord* rec) {
    // The state queries the send's checks stand in for, asked at once.
    return send_message(rbl, msg, runnable_keeping(rbl, hook_bit(kSendMessage) | kSendHooks), rec);
}

AbsRunnable* own_send_checks(py::handle rbl) { return runnable_keeping(rbl, hook_bit(kSendMessage) | kSendHooks); }

bool send_message_checked(py::handle rbl, AbsRunnable& r, py::handle msg, const SendRecord* rec) {
    return send_message(rbl, msg, &r, rec);
}

}  // namespace rv::runnablecore
