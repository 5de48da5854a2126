// The Series operators both tracked flavours define, in one table: which
// numpy function computes each, the name its DAG node carries and the
// operation code its fingerprints are combined with. Each flavour makes its
// own methods from these rows; adding an operator is one row here.
#pragma once

#include <Python.h>

#include <cstddef>

namespace corvane::pyb {

/// A binary operator computed by a numpy ufunc: `dunder` (and `reflected`,
/// null where pandas has none) on the Series.
struct BinaryOperator {
    const char* dunder;
    const char* reflected;
    const char* ufunc;    ///< numpy's function, by name
    const char* op_name;  ///< the operation a DAG node records
    const char* code;     ///< the OpCode member
};

inline constexpr BinaryOperator kBinaryOperators[] = {
    {"__add__", "__radd__", "add", "add", "ADD"},
    {"__sub__", "__rsub__", "subtract", "sub", "SUB"},
    {"__mul__", "__rmul__", "multiply", "mul", "MUL"},
    {"__truediv__", "__rtruediv__", "true_divide", "div", "DIV"},
    {"__floordiv__", "__rfloordiv__", "floor_divide", "floordiv", "DIV"},
    {"__pow__", "__rpow__", "power", "pow", "MUL"},
    {"__mod__", "__rmod__", "remainder", "mod", "DIV"},
    {"__and__", "__rand__", "bitwise_and", "and", "CUSTOM"},
    {"__or__", "__ror__", "bitwise_or", "or", "CUSTOM"},
    {"__xor__", "__rxor__", "bitwise_xor", "xor", "CUSTOM"},
    {"__eq__", nullptr, "equal", "eq", "CMP"},
    {"__ne__", nullptr, "not_equal", "ne", "CMP"},
};

/// An ordering comparison, computed by Python's rich comparison (which hands
/// arrays over to numpy) under operation code CMP.
struct Comparison {
    const char* dunder;
    const char* op_name;
    int op;  ///< Py_GT, Py_LT, ...
};

inline constexpr Comparison kComparisons[] = {
    {"__gt__", "gt", Py_GT},
    {"__lt__", "lt", Py_LT},
    {"__ge__", "ge", Py_GE},
    {"__le__", "le", Py_LE},
};

/// A unary operator: `fn` is the number protocol's own step.
struct UnaryOperator {
    const char* dunder;
    const char* op_name;
    const char* code;
    PyObject* (*fn)(PyObject*);
};

inline constexpr UnaryOperator kUnaryOperators[] = {
    {"__neg__", "neg", "NEG", PyNumber_Negative},
    {"__invert__", "invert", "NEG", PyNumber_Invert},
    {"__abs__", "abs", "CUSTOM", PyNumber_Absolute},
};

}  // namespace corvane::pyb
