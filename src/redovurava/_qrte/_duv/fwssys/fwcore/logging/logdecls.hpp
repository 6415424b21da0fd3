// Logging definitions: log levels and types, error impacts, request options, the shared
// logging configuration, log utilities, unique ids and the reading of error codes.
//
// C++ readers use the native forms below: type and level values, the group and level
// rule, the configuration's current values and the unique-id sequence. None of them
// looks anything up by name or allocates.
#pragma once

#include <time.h>

#include "rv/toolkit.hpp"

namespace rv::logdecls {

/// Values of _ELogType (framework types; a task-API type is the negated value).
enum LogType {
    kFree = 0,
    kTrc = 10,
    kDbg = 20,
    kInf = 30,
    kKpi = 40,
    kWng = 50,
    kWngUrgent = 51,
    kErr = 60,
    kErrNsy = 61,
    kFtl = 70,
    kFtlBu = 71,
    kFtlIe = 72,
    kFtlNiy = 73,
    kFtlSoe = 74,
    kFtlSox = 75,
    kFtlNerr = 76,
};
/// Values of _ELogLevel.
enum LogLevel { kFatal = 0, kError = 1, kWarning = 2, kKPI = 3, kInfo = 4, kDebug = 5, kTrace = 6 };
/// Values of _ELogFrontOperationOption.
enum Option {
    kDontCare = 0,
    kPrintXcpOnly = 6704,
    kStrictEcMatch = 6804,
    kSetErrorOnly = 6904,
    kCreateLogOnly = 6905,
    kCreateLogOnlyByAbortCmd = 6906,
};

/// Value of the invalid unique id.
constexpr long long kInvalidUniqueID = -1;

/// The log-type group (a framework type value) of the type with value `type`.
constexpr int group_of(int type) {
    const int a = type < 0 ? -type : type;
    return a >= kFtl ? kFtl : a >= kErr ? kErr : a >= kWng ? kWng : a;
}

/// The level rule: the group of `type` when `level` enables it, else -1.
constexpr int enabled_group(int type, int level) {
    const int g = group_of(type);
    if (g == kFree) return level > kWarning ? g : -1;
    // A level lets its own decade (FTL at eFatal ... TRC at eTrace) and every higher one through.
    return level >= kFatal && level <= kTrace && g >= kFtl - 10 * level ? g : -1;
}

/// The members (valid once logdecls is imported; null for a value without member).
RV_EXPORT py::handle log_type(int value);
RV_EXPORT py::handle log_level(int value);
RV_EXPORT py::handle option(int value);
/// The value of `obj` when it is a member of _ELogType; false otherwise.
RV_EXPORT bool log_type_value(py::handle obj, int& value);

/// The current values of the shared logging configuration, read without a snapshot
/// object. A setting that holds no flag (or no log level) reads as -1.
struct Config {
    int release_mode;
    int vse_mode;
    int fw_level;
    int user_level;
};
RV_EXPORT Config config();
/// The _LogConfig class (a snapshot made through it with a setting also sets it for all).
RV_EXPORT py::handle config_type();
/// The release-mode setting itself, as a configuration built without arguments answers it.
RV_EXPORT py::object release_mode_value();

/// _LogUniqueID: the next unique id, and the reset of the sequence. One lock guards the
/// counter, made with the library and never dropped, so that first uses on several threads
/// share it; a reset sets the counter back under it. Call with the GIL.
RV_EXPORT long long next_unique_id();
RV_EXPORT void reset_unique_ids();

/// A wall-clock reading for a log line: taken natively, formatted only when shown.
struct Stamp {
    timespec ts;
    bool valid;
};
/// The current wall-clock reading; invalid while the process is in its final teardown.
RV_EXPORT Stamp now_stamp();
/// The text HH:MM:SS.mmm of a reading (local time), or the fallback text for an invalid one.
RV_EXPORT py::object format_stamp(const Stamp& s);

/// _LogUtil._RaiseException: raises `xx` (returns for None).
RV_EXPORT void raise_exception(py::handle xx);
/// _LogUtil._GetFormattedTraceback.
RV_EXPORT py::object formatted_traceback();
/// _GetCurThread() of the calling thread.
RV_EXPORT py::object cur_thread();

}  // namespace rv::logdecls
