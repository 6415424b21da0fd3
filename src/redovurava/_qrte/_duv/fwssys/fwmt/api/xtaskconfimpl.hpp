// Task configuration: the task profile _XTaskCfgBase (flags, alias name, run-phase timing,
// freeze, clone, assignment, text form) and the configuration _XTaskConfImpl on the task-side
// interface _ITaskConfig, which owns one profile and forwards every member to it. What the
// configuration extension (xtaskconfext) calls of them as the operations of _XTaskConfImpl,
// not through the object.
#pragma once

#include <functional>
#include <type_traits>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxtaskapi.hpp"
#include "rv/toolkit.hpp"

namespace rv::xtaskconfimpl {

/// The defaults of a task's run phase: its cycle and its maximum processing time (ms).
inline constexpr long kDefaultRunPhaseFreqMS = 100;
inline constexpr long kDefaultRunPhaseMaxProcTimeMS = 50;

/// _XTaskConfImpl's C++ part: the profile (an _XTaskCfgBase made by the constructor), None for
/// an object whose constructor never ran: it then answers every member neutrally.
struct RV_EXPORT XTaskConfImpl : ifxtaskapi::ITaskConfig {
    py::object b = py::none();
};

/// The class _XTaskConfImpl and _ITaskConfig (valid once xtaskconfimpl is imported).
RV_EXPORT py::handle config_class();
RV_EXPORT py::handle task_config_interface();

/// Registers `cls`, whose every configuration member forwards unchanged to the _XTaskConfImpl
/// that `impl_of` answers for an instance: an assignment from an exact instance reads that
/// configuration's profile in C++ (instances of a subclass are read by name).
RV_EXPORT void register_config_front(py::handle cls, py::object (*impl_of)(py::handle));
/// Registers `cls`, a class derived from _XTaskConfImpl that keeps the base's profile members:
/// an assignment from an exact instance reads its profile in C++. `up` turns the C++ part of an
/// instance of `cls` (the object it is bound with) into its _XTaskConfImpl part.
RV_EXPORT void register_config_class(py::handle cls, XTaskConfImpl* (*up)(void*));
/// register_config_class for the class bound with C++ type T.
template <class T, class... Options>
void register_config_class(const py::class_<T, Options...>& cls) {
    static_assert(std::is_base_of_v<XTaskConfImpl, T>, "a configuration class derives from _XTaskConfImpl");
    register_config_class(cls, [](void* p) -> XTaskConfImpl* { return static_cast<T*>(p); });
}

/// _XTaskConfImpl.__init__: a new default profile.
RV_EXPORT void init_config(py::handle self);
/// _XTaskConfImpl._AssignProfile: the profile's assignment from `rhs` (the profile object, or
/// None when refused). `before_freeze`, when given, runs right before the copy would freeze
/// the profile after a frozen source (and at that point for any source), while changes are
/// still allowed.
RV_EXPORT py::object assign_profile(py::handle self, py::handle rhs,
                                    const std::function<void()>& before_freeze = nullptr);
/// A new _XTaskConfImpl whose profile is the clone of the profile of `self` (CloneProfile's record:
/// every setting copied, frozen when it is), for a configuration class that answers a whole
/// configuration as its clone; None without a valid profile.
RV_EXPORT py::object clone_config(py::handle self);
/// _XTaskConfImpl._CleanUp, ToString, _CheckFreezeState, _SetMainXTask.
RV_EXPORT void clean_up(py::handle self);
RV_EXPORT py::object to_string(py::handle self);
RV_EXPORT bool check_freeze_state(py::handle self);
RV_EXPORT void set_main_xtask(py::handle self, py::handle main);
/// isValid and isMainTask of the configuration (false without a profile).
RV_EXPORT bool is_valid(py::handle self);
RV_EXPORT bool is_main_task(py::handle self);

/// The configuration's truth members that C++ reads without a call (exact_flag).
enum class ConfigFlag {
    kExternalQueue,          ///< isExternalQueueEnabled
    kValid,                  ///< isValid
    kMainTask,               ///< isMainTask
    kInternalQueue,          ///< isInternalQueueEnabled
    kBlockingExternalQueue,  ///< isExternalQueueBlocking
    kRunPhase,               ///< isRunPhaseEnabled
    kSetupPhase,             ///< isSetupPhaseEnabled
    kTeardownPhase,          ///< isTeardownPhaseEnabled
};

/// The member `flag` of `conf` read in C++ (1 or 0) for an exact _XTaskConfImpl or a class
/// registered with register_config_class that keeps the member it was bound with; -1 for any
/// other object, whose member is then read by name. Call with the GIL held.
RV_EXPORT int exact_flag(py::handle conf, ConfigFlag flag);

/// isExternalQueueEnabled of `conf` read in C++ (1 or 0) for an exact _XTaskConfImpl or a class
/// registered with register_config_class that keeps the member it was bound with; -1 for any
/// other object, whose member is then read by name. Call with the GIL held.
RV_EXPORT int exact_ext_queue_enabled(py::handle conf);

/// Builds a profile flag enumeration on the host's IntFlag, declared unique, nested in
/// `scope`: its members (name, value) in order, `compactName` (the name without its two-letter
/// prefix) and the static operations AddTaskPrfFlag, RemoveTaskPrfFlag and IsTaskPrfFlagSet,
/// which hand both arguments to _EBitMask.
RV_EXPORT py::object make_profile_flag_enum(py::handle scope, const char* name,
                                            std::initializer_list<std::pair<const char*, long long>> members);

}  // namespace rv::xtaskconfimpl
