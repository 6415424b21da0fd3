// Process error handler _PcFaultHandler: the error-handling base of framework tasks, threads
// and runnables, on the lifecycle client: the own error bin (_PcErrorBin) of the task, the
// foreign-error table (_PcFEBinTable) of a task that listens to other tasks' fatal errors,
// the booking of new entries, the evaluation after a callback (which asks the owner's
// _ProcErrorHandlerCallback) and the judgement of an exception that escaped a callback.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"

namespace rv::pcfaulthandler {

/// Values of _EPcFaultHandlerCBID.
enum CallbackID : int {
    kAbortTaskDueToUnexpectedCall = 3041,
    kProcessCoreMainLcFailure = 3052,
    kProcessObservedForeignFatalErrors = 3061,
    kAbortTaskDueToLcFailure = 3071,
};

/// The handler's state; all None while the handler is not set up. `ma` is the owner's data
/// mutex (not owned; present exactly while set up), `md` the foreign-error mutex, `b` the own
/// error bin and `fb` the foreign-error table (owned). Every member runs with the GIL held.
/// Lock order: `ma` before `md`.
struct RV_EXPORT PcFaultHandler : lcdelegateclient::LcDelegateClient {
    py::object ma = py::none(), md = py::none(), b = py::none(), fb = py::none();

    /// This class's _CleanUp (a subclass that extends the clean-up calls it from its own):
    /// the lifecycle client's part first, then the table, its mutex and the own bin.
    void clean_up();
};

/// The class _PcFaultHandler and the member of _EPcFaultHandlerCBID of `id` (valid once
/// pcfaulthandler is imported).
RV_EXPORT py::handle handler_type();

/// `_PcFaultHandler.__init__(self)` (the lifecycle client's part included) without the call
/// machinery: for the constructors of subclasses, which may pass the C++ part they hold.
RV_EXPORT void init_handler(py::handle self, PcFaultHandler* part = nullptr);

/// `_SetUpPcEH(ma)` and `_isForeignErrorListener` of the handler `self` whose C++ part the
/// caller holds (a subclass's constructor, for its exact class), without the call machinery.
RV_EXPORT void set_up_handler(py::handle self, py::handle ma, PcFaultHandler& part);
RV_EXPORT py::object is_foreign_error_listener(py::handle self, PcFaultHandler& part);

/// _ProcErrors of the handler `self` (its C++ body: for a caller that found the owner's
/// class keeping this class's own).
RV_EXPORT py::object proc_errors(py::handle self, bool fe_only);
/// The same for a caller that holds the handler's C++ part `part` of `self`.
RV_EXPORT py::object proc_errors(py::handle self, PcFaultHandler& part, bool fe_only);
/// What the caller of the evaluation read of its owner from one look-up, for an owner whose
/// class keeps the queries (see OwnerQueries): `emblem_aborting(ctx, settled, ...)` its taskEmblem
/// and isAborting (false: ask as without it; `settled`: the evaluation neither waited nor ran
/// Python code since it was called, so what the caller read just before still stands),
/// `mapped(ctx)` its state mapping, asked where the evaluation ends in it. `keeps_lc_queries`: the
/// owner's member table found it keeping this class's lifecycle queries (_PcIsLcDelegateSet,
/// _PcHasLcAnyFailureState, _PcIsLcDelegateModeShutdown) with the members above; that answer
/// serves while the evaluation neither waited nor ran Python code since it was called.
/// `failure` (or null): the lifecycle proxy's failure queries as the owner's mode check just before
/// found them, serving on the same terms.
struct OwnerAnswers {
    bool (*emblem_aborting)(const void* ctx, bool settled, py::object& emblem, bool& aborting);
    py::object (*mapped)(const void* ctx);
    const void* ctx;
    bool keeps_lc_queries = false;
    const lcdelegateclient::FailureQueries* failure = nullptr;
};
/// proc_errors(self, part, fe_only) with the owner's answers `known`.
RV_EXPORT py::object proc_errors(py::handle self, PcFaultHandler& part, bool fe_only, const OwnerAnswers& known);

/// What the evaluation reads of its owner, answered in C++ by a subclass's module for owners
/// whose class keeps that module's own queries (each module registers one set once at its
/// load; the evaluation asks the sets in that order until one answers): `aborting`
/// answers `isAborting` as 1 or 0, `mapped` what MapExecState2ExecCmdID gives for the
/// owner, `emblem` its `taskEmblem`; -1 or a null object: ask the owner by name.
struct OwnerQueries {
    int (*aborting)(py::handle self) = nullptr;
    py::object (*mapped)(py::handle self) = nullptr;
    py::object (*emblem)(py::handle self) = nullptr;
    /// The set-up's reads of `taskEmblem` and `taskError`: for an exact engine task only (a
    /// null object for any other, whose members are asked by name).
    py::object (*setup_emblem)(py::handle self) = nullptr;
    py::object (*setup_error)(py::handle self) = nullptr;
    /// `taskEmblem` and `isAborting` together from one read of the owner's task, as `emblem`
    /// and `aborting` answer them: false (nothing set) for an owner they would not both answer.
    bool (*emblem_aborting)(py::handle self, py::object& emblem, bool& aborting) = nullptr;
};
RV_EXPORT void set_owner_queries(const OwnerQueries& q);
RV_EXPORT py::object callback_id(CallbackID id);

}  // namespace rv::pcfaulthandler
