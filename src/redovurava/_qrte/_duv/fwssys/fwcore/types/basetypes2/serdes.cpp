// Object model: the serialiser.
#include <algorithm>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/rlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::basetypes2::internal {
namespace {

/// Turns objects into bytes and files in the host's pickle format and back. Restoring
/// runs whatever code the pickled data names: use it only for data that this process or
/// its own children produced, never for bytes from outside.
struct SerDes : AbsObject {
    // `fh` is None exactly while both flags below are false. At most one flag is true, because
    // open_file refuses to open in one direction while the other is open.
    py::object fh = py::none();
    py::object file_path = py::none();
    bool write_opened = false;
    bool read_opened = false;
    bool binary_format = true;
};

// bind_serdes fills these once through `keep`, so the references stay valid for every later call.
struct SerDesConsts {
    PyObject* protocol = nullptr;  // the value of __ppVersion
    PyObject* mode_read = nullptr;
    PyObject* mode_write = nullptr;
    PyObject* mode_binary = nullptr;
    PyObject* str_empty = nullptr;
};
SerDesConsts g_serdes;

py::handle protocol() { return g_serdes.protocol; }

py::object serdes_text_form(py::handle self) { return py::str(self); }

/// The message of a failure: `id` formatted with the failure prefix and `what`.
py::object failure_message(tid::Id id, py::handle what) {
    return text(id).attr("format")(text(tid::eLogMsg_SerDes_TID_002), what);
}

void report_sys_exception(ec::Code code, py::object msg, py::error_already_set& e) {
    logfront::log_sys_exception_ec(coreerrorcodes::code(code), msg, e.value(), logfront::traceback_of(e));
}

bool is_file_open(const SerDes& s, bool write) { return write ? s.write_opened : s.read_opened; }

void close_file(SerDes& s) {
    // With no file open `fh` is None and has no `close`. This test lets CloseFile and the clean-up
    // run any number of times.
    if (!s.write_opened && !s.read_opened) return;
    s.fh.attr("close")();
    s.fh = py::none();
    s.write_opened = s.read_opened = false;
}

bool open_file(py::object self, bool write) {
    auto& s = live_part<SerDes>(self);
    if (s.file_path.is_none()) {
        rreport(ec::FE_00438);
        return false;
    }
    // A change of direction needs CloseFile first. After SerializeToFile with `autoCloseFile_`
    // false, for instance, DeserializeFromFile is refused here and returns None; the open file is
    // not touched.
    if (is_file_open(s, !write)) {
        if (s.write_opened)
            logfront::log_impl_error_ec(coreerrorcodes::code(ec::FE_00828),
                                        text(tid::eLogMsg_SerDes_TID_009).attr("format")(serdes_text_form(self)));
        else
            logfront::log_impl_error_ec(coreerrorcodes::code(ec::FE_00829),
                                        text(tid::eLogMsg_SerDes_TID_010).attr("format")(serdes_text_form(self)));
        return false;
    }
    // A file already open in this direction keeps its handle and position, so successive calls
    // continue where the last one stopped.
    if (is_file_open(s, write)) return true;
    // The handle stays local until the open has succeeded. A failure leaves the object's fields as
    // they were, still marked closed.
    py::object fh;
    try {
        py::object mode = py::handle(write ? g_serdes.mode_write : g_serdes.mode_read) +
                          py::handle(s.binary_format ? g_serdes.mode_binary : g_serdes.str_empty);
        // A file-system path only (text, bytes or path-like; os.fspath refuses the rest): the
        // host's open takes a number as a descriptor to adopt, and closing the file would then
        // close a descriptor that the serialiser never opened (1 is standard output).
        fh = host("builtins", "open")(host("os", "fspath")(s.file_path), mode);
    } catch (py::error_already_set& e) {
        // Exceptions outside the Exception family, such as KeyboardInterrupt, are passed on; the
        // rest become a report and a false result.
        if (!is_exception(e)) throw;
        report_sys_exception(ec::FE_00010, failure_message(tid::eLogMsg_SerDes_TID_011, serdes_text_form(self)), e);
        return false;
    }
    s.fh = std::move(fh);
    (write ? s.write_opened : s.read_opened) = true;
    return true;
}

bool serialize_to_file(py::object self, py::object obj, py::handle auto_close) {
    auto& s = live_part<SerDes>(self);
    // None is refused because DeserializeFromFile returns None for a failure and at the end of the
    // file; a stored None could not be told from either.
    if (obj.is_none()) {
        rreport(ec::FE_00437);
        return false;
    }
    if (!s.file_path.is_none()) {
        // A path without a directory part needs no directory.
        py::object dir = host("os.path", "dirname")(s.file_path);
        // Must come before the open, which creates a missing file but not its directory.
        if (truth(dir)) basekit::mk_dir(dir);
    }
    if (!is_file_open(s, true) && !open_file(self, true)) return false;
    try {
        host(hostapi::pickle_functions, "dump")(obj, s.fh, protocol());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        report_sys_exception(ec::FE_00008, failure_message(tid::eLogMsg_SerDes_TID_007, serdes_text_form(self)), e);
        // Closed whatever `auto_close` says: the dump may have written part of its data, and
        // nothing further should be added behind it.
        close_file(s);
        return false;
    }
    // With `auto_close` false the next object goes into the same file right behind this one, and
    // each load reads one of them back.
    if (truth(auto_close)) close_file(s);
    return true;
}

py::object deserialize_from_file(py::object self, py::handle auto_close) {
    auto& s = live_part<SerDes>(self);
    // open_file has already reported the reason when it returns false.
    if (!is_file_open(s, false) && !open_file(self, false)) return py::none();
    py::object result = py::none();
    try {
        result = host(hostapi::pickle_functions, "load")(s.fh);
    } catch (py::error_already_set& e) {
        // The end of the file is the normal end of a series and is not reported. With two stored
        // objects, the first two calls that keep the file open return them and the third returns
        // None.
        if (!e.matches(PyExc_EOFError)) {
            if (!is_exception(e)) throw;
            report_sys_exception(ec::FE_00009, failure_message(tid::eLogMsg_SerDes_TID_008, serdes_text_form(self)), e);
        }
    }
    // A result of None means the end or a failure, so the file is closed even if the caller asked
    // to keep it open. The next call opens it anew and starts from the beginning.
    if (truth(auto_close) || result.is_none()) close_file(s);
    return result;
}

py::object serialize_object(py::handle obj, py::handle user_error, py::handle allow_none) {
    // None is refused unless the caller allows it, since None is also the result of a failure.
    // When allowed, the result is a dump that IsNoneDump recognises.
    if (obj.is_none() && !truth(allow_none)) {
        rreport(ec::FE_00932);
        return py::none();
    }
    try {
        return host(hostapi::pickle_functions, "dumps")(obj, protocol());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        py::object msg = failure_message(tid::eLogMsg_SerDes_TID_003, e.value());
        // The flag selects both the severity and the code of the report. The caller gets None
        // either way.
        if (truth(user_error))
            logfront::log_error_ec(coreerrorcodes::code(ec::UE_00111), msg);
        else
            logfront::log_fatal_ec(coreerrorcodes::code(ec::FE_00045), msg);
    }
    return py::none();
}

py::object deserialize_data_as(py::handle data, bool user_error) {
    // Only bytes are let through. Another buffer type such as bytearray is refused here, before
    // the unpickling starts.
    if (!PyBytes_Check(data.ptr())) {
        rreport(ec::FE_00434);
        return py::none();
    }
    // The function is looked up on the first call and kept, which spares later calls the look-up
    // by name.
    static Kept loads;
    if (!loads) loads.keep(py::reinterpret_borrow<py::object>(host(hostapi::pickle_functions, "loads")));
    try {
        return call_host(loads.get(), data);  // (a road: unpickling may run the classes' own code)
    } catch (py::error_already_set& e) {
        // Restoring can raise whatever the classes' own code raises, so the whole Exception family
        // is turned into a report, with the exception's value in the message.
        if (!is_exception(e)) throw;
        py::object msg = failure_message(tid::eLogMsg_SerDes_TID_004, e.value());
        if (user_error)
            logfront::log_error_ec(coreerrorcodes::code(ec::UE_00112), msg);
        else
            logfront::log_fatal_ec(coreerrorcodes::code(ec::FE_00046), msg);
    }
    return py::none();
}

py::object deserialize_data(py::handle data, py::handle user_error) {
    return deserialize_data_as(data, truth(user_error));
}

py::object serdes_to_string(py::object self, py::handle props_only) {
    auto& s = live_part<SerDes>(self);
    py::bool_ binary(s.binary_format);
    // The path appears only when there is one. `props_only` returns this inner part alone;
    // otherwise it is placed inside a second template.
    py::object props = s.file_path.is_none() ? text(tid::eSerDes_ToString_03).attr("format")(binary)
                                             : text(tid::eSerDes_ToString_04).attr("format")(binary, s.file_path);
    if (truth(props_only)) return props;
    return text(tid::eSerDes_ToString_02).attr("format")(props);
}

}  // namespace

}  // namespace rv::basetypes2::internal

namespace rv::basetypes2 {
// The entry point for other C++ modules. It shares its checks and reports with the static
// DeserializeData, but takes a plain bool.
py::object deserialize_data(py::handle data, bool user_error) {
    return internal::deserialize_data_as(data, user_error);
}
}  // namespace rv::basetypes2

namespace rv::basetypes2::internal {

/// The instance operations: in memory and through the object's file.
template <class Cls>
void bind_serdes_instance_ops(Cls& cls) {
    cls.def(
        "Serialize",
        [](py::object self, py::object obj_) -> py::object {
            // There is no way to allow None here, unlike in SerializeObject. Failures are also
            // reported with the text form of this object, not with the exception's value.
            if (obj_.is_none()) {
                rreport(ec::FE_00435);
                return py::none();
            }
            try {
                return host(hostapi::pickle_functions, "dumps")(obj_, protocol());
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                report_sys_exception(ec::FE_00006, failure_message(tid::eLogMsg_SerDes_TID_005, serdes_text_form(self)),
                                     e);
            }
            return py::none();
        },
        py::arg("obj_"));
    cls.def(
        "Deserialize",
        [](py::object self, py::object data_) -> py::object {
            // Only None is refused up front. Other values go to `loads`, which accepts bytes-like
            // objects; a text makes it raise, which ends in the report below. A returned None can
            // mean a failure or a restored None.
            if (data_.is_none()) {
                rreport(ec::FE_00436);
                return py::none();
            }
            try {
                return host(hostapi::pickle_functions, "loads")(data_);
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                report_sys_exception(ec::FE_00007, failure_message(tid::eLogMsg_SerDes_TID_006, serdes_text_form(self)),
                                     e);
            }
            return py::none();
        },
        py::arg("data_"));
    cls.def("SerializeToFile", &serialize_to_file, py::arg("obj_"), py::arg("autoCloseFile_") = true);
    cls.def("DeserializeFromFile", &deserialize_from_file, py::arg("autoCloseFile_") = true);
    cls.def("CloseFile", [](py::handle self) {
        auto& s = live_part<SerDes>(self);
        close_file(s);
    });
    cls.def("_ToString", &serdes_to_string, py::arg("bPropsOnly_") = false);
    cls.def("_CleanUp", [](py::handle self) {
        auto& s = live_part<SerDes>(self);
        close_file(s);
        // Without a path open_file refuses, so the object cannot open its file again after a
        // clean-up. The in-memory operations do not use the path.
        s.file_path = py::none();
    });
    cls.def(
        mangle("_SerDes", "__OpenFile").c_str(),
        [](py::object self, py::handle writeMode_) { return open_file(std::move(self), truth(writeMode_)); },
        py::arg("writeMode_"));
    cls.def(
        mangle("_SerDes", "__IsFileOpen").c_str(),
        [](py::handle self, py::handle writeMode_) {
            auto& s = live_part<SerDes>(self);
            return is_file_open(s, truth(writeMode_));
        },
        py::arg("writeMode_"));
}

void bind_serdes(py::module_& m) {
    py::module_ basetypes = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::object defines = basetypes.attr("_CommonDefines");
    g_serdes.mode_read = keep(defines.attr("_CHAR_SIGN_FILE_MODE_READ"));
    g_serdes.mode_write = keep(defines.attr("_CHAR_SIGN_FILE_MODE_WRITE"));
    g_serdes.mode_binary = keep(defines.attr("_CHAR_SIGN_FILE_MODE_BINARY"));
    g_serdes.str_empty = keep(defines.attr("_STR_EMPTY"));
    // pickle's functions are imported here, never on a call path (their module alone: pickle's
    // own module is not needed).
    host_module(hostapi::pickle_functions);
    // A host protocol outside _EPPVersion raises ValueError here: the module does not load.
    py::object pp_version = basetypes.attr("_EPPVersion")(py::int_(hostapi::pickle_highest_protocol));

    // dynamic_attr gives instances a `__dict__`, so Python code can set further attributes on
    // them.
    auto cls = object_class<SerDes, AbsObject>(m, "_SerDes", py::dynamic_attr());
    cls.attr("__doc__") =
        "Serialises objects to bytes and files in the host's pickle format, and restores them.\n\n"
        "Restoring runs whatever code the pickled data names: use it only for data that this\n"
        "process or its own children produced, never for bytes from outside.";
    cls.attr(mangle("_SerDes", "__ppVersion").c_str()) = pp_version;
    // The plain number is kept apart from the enum member, since every dump passes it to pickle as
    // the protocol.
    g_serdes.protocol = keep(pp_version.attr("value"));

    def_init(
        cls,
        [](py::handle self, py::object filePath_, py::object /*binaryFormat_*/) {
            auto& s = live_part<SerDes>(self);
            init_root(self);
            // The path is stored without a check and nothing is opened yet; an unsuitable value
            // shows up at the first open. None makes an object for in-memory use.
            s.file_path = std::move(filePath_);
        },
        py::arg("filePath_") = py::none(), py::arg("binaryFormat_") = true);
    cls.def_static(
        "IsNoneDump",
        [](py::handle data_) {
            // Anything that is not bytes simply answers false, without a report.
            if (!PyBytes_Check(data_.ptr())) return false;
            try {
                // The answer comes from restoring the data in full, so the call costs as much as a
                // real load and runs the same code. Data that cannot be restored counts as "not
                // None" and is not reported.
                return host(hostapi::pickle_functions, "loads")(data_).is_none();
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                return false;
            }
        },
        py::arg("data_"));
    cls.def_static("SerializeObject", &serialize_object, py::arg("obj_"), py::arg("bTreatAsUserError_") = false,
                   py::arg("bAllowNone_") = false);
    cls.def_static("DeserializeData", &deserialize_data, py::arg("data_"), py::arg("bTreatAsUserError_") = false);
    cls.def_property_readonly("isBinaryFormat", [](py::handle self) {
        auto& s = live_part<SerDes>(self);
        return s.binary_format;
    });
    cls.def_property_readonly("filePath", [](py::handle self) {
        auto& s = live_part<SerDes>(self);
        return s.file_path;
    });
    bind_serdes_instance_ops(cls);
}

}  // namespace rv::basetypes2::internal
