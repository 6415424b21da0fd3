// Lifecycle manager, shared between the units of the deliverable (not for other modules): what
// the main unit (lcchief.cpp: the fields, the neighbours kept at load, the accessors, the
// records, the construction, the queries and the binding) offers the other units (the setup,
// join, stop and creation units under lcchief/), and their entry points.
//
// Every function runs with the GIL held; `self` is the _LcManager (or a subclass) instance.
#pragma once

#include <structmember.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/iflcreqsvc.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logrdenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "rv/ec.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/tid.hpp"

namespace rv::lcchief::internal {

using O = py::object;
using H = py::handle;
using Hold = pylocks::RLockHold;

extern const char* const kModule;

// ---------------------------------------------------------------------------------------
// Offered by the main unit

// Neighbours kept at load.
extern Kept g_lcdecls, g_tboard, g_vlog, g_watch, g_depbroker, g_delegate, g_fws, g_fwsid, g_qvx, g_ss, g_lcx,
    g_runner_cls, g_rec_cls, g_envoy, g_hclz, g_policy;
// Managers whose owner clean-up waits for the end of their guard's finalization.
extern Kept g_pending;

// The manager's fields (their private names), in declaration order.
extern const std::string &kLa, &kDm, &kGi, &kPi, &kTs, &kM, &kS, &kMi, &kLd, &kXh, &kKpi, &kSdh, &kSup, &kRs;

// The bounds of the shutdown: the tasks that the coordinated stop hands back (it waited for them
// already) are joined within kLeftTasksJoinS, all together; the guard's thread within
// kGuardJoinS. The join phase first gives the guard's last cycle kGuardLastCycleS to end.
constexpr double kLeftTasksJoinS = 3.0;
constexpr double kGuardJoinS = 30.0;
constexpr double kGuardLastCycleS = 0.2;

/// A field of the manager (None while unset), and its setting.
O get(H self, const std::string& n);
void put(H self, const std::string& n, H v);
/// Attribute `n` (a literal) of `o`, and its truth.
O ga(H o, const char* n);
bool yes(H o, const char* n);
O code(ec::Code c);
void report_fatal(ec::Code c);
O text(tid::Id id);
O tid_member(tid::Id id);
O lc_failure();
bool error_free();
O xphase(const char* n);
O kpi_id(const char* n);
O scope(const char* n);
/// The manager's message prefix and the process's start-up KPI book.
O prefix();
O startup_kpi();
void vlog_kpi(H msg);
void vlog_urgent(H msg);
double seconds_left(const Deadline& d);
/// The current run's threads left behind at the shutdown, and the booking of one.
py::list left_behind();
void leave_behind(H thread, O what);
/// The private accessors __hpDivBD, __hpDivBE, __hpDivBC, __curLcScope, __lcPhase.
bool hp_div_bd();
bool hp_div_be(H self);
bool hp_div_bc(H self);
O cur_lc_scope(H self);
O lc_phase(H self);
O get_main_xtask();
O get_logrd_service(bool enable_pm);
O set_lc_op_state(H self, H cid, H flag, H atask);
/// Records the setup failure `c` (with the message `msg`, when given) with the lifecycle.
void set_failure(ec::Code c, H msg = H());
/// Calls the manager's private operation `name` (looked up on the class at each call).
O call_priv(H self, const char* name, py::args args = py::args(), py::kwargs kw = py::kwargs());
/// The manager's class and the registered manager (None; a read by name, where the class attribute
/// is not read in C++, advances the host-ran count).
O cls();
O singleton();
/// Whether a manager is registered (__hmDivDD).
bool hm_div_dd();
/// An _ELcSDRequest member by name, and the _KpiLogBook class.
O sd_request(const char* n);
O kpi_book_cls();
/// "task <id> (<alias>)" for a task left behind.
O left_task_text(H t);

// ---------------------------------------------------------------------------------------
// The stop unit: __StopFW, __HMDivDA, the guard's callbacks, the finalization, _StopFW, _JoinFW

/// The manager's execution history records `phase`.
void add_state(H self, const char* phase);
bool is_full_ipc(H self);
/// The stop (__StopFW).
O stop_fw(H self, bool internal);
void hm_div_da(H self, H sdRequest_, H failedCompID_, H atask_);
void on_lc_failure(H self, H cid, H frc, H atask, H reply);
O on_sd_request(H self, H req);
O finalize_stop(H self, H);
/// Whether the registered manager has the application's stop request recorded.
bool app_stop_recorded();
O api_stop(H self);
O api_join(H self);

// ---------------------------------------------------------------------------------------
// The creation unit: _CreateLcChief, _CreateStartupPolicy

// _CoreTDbEngine (kept at load).
extern Kept g_tdb;
O create_lc_chief(H startupPolicy_, H startOptions_);
O create_startup_policy(H ppass_);

// ---------------------------------------------------------------------------------------
// The setup unit: __SetUp and __UpdateScope

O set_up(H self, H ppass_, H startOptions_, H mainXT_);
/// Reports the operational state of the component `cid` (an _ELcCompID name) to the guard.
bool op_state(H self, const char* cid, bool started);
bool update_scope(H self, H src, H dst, bool force, bool finalize);

// ---------------------------------------------------------------------------------------
// The join unit: _JoinFW, _JoinTasks, _JoinProcesses, _TerminateProcesses, __JoinXUnits

/// Books a Ctrl-C met during a join (the detail names what was waited for).
void book_kbi(tid::Id detail);
/// The owner clean-up of a manager whose guard's finalization came last.
void clean_up_pending(H self);
O join_fw(H self, bool internal);
O join_units(H self, bool tasks, H units, H timeout);
O join_xunits(H self, bool tasks, H xunits, H timeout);
O terminate_processes(H self, H procs_);

}  // namespace rv::lcchief::internal
