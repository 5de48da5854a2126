// ProvenanceTracker: the column registry, protected attributes and the
// fingerprint algebra. Methods call one another through normal attribute
// lookup so that a subclass overriding one of them changes the others.
#include "common.hpp"
#include "orvex32_module.hpp"

namespace corvane::orvex32_binding {

namespace {

// Builds the ProvenanceTracker Python class out of free functions. Each instance holds Python
// dicts and sets: a two-way map between (table, column) pairs and sequential ids, the protected
// tables and columns, and a record of dense encodings. Each instance also holds its own
// NativeProvenanceTracker, which does the encoding, decoding, combining and chain updates. The
// header reads for mode, taint, depth and risk are static methods that only shift and mask the
// integer. Callers build on each other in chains: explain calls decode, which calls decode_full;
// contains_table calls explain_tables; has_protected calls explain and is_protected. __init__ must
// run first, since every other method except __repr__ reads the attributes it sets.
py::object obj_type(PyTypeObject* t) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

// Reads constants by name from the module namespace held in state(), rather than hard-coding the
// shift amounts here.
py::object module_const(const char* name) { return state().ns.get(name); }

// -- header reads: pure integer arithmetic on the value, no native call -----

py::int_ header_field(const py::int_& p, const char* shift_name, long mask) {
    // Shifts the fingerprint right by the named constant and keeps the low bits. The masks 3, 1
    // and 7 passed by the callers match the 2-bit mode, 1-bit taint and 3-bit depth fields in the
    // module docstring. A header with mode 01, taint 1 and depth 2 reads back as 1, 1 and 2.
    py::object shifted = p >> module_const(shift_name);
    return py::int_(shifted & py::int_(mask));
}

py::object read_header(py::handle provenance) {
    py::int_ p = pyb::to_int(provenance);
    py::int_ mode = header_field(p, "MODE_SHIFT", 3);
    bool taint = truthy(header_field(p, "TAINT_SHIFT", 1));
    py::int_ depth = header_field(p, "DEPTH_SHIFT", 7);
    return py::make_tuple(mode, py::bool_(taint), depth);
}

bool is_tainted(py::handle provenance) {
    py::int_ p = pyb::to_int(provenance);
    return truthy(header_field(p, "TAINT_SHIFT", 1));
}

py::int_ get_depth(py::handle provenance) {
    py::int_ p = pyb::to_int(provenance);
    return header_field(p, "DEPTH_SHIFT", 7);
}

double risk_score(py::handle provenance) {
    py::int_ p = pyb::to_int(provenance);
    // An untainted value scores 0.0 whatever its depth. A tainted value scores 1/(1+depth): depth
    // 0 gives 1.0, depth 3 gives 0.25, and the saturated depth 7 gives 0.125.
    if (!truthy(header_field(p, "TAINT_SHIFT", 1))) return 0.0;
    // After the 3-bit mask the depth is at most 7, so the conversion to a C long cannot overflow.
    long depth = PyLong_AsLong(header_field(p, "DEPTH_SHIFT", 7).ptr());
    return 1.0 / (1.0 + static_cast<double>(depth));
}

// -- registry ----------------------------------------------------------------

void tracker_init(py::object self) {
    py::setattr(self, "_id_to_name", py::dict());
    py::setattr(self, "_name_to_id", py::dict());
    py::setattr(self, "_next_id", py::int_(0));
    py::setattr(self, "_dense", py::dict());
    py::setattr(self, "_protected_tables", py::set());
    py::setattr(self, "_protected_columns", py::set());
    // Each instance starts empty, with ids counting from 0, and gets a native tracker of its own,
    // so two trackers number their pairs independently.
    py::setattr(self, "_native", state().ns.get("NativeProvenanceTracker")());
}

py::object register_pair(py::object self, py::object table, py::object column, py::object protected_) {
    pyb::require_str(table, "table");
    pyb::require_str(column, "column");
    const bool prot = truthy(protected_);
    py::tuple key = py::make_tuple(table, column);
    py::object name_to_id = self.attr("_name_to_id");

    // A pair that is already known keeps its original id. A repeat call can still turn protection
    // on, but never off, and it is still forwarded to the native register. Repeats skip the
    // MAX_PAIRS check, so they still work once the tracker is full.
    int known = PySequence_Contains(name_to_id.ptr(), key.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) {
        py::object existing = name_to_id[key];
        if (prot) self.attr("_protected_columns").attr("add")(key);
        self.attr("_native").attr("register")(table, column, py::bool_(prot));
        return existing;
    }

    // New ids are handed out densely from _next_id: the first pair gets 0 and the next gets 1. The
    // limit is checked before anything is written, so a rejected pair leaves the registry
    // unchanged.
    py::object max_pairs = state().ns.get("MAX_PAIRS");
    py::object next_id = self.attr("_next_id");
    if (next_id >= max_pairs) {
        std::string msg = "Maximum " + py::str(max_pairs).cast<std::string>() + " pairs supported";
        throw py::value_error(msg);
    }
    py::object pid = next_id;
    // Both maps are written before the native call, and _id_to_name and _name_to_id are kept as
    // inverses of each other.
    self.attr("_id_to_name")[pid] = key;
    name_to_id[key] = pid;
    py::setattr(self, "_next_id", pid + py::int_(1));
    if (prot) self.attr("_protected_columns").attr("add")(key);
    self.attr("_native").attr("register")(table, column, py::bool_(prot));
    return pid;
}

py::list register_table(py::object self, py::object table, py::object columns, py::object protected_) {
    pyb::require_str(table, "table");
    pyb::require_list(columns, "columns");
    py::list out;
    // Looked up once through self, so a subclass's register handles every column. The protected
    // flag applies to all the columns. The ids come back in list order, and repeated columns get
    // their existing id.
    py::object reg = self.attr("register");
    // Index loop, as iterating a list does: sees appends made meanwhile.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(columns.ptr()); ++i) {
        py::object c = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(columns.ptr(), i));
        out.append(reg(table, c, protected_));
    }
    return out;
}

py::object get_name(py::object self, py::object pair_id) {
    py::int_ pid = pyb::to_int(pair_id);
    // dict.get returns None for an unknown id instead of raising.
    return self.attr("_id_to_name").attr("get")(pid);
}

py::object get_id(py::object self, py::object table, py::object column) {
    pyb::require_str(table, "table");
    pyb::require_str(column, "column");
    // Returns None for an unregistered pair.
    return self.attr("_name_to_id").attr("get")(py::make_tuple(table, column));
}

bool is_protected(py::object self, py::object table, py::object column) {
    pyb::require_str(table, "table");
    pyb::require_exact_or_none(column, &PyUnicode_Type, "column");
    // Table-level protection answers True whatever the column is.
    int in_tables = PySequence_Contains(self.attr("_protected_tables").ptr(), table.ptr());
    if (in_tables < 0) throw py::error_already_set();
    if (in_tables) return true;
    // Only a non-empty column string is checked against _protected_columns. None or "" asks about
    // the table alone, so a pair protected only at column level reports False for that query.
    if (!column.is_none() && PyUnicode_GET_LENGTH(column.ptr()) > 0) {
        py::tuple key = py::make_tuple(table, column);
        int r = PySequence_Contains(self.attr("_protected_columns").ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return false;
}

// -- encoding and algebra ----------------------------------------------------

py::int_ encode(py::object self, py::object pairs, py::object entity, py::object chain, py::object taint,
                py::object depth) {
    // Only an exact set is accepted, and the native encoder receives it as an ascending list.
    pyb::require_set(pairs, "pairs");
    py::int_ e = pyb::to_int(entity);
    py::int_ c = pyb::to_int(chain);
    bool t = truthy(taint);
    py::int_ d = pyb::to_int(depth);
    py::object raw = self.attr("_native").attr("encode")(sorted_list(pairs), e, c, py::bool_(t), d);
    py::int_ result = native_int(raw);
    // Sets of four or more pairs use the DENSE layout. The low MODE_DENSE_SIG_BITS bits of the
    // result become the key for a record of the frozen pair set, entity and chain in _dense. With
    // 26 signature bits the mask is (1<<26)-1. A later encoding with the same signature replaces
    // the earlier record.
    if (PySet_GET_SIZE(pairs.ptr()) >= 4) {
        py::object sig_bits = state().ns.get("MODE_DENSE_SIG_BITS");
        py::object sig = result & ((py::int_(1) << sig_bits) - py::int_(1));
        py::dict entry;
        entry["pairs"] = py::reinterpret_steal<py::object>(PyFrozenSet_New(pairs.ptr()));
        entry["entity"] = e;
        entry["chain"] = c;
        self.attr("_dense")[sig] = entry;
    }
    return result;
}

py::object decode_full(py::object self, py::object provenance) {
    py::int_ p = pyb::to_int(provenance);
    py::object raw = self.attr("_native").attr("decode_full")(p);
    // Copies the native pairs into a new mutable set before ProvenanceInfo is built. If the copy
    // fails, the pending Python error is raised.
    py::object pairs = py::reinterpret_steal<py::object>(PySet_New(py::object(raw["pairs"]).ptr()));
    if (!pairs) throw py::error_already_set();
    return state().ns.get("ProvenanceInfo")(
        py::arg("pairs") = pairs, py::arg("entity") = py::object(raw["entity"]),
        py::arg("chain") = py::object(raw["chain"]), py::arg("taint") = py::object(raw["taint"]),
        py::arg("depth") = py::object(raw["depth"]), py::arg("mode") = py::object(raw["mode"]));
}

py::object decode(py::object self, py::object provenance) {
    py::int_ p = pyb::to_int(provenance);
    // Reached through self.decode_full, so an override of it also feeds contains and explain. The
    // returned pairs must be an exact set or None; anything else raises TypeError.
    py::object pairs = self.attr("decode_full")(p).attr("pairs");
    if (!pairs.is_none() && !PySet_CheckExact(pairs.ptr())) {
        PyErr_Format(PyExc_TypeError, pyb::kExpectedFormat, "set", Py_TYPE(pairs.ptr())->tp_name);
        throw py::error_already_set();
    }
    return pairs;
}

py::object get_mode(py::object /*self*/, py::object provenance) {
    py::int_ p = pyb::to_int(provenance);
    // Pure integer arithmetic, like the header reads, with no native call.
    py::object mode = (p >> module_const("MODE_SHIFT")) & py::int_(3);
    if (mode.equal(module_const("MODE_01"))) {
        // Mode 00 covers both zero and one pair. This takes payload bits 25-16, the 10-bit
        // pair_data field of that layout. A non-zero value is named EXACT-1 and zero is named
        // EXACT-0.
        py::object pair_data = ((p & module_const("PAYLOAD_MASK")) >> py::int_(16)) & py::int_(1023);
        return py::str(truthy(pair_data) ? "EXACT-1" : "EXACT-0");
    }
    if (mode.equal(module_const("MODE_2"))) return py::str("EXACT-2");
    if (mode.equal(module_const("MODE_3"))) return py::str("EXACT-3");
    if (mode.equal(module_const("MODE_DENSE"))) return py::str("DENSE");
    // A mode equal to none of the four constants yields None.
    return py::none();
}

py::int_ combine(py::object self, py::object prov_a, py::object prov_b, py::object op) {
    py::int_ a = pyb::to_int(prov_a);
    py::int_ b = pyb::to_int(prov_b);
    py::int_ o = pyb::to_int(op);
    // The native tracker computes the result and native_int turns it into a Python int. The op
    // default is OpCode.ADD, captured when the class was bound.
    return native_int(self.attr("_native").attr("combine")(a, b, o));
}

py::int_ update_chain(py::object self, py::object provenance, py::object op) {
    py::int_ p = pyb::to_int(provenance);
    py::int_ o = pyb::to_int(op);
    return native_int(self.attr("_native").attr("update_chain")(p, o));
}

bool contains(py::object self, py::object provenance, py::object pair_id) {
    py::int_ p = pyb::to_int(provenance);
    py::int_ pid = pyb::to_int(pair_id);
    // Membership is tested on the result of self.decode, so the answer follows any override of
    // decode or decode_full.
    py::object pairs = self.attr("decode")(p);
    int r = PySequence_Contains(pairs.ptr(), pid.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool contains_table(py::object self, py::object provenance, py::object table) {
    py::int_ p = pyb::to_int(provenance);
    pyb::require_str(table, "table");
    // Goes through explain_tables and so through explain, which means a pair with no registered
    // name never matches a table.
    py::object tables = self.attr("explain_tables")(p);
    int r = PySequence_Contains(tables.ptr(), table.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object entity_from_row(py::object /*self*/, py::object row_id) {
    // Looks up the module-level _hash_entity at call time. bind_tracker also keeps this method in
    // module state.
    return state().ns.get("_hash_entity")(row_id);
}

/// (table, column) names of the given ascending ids, skipping unknown ids.
py::list names_of(py::object self, const py::list& ids) {
    py::object get_name_m = self.attr("get_name");
    py::list out;
    // Calls self.get_name for each id and drops ids that have no name, so the result can be
    // shorter than the decoded set.
    for (py::handle id : ids) {
        py::object name = get_name_m(id);
        if (!name.is_none()) out.append(name);
    }
    return out;
}

py::list explain(py::object self, py::object provenance) {
    py::int_ p = pyb::to_int(provenance);
    // The ids are sorted before naming, so the names follow ascending id order.
    return names_of(self, sorted_list(self.attr("decode")(p)));
}

py::list explain_tables(py::object self, py::object provenance) {
    py::int_ p = pyb::to_int(provenance);
    py::object names = self.attr("explain")(p);
    py::set seen;
    py::list out;
    // Keeps the first occurrence of each table, in explain's order. For example, ids 0 ('a','x'),
    // 1 ('b','y') and 2 ('a','z') give ['a', 'b'].
    for (py::handle item : names) {
        py::object table = item[py::int_(0)];
        if (!seen.contains(table)) {
            seen.add(table);
            out.append(table);
        }
    }
    return out;
}

bool has_protected(py::object self, py::object provenance) {
    py::int_ p = pyb::to_int(provenance);
    py::object names = self.attr("explain")(p);
    py::object is_prot = self.attr("is_protected");
    for (py::handle item : names) {
        // Each name must unpack into exactly two values, or ValueError is raised. The scan stops
        // at the first pair that self.is_protected accepts.
        py::tuple tc = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
        if (!tc) throw py::error_already_set();
        if (tc.size() != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                         static_cast<Py_ssize_t>(tc.size()));
            throw py::error_already_set();
        }
        if (truthy(is_prot(tc[0], tc[1]))) return true;
    }
    return false;
}

py::dict explain_full(py::object self, py::object provenance) {
    py::int_ p = pyb::to_int(provenance);
    // decode_full runs once and supplies every decoded field. The risk comes from self.risk_score
    // applied to the raw integer, and hex08 formats provenance_hex.
    py::object info = self.attr("decode_full")(p);
    py::list ids = sorted_list(info.attr("pairs"));
    py::dict out;
    out["pairs"] = names_of(self, ids);
    out["pair_ids"] = ids;
    out["entity"] = info.attr("entity");
    out["chain"] = info.attr("chain");
    out["taint"] = info.attr("taint");
    out["depth"] = info.attr("depth");
    out["risk"] = self.attr("risk_score")(p);
    out["mode"] = info.attr("mode");
    out["provenance_hex"] = hex08(p);
    return out;
}

py::dict stats(py::object self) {
    py::dict out;
    // _next_id equals the number of registered pairs, because ids are handed out one at a time
    // from 0.
    out["registered_pairs"] = self.attr("_next_id");
    out["dense_entries"] = py::int_(py::len(self.attr("_dense")));
    out["protected_tables"] = py::list(self.attr("_protected_tables"));
    py::list cols;
    for (py::handle tc : self.attr("_protected_columns")) {
        // Each protected column is rendered as 'table.column' in set iteration order. Unlike in
        // __repr__, they are not sorted.
        cols.append(py::str(tc[py::int_(0)]) + py::str(".") + py::str(tc[py::int_(1)]));
    }
    out["protected_columns"] = cols;
    out["encoding"] = "ORVEX-32";
    return out;
}

}  // namespace

/// Short: what is registered, and which of it is protected.
py::object tracker_repr(py::object self) {
    py::list protected_names;
    // getattr with a default lets repr work on an instance whose __init__ has not run or stopped
    // part-way. The column names are sorted so the output is stable, for example
    // <ProvenanceTracker pairs=3 protected=['t.a']>.
    py::object columns = py::getattr(self, "_protected_columns", py::none());
    if (!columns.is_none()) {
        py::list sorted_columns = py::module_::import("builtins").attr("sorted")(columns);
        for (py::handle pair : sorted_columns) {
            protected_names.append(py::str("{}.{}").format(pair[py::int_(0)], pair[py::int_(1)]));
        }
    }
    py::object names = py::getattr(self, "_id_to_name", py::none());
    // Uses the runtime type's name, so a subclass shows its own name.
    return py::str("<{} pairs={} protected={}>")
        .format(py::type::of(self).attr("__name__"), names.is_none() ? 0 : py::len(names), protected_names);
}

void bind_tracker(py::module_ m) {
    py::object cls = pyb::make_class("ProvenanceTracker", py::make_tuple(obj_type(&PyBaseObject_Type)), m,
                                     "ORVEX-32 provenance tracker with gradient taint model.");
    // Read at bind time, so OpCode must already be an attribute of the module at this point.
    const py::object add_code = m.attr("OpCode").attr("ADD");

    pyb::add_method(cls, "__init__", &tracker_init);
    pyb::add_method(cls, "register", &register_pair, py::arg("table"), py::arg("column"),
                    py::arg("protected") = false,
                    py::doc("Register a (table, column) pair and return its ID (0-511)."));
    pyb::add_method(cls, "register_table", &register_table, py::arg("table"), py::arg("columns"),
                    py::arg("protected") = false,
                    py::doc("Register all columns for a table. Returns list of pair IDs."));
    pyb::add_method(cls, "get_name", &get_name, py::arg("pair_id"),
                    py::doc("Get (table, column) for a pair ID."));
    pyb::add_method(cls, "get_id", &get_id, py::arg("table"), py::arg("column"),
                    py::doc("Get pair ID for a (table, column)."));
    pyb::add_method(cls, "is_protected", &is_protected, py::arg("table"), py::arg("column") = py::none(),
                    py::doc("Check if a table or specific column is a protected attribute."));

    // These static methods need no instance and no native tracker, so they work on any integer
    // fingerprint.
    pyb::add_static_method(cls, "read_header", &read_header, py::arg("provenance"),
                           py::doc("Extract (mode, taint, depth) from header bits."));
    pyb::add_static_method(cls, "is_tainted", &is_tainted, py::arg("provenance"),
                           py::doc("O(1) taint check \u2014 no decoding needed."));
    pyb::add_static_method(cls, "get_depth", &get_depth, py::arg("provenance"),
                           py::doc("O(1) depth read \u2014 no decoding needed."));
    pyb::add_static_method(cls, "risk_score", &risk_score, py::arg("provenance"),
                           py::doc("risk = taint * 1/(1 + depth).  Returns float in [0.0, 1.0]."));

    pyb::add_method(cls, "encode", &encode, py::arg("pairs"), py::arg("entity") = 0, py::arg("chain") = 0,
                    py::arg("taint") = false, py::arg("depth") = 0,
                    py::doc("Encode provenance to 32-bit value.\n"
                            "\n"
                            "Args:\n"
                            "    pairs: Set of source pair IDs (0-511)\n"
                            "    entity: Row identifier hash (truncated to fit mode)\n"
                            "    chain: Computation path hash (truncated to fit mode)\n"
                            "    taint: True if value derives from protected data\n"
                            "    depth: Derivation distance from source (0-7, saturates)\n"
                            "\n"
                            "Returns:\n"
                            "    32-bit provenance value"));
    pyb::add_method(cls, "decode", &decode, py::arg("provenance"),
                    py::doc("Decode to pair IDs only (legacy API)."));
    pyb::add_method(cls, "decode_full", &decode_full, py::arg("provenance"),
                    py::doc("Decode 32-bit provenance to full ProvenanceInfo."));
    pyb::add_method(cls, "get_mode", &get_mode, py::arg("provenance"), py::doc("Human-readable mode name."));
    pyb::add_method(cls, "combine", &combine, py::arg("prov_a"), py::arg("prov_b"), py::arg("op") = add_code,
                    py::doc("Combine two provenances.  pairs=union, entity=XOR, taint=OR, "
                            "depth=max+1."));
    pyb::add_method(cls, "update_chain", &update_chain, py::arg("provenance"), py::arg("op"),
                    py::doc("Update provenance with a unary operation. Depth += 1, taint "
                            "preserved."));
    pyb::add_method(cls, "contains", &contains, py::arg("provenance"), py::arg("pair_id"),
                    py::doc("Check if a pair is in the provenance."));
    pyb::add_method(cls, "contains_table", &contains_table, py::arg("provenance"), py::arg("table"),
                    py::doc("Check if a table is in the provenance."));
    pyb::add_method(cls, "entity_from_row", &entity_from_row, py::arg("row_id"),
                    py::doc("Create entity hash from a row identifier."));
    pyb::add_method(cls, "explain", &explain, py::arg("provenance"),
                    py::doc("Decode to human-readable (table, column) names."));
    pyb::add_method(cls, "explain_full", &explain_full, py::arg("provenance"),
                    py::doc("Full provenance explanation including taint, depth, risk."));
    pyb::add_method(cls, "explain_tables", &explain_tables, py::arg("provenance"),
                    py::doc("Unique table names from provenance."));
    pyb::add_method(cls, "has_protected", &has_protected, py::arg("provenance"),
                    py::doc("Check if provenance uses any protected tables/columns."));
    pyb::add_method(cls, "stats", &stats, py::doc("Tracker statistics."));
    pyb::add_method(cls, "__repr__", &tracker_repr);

    // Module state keeps the class and its entity_from_row and get_depth attributes as bound here.
    // Reassigning the module attribute later does not change these references.
    m.attr("ProvenanceTracker") = cls;
    ModuleState& s = state();
    s.tracker_cls = cls;
    s.own_entity_from_row = cls.attr("entity_from_row");
    s.own_get_depth = cls.attr("get_depth");
}

}  // namespace corvane::orvex32_binding
