// Framework thread: the construction of a _CoreThread (its checked profile and condition, task
// id and name, host thread, emblem and error, card, fields and XTask parts) and its creation.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread.hpp"

#include <array>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/corecallable.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresg.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/ataskact.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread/construction.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethread/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethreadprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/pcfaulthandler.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/hostapi.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::corethread {

namespace bt2 = basetypes2;

// ---------------------------------------------------------------------------------------
// Construction

namespace {

struct Args {
    O fwthrdPrf, utaskConn, taskName, enclHThrd, bAEnclHThrd, bASEnclHThrd, thrdTgtCIF, bCoreMain, args, kwargs,
        tpAttrs, txCard;
};

}  // namespace

/// The API mask of the XTask driven through user-task agent `uta`: the default mask (no tag)
/// with the set-up and teardown phases the task's configuration leaves out, as the tag class's
/// DefaultApiMask and AddApiFuncTag make it.
O xtask_api_mask(H uta) {
    enum : long long { kSetUp = 2, kTearDown = 4 };  // eXFTSetUpXTask, eXFTTearDownXTask
    O cfg = uta.attr(NM("taskConfig"));
    long long bits = 0;
    if (!is(cfg, NM("isSetupPhaseEnabled"))) bits |= kSetUp;
    if (!is(cfg, NM("isTeardownPhaseEnabled"))) bits |= kTearDown;
    return enum_member(g_tag, bits);
}

/// The callback tags of the XTask phases, in the order their executors are made (kept at load).
Kept g_tag_run, g_tag_setup, g_tag_teardown;

/// A new executor table of thread `self`: an executor for each XTask phase its API guide
/// provides.
O new_executor_table(H self) {
    CoreThread& t = T(self);
    O guide = t.ag;
    py::dict d;
    O handler = self.attr(NM("_HandleXcp"));
    for (const Kept* tag : {&g_tag_run, &g_tag_setup, &g_tag_teardown}) {
        H fid = tag->get();
        if (!is(fid, NM("isXTaskExecutionAPI"))) continue;
        // an exact guide answers from its mask in C++, any other is asked by name
        const int provided = taskkit::utask_guide_provides_api(guide, fid);
        if (provided == 0 || (provided < 0 && !truth(guide.attr(NM("_IsProvidingApiFunction"))(fid)))) continue;
        d[fid] = new_xtask_api_executor(guide, fid, handler);
    }
    return new_table(std::move(d));
}

namespace {

// The profile's queries: in C++ while the profile keeps its class's own, by name otherwise.
using PQ = corethreadprf::Query;
O prf_query(H prf, PQ q) { return corethreadprf::query(prf, q); }
bool prf_is(H prf, PQ q) { return corethreadprf::is(prf, q); }

/// The thread's profile (the given one, or one made of the arguments) once checked, and a new
/// state record; two Nones after a report when the profile is unfit.
std::pair<O, O> checked_profile_and_condition(H self, const Args& a) {
    O prf = a.fwthrdPrf;
    const bool created = prf.is_none();
    if (created)
        prf = corethreadprf::make(a.utaskConn, a.taskName, a.enclHThrd, a.bASEnclHThrd, a.thrdTgtCIF, a.args, a.kwargs,
                                  a.tpAttrs);
    ec::Code fail{};
    bool failed = true;
    if (!isinst(prf, g_profile))
        fail = ec::VFE_00229;
    else if (!prf_is(prf, PQ::kIsValid) || prf_query(prf, PQ::kTaskRights).is_none())
        fail = ec::VFE_00230;
    else if (prf_is(prf, PQ::kIsEnclosingPyThread) && !truth(prf_query(prf, PQ::kEnclosedThread).attr("is_alive")()))
        fail = ec::VFE_00231;
    else
        failed = false;
    if (failed) {
        report(fail);
        if (created) prf.attr(NM("CleanUp"))();
        return {py::none(), py::none()};
    }
    return {taskcondition::make_condition(self, O(part(self).mst)), prf};
}

/// What the construction has made so far (handed to __CleanUpOnCtorFailure when it ends early).
struct Made {
    O cond, prf, conn = py::none(), utr = py::none(), task_id, ttype, name, host, emblem, cb = py::none(), te,
                 card = py::none();
    H own;  // the profile, when the construction made it
    bool rc = false, enclosing = false, inline_start = false;
};

/// The task id: a new one for a thread without a connection, the one booked for the
/// connection's task otherwise (with its card and user-task references). False when the
/// construction ends.
bool take_task_id(H self, const Args& a, Made& m, O& txc) {
    CoreThread& t = T(self);
    m.conn = prf_query(m.prf, PQ::kConn);
    if (m.conn.is_none()) {
        const bool app = is(prf_query(m.prf, PQ::kTaskRights), NM("hasAppTaskRight"));
        taskkit::TaskUID uid =
            taskkit::next_task_id(app, prf_is(m.prf, PQ::kIsEnclosingStartupThread), truth(a.bAEnclHThrd));
        if (uid.id == taskkit::kInvalidTaskID) {  // a used-up range (reported by the id allocation)
            clean_up_on_ctor_failure(self, {.fwthrdPrf = m.own, .md = t.md});
            return false;
        }
        m.task_id = py::int_(uid.id);
        return true;
    }
    m.utr = make_utrefs(m.conn);
    O card = get(m.conn, NM("_xCard"));
    if (card.is_none() || !is(card, NM("isValid"))) {
        clean_up_on_ctor_failure(self, {.md = t.md});
        report(ec::VFE_00211);
        return false;
    }
    txc = card;
    m.task_id = m.conn.attr(NM("_taskConfig")).attr(NM("_bookedTaskID"));
    return true;
}

/// The task type (and whether it is a remote-call task) and the task name.
void name_task(const Args& a, Made& m) {
    const char* type_name;
    if (!a.thrdTgtCIF.is_none())
        type_name = "eCCoreThread";
    else if (truth(a.bCoreMain))
        type_name = "eCoreMainThread";
    else if (m.conn.is_none())
        type_name = "eCoreThread";
    else {
        O cfg = m.conn.attr(NM("_taskConfig"));
        type_name = is(cfg, NM("isMainTask")) ? "eMainXTaskThread" : "eXTaskThread";
        m.rc = is(cfg, NM("isRcTask"));
    }
    m.ttype = member(g_ttype, type_name);

    m.name = py::none();
    const bool auto_name = truth(g_fwprofile.get().attr(NM("_IsAutoGeneratedTaskNameEnabled"))());
    if (!auto_name) m.name = prf_query(m.prf, PQ::kTaskName);
    if (auto_name || m.name.is_none()) {
        tid::Id prefix = is(m.ttype, NM("isXTaskThread"))
                             ? (m.rc ? tid::eMisc_TNPrefix_RCTask : tid::eMisc_TNPrefix_XTask)
                             : tid::eMisc_TNPrefix_DThread;
        m.name = text(prefix) + py::str(m.task_id);
    }
}

/// __HelperB: the host threads' target, one function for every thread: runs the body of the
/// thread object it is given.
py::handle body_target() {
    static Kept target;
    if (!target)
        return target.keep(py::cpp_function(
            [](H self) {
                EngineThread engine_thread;
                thread_body(self);
            },
            py::name("_CoreThread__HelperB")));
    return target;
}

/// The host thread: the enclosed one, or a new host thread that runs the body. Decides first
/// whether an enclosed thread starts inline (refused off that thread). False when the
/// construction ends.
bool make_host_thread(H self, const Args& a, Made& m) {
    m.enclosing = prf_is(m.prf, PQ::kIsEnclosingPyThread);
    m.inline_start = truth(a.bAEnclHThrd) ? false : m.enclosing;
    if (m.inline_start)
        m.inline_start =
            a.bASEnclHThrd.is_none() ? prf_is(m.prf, PQ::kIsAutoStartEnclHThrdEnabled) : truth(a.bASEnclHThrd);
    if (m.inline_start && !truth(g_taskkit.get().attr(NM("IsCurPyThread"))(prf_query(m.prf, PQ::kEnclosedThread)))) {
        report(ec::VFE_00212);
        clean_up_on_ctor_failure(self, {.utr = m.utr, .fwthrdPrf = m.own, .md = T(self).md});
        return false;
    }
    if (m.enclosing) {
        m.host = prf_query(m.prf, PQ::kEnclosedThread);
        return true;
    }
    // Thread(group, target, name, args, kwargs) by position (daemon left as its default, None);
    // the thread holds this thread object strongly (its one argument) until it ran
    m.host = g_pythread.get()(py::none(), body_target(), m.name, py::make_tuple(self), py::dict());
    return true;
}

/// The emblem, the error callback and the task error. False when the construction ends.
bool make_emblem_and_error(H self, const Args& a, Made& m) {
    CoreThread& t = T(self);
    O nid = py::none();
    if (m.enclosing && taskkit::native_thread_ids_supported()) nid = get(m.host, NM("native_id"));
    // by position: taskName_, taskID_, threadUID_, taskType_, trMask_, threadNID_, fwsID_,
    // bEnclHThrd_, bEnclSThrd_, bAEnclHThrd_, bXQ_, bIQ_, bRcTask_
    m.emblem = taskemblem::make(m.name, m.task_id, py::int_(reinterpret_cast<std::intptr_t>(m.host.ptr())), m.ttype,
                                prf_query(m.prf, PQ::kTaskRights), nid, py::none(), m.enclosing,
                                prf_is(m.prf, PQ::kIsEnclosingStartupThread), truth(a.bAEnclHThrd), false, false, m.rc);
    if (taskemblem::task_uid(m.emblem).is_none()) {
        clean_up_on_ctor_failure(self, {.tskBadge = m.emblem, .utr = m.utr, .fwthrdPrf = m.own, .md = t.md});
        return false;
    }
    // the error callback: for a thread that keeps the class's own handler, made by the task
    // error at the first error notification (nothing else reads it); else made and checked here
    H cb_owner;
    if (!m.ttype.is(member(g_ttype, NM("eCCoreThread")))) {
        if (g_members.keeps(self, bit(kOnTENotification))) {
            cb_owner = self;
        } else {
            m.cb = corecallable::make(self.attr(NM("_OnTENotification")));
            if (!corecallable::is_valid_wrapper(m.cb)) {
                clean_up_on_ctor_failure(
                    self, {.terrCIF = m.cb, .tskBadge = m.emblem, .utr = m.utr, .fwthrdPrf = m.own, .md = t.md});
                return false;
            }
        }
    }
    m.te = coretaskerror::make(is(m.emblem, NM("hasForeignErrorListnerTaskRight")), t.md, m.emblem, m.cb, cb_owner);
    if (coretaskerror::task_emblem(m.te).is_none()) {
        clean_up_on_ctor_failure(
            self,
            {.tskError = m.te, .terrCIF = m.cb, .tskBadge = m.emblem, .utr = m.utr, .fwthrdPrf = m.own, .md = t.md});
        return false;
    }
    return true;
}

/// The execution card: a clone of the given (or the connection's) card, else a new one for a
/// thread that is not auto-enclosed; a thread that drives no XTask gets its start arguments.
void make_card(const Args& a, Made& m, H txc) {
    if (!txc.is_none())
        m.card = call_kw(txc.attr(NM("_Clone")), {{NM("bPrint_"), py::bool_(true)}});
    else if (!truth(a.bAEnclHThrd))
        m.card = m.enclosing ? call_kw(g_xsheet.get(), {{NM("runPhaseFreqMS_"), py::int_(0)}}) : g_xsheet.get()();
    if (!m.card.is_none() && !is(m.emblem, NM("isDrivingXTask"))) {
        O pa = prf_query(m.prf, PQ::kArgs), pk = prf_query(m.prf, PQ::kKwargs);
        py::tuple ta = pa.is_none() ? py::tuple() : py::tuple(pa);
        py::dict dk = pk.is_none() ? py::dict() : py::dict(pk);
        m.card.attr(NM("_SetStartArgs"))(*ta, **dk);
    }
}

/// The task's members and the thread's fields from what was made.
void set_fields(H self, const Args& a, const Made& m) {
    if (g_members.keeps(self, bit(kStateField) | bit(kBadgeField) | bit(kErrorField) | bit(kHostThreadField) |
                                  bit(acoretask::kConnMember))) {
        // a thread that keeps the setters: its members directly (what the setters do)
        acoretask::AbsCoreTask& b = part(self);
        b.uc = m.conn;
        b.dht = m.host;
        b.tb = m.emblem;
        b.te = m.te;
        b.tst = m.cond;
    } else {
        self.attr(NM("_utConn")) = m.conn;
        self.attr(NM("_dHThrd")) = m.host;
        self.attr(NM("_tskBadge")) = m.emblem;
        self.attr(NM("_tskError")) = m.te;
        self.attr(NM("_tskState")) = m.cond;
    }
    CoreThread& t = T(self);
    t.ma = lockres::new_mutex(lockorder::Rank::task_api);
    t.xc = m.card;
    t.tp = m.prf;
    t.bA = py::bool_(a.fwthrdPrf.is_none());
    t.utr = m.utr;
}

/// The API guide and the executor table of a thread that drives an XTask, and the
/// connection's update. False when the construction ends.
bool set_up_xtask_parts(H self, const Made& m) {
    if (m.utr.is_none()) return true;
    CoreThread& t = T(self);
    const CtorParts parts{
        .tskError = m.te, .terrCIF = m.cb, .tskBadge = m.emblem, .utr = m.utr, .fwthrdPrf = m.own, .md = t.md};
    O guide = taskkit::make_utask_guide(self, xtask_api_mask(m.utr.attr(NM("_utAgent"))));
    if (get(guide, NM("apiMask")).is_none()) {
        guide.attr(NM("CleanUp"))();
        clean_up_on_ctor_failure(self, parts);
        return false;
    }
    t.ag = guide;
    // the executor table is made when it is first read (the thread's run, or a look at __xtors)
    t.xtors_due = true;
    if (!m.conn.is_none() && !update_conn_record(m.conn, self)) {
        bt2::clean_up(self);
        return false;
    }
    return true;
}

/// The construction's steps after the base's: each step that fails cleans up what was made.
void construct_thread(H self, const Args& a) {
    CoreThread& t = T(self);
    O txc = a.txCard;
    t.md = lockres::new_mutex(lockorder::Rank::task_data);
    part(self).mst = lockres::new_mutex(lockorder::Rank::task_start);
    Made m;
    std::tie(m.cond, m.prf) = checked_profile_and_condition(self, a);
    m.own = a.fwthrdPrf.is_none() ? H(m.prf) : H();
    if (m.cond.is_none()) return clean_up_on_ctor_failure(self, {.md = t.md});
    if (!txc.is_none() && (!isinst(txc, g_xsheet) || !is(txc, NM("isValid")))) {
        clean_up_on_ctor_failure(self, {.md = t.md});
        return report(ec::VFE_00210);
    }
    if (!take_task_id(self, a, m, txc)) return;
    name_task(a, m);
    corethreadprf::freeze_profile(m.prf, m.task_id, m.name);
    if (!prf_is(m.prf, PQ::kIsFrozen)) return clean_up_on_ctor_failure(self, {.fwthrdPrf = m.own, .md = t.md});
    if (!make_host_thread(self, a, m)) return;
    if (!make_emblem_and_error(self, a, m)) return;
    make_card(a, m, txc);
    set_fields(self, a, m);
    if (!set_up_xtask_parts(self, m)) return;

    // error handler: the class's own set-up and query in C++, by name where replaced
    if (g_members.keeps(self, bit(kSetUpHandler) | bit(kForeignListener))) {
        pcfaulthandler::set_up_handler(self, t.md, t);
        if (pcfaulthandler::is_foreign_error_listener(self, t).is_none()) return bt2::clean_up(self);
    } else {
        self.attr(NM("_SetUpPcEH"))(t.md);
        if (get(self, NM("_isForeignErrorListener")).is_none()) return bt2::clean_up(self);
    }

    // first condition or inline start
    if (truth(a.bAEnclHThrd)) {
        set_condition(self, taskcondition::kRunning);
        set_phase(self, NM("eDummyRunningAutoEnclThread"));
    } else if (m.inline_start)
        sync_start(self);
}

}  // namespace

void construct(H self, O fwthrdPrf_, O utaskConn_, O taskName_, O enclHThrd_, O bAEnclHThrd_, O bASEnclHThrd_,
               O thrdTgtCIF_, O bCoreMain_, O args_, O kwargs_, O tpAttrs_, O txCard_) {
    CoreThread& t = T(self);
    t.s = t.ag = t.bA = t.ma = t.md = t.xc = t.tp = t.utr = t.xtors = py::none();
    acoretask::abs_init(self);
    construct_thread(self, Args{fwthrdPrf_, utaskConn_, taskName_, enclHThrd_, bAEnclHThrd_, bASEnclHThrd_, thrdTgtCIF_,
                                bCoreMain_, args_, kwargs_, tpAttrs_, txCard_});
}

O create_thread(O fwthrdPrf_, O utaskConn_, O taskName_, O enclHThrd_, O bAEnclHThrd_, O bASEnclHThrd_, O thrdTgtCIF_,
                O args_, O kwargs_, O tpAttrs_) {
    // The module's own class: allocated and initialised directly, without the call machinery.
    O t = pyinternals::allocate(g_cls.get());
    construct(t, fwthrdPrf_, utaskConn_, taskName_, enclHThrd_, bAEnclHThrd_, bASEnclHThrd_, thrdTgtCIF_,
              py::bool_(false), args_, kwargs_, tpAttrs_, py::none());
    if (get(t, NM("taskEmblem")).is_none()) {
        t.attr(NM("CleanUp"))();
        return py::none();
    }
    return t;
}
}  // namespace rv::corethread
