// Text-database engine: the text table (a process-wide singleton with a guarded
// lifecycle), the engine that creates it on first use and deciphers stored texts, and
// the lookup of the installation root.
//
// Fetching: the table keeps the stored (enciphered) texts; each text is deciphered at its
// first fetch and the plain host string is kept by the table, so that later fetches of it
// read a pointer. The kept strings live and die with the table: a destroyed or failed
// table answers the fallback result. See get_text in the header for the fast path.
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/timekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/turn.hpp"

namespace rv::coretdbengine {
namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwtdb.coretdbengine";

enum Status { kIdle = 0, kCreated = 1, kFailed = 2, kDestroyed = 3 };

Kept g_module;             // this module (its __file__ is read by the root lookup)
Kept g_status_members[4];  // _ETextDBCreateStatus by value
Kept g_table_type;         // _FwTextDB
int g_status = kIdle;      // creation status of the table
RankedMutex<std::recursive_mutex> g_create_mutex{
    lockorder::Rank::text_db};  // guards the creation's status checks and its turn (C++ alone)

void tdb_print(const py::object& msg) { host("builtins", "print")(msg); }
void tdb_print(const char* msg) { tdb_print(py::str(msg)); }

// ---------------------------------------------------------------------------------------
// The text table.

/// One text table. Valid while `at` holds the stored texts; at most one valid table is
/// published (`g_table`) at a time.
struct FwTextDB {
    py::object s = py::none();   // number of stored texts after the fill
    py::object bR = py::none();  // release mode
    py::object at = py::none();  // stored texts by id value
    py::object am = py::none();  // values of ids without a stored text
    /// The plain texts deciphered so far, by id value (null: not fetched yet); owned
    /// references, released by destroy().
    std::unique_ptr<PyObject*[]> plain;

    bool invalid() const { return at.is_none(); }
    void construct(const std::shared_ptr<FwTextDB>& self, py::handle rel_mode, py::handle recreate);
    bool available(py::handle id) const;
    py::object stored_text(py::handle id) const;
    void destroy(bool on_failure);
};

std::shared_ptr<FwTextDB>* g_table = nullptr;  // the single table, or empty

/// The texts of `defines` in the order of their ids' values into `texts`, when it is a dict
/// whose keys are exactly the text ids, each once (the stored table): answers false, `texts`
/// untouched, for any other table.
bool full_table(py::handle defines, py::list& texts) {
    if (!PyDict_CheckExact(defines.ptr())) return false;
    const Py_ssize_t n = coretextid::count();
    if (PyDict_GET_SIZE(defines.ptr()) != n) return false;
    std::vector<PyObject*> by_value(static_cast<size_t>(n), nullptr);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(defines.ptr(), &pos, &key, &value)) {
        const Py_ssize_t v = coretextid::value_of(key);
        if (v < 0 || by_value[static_cast<size_t>(v)]) return false;
        by_value[static_cast<size_t>(v)] = value;
    }
    for (PyObject* text : by_value) texts.append(py::handle(text));
    return true;
}

void FwTextDB::construct(const std::shared_ptr<FwTextDB>& self, py::handle rel_mode, py::handle recreate) {
    if (g_status == kCreated) {
        tdb_print("[FwTDB] Violation against singleton of text DB.\n");
        return;
    }
    if (g_status == kFailed) {
        tdb_print("[FwTDB] Violation against no-retry of failed attempts to create text DB.\n");
        return;
    }
    if (g_status == kDestroyed) {
        if (!truth(recreate)) {
            tdb_print("[FwTDB] Violation against no-recreation after destroy text DB.\n");
            return;
        }
        g_status = kIdle;
    }
    // Looked up at each creation, so a replaced stored table is what gets filled in.
    py::object defines = g_module.get().attr("_GetCoreTextDefines")();
    py::list missing, texts;
    if (!full_table(defines, texts)) {
        // A table of other keys or with gaps: sorted and checked through the ids' own members.
        py::list values;
        for (py::handle key : defines) values.append(key.attr("value"));
        values.attr("sort")();
        py::handle id_type = coretextid::type();
        for (py::handle v : values) texts.append(defines[id_type(v)]);
        py::set present(values);
        for (py::handle id : id_type) {
            py::object v = id.attr("value");
            if (!present.contains(v)) missing.append(v);
        }
        values.attr("clear")();
    }
    am = missing;
    at = texts;
    s = py::int_(py::len(texts));
    bR = py::reinterpret_borrow<py::object>(rel_mode);
    defines.attr("clear")();
    if (py::len(texts) == 0 || texts[0].is_none()) {
        destroy(true);
        g_status = kFailed;
        tdb_print("[FwTDB] Unexpected fatal error while trying to create text DB.\n");
        return;
    }
    plain.reset(new PyObject*[coretextid::count()]());
    g_status = kCreated;
    *g_table = self;
}

bool FwTextDB::available(py::handle id) const {
    if (invalid()) return false;
    Py_ssize_t v = coretextid::value_of(id);
    if (v < 0) return false;
    if (PyList_GET_SIZE(am.ptr()) == 0) return true;
    int r = PySequence_Contains(am.ptr(), py::int_(v).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 0;
}

py::object FwTextDB::stored_text(py::handle id) const {
    if (invalid()) return py::none();
    const Py_ssize_t v = coretextid::value_of(id);
    if (v >= 0 && PyList_GET_SIZE(am.ptr()) == 0) {  // the full table: every id has its text
        if (v < PyList_GET_SIZE(at.ptr())) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(at.ptr(), v));
        return py::none();
    }
    if (available(id)) {
        if (v < PyList_GET_SIZE(at.ptr())) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(at.ptr(), v));
        return py::none();
    }
    if (v >= 0) {
        tdb_print(py::str("[FwTDB] Missing text for passed in id: ") + py::str(id.attr("compactName")) + py::str("\n"));
        return py::none();
    }
    // The type's own name (__name__), not its C-level name, which may carry the module.
    py::object type_name = py::type::handle_of(id).attr("__name__");
    tdb_print(py::str("[FwTDB] Invalid fw text id object: ") + py::str(type_name) + py::str("\n"));
    if (truth(bR)) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(at.ptr(), 0));
    return py::none();
}

void FwTextDB::destroy(bool on_failure) {
    if (invalid()) return;
    if (plain) {
        // Fetches stop reading the kept texts before they are released.
        PyObject** expected = plain.get();
        detail::g_kept.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
        std::unique_ptr<PyObject*[]> texts = std::move(plain);
        for (Py_ssize_t i = 0, n = coretextid::count(); i < n; ++i) Py_XDECREF(texts[i]);
    }
    if (py::isinstance<py::list>(am)) am.attr("clear")();
    at.attr("clear")();
    at = py::none();
    bR = py::none();
    am = py::none();
    g_table->reset();
    if (!on_failure) g_status = kDestroyed;
}

}  // namespace

bool is_created() { return g_status == kCreated; }

namespace {

py::object status_member() { return py::reinterpret_borrow<py::object>(g_status_members[g_status]); }

/// _FwTextDB._CreateDB: one creation attempt; the single table afterwards, or None.
py::object table_create_db(py::handle rel_mode, py::handle recreate) {
    py::object table = g_table_type.get()(rel_mode, py::arg("bReCreate_") = recreate);
    if (g_status != kCreated) tdb_print("[FwTDB] Failed to create text DB.\n");
    if (!*g_table) return py::none();
    return py::cast(*g_table);
}

void table_destroy_db() {
    if (*g_table) {
        std::shared_ptr<FwTextDB> keep = *g_table;
        keep->destroy(false);
    }
}

// ---------------------------------------------------------------------------------------
// The text cipher: a stored text holds the UTF-8 bytes of the plain text (as code points
// 0-255), each XORed with a key stream seeded by the text id's value.

std::optional<py::object> decipher(Py_ssize_t id_value, py::handle stored) {
    if (!PyUnicode_Check(stored.ptr()) || PyUnicode_KIND(stored.ptr()) != PyUnicode_1BYTE_KIND) return std::nullopt;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(stored.ptr());
    const unsigned char* src = PyUnicode_1BYTE_DATA(stored.ptr());
    thread_local std::string buf;  // reused: no allocation per call beyond the result
    buf.resize(static_cast<size_t>(n));
    uint32_t state = static_cast<uint32_t>(id_value) * 0x9E3779B1u + 0x7F4A7C15u;
    bool ascii = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        unsigned char c = src[i] ^ static_cast<unsigned char>(state >> 24);
        buf[static_cast<size_t>(i)] = static_cast<char>(c);
        ascii &= c < 0x80;
    }
    PyObject* out =
        ascii ? PyUnicode_DecodeASCII(buf.data(), n, nullptr) : PyUnicode_DecodeUTF8(buf.data(), n, nullptr);
    if (!out) {
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(out);
}

// ---------------------------------------------------------------------------------------
// The engine.

std::shared_ptr<FwTextDB>* g_txtdb = nullptr;  // the table of the last creation attempt
PyObject* g_rel_mode = Py_True;                // release mode (True, False or None)
std::optional<long long> g_create_ts, g_first_fetch_ts;
Kept g_engine_type;

/// Ticks in microseconds on the monotonic clock, the clock of every start-up KPI.
long long now_us() { return timekit::ticks_us(); }

py::object bad_result(py::handle rel_mode) {
    static PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    return rel_mode.ptr() == Py_True || (!rel_mode.is_none() && truth(rel_mode))
               ? py::reinterpret_borrow<py::object>(empty)
               : py::object(py::none());
}

std::string hex_decode(const char* hex) {
    std::string out;
    int hi = -1;
    for (const char* p = hex; *p; ++p) {
        if (*p == ' ') continue;
        int d = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10 : *p - 'A' + 10;
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back(static_cast<char>(hi * 16 + d));
            hi = -1;
        }
    }
    return out;
}

py::tuple root_lookup() {
    py::handle engine = g_engine_type;
    const std::string key_depth = mangle("_CoreTDbEngine", "__PDRDBwD");
    if (engine.attr(key_depth.c_str()).is_none()) {
        engine.attr(mangle("_CoreTDbEngine", "__PDRDN").c_str()) = py::str(hex_decode("72 6564 6f76 7572 6176 61"));
        engine.attr(mangle("_CoreTDbEngine", "__PDRDPN").c_str()) = py::str(hex_decode("73 7263"));
        engine.attr(key_depth.c_str()) = 4;
    }
    // Names and paths stay host strings: a path that is no valid UTF-8 (undecodable bytes
    // of the file system) is compared and printed like any other.
    py::str root_name(engine.attr(mangle("_CoreTDbEngine", "__PDRDN").c_str()));
    py::str src_name(engine.attr(mangle("_CoreTDbEngine", "__PDRDPN").c_str()));
    int depth = engine.attr(key_depth.c_str()).cast<int>();

    py::handle osp = host_module("os.path");
    py::object path = osp.attr("normpath")(g_module.get().attr("__file__"));
    for (int i = 0; i < depth; ++i) path = osp.attr("dirname")(path);
    py::str p(path);
    if (!truth(osp.attr("exists")(path))) {
        tdb_print(py::str("Non-existing qvx root path: ") + p + py::str("\n"));
        return py::make_tuple(py::none(), py::none());
    }
    if (!compare(osp.attr("basename")(path), root_name, Py_EQ)) {
        tdb_print(py::str("Unexpected path while trying to identify qvx root path: ") + p + py::str("  vs. ") +
                  root_name + py::str("\n"));
        return py::make_tuple(py::none(), py::none());
    }
    py::object parent = osp.attr("basename")(osp.attr("dirname")(path));
    return py::make_tuple(path, py::bool_(!compare(parent, src_name, Py_EQ)));
}

/// A table created directly on the table class (not through the engine) is adopted, so
/// that lookups find it instead of failing on a created status without a table.
void adopt_table() {
    if (!*g_txtdb && *g_table) *g_txtdb = *g_table;
}

/// Serialises creation attempts; the attempt itself (its loader may be replaced) runs with it
/// given back, one at a time (g_turn), and the callers meanwhile wait for it.
Turn g_turn{lockorder::Rank::text_db_creation};

bool engine_create_db(py::handle rel_mode, py::handle recreate) {
    const bool again = truth(recreate);
    bool answer = false;
    auto ready = [&] {
        switch (g_status) {
            case kCreated:
                adopt_table();
                answer = true;
                return true;
            case kFailed:
                return true;
            case kDestroyed:
                return !again;
            default:
                return false;
        }
    };
    auto make = [&] {
        Py_XDECREF(g_rel_mode);
        g_rel_mode = Py_NewRef(rel_mode.ptr());
        py::object table = table_create_db(rel_mode, recreate);
        *g_txtdb = table.is_none() ? nullptr : table.cast<std::shared_ptr<FwTextDB>>();
        g_create_ts = now_us();
        answer = static_cast<bool>(*g_txtdb);
    };
    // The attempt's own loader asking for a text meanwhile gets none (nothing is made yet).
    if (!creation_round(g_create_mutex, g_turn, ready, make)) return false;
    return answer;
}

void engine_destroy_db() {
    if (!*g_txtdb) return;
    detail::g_kept.store(nullptr, std::memory_order_release);
    g_txtdb->reset();
    table_destroy_db();
}

py::object opt_int(const std::optional<long long>& v) { return v ? py::object(py::int_(*v)) : py::object(py::none()); }

}  // namespace

namespace detail {
std::atomic<PyObject**> g_kept{nullptr};

py::object fetch(tid::Id id) { return get_text(coretextid::member(id)); }
}  // namespace detail

py::object get_text(py::handle text_id) {
    loaded(g_module, kModule);
    if (!g_first_fetch_ts) g_first_fetch_ts = now_us();
    py::object bad = bad_result(g_rel_mode);
    if (g_status == kIdle) {
        py::object flag = root_lookup()[1];
        if (!engine_create_db(flag, py::bool_(false))) return bad;
    }
    if (g_status != kCreated) return bad;
    adopt_table();
    std::shared_ptr<FwTextDB> table = *g_txtdb;  // kept alive across any Python call below
    if (!table) return bad;
    Py_ssize_t v = coretextid::value_of(text_id);
    if (v >= 0 && table->plain[v]) {
        detail::g_kept.store(table->plain.get(), std::memory_order_release);
        return py::reinterpret_borrow<py::object>(table->plain[v]);
    }
    py::object stored = table->stored_text(text_id);
    if (stored.is_none()) return bad;
    auto plain = decipher(v < 0 ? 0 : v, stored);  // an unknown value has the invalid-text id's text
    if (!plain) return bad;
    if (v < 0) return *plain;
    // Kept by the table if it still answers fetches (nothing above destroyed it). The slot
    // is checked again: the GIL may have been released since the check above.
    if (table->plain) {
        PyObject*& slot = table->plain[v];
        if (!slot) {
            PyUnicode_InternInPlace(&plain->ptr());  // texts serve as attribute names, too
            slot = plain->inc_ref().ptr();
        }
        if (table == *g_txtdb && g_status == kCreated)
            detail::g_kept.store(table->plain.get(), std::memory_order_release);
        return py::reinterpret_borrow<py::object>(slot);
    }
    return *plain;
}

namespace {
/// _CoreTDbEngine.GetText as a host function: a kept text is answered without leaving
/// this function; everything else goes the full way (`g_get_text_full`).
Kept g_get_text_full;

PyObject* get_text_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) == 1 && !kwnames) {
        if (PyObject** kept = detail::g_kept.load(std::memory_order_acquire)) {
            Py_ssize_t v = coretextid::value_of(args[0]);
            if (v >= 0 && kept[v]) return Py_NewRef(kept[v]);
        }
    }
    return PyObject_Vectorcall(g_get_text_full.ptr(), args, nargsf, kwnames);
}

PyMethodDef g_get_text_def = {
    "GetText", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_text_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "GetText(fwTxtID_)\n--\n\nThe plain text of a text id, or the fallback result (\"\" in release mode, None "
    "otherwise)."};

void bind_text_db(py::module_& m) {
    py::module_ ids = py::module_::import("redovurava._qrte._duv.fwtdb.coretextid");
    py::module_ defs = py::module_::import("redovurava._qrte._duv.fwtdb.coretextdef");
    m.attr("_ECoreTextID") = ids.attr("_ECoreTextID");
    m.attr("_GetCoreTextDefines") = defs.attr("_GetCoreTextDefines");
    g_module.set(py::reinterpret_borrow<py::object>(m));
    g_table = new std::shared_ptr<FwTextDB>();
    g_txtdb = new std::shared_ptr<FwTextDB>();
    Py_INCREF(g_rel_mode);

    m.def(
        "_TDBPrint", [](py::object msg_) { host("builtins", "print")(msg_); }, py::arg("msg_"),
        "Writes a message of the text database to standard output, followed by a line feed.");

    py::object status = ClassBuilder(m, "_ETextDBCreateStatus", basetypes::fw_int_enum())
                            .member("eTDBIdle", kIdle)
                            .member("eTDBCreated", kCreated)
                            .member("eTDBFailed", kFailed)
                            .member("eTDBDestroyed", kDestroyed)
                            .def_is("isTDBIdle", kIdle)
                            .def_is("isTDBCreated", kCreated)
                            .def_is("isTDBFailed", kFailed)
                            .def_is("isTDBDestroyed", kDestroyed)
                            .unique()
                            .finish();
    for (int v = kIdle; v <= kDestroyed; ++v) g_status_members[v].set(status(v));

    py::class_<FwTextDB, std::shared_ptr<FwTextDB>> table(m, "_FwTextDB", neutral_state<FwTextDB>());
    g_table_type.set(table);
    def_init(
        table,
        [](py::handle self, py::object bRelMode_, py::object bReCreate_) {
            auto t = self.cast<std::shared_ptr<FwTextDB>>();
            t->construct(t, bRelMode_, bReCreate_);
        },
        py::arg("bRelMode_") = true, py::arg("bReCreate_") = false);
    table.def_static("_CreateDB", &table_create_db, py::arg("bRelMode_") = true, py::arg("bReCreate_") = false);
    table.def_static("_DestroyDB", &table_destroy_db);
    table.def_static("_GetCreateStatus", &status_member);
    table.def("_IsFwTextAvailable", &FwTextDB::available, py::arg("fwTxtID_"));
    table.def("_GetFwText", &FwTextDB::stored_text, py::arg("fwTxtID_"));
    table.def(
        "_Destroy", [](FwTextDB& t, py::object onFailure_) { t.destroy(truth(onFailure_)); },
        py::arg("onFailure_") = false);
    table.def_property_readonly("_dbSize",
                                [](FwTextDB& t) -> py::object { return t.invalid() ? py::object(py::int_(0)) : t.s; });
    table.def_property_readonly("_fwTextList", [](FwTextDB& t) { return t.at; });
    table.def_property_readonly(mangle("_FwTextDB", "__isInvalid").c_str(), &FwTextDB::invalid);

    struct CoreTDbEngine {};
    py::class_<CoreTDbEngine> engine(m, "_CoreTDbEngine");
    engine.def(py::init<>());
    g_engine_type.set(engine);
    for (const char* k : {"__PDRDN", "__PDRDPN", "__PDRDBwD", "__CD"})
        engine.attr(mangle("_CoreTDbEngine", k).c_str()) = py::none();
    engine.attr(mangle("_CoreTDbEngine", "__TICKS_PER_USECOND").c_str()) = 1000;
    engine.def_static(
        "IsTextAvailable", [](py::handle fwTxtID_) { return *g_txtdb ? (*g_txtdb)->available(fwTxtID_) : false; },
        py::arg("fwTxtID_"));
    engine.def_static("GetCreateStatus", &status_member);
    g_get_text_full.set(py::cpp_function([](py::handle fwTxtID_) { return get_text(fwTxtID_); }, py::name("GetText"),
                                         py::arg("fwTxtID_")));
    {
        py::object fn =
            py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g_get_text_def, nullptr, m.attr("__name__").ptr()));
        if (!fn) throw py::error_already_set();
        py::object sm = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
        if (!sm) throw py::error_already_set();
        engine.attr("GetText") = sm;
    }
    engine.def_static("_GetDBTimestamps",
                      []() { return py::make_tuple(opt_int(g_first_fetch_ts), opt_int(g_create_ts)); });
    engine.def_static("_CreateDB", &engine_create_db, py::arg("bRelMode_") = true, py::arg("bReCreate_") = false);
    engine.def_static("_DestroyDB", &engine_destroy_db);
    engine.def_static("_GetQuarvexRootAbsPath", &root_lookup);
    engine.def_static(mangle("_CoreTDbEngine", "__GetCurTicksUS").c_str(), &now_us);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    bind_text_db(m);
}

}  // namespace rv::coretdbengine
