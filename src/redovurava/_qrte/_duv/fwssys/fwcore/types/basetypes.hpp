// Base types shared by every module: the enumeration bases and the execution command.
// Valid once the engine is loaded (basetypes is loaded with it).
#pragma once

#include "rv/toolkit.hpp"

namespace rv::basetypes {

/// Bases of the framework's plain, integer and flag enumerations.
RV_EXPORT py::handle fw_enum();
RV_EXPORT py::handle fw_int_enum();
RV_EXPORT py::handle fw_int_flag();

/// The _CommonDefines class.
RV_EXPORT py::handle common_defines();

/// The _SystemInfo class (its queries are looked up on it, so tests may replace them).
RV_EXPORT py::handle system_info();

/// The member of _EExecutionCmdID with `value` (-1 abort, 0 cancel, 1 stop, 2 continue).
RV_EXPORT py::object exec_cmd(int value);
/// _EExecutionCmdID.ConvertFrom(xcmd) (the class's own; a caller that found it replaced calls
/// the replacement).
RV_EXPORT py::object convert_exec_cmd(py::handle xcmd);
/// Whether _EExecutionCmdID still answers ConvertFrom with its own (asked of its member table).
RV_EXPORT bool exec_cmd_keeps_convert();
/// _EExecutionCmdID.ConvertFrom(xcmd) as the class answers it: the C++ body of its own while the
/// class keeps it, else the replacement, called by name.
RV_EXPORT py::object class_convert_exec_cmd(py::handle xcmd);

}  // namespace rv::basetypes
