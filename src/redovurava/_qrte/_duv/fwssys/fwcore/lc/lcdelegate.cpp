// Lifecycle proxy: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegate.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegate.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/config/corestartupconfig.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/alogchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/turn.hpp"

namespace rv::lcdelegate {
namespace {

namespace ldd = lcdelegatedefines;
namespace lcd = lcdecls;

// The CoreMain class (replaceable by the tests' seam; read and written with the GIL held).
py::object* g_core_main_type = nullptr;
Kept g_monitor_type, g_ttmgr_type, g_bin_sem_type, g_log_chief_type, g_delegate_type;

// _LcDelegate: the proxy operations C++ callers call on its part directly (lcdecls::exact_delegate).
// For the class itself only: its part's operations read the rest of the proxy directly.
NativeMembers g_members("_LcDelegate",
                        {"_PxyIsLcDelegateModeNormal",
                         "_PxyIsLcDelegateModeShutdown",
                         "_PxyIsLcMonShutdownEnabled",
                         "_PxyGetLcDelegateOperationMode",
                         "_PxyIsLcDelegateInfoAvailable",
                         "_PxyIsLcOperable",
                         "_PxyIsLcCoreOperable",
                         "_PxyIsMainXTaskStarted",
                         "_PxyIsMainXTaskStopped",
                         "_PxyIsMainXTaskFailed",
                         "_PxyIsTaskBoardAvailable",
                         "_PxyIsTaskBoardFailed",
                         "_PxyHasLcAnyFailureState",
                         "_PxyHasLcCompAnyFailureState",
                         "_PxyGetCurProxyInfo",
                         "_PxyGetTaskBoard",
                         "_PxyGetTTaskBoard",
                         "_PxyGetLcFaultView",
                         "_PxyGetLcCompFrcView",
                         "_PxySetLcOperationalState",
                         "_PxyNotifyLcFailure"},
                        NativeMembers::Classes::exact);

using Lock = std::shared_ptr<RecursiveLock>;

py::object attr(py::handle o, const char* name) { return o.attr(name); }

/// Whether the monitor `mon` has the coordinated shutdown enabled, as its C++ part answers it: 1
/// or 0 (0 for no monitor); -1 where it is to be asked by name.
int csds_native(py::handle mon) {
    if (mon.is_none()) return 0;
    return lcwatchimpl::native_flag(mon, lcwatchimpl::kCoordSDMode);
}

/// The monitor's _isCsdsEnabled: an exact monitor's state word in C++, anything else by name.
bool csds_enabled(py::handle mon) {
    const int r = csds_native(mon);
    return r >= 0 ? r != 0 : is(mon, NM("_isCsdsEnabled"));
}

/// The value of a shutdown request (a plain enumeration member).
int req_value(py::handle req) {
    py::object v = req.attr("value");
    return static_cast<int>(int_value(v));
}

void report(bool fatal, ec::Code c) { vlogfront::log_oec(fatal, coreerrorcodes::code(c)); }
void record(ec::Code c, py::handle msg = py::none()) {
    lcxphase::check_set_setup_failure(coreerrorcodes::code(c), msg);
}

// ---------------------------------------------------------------------------------------
// The API step's claims. Carrying a failure or a shutdown request into the coordinated stop is
// one thread's step at a time: the step is claimed under the API lock, which is given back at
// once, so that what the step asks by name (the guard, the main task, the monitor) and the stop it
// starts run with no lock of the proxy held. Another thread's claim waits for the step's end
// holding no lock of the proxy; a claim made within the step on its own thread passes (one more
// level of it, taking no lock: the thread may hold later ranks within its step). The claims of
// the step keep its claim object alive, so a claim is always ended on the object it was made on
// (also once the proxy has dropped it at its clean-up), and nothing this thread did not claim is
// ended. GIL held throughout.

/// The API lock and the step it keeps one thread's at a time.
struct ApiClaim {
    RecursiveLock lock{lockorder::Rank::lc_api};
    Turn step{lockorder::Rank::lc_api_step};
    std::shared_ptr<ApiClaim> kept;  // the object itself while its step is claimed
};
using Api = std::shared_ptr<ApiClaim>;
using Lock = std::shared_ptr<RecursiveLock>;

/// Claims a level of the step on `a` for the calling thread, waiting (GIL released, holding no
/// lock of the proxy) for another thread's step to end.
void acquire(const Api& a) {
    claim_clear_of_turn(a->step, [&a] { return LockGuard<RecursiveLock>(a->lock); });
    a->kept = a;
}

/// Ends one of the calling thread's claims on `a`; the last one ends the step and wakes its
/// waiters.
bool release(ApiClaim* a) noexcept {
    if (a->step.look() != Turn::kNested) return false;
    a->step.end();
    if (!a->step.under_way()) {
        Api gone = std::move(a->kept);  // `a` may go with it
    }
    return true;
}

/// The hold that a failure notification hands over to the shutdown-request reply on the
/// same thread, by proxy.
struct HandedHold {
    const void* pxy;
    Api lock;
};
thread_local std::vector<HandedHold> t_handed;

Api take_handed(const void* pxy) {
    for (auto it = t_handed.begin(); it != t_handed.end(); ++it)
        if (it->pxy == pxy) {
            Api l = it->lock;
            t_handed.erase(it);
            return l;
        }
    return nullptr;
}

/// One claim of the API step, ended when the scope ends unless handed on.
struct ApiHold {
    Api l;
    ~ApiHold() {
        if (l) release(l.get());
    }
};

// ---------------------------------------------------------------------------------------
// _LcDelegate

struct LcDelegate : lcd::ILcDelegate {
    py::object g = py::none(), m = py::none(), s = py::none(), me = py::none(), mi = py::none(), tm = py::none(),
               mni = py::none();
    Api la;
    Lock lm;
    Api la_obj;  // the API claim object, kept past the clean-up for claims still to be ended
    long long mm = 0;
    bool mm_set = false;
    int mid = lcd::kModeIdle;
    bool mid_set = false;
    // The guard's C++ part, found once per guard object (`gk` holds the object it was found for).
    py::object gk = py::none();
    lcd::ILcWarden* gw = nullptr;

    lcd::ILcWarden* guard_part(const py::object& guard) {
        if (!gk.is(guard)) {
            gw = PyObject_TypeCheck(guard.ptr(), reinterpret_cast<PyTypeObject*>(lcd::warden_type().ptr()))
                     ? pyinternals::base_part_or_null<lcd::ILcWarden>(guard.ptr())
                     : nullptr;
            gk = guard;
        }
        return gw;
    }

    bool invalid() const { return !la; }

    /// A bit of the mode mask. The mask is written with the GIL held, under `lm`: while `lm` is free
    /// or held by the calling thread, no write is under way and the mask is read as it is; held by
    /// another thread, it is waited for.
    bool mode_bit(long long bit) const {
        RecursiveLock* free_or_mine = lm.get();
        if (!free_or_mine) return false;
        if (free_or_mine->level() == 0 || free_or_mine->owned()) return mm_set && (mm & bit) != 0;
        Lock l = lm;
        LockGuard<RecursiveLock> hold(*l);
        return mm_set && (mm & bit) != 0;
    }
    bool unavailable() const { return invalid() || mode_bit(ldd::kBfLcShutdown); }

    py::object guard_flag(py::handle name) const {
        if (invalid()) return py::bool_(false);
        py::object guard = g;
        if (guard.is_none()) return py::bool_(false);
        return py::bool_(is(guard, name));
    }

    void update_op_bm(long long bit) {
        Lock l = lm;
        if (!l || bit < ldd::kBfLcNormal) return;
        LockGuard<RecursiveLock> hold(*l);
        bool changed = false;
        if (bit > ldd::kBfLcNormal && (mm & ldd::kBfLcNormal)) {
            mm &= ~static_cast<long long>(ldd::kBfLcNormal);
            changed = true;
        }
        if (bit == ldd::kBfLcShutdown && (mm & ldd::kBfLcPreShutdown)) {
            mm &= ~static_cast<long long>(ldd::kBfLcPreShutdown);
            changed = true;
        }
        if (!(mm & bit)) {
            mm |= bit;
            changed = true;
        }
        if (changed) {
            int id = bit == ldd::kBfLcNormal        ? lcd::kLcNormal
                     : bit == ldd::kBfLcPreShutdown ? lcd::kLcPreShutdown
                     : bit == ldd::kBfLcShutdown    ? lcd::kLcShutdown
                                                    : lcd::kModeIdle;
            if (id != mid) mid = id;
            signal_state_change();  // wakes the waits for a lifecycle mode
        }
    }

    using Decoded = std::optional<std::array<bool, 3>>;
    Decoded decode() const {
        Lock l = lm;
        if (!l) return std::nullopt;
        LockGuard<RecursiveLock> hold(*l);
        long long v = mm_set ? mm : 0;
        bool n = v & ldd::kBfLcNormal, sd = v & ldd::kBfLcShutdown, p = v & ldd::kBfLcPreShutdown;
        if (n && (p || sd)) {
            report(true, ec::VFE_00402);
            return std::nullopt;
        }
        if (n) return std::array<bool, 3>{true, false, false};
        if (p && sd) {
            report(true, ec::VFE_00404);
            return std::nullopt;
        }
        if (p) return std::array<bool, 3>{false, true, false};
        if (sd) return std::array<bool, 3>{false, false, true};
        if (v != 0) {
            report(true, ec::VFE_00403);
            return std::nullopt;
        }
        return std::array<bool, 3>{false, false, false};
    }

    /// __LockAPI: claim (true) or end a claim of (false) this proxy's API step.
    void lock_api(py::handle b) {
        if (b.is_none()) return;
        if (truth(b)) {
            Api l = la;
            if (l) acquire(l);
        } else if (la_obj) {
            release(la_obj.get());
        }
    }

    // The queries (overrides of the interface).
    py::object PxyIsLcDelegateModeNormal() override { return py::bool_(mode_bit(ldd::kBfLcNormal)); }
    bool ModeNormalFlag() override { return mode_bit(ldd::kBfLcNormal); }
    py::object PxyIsLcDelegateModeShutdown() override { return py::bool_(mode_bit(ldd::kBfLcShutdown)); }
    bool ModeShutdownFlag() override { return mode_bit(ldd::kBfLcShutdown); }
    py::object PxyIsLcMonShutdownEnabled() override {
        py::object mon = mni;
        return py::bool_(csds_enabled(mon));
    }
    py::object PxyGetLcDelegateOperationMode() override {
        // Asked after every callback: as mode_bit, while `lm` is free or held by the calling
        // thread no write is under way and the mode is read (and, in a coordinated shutdown,
        // recorded as the cease mode) without taking it, unless that asks the monitor by name.
        RecursiveLock* free_or_mine = lm.get();
        if (invalid() || !free_or_mine) return lcd::lc_op_mode(lcd::kModeIdle);
        if (free_or_mine->level() == 0 || free_or_mine->owned()) {
            if (py::object mode = op_mode(true)) return mode;
        }
        Lock l = lm;
        LockGuard<RecursiveLock> hold(*l);
        return op_mode(false);
    }
    /// The operation mode: the cease mode from the coordinated shutdown on. With `lm` held, or
    /// (`free`) free: then a null object where the monitor is to be asked by name, which runs
    /// Python code (take `lm` and ask again).
    py::object op_mode(bool free) {
        if (mid > lcd::kLcCeaseMode && mid < lcd::kLcPreShutdown) {
            py::object mon = mni;
            const int csds = csds_native(mon);
            if (csds < 0 && free) return py::object();
            if (csds < 0 ? csds_enabled(mon) : csds > 0) mid = lcd::kLcCeaseMode;
        }
        return lcd::lc_op_mode(mid);
    }
    py::object PxyIsLcDelegateInfoAvailable() override { return py::bool_(info_available(nullptr)); }
    /// _PxyIsLcDelegateInfoAvailable; `alive_main` (when given) is set to the main task's record's
    /// task when its responsiveness was read in C++ and held.
    bool info_available(py::object* alive_main) {
        if (unavailable()) return false;
        py::object main = m, info = mi;
        if (main.is_none()) return false;
        // The engine's main task (and any exact engine task) is read in C++, anything else by name.
        bool invalid = false;
        acoretask::AbsCoreTask* part = acoretask::read_part(main, invalid);
        if ((part ? part->tb : taskboard::task_badge(main)).is_none()) return false;
        const int running = acoretask::read_state(part, invalid, &taskcondition::is_running);
        if (running == 0 || (running < 0 && !is(main, NM("isRunning")))) return false;
        if (info.is_none()) return false;
        // the main task's part read above answers for its record while no Python code ran since
        const int responsive = ldd::native_info_responsive(info, alive_main, main, running >= 0 ? part : nullptr);
        return responsive >= 0 ? responsive == 1 : is(info, NM("_isResponsive"));
    }
    py::object PxyIsLcOperable() override {
        if (unavailable()) return py::bool_(false);
        return guard_flag(NM("isLcOperable"));
    }
    py::object PxyIsLcCoreOperable() override { return guard_flag(NM("isLcCoreOperable")); }
    py::object PxyIsMainXTaskStarted() override { return guard_flag(NM("isMainXTaskStarted")); }
    py::object PxyIsMainXTaskStopped() override { return guard_flag(NM("isMainXTaskStopped")); }
    py::object PxyIsMainXTaskFailed() override { return guard_flag(NM("isMainXTaskFailed")); }
    py::object PxyIsTaskBoardAvailable() override {
        py::object board = PxyGetTaskBoard();
        return py::bool_(!board.is_none() && taskboard::tm_available(board));
    }
    py::object PxyIsTaskBoardFailed() override { return guard_flag(NM("isTaskManagerFailed")); }
    py::object PxyHasLcAnyFailureState() override { return py::bool_(AnyFailureStateFlag()); }
    bool AnyFailureStateFlag() override {
        // asked after every callback: the engine's guard answers in C++
        if (invalid()) return false;
        py::object guard = g;
        if (guard.is_none()) return false;
        lcd::ILcWarden* w = guard_part(guard);
        const int r = w ? w->AnyFailureFlag(guard) : -1;
        return r >= 0 ? r != 0 : is(guard, NM("hasLcAnyFailureState"));
    }
    py::object PxyHasLcCompAnyFailureState(py::object lcCID_, py::object atask_) override {
        py::object guard = g;
        if (invalid() || guard.is_none()) return py::bool_(false);
        return py::bool_(truth(guard.attr("HasLcCompFRC")(lcCID_, py::arg("atask_") = atask_)));
    }
    py::object PxyGetTaskBoard() override {
        if (unavailable()) return py::none();
        return tm;
    }
    py::object PxyGetTTaskBoard() override { return PxyGetTaskBoard(); }
    py::object PxyGetLcFaultView() override {
        py::object guard = g;
        if (invalid() || guard.is_none()) return py::none();
        return guard.attr("lcFaultView");
    }
    py::object PxyGetLcCompFrcView(py::object lcCID_, py::object atask_) override {
        py::object guard = g;
        Api l = la;
        if (!l || guard.is_none()) return py::none();
        acquire(l);
        ApiHold hold{l};
        return guard.attr("GetLcCompFrcView")(lcCID_, py::arg("atask_") = atask_);
    }
    /// The steps of _PxyGetCurProxyInfo before its record: the calling thread's task (enclosed
    /// when the framework did not start the thread) when a record is to be made for it, else None.
    py::object cur_proxy_task(py::object* alive_main = nullptr) {
        if (unavailable()) return py::none();
        bool available = info_available(alive_main);
        py::object board = tm;
        if (invalid() || board.is_none()) return py::none();
        py::object task = taskboard::cur_task(board, true);
        if (!available) return py::none();
        if (task.is_none()) {
            report(true, ec::VFE_00401);
            return py::none();
        }
        return task;
    }
    bool PxyCurTaskView(py::object& viewed, bool& core_main) override {
        viewed = py::none();
        core_main = false;
        // the main task's host thread is read once: the availability check found it alive
        py::object alive_main;
        py::object task = cur_proxy_task(&alive_main);
        if (task.is_none()) return true;
        py::object info = mi, mon = mni;
        ldd::current_view(task, info, viewed, core_main, alive_main);
        if (viewed.is_none()) return true;
        if (!core_main && csds_enabled(mon) && !(!ldd::is_view_invalid(viewed) && is(viewed, NM("isInLcCeaseMode"))))
            viewed.attr("_CreateCeaseTLB")(py::arg("bEnding_") = viewed.attr("isAborting"));
        return true;
    }
    py::object PxyGetCurProxyInfo() override {
        py::object task = cur_proxy_task();
        if (task.is_none()) return py::none();
        py::object info = mi, mon = mni;
        py::object rec = ldd::make_proxy_info(task, info, true);
        py::object cur = rec.attr("curTaskInfo");
        if (cur.is_none()) {
            rec.attr("CleanUp")();
            return py::none();
        }
        if (!is(cur, NM("isCoreMain")) && csds_enabled(mon) && !is(cur, NM("isInLcCeaseMode"))) {
            py::object t = cur.attr("_taskInst");
            t.attr("_CreateCeaseTLB")(py::arg("bEnding_") = t.attr("isAborting"));
        }
        return rec;
    }

    // Reports.
    py::object PxySetLcOperationalState(py::object lcCID_, py::object bStartStopFlag_, py::object atask_) override {
        if (!truth(PxyIsLcCoreOperable())) return py::bool_(false);
        if (!py::isinstance(lcCID_, lcd::lc_comp_id(lcd::kCoreMain).get_type())) {
            report(true, ec::VFE_00387);
            return py::bool_(false);
        }
        if (!acoretask::is_abs_core_task(atask_) || attr(atask_, "taskEmblem").is_none()) {
            report(true, ec::VFE_00389);
            return py::bool_(false);
        }
        py::object guard = g;
        if (guard.is_none()) return py::bool_(false);
        return guard.attr("_GSetLcOperationalState")(lcCID_, bStartStopFlag_, py::arg("atask_") = atask_);
    }

    py::object PxyNotifyLcFailure(py::object failedCompID_, py::object frcError_, py::object atask_) override {
        Api l = la;
        py::object guard = g, mon = mni;
        if (!l || guard.is_none()) return py::none();
        if (!py::isinstance(failedCompID_, lcd::lc_comp_id(lcd::kCoreMain).get_type())) {
            report(true, ec::VFE_00390);
            return py::none();
        }
        bool csds = csds_enabled(mon);
        if (csds) {
            guard.attr("_GSetLcFailure")(failedCompID_, frcError_, py::arg("atask_") = atask_,
                                         py::arg("bSkipReply_") = true);
            return py::none();
        }
        acquire(l);
        t_handed.push_back({this, l});
        try {
            guard.attr("_GSetLcFailure")(failedCompID_, frcError_, py::arg("atask_") = atask_,
                                         py::arg("bSkipReply_") = false);
        } catch (...) {
            if (Api h = take_handed(this)) release(h.get());
            throw;
        }
        // Refused, or accepted without a reply (the reply uses and releases the hold).
        if (Api h = take_handed(this)) release(h.get());
        return py::none();
    }

    // Shutdown requests.
    bool check_sd_request(py::handle req_in) {
        int req = req_value(req_in);
        if (req == ldd::kRLcFailure) req = ldd::kRPreShutdown;
        Api l = la;
        py::object mon = mni;
        if (!l || mon.is_none()) return false;
        acquire(l);
        ApiHold hold{l};
        py::object phase = mon.attr("_hpDivAC");
        if (phase.is_none()) return true;
        long long pv = int_value(phase.attr("value"));
        if (req < pv) {
            if (is(mon, NM("_isCsdsEnabled"))) report(true, ec::VFE_00995);
            return false;
        }
        return req != pv;
    }

    void check_set_cur_sd_phase(py::handle req_in) {
        Api l = la;
        py::object mon = mni;
        if (!l || mon.is_none()) return;
        acquire(l);
        ApiHold hold{l};
        int req = req_value(req_in);
        if (req == ldd::kRLcFailure) req = ldd::kRPreShutdown;
        long long bit = req == ldd::kRPreShutdown ? ldd::kBfLcPreShutdown : ldd::kBfLcShutdown;
        py::object request = ldd::sd_request(req);
        if (check_sd_request(request)) mon.attr("_HMDivCD")(request);
        update_op_bm(bit);
    }

    py::object on_proc_sd_request(py::handle req_in, py::handle failed, py::handle frc, py::handle atask,
                                  bool prv_reply) {
        Api l = la;
        py::object main = m, mon = mni;
        if (!l) return py::bool_(false);
        int req = req_value(req_in);
        if (req == ldd::kRLcFailure && failed.is_none()) {
            report(true, ec::VFE_00391);
            if (prv_reply)
                if (Api h = take_handed(this)) release(h.get());
            return py::bool_(false);
        }
        ApiHold hold;
        if (prv_reply) hold.l = take_handed(this);
        if (!hold.l) {
            // No hold handed over on this thread: take one of its own (never release a
            // hold that was not taken).
            acquire(l);
            hold.l = l;
        }
        Decoded d = decode();
        if (!d) return py::bool_(false);
        auto [normal, pre, shut] = *d;
        bool pre_sd_setup_failure = !normal && req == ldd::kRPreShutdown;
        bool bad = false, ignore = false;
        if (normal || pre_sd_setup_failure)
            bad = req == ldd::kRShutdown;
        else if (!pre && !shut)
            bad = true;
        else if (req == ldd::kRLcFailure)
            ignore = true;
        else if (pre)
            ;
        else
            ignore = true;
        if (bad || ignore) {
            release(hold.l.get());
            hold.l = nullptr;
            if (bad) report(true, ec::VFE_00392);
            return py::bool_(false);
        }
        if (mon.is_none() || !is(mon, NM("_isCsdsByMR")) || main.is_none()) return py::bool_(false);
        return main.attr("_ProcShutdownAction")(req_in, py::arg("failedCompID_") = failed, py::arg("frcError_") = frc,
                                                py::arg("atask_") = atask);
    }
};

LcDelegate& delegate(py::handle o) { return o.cast<LcDelegate&>(); }

py::object delegate_singleton() { return lcd::delegate_type().attr("_sgltn"); }

void owner_clean_up(py::handle self) { self.attr("CleanUpByOwnerRequest")(self.attr("_myPPass")); }

py::object semaphore_for(py::handle main) {
    if (is(main, NM("isEnclosingPyThread"))) return py::none();
    return g_bin_sem_type.get()(py::arg("take_") = true);
}

/// Part of the construction: creates CoreMain and its task info (nothing when that fails).
std::optional<std::pair<py::object, py::object>> create_core_main(py::handle mon, py::handle board) {
    py::object main = (*g_core_main_type)(mon);
    py::object emblem = py::none();
    bool board_ok = !board.is_none() && py::isinstance(board, g_ttmgr_type.get());
    if (board_ok && lcxphase::is_lc_error_free() && vlogfront::first_fatal_error().is_none())
        emblem = main.attr("taskEmblem");
    auto fail = [&]() -> std::optional<std::pair<py::object, py::object>> {
        if (lcxphase::is_lc_error_free()) record(ec::FE_LCSF_087);
        if (vlogfront::first_fatal_error().is_none()) main.attr("CleanUp")();
        return std::nullopt;
    };
    if (emblem.is_none() || !is(emblem, NM("isCoreMain")) || !is(emblem, NM("isCoreTask"))) {
        if (lcxphase::is_lc_error_free()) record(ec::FE_LCSF_082);
        if (emblem.is_none())
            report(false, ec::VUE_00037);
        else
            report(true, ec::VFE_00396);
        return fail();
    }
    if (is(emblem, NM("isEnclosingPyThread"))) {
        record(ec::FE_LCSF_083);
        report(true, ec::VFE_00397);
        return fail();
    }
    if (!is(emblem, NM("hasDieXcpTargetTaskRight")) || !is(emblem, NM("hasErrorObserverTaskRight")) ||
        !is(emblem, NM("hasDieExceptionDelegateTargetTaskRight"))) {
        record(ec::FE_LCSF_084);
        report(true, ec::VFE_00398);
        return fail();
    }
    if (!truth(board.attr("_AddTaskEntry")(main, py::arg("bRemoveAutoEnclTE_") = true))) {
        record(ec::FE_LCSF_085);
        report(true, ec::VFE_00399);
        return fail();
    }
    py::object mtx = lockres::new_mutex(lockorder::Rank::lc_impact);
    py::object info = ldd::make_task_info(main, mtx);
    if (is(info, NM("_isInvalid"))) {
        info.attr("CleanUp")();
        mtx.attr("CleanUp")();
        record(ec::FE_LCSF_086);
        report(true, ec::VFE_00400);
        return fail();
    }
    return std::make_pair(main, info);
}

void construct(py::handle self, py::handle ppass, py::handle scope, py::handle warden, py::handle mon, py::handle cfg) {
    LcDelegate& p = delegate(self);
    p.g = p.m = p.s = p.me = p.mi = p.tm = py::none();
    p.la = nullptr;
    p.lm = nullptr;
    p.mm_set = p.mid_set = false;
    lcd::delegate_type().attr("__init__")(self, ppass);
    std::optional<ec::Code> bad;
    if (!delegate_singleton().is_none())
        bad = ec::FE_LCSF_103;
    else if (!py::isinstance(scope, lcd::lc_scope(lcd::kIdle).get_type()))
        bad = ec::FE_LCSF_066;
    else if (!py::isinstance(warden, lcd::warden_type()))
        bad = ec::FE_LCSF_067;
    else if (!py::isinstance(mon, g_monitor_type.get()))
        bad = ec::FE_LCSF_068;
    else if (!py::isinstance(cfg, corestartupconfig::config_type()) || !is(cfg, NM("_isValid")))
        bad = ec::FE_LCSF_069;
    if (bad) {
        owner_clean_up(self);
        record(*bad);
        return;
    }
    py::handle tb = taskboard::ttaskboard();
    py::object board = tb ? py::reinterpret_borrow<py::object>(tb) : py::none();
    if (board.is_none() || !py::isinstance(board, g_ttmgr_type.get())) {
        owner_clean_up(self);
        if (lcxphase::is_lc_error_free()) record(ec::FE_LCSF_072);
        report(true, ec::VFE_00386);
        return;
    }
    auto made = create_core_main(mon, board);
    if (!made) {
        owner_clean_up(self);
        if (lcxphase::is_lc_error_free()) record(ec::FE_LCSF_073);
        return;
    }
    lcd::delegate_type().attr("_sgltn") = self;
    p.g = py::reinterpret_borrow<py::object>(warden);
    p.m = made->first;
    p.s = py::reinterpret_borrow<py::object>(scope);
    p.la = p.la_obj = std::make_shared<ApiClaim>();
    p.lm = std::make_shared<RecursiveLock>(lockorder::Rank::lc_mode);
    p.me = made->second.attr("_errorImpactSyncMutex");
    p.mi = made->second;
    p.mm = ldd::kBfIdle;
    p.mm_set = true;
    p.tm = board;
    p.mid = lcd::kModeIdle;
    p.mid_set = true;
    p.mni = py::reinterpret_borrow<py::object>(mon);
    if (!truth(board.attr("_InjectLcDelegate")(self))) {
        record(ec::FE_LCSF_074);
    } else if (alogchief::instance().is_none()) {
        if (g_log_chief_type.get().attr("_GetInstance")(self, cfg).is_none()) {
            record(ec::FE_LCSF_075);
            report(false, ec::VUE_00034);
        }
    }
    if (lcxphase::is_lc_not_error_free()) owner_clean_up(self);
}

void clean_up_by_owner(py::handle self) {
    LcDelegate& p = delegate(self);
    if (!p.la) return;
    py::object single = delegate_singleton();
    if (single.is_none() || !single.is(self)) return;
    lcd::delegate_type().attr("_sgltn") = py::none();
    p.la = nullptr;
    py::object board = p.tm;
    if (!board.is_none()) board.attr("_InjectLcDelegate")(py::none());
    p.tm = py::none();
    for (py::object* f : {&p.mi, &p.m, &p.me}) {
        py::object o = *f;
        if (!o.is_none()) o.attr("CleanUp")();
    }
    p.g = p.m = p.s = p.gk = py::none();
    p.gw = nullptr;
    p.lm = nullptr;
    p.me = p.mi = py::none();
    p.mm_set = false;
    p.mm = 0;
    p.mid_set = false;
    p.mid = lcd::kModeIdle;
    p.mni = py::none();
}

py::object to_string(py::handle self) {
    LcDelegate& p = delegate(self);
    py::object empty = basetypes::common_defines().attr("_STR_EMPTY");
    if (p.unavailable()) return empty;
    py::object main = p.m, scope = p.s, guard = p.g;
    if (main.is_none() || scope.is_none() || guard.is_none()) return empty;
    py::object phase = guard.attr("_GGetLcPhase")();
    return coretdbengine::get_text(tid::eLcDelegate_ToString_01)
        .attr("format")(main.attr("dtaskName"), scope.attr("compactName"), phase, empty);
}

// CoreMain start, setup finalization and join.

bool start_core_main(py::handle self) {
    LcDelegate& p = delegate(self);
    std::optional<ec::Code> c;
    if (lcxphase::is_lc_not_error_free())
        c = ec::FE_LCSF_076;
    else if (p.unavailable())
        c = ec::FE_LCSF_079;
    py::object main = p.m;
    if (!c && main.is_none()) c = ec::FE_LCSF_079;
    if (c) {
        record(*c);
        return false;
    }
    py::object sem = semaphore_for(main);
    bool started;
    try {
        started = truth(main.attr("_StartCoreMain")(sem));
    } catch (...) {
        if (!sem.is_none()) sem.attr("CleanUp")();
        throw;
    }
    if (!sem.is_none()) sem.attr("CleanUp")();
    if (started) started = is(main, NM("isRunning"));
    if (!started) {
        record(ec::FE_LCSF_081);
        report(false, ec::VUE_00036);
        return false;
    }
    p.update_op_bm(ldd::kBfLcNormal);
    return true;
}

py::object finalize_setup(py::handle self) {
    LcDelegate& p = delegate(self);
    py::object main = p.m, guard = p.g;
    if (main.is_none()) return py::bool_(false);  // cleaned up: nothing to finalize
    py::object res = main.attr("_FinalizeCustomSetup")();
    if (truth(res)) return res;
    report(false, ec::VUE_00035);
    if (!lcxphase::is_lc_error_free()) return res;
    py::object msg = coretdbengine::get_text(tid::eLogMsg_LcDelegate_TID_001);
    py::object entry = logfront::create_log_impl_error_ec(coreerrorcodes::code(ec::FE_00375), msg);
    if (!entry.is_none() && !guard.is_none())
        guard.attr("_GSetLcFailure")(lcd::lc_comp_id(lcd::kCoreMain), entry, py::arg("atask_") = main,
                                     py::arg("bSkipReply_") = true);
    if (lcxphase::is_lc_error_free()) record(ec::FE_LCSF_005, msg);
    return res;
}

/// A lifecycle-state flag read through the state object; an absent state answers false.
bool phase_flag(py::handle phase, py::handle name) { return !phase.is_none() && is(phase, name); }

/// The end-of-life report of one component: its fatal error if it has one, else its stop.
void end_of_life(py::handle guard, py::handle phase, int comp, py::handle task_error, py::handle started) {
    py::object cid = lcd::lc_comp_id(comp);
    if (!task_error.is_none() && is(task_error, NM("isFatalError"))) {
        py::object entry = task_error.attr("_currentErrorEntry");
        // The entry is reported with its own task: the failure-cause list refuses one
        // without a task.
        py::object task = entry.is_none() ? py::none() : getattr_or_none(entry, py::str("_taskInstance"));
        guard.attr("_GSetLcFailure")(cid, entry, py::arg("atask_") = task, py::arg("bSkipReply_") = true);
    } else if (phase_flag(phase, started)) {
        guard.attr("_GSetLcOperationalState")(cid, false, py::arg("atask_") = py::none());
    }
}

constexpr long long kCoreMainJoinMS = 10000;

py::object join_core_main(py::handle self, py::handle main_xt_uid) {
    LcDelegate& p = delegate(self);
    if (p.invalid()) return py::list();
    py::object main = p.m, guard = p.g, board = p.tm;
    if (main.is_none() || guard.is_none() || board.is_none()) return py::list();
    py::object phase = guard.attr("_GGetLcPhase")(py::arg("bBypassApiLock_") = true);
    board.attr("_InjectLcDelegate")(py::none());
    if (is(main, NM("isRunning"))) {
        py::object sem = semaphore_for(main);
        try {
            main.attr("_StopCoreMain")(py::arg("semStop_") = sem);
        } catch (...) {
            if (!sem.is_none()) sem.attr("CleanUp")();
            throw;
        }
        if (!sem.is_none()) sem.attr("CleanUp")();
    }
    if (!main_xt_uid.is_none() && !is(guard, NM("isMainXTaskFailed")))
        end_of_life(guard, phase, lcd::kMainXTask, board.attr("_GetTaskErrorByTID")(main_xt_uid),
                    NM("isMainXTaskStarted"));
    if (!phase_flag(phase, NM("isCoreMainFailed")))
        end_of_life(guard, phase, lcd::kCoreMain, main.attr("taskError"), NM("isCoreMainStarted"));
    if (!is(main, NM("isEnclosingStartupThread"))) {
        // CoreMain is joined within kCoreMainJoinMS: the shutdown goes on without a main task
        // that does not end (it is reported; the guard's join bounds what follows).
        const bool joined = gdeadline::join_task_within(main, kCoreMainJoinMS);
        if (!joined && is(main, NM("isValid")) && !is(main, NM("isTerminated")))
            logfront::log_urgent_warning(coretdbengine::get_text(tid::eLogMsg_LcDelegate_TID_002)
                                             .attr("format")(main.attr("dtaskUID"), main.attr("dtaskName")));
    }
    py::list skip;
    skip.append(main.attr("dtaskUID"));
    if (!main_xt_uid.is_none()) skip.append(main_xt_uid);
    return board.attr("_StopAllTasks")(py::arg("bCleanupStoppedTasks_") = true, py::arg("lstSkipTaskIDs_") = skip);
}

py::object decoded_tuple(const LcDelegate::Decoded& d) {
    if (!d) return py::make_tuple(py::none(), py::none(), py::none());
    return py::make_tuple((*d)[0], (*d)[1], (*d)[2]);
}

void bind_delegate(py::module_& m) {
    auto cls = basetypes2::object_class<LcDelegate, lcd::ILcDelegate>(m, "_LcDelegate");
    g_delegate_type.set(cls);
    def_init(
        cls,
        [](py::handle self, py::handle ppass_, py::handle lcScope_, py::handle lcWarden_, py::handle lcMon_,
           py::handle startupCfg_, py::handle) { construct(self, ppass_, lcScope_, lcWarden_, lcMon_, startupCfg_); },
        py::arg("ppass_"), py::arg("lcScope_"), py::arg("lcWarden_"), py::arg("lcMon_"), py::arg("startupCfg_"),
        py::arg("mainXT_"));
    const std::string P = "_LcDelegate";
    cls.def_property_readonly(mangle("_LcDelegate", "__isInvalid").c_str(), [](LcDelegate& p) { return p.invalid(); })
        .def_property_readonly(mangle("_LcDelegate", "__isUnavailable").c_str(),
                               [](LcDelegate& p) { return p.unavailable(); })
        .def_property_readonly(mangle("_LcDelegate", "__curOpMode2Str").c_str(),
                               [](py::handle) { return basetypes::common_defines().attr("_STR_EMPTY"); })
        // The operation-mode mask (None once cleaned up); written here only by tests.
        .def_property(
            mangle("_LcDelegate", "__mm").c_str(),
            [](LcDelegate& p) -> py::object {
                if (!p.mm_set) return py::none();
                return ldd::op_mode_bit(static_cast<int>(p.mm));
            },
            [](LcDelegate& p, py::handle v) {
                Lock l = p.lm;
                if (!l) return;
                LockGuard<RecursiveLock> hold(*l);
                p.mm = int_value(v);
                signal_state_change();
            })
        .def_property_readonly(mangle("_LcDelegate", "__mid").c_str(),
                               [](LcDelegate& p) -> py::object {
                                   if (!p.mid_set) return py::none();
                                   return lcd::lc_op_mode(p.mid);
                               })
        .def(
            mangle("_LcDelegate", "__LockAPI").c_str(),
            [](LcDelegate& p, py::handle bLock_, py::handle) { p.lock_api(bLock_); }, py::arg("bLock_"),
            py::arg("id_") = py::none())
        .def(
            mangle("_LcDelegate", "__UpdateLcOpBM").c_str(),
            [](LcDelegate& p, py::handle eOpMode_) { p.update_op_bm(int_value(eOpMode_)); }, py::arg("eOpMode_"))
        .def(mangle("_LcDelegate", "__DecodeCurOpBM").c_str(), [](LcDelegate& p) { return decoded_tuple(p.decode()); })
        .def("_PxyStartCoreMain", [](py::handle self) { return start_core_main(self); })
        .def("_PxyFinalizeSetup", [](py::handle self) { return finalize_setup(self); })
        .def(
            "_PxyJoinCoreMain", [](py::handle self, py::handle mainXtUID_) { return join_core_main(self, mainXtUID_); },
            py::arg("mainXtUID_") = py::none())
        .def(
            "_PxyCheckSDRequest", [](LcDelegate& p, py::handle sdRequest_) { return p.check_sd_request(sdRequest_); },
            py::arg("sdRequest_"))
        .def(
            "_PxyCheckSetCurSDPhase",
            [](LcDelegate& p, py::handle sdRequest_, py::handle) { p.check_set_cur_sd_phase(sdRequest_); },
            py::arg("sdRequest_"), py::arg("failedCompID_") = py::none())
        .def(
            "_PxyOnProcSDRequest",
            [](LcDelegate& p, py::handle sdRequest_, py::handle failedCompID_, py::handle frcError_, py::handle atask_,
               py::handle bPrvRequestReply_) {
                return p.on_proc_sd_request(sdRequest_, failedCompID_, frcError_, atask_, truth(bPrvRequestReply_));
            },
            py::arg("sdRequest_"), py::arg("failedCompID_") = py::none(), py::arg("frcError_") = py::none(),
            py::arg("atask_") = py::none(), py::arg("bPrvRequestReply_") = false)
        .def("_ToString", [](py::handle self) { return to_string(self); })
        .def("_CleanUpByOwnerRequest", [](py::handle self) { clean_up_by_owner(self); });
    g_members.bind(cls);
    lcd::register_delegate_members(g_members, [](void* p) -> lcd::ILcDelegate* { return static_cast<LcDelegate*>(p); });
}

}  // namespace

RecursiveLock* mode_lock(py::handle proxy) {
    rv::assert_gil_held();
    lcd::ILcDelegate* d = lcd::exact_delegate(proxy);
    return d ? static_cast<LcDelegate*>(d)->lm.get() : nullptr;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.config.corestartupconfig");
    // The classes the proxy creates or tests against, resolved once here.
    g_core_main_type =
        new py::object(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.coremain").attr("_CoreMain"));
    g_monitor_type.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl").attr("_LcMonitorImpl"));
    g_ttmgr_type.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi").attr("_ITTMgr"));
    py::module_ lockres = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres");
    g_bin_sem_type.set(lockres.attr("_BinarySemaphore"));
    g_log_chief_type.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logchief").attr("_LogChief"));
    bind_delegate(m);
    // Test seam: the CoreMain class that construction creates (answers the previous one).
    m.def(
        "_SetCoreMainClass",
        [](py::object cls) {
            py::object prev = *g_core_main_type;
            *g_core_main_type = cls;
            return prev;
        },
        py::arg("cls_"));
}

}  // namespace rv::lcdelegate
