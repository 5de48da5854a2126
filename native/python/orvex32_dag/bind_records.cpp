// NodeType, DAGNode, DAGEdge and ComputationDAG. The three records are real
// dataclasses (made with dataclasses.make_dataclass, so constructor, equality,
// repr and unhashability are the standard ones); their properties and methods
// are C++ functions attached afterwards.
#include "common.hpp"
#include "dag_module.hpp"

#include "corvane/text.hpp"

#include <initializer_list>
#include <unordered_set>

namespace corvane::dag_binding {

namespace {

py::object attr(py::handle o, const char* name) { return o.attr(name); }

/// A label's text for DOT (see text::dot_escape).
std::string dot_escape(py::handle text) { return text::dot_escape(py::str(text).cast<std::string>()); }

// Formats an integer as "0x" plus at least eight upper-case hex digits, using Python's format
// protocol so ints of any size work. For example, 255 gives "0x000000FF", and a value wider than
// 32 bits simply gets more digits.
py::str hex8(py::handle value) {
    PyObject* r = PyObject_Format(value.ptr(), py::str("08X").ptr());
    // PyObject_Format returns a new reference, or null with the Python error set; the null case
    // becomes a C++ exception that carries that error.
    if (r == nullptr) throw py::error_already_set();
    return py::str("0x") + py::reinterpret_steal<py::str>(r);
}

// NodeType.SOURCE is looked up in the module namespace on every call and compared with Python
// equality, not identity, so node_type's own __eq__ decides.
bool node_is_source(py::handle node) {
    py::object member = state().ns.get("NodeType").attr("SOURCE");
    int r = PyObject_RichCompareBool(attr(node, "node_type").ptr(), member.ptr(), Py_EQ);
    // A negative result means the comparison itself raised.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The display name is "table.column" when both are truthy, else the operation when truthy, else
// "node_<id>". For example, table "loans" and column "rate" give "loans.rate", while an empty
// table string falls through to the operation.
py::object node_to_dict(py::handle self) {
    py::object table = attr(self, "table");
    py::object column = attr(self, "column");
    py::object operation = attr(self, "operation");
    py::object name;
    if (truthy(table) && truthy(column)) {
        // Both parts pass through builtins.format, so non-string table or column values are
        // converted before joining.
        py::object fmt = py::module_::import("builtins").attr("format");
        name = py::str(fmt(table)) + py::str(".") + py::str(fmt(column));
    } else if (truthy(operation)) {
        name = operation;
    } else {
        name = py::str("node_") + py::str(attr(self, "node_id"));
    }
    py::dict d;
    d["id"] = attr(self, "node_id");
    d["name"] = name;
    // The enum member's name, such as "SOURCE", is stored rather than the member, so the dict
    // holds a plain string.
    d["type"] = attr(attr(self, "node_type"), "name");
    d["operation"] = operation;
    d["inputs"] = attr(self, "inputs");
    // Provenance appears as hex text, for example 42 becomes "0x0000002A".
    d["provenance"] = hex8(attr(self, "provenance"));
    d["table"] = table;
    d["column"] = column;
    d["pair_id"] = attr(self, "pair_id");
    d["is_protected"] = attr(self, "is_protected");
    d["metadata"] = attr(self, "metadata");
    return std::move(d);
}

// The keys are renamed for the dict form: source_id becomes "source" and target_id becomes
// "target".
py::object edge_to_dict(py::handle self) {
    py::dict d;
    d["source"] = attr(self, "source_id");
    d["target"] = attr(self, "target_id");
    d["input_index"] = attr(self, "input_index");
    return std::move(d);
}

/// Longest input chain from the root, without recursion on the native stack.
/// An input that the DAG does not hold (its node was evicted before the walk)
/// counts as a leaf of depth 0: the walk could not see past it either.
py::object dag_depth(py::handle self) {
    // Depth is found by a depth-first walk with an explicit frame stack. memo maps node id to
    // finished depth, and in_progress holds the ids currently on the stack, which is how a cycle
    // is detected.
    py::object nodes = attr(self, "nodes");
    py::object root = attr(self, "root_id");
    py::dict memo;
    // A frame exists only for a node with at least one input. next indexes the next input to
    // visit, and best is the largest child depth seen, so the finished depth best+1 is always at
    // least 1.
    struct Frame {
        py::object key;
        py::object inputs;  // a fast sequence
        Py_ssize_t next = 0;
        long long best = -1;
    };
    std::vector<Frame> stack;
    py::set in_progress;

    // Returns true when `key`'s depth is known (memoised now), else pushes it.
    auto enter = [&](py::object key) -> bool {
        if (memo.contains(key)) return true;
        // For a real dict, PyDict_GetItemWithError returns a borrowed reference, or null with no
        // error set when the key is absent.
        PyObject* node =
            PyDict_Check(nodes.ptr()) ? PyDict_GetItemWithError(nodes.ptr(), key.ptr()) : nullptr;
        py::object node_obj;
        if (node == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // Other mappings go through the generic __getitem__; only a KeyError counts as absent,
            // and any other error propagates.
            if (!PyDict_Check(nodes.ptr())) {
                PyObject* r = PyObject_GetItem(nodes.ptr(), key.ptr());
                if (r == nullptr) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                    PyErr_Clear();
                } else {
                    node_obj = py::reinterpret_steal<py::object>(r);
                }
            }
        } else {
            node_obj = py::reinterpret_borrow<py::object>(node);
        }
        if (!node_obj) {
            memo[key] = py::int_(0);
            return true;
        }
        py::object inputs = attr(node_obj, "inputs");
        // A node with no inputs is memoised at depth 0 before the cycle test, so it never enters
        // in_progress.
        if (py::len(inputs) == 0) {
            memo[key] = py::int_(0);
            return true;
        }
        // Reaching a key that is still on the stack means the node reaches itself through its
        // inputs.
        if (in_progress.contains(key)) {
            PyErr_Format(PyExc_ValueError,
                         "cycle in the computation DAG at node %S: a node reaches itself through its inputs",
                         key.ptr());
            throw py::error_already_set();
        }
        // The inputs are converted once to a list or tuple. The frame owns that reference, so the
        // borrowed items read later stay alive while the frame does.
        PyObject* fast = PySequence_Fast(inputs.ptr(), "inputs must be a sequence");
        if (fast == nullptr) throw py::error_already_set();
        in_progress.add(key);
        stack.push_back(Frame{key, py::reinterpret_steal<py::object>(fast)});
        return false;
    };

    // The root may resolve at once (missing, a leaf, or already memoised), and then no walk runs.
    if (enter(root)) return memo[root];
    while (!stack.empty()) {
        Frame& top = stack.back();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(top.inputs.ptr());
        if (top.next < n) {
            // If enter pushes a child frame, the vector may grow and `top` may dangle. The loop
            // therefore continues and re-reads back() instead of touching `top` again.
            py::object child =
                py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(top.inputs.ptr(), top.next));
            if (enter(child)) {
                Frame& again = stack.back();  // enter() did not push
                again.best = std::max(again.best, memo[child].cast<long long>());
                ++again.next;
            }
            continue;
        }
        // Every input is done, so depth is one more than the deepest input. For example, root 3
        // has inputs [1, 2], node 2 has input [1], and node 1 is a leaf: 1 gets 0, 2 gets 1, and 3
        // gets max(0, 1) + 1 = 2.
        const long long d = top.best + 1;
        // The key is copied out before pop_back destroys the frame that holds it.
        py::object key = top.key;
        memo[key] = py::int_(d);
        // The node leaves in_progress once final. A later path reaching it again, through a shared
        // input rather than a cycle, then hits the memo.
        PySet_Discard(in_progress.ptr(), key.ptr());
        stack.pop_back();
        // The parent's enter(child) returned false and did not advance it, so the result and the
        // cursor step are applied here.
        if (!stack.empty()) {
            Frame& parent = stack.back();
            parent.best = std::max(parent.best, d);
            ++parent.next;
        }
    }
    return memo[root];
}

// Nodes are visited in the mapping's value order and filtered through the is_source property, so
// the result keeps that order.
py::list dag_source_nodes(py::handle self) {
    py::list out;
    for (py::handle node : attr(self, "nodes").attr("values")()) {
        if (truthy(attr(node, "is_source"))) out.append(node);
    }
    return out;
}

// The result is a subset of source_nodes in the same order, filtered by each node's is_protected
// truthiness.
py::list dag_protected_sources(py::handle self) {
    py::list out;
    for (py::handle node : dag_source_nodes(self)) {
        if (truthy(attr(node, "is_protected"))) out.append(node);
    }
    return out;
}

// The counts are keyed by the operation value itself. For example, operations "add", "add", "load"
// give {"add": 2, "load": 1}.
py::dict dag_operation_counts(py::handle self) {
    py::dict counts;
    for (py::handle node : attr(self, "nodes").attr("values")()) {
        py::object op = attr(node, "operation");
        py::object prev = counts.attr("get")(op, 0);
        counts[op] = prev + py::int_(1);
    }
    return counts;
}

// Only nodes with a truthy column whose provenance the tracker calls tainted take part. The result
// is keyed by column name alone, so same-named columns of different tables share one entry holding
// the largest risk.
py::dict dag_column_taint_risks(py::handle self) {
    py::dict risks;
    py::object tracker_cls = state().ns.get("ProvenanceTracker");
    for (py::handle node : attr(self, "nodes").attr("values")()) {
        py::object column = attr(node, "column");
        if (!truthy(column)) continue;
        py::object prov = attr(node, "provenance");
        if (!truthy(tracker_cls.attr("is_tainted")(prov))) continue;
        py::object risk = tracker_cls.attr("risk_score")(prov);
        // A first sighting or a strictly larger risk, compared with Python's >, replaces the
        // entry; on a tie the earlier value stays.
        if (!risks.contains(column) || (risk > risks[column])) {
            risks[column] = risk;
        }
    }
    return risks;
}

// Every part is read through self's properties and methods, so the dict reflects whatever those
// attributes return on self.
py::object dag_to_dict(py::handle self) {
    py::object nodes = attr(self, "nodes");
    py::object edges = attr(self, "edges");
    py::list sources = py::list(attr(self, "source_nodes"));
    py::list protected_sources = py::list(attr(self, "protected_sources"));
    py::dict d;
    d["root_id"] = attr(self, "root_id");
    d["depth"] = attr(self, "depth");
    d["node_count"] = py::int_(py::len(nodes));
    d["edge_count"] = py::int_(py::len(edges));
    d["has_protected"] = attr(self, "has_protected");
    d["taint_risks"] = self.attr("column_taint_risks")();
    py::list src_dicts, prot_dicts, edge_dicts;
    for (py::handle n : sources) src_dicts.append(n.attr("to_dict")());
    for (py::handle n : protected_sources) prot_dicts.append(n.attr("to_dict")());
    d["sources"] = src_dicts;
    d["protected_sources"] = prot_dicts;
    d["operation_counts"] = attr(self, "operation_counts");
    py::dict node_dicts;
    for (py::handle item : nodes.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // Node keys become str() forms, such as 7 becoming "7", because JSON object keys are
        // strings.
        node_dicts[py::str(kv[0])] = kv[1].attr("to_dict")();
    }
    d["nodes"] = node_dicts;
    for (py::handle e : edges) edge_dicts.append(e.attr("to_dict")());
    d["edges"] = edge_dicts;
    // Only a lineage that names its value's source rows gains the key: the
    // documents stored before rows were named stay exactly as they were.
    py::object rows = py::getattr(self, "source_rows", py::none());
    // corvane.rows is imported only when source_rows is present, and the key is added only then.
    if (!rows.is_none()) d["source_rows"] = py::module_::import("corvane.rows").attr("source_rows_doc")(rows);
    return std::move(d);
}

py::object dag_to_json(py::object self, py::object indent) {
    pyb::require_exact(indent, &PyLong_Type, "indent");
    py::object dumps = state().ns.get("json").attr("dumps");
    return dumps(self.attr("to_dict")(), py::arg("indent") = indent);
}

// rankdir=BT draws sources at the bottom and the root at the top. Protected sources are amber,
// other sources cyan, the root purple, and other operations green; each node's DOT identifier is
// "n" followed by its id.
py::object dag_to_graphviz(py::handle self) {
    py::object root = attr(self, "root_id");
    std::string out = "digraph ComputationDAG {\n  rankdir=BT;\n  node [shape=box, style=filled];\n\n";
    py::object rows = py::getattr(self, "source_rows", py::none());
    py::object caption;
    if (!rows.is_none()) caption = py::module_::import("corvane.rows").attr("rows_caption");
    for (py::handle node : attr(self, "nodes").attr("values")()) {
        std::string label;
        const char* color;
        if (truthy(attr(node, "is_source"))) {
            color = truthy(attr(node, "is_protected")) ? "#f59e0b" : "#22d3ee";
            // The C++ "\\n" is DOT's two-character escape, which gives a line break inside the
            // label.
            label = dot_escape(attr(node, "table")) + "\\n" + dot_escape(attr(node, "column"));
            // The value's own source row(s) of this node's table, as "applicants row 17".
            py::object table = attr(node, "table");
            // caption is only set when source_rows exists, and a line is added only for a table
            // that rows holds.
            if (caption && rows.contains(table)) label += "\\n" + dot_escape(caption(table, rows[table]));
        } else {
            int eq = PyObject_RichCompareBool(attr(node, "node_id").ptr(), root.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            color = eq ? "#c084fc" : "#4ade80";
            label = dot_escape(attr(node, "operation"));
        }
        out += "  n" + py::str(attr(node, "node_id")).cast<std::string>() + " [label=\"" + label +
               "\", fillcolor=\"" + color + "\"];\n";
    }
    out += "\n";
    // Each edge is written as "n<source> -> n<target>", using the same identifiers as the node
    // lines.
    for (py::handle e : attr(self, "edges")) {
        out += "  n" + py::str(attr(e, "source_id")).cast<std::string>() + " -> n" +
               py::str(attr(e, "target_id")).cast<std::string>() + ";\n";
    }
    out += "}";
    return py::str(out);
}

/// A dataclass `name` of module `m` (and bound there under its name), with
/// `fields` given as dataclasses.make_dataclass takes them: (name, type[,
/// default]) tuples.
py::object make_record(py::module_ m, const char* name, const char* doc,
                       std::initializer_list<py::tuple> fields) {
    // __module__ and __qualname__ in the namespace, together with binding the class on m, let repr
    // and pickle resolve the class as m.<name>.
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::list field_list;
    for (const py::tuple& f : fields) field_list.append(f);
    // Field types are passed as strings, which make_dataclass stores as annotations without
    // evaluating them.
    py::object record = dataclasses.attr("make_dataclass")(name, field_list, py::arg("namespace") = ns);
    m.attr(name) = record;
    return record;
}

/// One line for a console: size, depth and which protected columns feed it.
/// The dataclass repr spells out every node and runs to pages.
py::object dag_repr(py::handle self) {
    // Protected sources are shown as "table.column" strings in protected_sources order, for
    // example "<ComputationDAG root=5 nodes=6 edges=5 depth=2
    // protected_sources=['applicants.age']>".
    py::list protected_names;
    for (py::handle node : py::list(attr(self, "protected_sources"))) {
        protected_names.append(py::str("{}.{}").format(attr(node, "table"), attr(node, "column")));
    }
    return py::str("<ComputationDAG root={} nodes={} edges={} depth={} protected_sources={}>")
        .format(attr(self, "root_id"), py::len(attr(self, "nodes")), py::len(attr(self, "edges")),
                attr(self, "depth"), protected_names);
}

/// Above this many nodes a picture is unreadable and slow to lay out;
/// notebooks then show the summary and the DOT text instead.
constexpr std::size_t kMaxDrawnNodes = 500;

/// graphviz (the Python package and its `dot` program) when both are
/// present and the DAG is small enough to draw; None otherwise.
py::object drawing_backend(py::handle self) {
    // The size check comes first, so a DAG of more than 500 nodes never imports graphviz.
    if (py::len(attr(self, "nodes")) > kMaxDrawnNodes) return py::none();
    try {
        py::object graphviz = py::module_::import("graphviz");
        if (py::module_::import("shutil").attr("which")("dot").is_none()) return py::none();
        return graphviz;
    } catch (py::error_already_set& e) {
        // Only ImportError means the backend is absent; any other error raised while importing
        // propagates.
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

// DOT text is piped through graphviz.Source to the dot program; the SVG comes back as a str
// because an encoding is given.
py::object dag_repr_svg(py::object self) {
    py::object graphviz = drawing_backend(self);
    if (graphviz.is_none()) return py::none();
    try {
        return graphviz.attr("Source")(self.attr("to_graphviz")())
            .attr("pipe")(py::arg("format") = "svg", py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& e) {
        // A display hook must not raise: the frontend falls back to HTML.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

/// None when the SVG form is available (frontends prefer HTML, and the
/// picture says more); else the summary and the escaped DOT text.
py::object dag_repr_html(py::object self) {
    // This depends only on drawing_backend, not on whether the SVG render itself succeeds.
    if (!drawing_backend(self).is_none()) return py::none();
    // Both the one-line repr and the DOT text are HTML-escaped before being placed in the markup.
    py::object escape = py::module_::import("html").attr("escape");
    return py::str("<div><p><code>{}</code></p><pre>{}</pre></div>")
        .format(escape(self.attr("__repr__")()), escape(self.attr("to_graphviz")()));
}

}  // namespace

// An instance of cls is made without running __init__, through object's tp_new with an empty args
// tuple. Each given field is written straight into the instance __dict__, so init-time defaults
// are not applied and unlisted fields stay unset. cls must produce instances that have a __dict__.
py::object fast_instance(py::handle cls, std::initializer_list<std::pair<const char*, py::object>> fields) {
    // One empty tuple is created once and reused for every call.
    static py::tuple empty = py::tuple(0);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* obj = PyBaseObject_Type.tp_new(type, empty.ptr(), nullptr);
    if (obj == nullptr) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(obj);
    // The instance dict is created if needed, and the new reference is owned by `d` until return.
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (dict == nullptr) throw py::error_already_set();
    py::object d = py::reinterpret_steal<py::object>(dict);
    for (const auto& f : fields) {
        if (PyDict_SetItemString(dict, f.first, f.second.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// NodeType is built with the functional Enum API from space-separated names; module and qualname
// make its members resolve as m.NodeType.
void bind_records(py::module_ m) {
    ModuleState& s = state();
    py::object enum_cls = py::module_::import("enum").attr("Enum");
    py::object node_type = enum_cls("NodeType", "SOURCE CONSTANT UNARY BINARY AGGREGATE MERGE FILTER CUSTOM",
                                    py::arg("module") = m.attr("__name__"), py::arg("qualname") = "NodeType");
    node_type.attr("__doc__") = "Types of nodes in the computation DAG.";
    m.attr("NodeType") = node_type;
    s.node_type_cls = node_type;
    // Enum iteration yields members in definition order, so node_types runs from SOURCE first to
    // CUSTOM last.
    for (py::handle member : node_type) {
        s.node_types.push_back(py::reinterpret_borrow<py::object>(member));
    }

    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    // Fields without defaults come before those with defaults, as dataclasses requires. metadata
    // uses a dict default_factory, so each node gets its own dict.
    py::object node = make_record(
        m, "DAGNode",
        "A node in the computation DAG.\n\n"
        "Each node represents either a source column (leaf node) or a computation step\n"
        "(internal node).",
        {py::make_tuple("node_id", "int"), py::make_tuple("node_type", "NodeType"),
         py::make_tuple("operation", "str"), py::make_tuple("inputs", "List[int]"),
         py::make_tuple("provenance", "int"),
         py::make_tuple("metadata", "Dict[str, Any]",
                        field(py::arg("default_factory") = py::module_::import("builtins").attr("dict"))),
         py::make_tuple("table", "Optional[str]", py::none()),
         py::make_tuple("column", "Optional[str]", py::none()),
         py::make_tuple("pair_id", "Optional[int]", py::none()),
         py::make_tuple("is_protected", "bool", false)});
    // is_source tests the node type while is_leaf tests for empty inputs, so a SOURCE node with
    // inputs is a source but not a leaf.
    pyb::add_readonly_property(node, "is_source", [](py::handle self) { return node_is_source(self); });
    pyb::add_readonly_property(node, "is_leaf",
                               [](py::handle self) { return py::len(attr(self, "inputs")) == 0; });
    method(
        node, "to_dict", [](py::object self) { return node_to_dict(self); },
        py::doc("Convert to dictionary for JSON serialization."));
    // The record classes are kept in module state so the C++ side can reach them.
    s.dag_node_cls = node;

    py::object edge = make_record(m, "DAGEdge", "An edge in the computation DAG.",
                                  {py::make_tuple("source_id", "int"), py::make_tuple("target_id", "int"),
                                   py::make_tuple("input_index", "int")});
    method(edge, "to_dict", [](py::object self) { return edge_to_dict(self); });
    s.dag_edge_cls = edge;

    py::object dag =
        make_record(m, "ComputationDAG",
                    "Complete computation graph for a result value.\n\n"
                    "Contains all nodes and edges needed to reconstruct how a value was derived\n"
                    "from source data.",
                    {py::make_tuple("root_id", "int"), py::make_tuple("nodes", "Dict[int, DAGNode]"),
                     py::make_tuple("edges", "List[DAGEdge]")});
    // Each property recomputes on every access; depth runs a full walk each time it is read.
    pyb::add_readonly_property(
        dag, "depth", [](py::handle self) { return dag_depth(self); },
        "Maximum depth from root to any leaf.");
    pyb::add_readonly_property(
        dag, "source_nodes", [](py::handle self) { return dag_source_nodes(self); },
        "All source (leaf) nodes.");
    pyb::add_readonly_property(
        dag, "protected_sources", [](py::handle self) { return dag_protected_sources(self); },
        "Source nodes from protected tables.");
    pyb::add_readonly_property(
        dag, "has_protected", [](py::handle self) { return py::len(attr(self, "protected_sources")) > 0; },
        "Whether any protected data was used.");
    pyb::add_readonly_property(
        dag, "operation_counts", [](py::handle self) { return dag_operation_counts(self); },
        "Count of each operation type.");
    method(
        dag, "column_taint_risks", [](py::object self) { return dag_column_taint_risks(self); },
        py::doc("Get {column_name: max_risk_score} for all tainted columns.\n\n"
                "Uses the gradient taint model: risk = taint * 1/(1 + depth)."));
    method(
        dag, "to_dict", [](py::object self) { return dag_to_dict(self); },
        py::doc("Convert to dictionary for JSON serialization."));
    // indent defaults to 2 when not given.
    method(dag, "to_json", &dag_to_json, py::arg("indent") = 2, py::doc("Export as JSON string."));
    method(
        dag, "to_graphviz", [](py::object self) { return dag_to_graphviz(self); },
        py::doc("Export as Graphviz DOT format."));
    method(dag, "__repr__", [](py::object self) { return dag_repr(self); });
    method(dag, "_repr_svg_", &dag_repr_svg,
           py::doc("SVG drawing through graphviz, or None when graphviz or its dot program is missing."));
    method(
        dag, "_repr_html_", &dag_repr_html,
        py::doc("Summary and DOT text for notebooks without graphviz; None when the SVG form is available."));
    // The OpenLineage export is Python (corvane.lineage_events, which imports
    // nothing of corvane): bound here, with the class, so that it is there
    // however the class is first reached.
    py::setattr(dag, "to_openlineage",
                py::module_::import("corvane.lineage_events").attr("dag_to_openlineage"));
    // The finished class is stored in module state only after all its methods are attached.
    s.dag_cls = dag;
}

}  // namespace corvane::dag_binding
