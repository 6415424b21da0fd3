// Base utilities: checks of types, attributes, ranges and strings, and the preparation of
// directories and log-file paths. Every check reports misuse through the logging
// interface when asked to and then returns its neutral result; a report that raises (a
// log manager's log exception) passes through to the caller.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::basekit {

/// _TypeName: the name of the type of `obj` (for a class: its metaclass's name).
RV_EXPORT py::object type_name(py::handle obj);

/// _IsInstance: `obj` is an instance of `cls`, or of an item of `cls` when it is a list.
/// An empty list and items that are not classes are reported whatever `throwx` says.
RV_EXPORT bool is_instance(py::handle obj, py::handle cls, bool throwx = true);

/// _GetAttribute: the attribute `name` of `obj`, or None when missing, None or unusable.
RV_EXPORT py::object get_attribute(py::handle obj, py::handle name, bool throwx = true);

/// _GetNumAttributes: how many names of the list `names` are attributes of `obj` with a
/// value other than None; -1 for unusable arguments.
RV_EXPORT long long get_num_attributes(py::handle obj, py::handle names, bool throwx = true);

/// _CheckRange, _CheckMinRange, _CheckMaxRange: closed-interval tests of a value.
RV_EXPORT bool check_range(py::handle value, py::handle min, py::handle max, bool throwx = true);
RV_EXPORT bool check_min_range(py::handle value, py::handle min, bool throwx = true);
RV_EXPORT bool check_max_range(py::handle value, py::handle max, bool throwx = true);

/// _GetIndex: position of the first element of the list `list` equal to `item`, else -1.
RV_EXPORT long long get_index(py::handle list, py::handle item);

/// _MkDir: creates the directory `path` with its missing parents.
RV_EXPORT bool mk_dir(py::handle path, bool ignore_exists = true, bool throwx = true);

/// _GetLogFilePath: the absolute log-file path for a configured path (None: the current
/// directory). An existing directory receives the default file name. Raises TypeError
/// for a path that is not a string.
RV_EXPORT py::object get_log_file_path(py::handle file_path);

/// _IsNonEmptyString, _IsIdentifier, _ToBool, _DeCapialize, _ReplaceSubstring, _GetMaxLen.
RV_EXPORT bool is_non_empty_string(py::handle obj, bool strip_before = true, bool throwx = false);
RV_EXPORT bool is_identifier(py::handle str, bool throwx = false);
RV_EXPORT bool to_bool(py::handle str, bool throwx = false);
RV_EXPORT py::object de_capitalize(py::handle str, bool throwx = false);
RV_EXPORT py::object replace_substring(py::handle str, py::handle old_sub, py::handle new_sub, py::handle count);
RV_EXPORT long long get_max_len(py::handle sequence);

}  // namespace rv::basekit
