/* The symbol demangler: option bits, demangling styles, the entry points
   for every scheme (Itanium C++ ABI, the older C++ schemes, Java, Ada) and
   the component interface of the Itanium demangler, through which a client
   can parse a mangled name into a tree of components and print such a tree.

   Every entry point takes an int of option bits.  The style bits choose the
   schemes cplus_demangle tries; the others shape the output.  Results from
   the string forms are allocated with malloc and freed by the caller. */
#ifndef XOL_DEMANGLE_H
#define XOL_DEMANGLE_H

#include <xol/common.h>

XOL_BEGIN_DECLS

/* Output options. */
#define DEMANGLE_OPT_NONE 0
#define DEMANGLE_OPT_PARAMS 0x0001  /* print parameter lists; Itanium: clone suffixes, whole name */
#define DEMANGLE_OPT_ANSI 0x0002    /* older schemes: print const and volatile */
#define DEMANGLE_OPT_JAVA 0x0004    /* Java forms (also the Java style bit) */
#define DEMANGLE_OPT_VERBOSE 0x0008 /* Itanium: full expansions of the std abbreviations */
#define DEMANGLE_OPT_TYPES 0x0010   /* Itanium: also accept a bare type */
#define DEMANGLE_OPT_RET_POSTFIX 0x0020 /* Itanium: return type after the parameter list */
#define DEMANGLE_OPT_RET_DROP 0x0040    /* Itanium: no return type */

/* Style bits. */
#define DEMANGLE_STYLE_AUTO 0x0100
#define DEMANGLE_STYLE_QOR 0x0200
#define DEMANGLE_STYLE_LUCID 0x0400
#define DEMANGLE_STYLE_ARM 0x0800
#define DEMANGLE_STYLE_HP 0x1000
#define DEMANGLE_STYLE_EDG 0x2000
#define DEMANGLE_STYLE_QOR_V3 0x4000
#define DEMANGLE_STYLE_TARN 0x8000
#define DEMANGLE_STYLE_JAVA DEMANGLE_OPT_JAVA
#define DEMANGLE_STYLE_MASK                                                               \
  (DEMANGLE_STYLE_AUTO | DEMANGLE_STYLE_QOR | DEMANGLE_STYLE_LUCID | DEMANGLE_STYLE_ARM | \
   DEMANGLE_STYLE_HP | DEMANGLE_STYLE_EDG | DEMANGLE_STYLE_QOR_V3 | DEMANGLE_STYLE_JAVA | \
   DEMANGLE_STYLE_TARN)

/* A demangling style: DEMANGLE_STYLE_NONE, DEMANGLE_STYLE_UNKNOWN or one of
   the style bits. */
typedef int demangle_style;
#define DEMANGLE_STYLE_NONE (-1)
#define DEMANGLE_STYLE_UNKNOWN 0

/* One row of the style table. */
struct demangler_engine {
  const char *demangling_style_name;
  demangle_style demangling_style;
  const char *demangling_style_doc;
};

/* The styles, ended by a row with a null name and code 0. */
XOL_API extern const struct demangler_engine sundry_demanglers[];

/* The process-wide current style, initially DEMANGLE_STYLE_AUTO. */
XOL_API extern demangle_style current_demangling_style;

/* Kinds of constructors and destructors. */
enum qor_v3_ctor_kinds {
  CTOR_COMPLETE = 1,            /* C1 */
  CTOR_BASE = 2,                /* C2 */
  CTOR_COMPLETE_ALLOCATING = 3, /* C3 */
  CTOR_GROUP = 4                /* C5 */
};
enum qor_v3_dtor_kinds {
  DTOR_DELETING = 1, /* D0 */
  DTOR_COMPLETE = 2, /* D1 */
  DTOR_BASE = 3,     /* D2 */
  DTOR_GROUP = 4     /* D5 */
};

/* Receives printed text in pieces; the text is NUL-terminated. */
typedef void (*demangle_callbackref)(const char *text, size_t length, void *opaque);

/* Entry points for all schemes. */
XOL_API char *cplus_demangle(const char *mangled, int options);
XOL_API demangle_style cplus_demangle_set_style(demangle_style style);
XOL_API demangle_style cplus_demangle_name_to_style(const char *name);
XOL_API void set_cplus_marker_for_demangling(int character);

/* The Itanium C++ ABI scheme. */
XOL_API char *cplus_demangle_v3(const char *mangled, int options);
XOL_API int cplus_demangle_v3_callback(const char *mangled, int options,
                                       demangle_callbackref callback, void *opaque);
XOL_API char *java_demangle_v3(const char *mangled);
XOL_API int java_demangle_v3_callback(const char *mangled, demangle_callbackref callback,
                                      void *opaque);
XOL_API enum qor_v3_ctor_kinds is_qor_v3_mangled_ctor(const char *name);
XOL_API enum qor_v3_dtor_kinds is_qor_v3_mangled_dtor(const char *name);

/* Ada: a new string from xmalloc, never null. */
XOL_API char *ada_demangle(const char *mangled, int options);

/* Operator names of the older schemes.  cplus_demangle_opname writes into
   `result`, which must hold at least DEMANGLE_OPNAME_MAX bytes; longer
   conversions are refused (0). */
#define DEMANGLE_OPNAME_MAX 1024
XOL_API int cplus_demangle_opname(const char *opname, char *result, int options);
XOL_API const char *cplus_mangle_opname(const char *opname, int options);

/* ---- The component interface of the Itanium demangler. ---- */

enum demangle_component_kind {
  DCK_NAME = 0,
  DCK_QUALIFIED = 1,
  DCK_LOCAL = 2,
  DCK_TYPED = 3,
  DCK_TEMPLATE = 4,
  DCK_TEMPLATE_PARAM = 5,
  DCK_FUNCTION_PARAM = 6,
  DCK_CTOR = 7,
  DCK_DTOR = 8,
  DCK_VTABLE = 9,
  DCK_VTT = 10,
  DCK_CONSTRUCTION_VTABLE = 11,
  DCK_TYPEINFO = 12,
  DCK_TYPEINFO_NAME = 13,
  DCK_TYPEINFO_FN = 14,
  DCK_THUNK = 15,
  DCK_VIRTUAL_THUNK = 16,
  DCK_COVARIANT_THUNK = 17,
  DCK_JAVA_CLASS = 18,
  DCK_GUARD = 19,
  DCK_TLS_INIT = 20,
  DCK_TLS_WRAPPER = 21,
  DCK_REF_TEMP = 22,
  DCK_HIDDEN_ALIAS = 23,
  DCK_STD_SUB = 24,
  DCK_RESTRICT = 25,
  DCK_VOLATILE = 26,
  DCK_CONST = 27,
  DCK_RESTRICT_THIS = 28,
  DCK_VOLATILE_THIS = 29,
  DCK_CONST_THIS = 30,
  DCK_VENDOR_QUAL = 31,
  DCK_POINTER = 32,
  DCK_REFERENCE = 33,
  DCK_RVALUE_REF = 34,
  DCK_COMPLEX = 35,
  DCK_IMAGINARY = 36,
  DCK_BUILTIN = 37,
  DCK_VENDOR_TYPE = 38,
  DCK_FUNCTION_TYPE = 39,
  DCK_ARRAY_TYPE = 40,
  DCK_MEMBER_PTR = 41,
  DCK_FIXED_TYPE = 42,
  DCK_VECTOR_TYPE = 43,
  DCK_ARG_LIST = 44,
  DCK_TEMPLATE_ARGS = 45,
  DCK_INIT_LIST = 46,
  DCK_OPERATOR = 47,
  DCK_VENDOR_OPERATOR = 48,
  DCK_CAST = 49,
  DCK_NULLARY = 50,
  DCK_UNARY = 51,
  DCK_BINARY = 52,
  DCK_BINARY_OPERANDS = 53,
  DCK_TERNARY = 54,
  DCK_TERNARY_OPERAND1 = 55,
  DCK_TERNARY_OPERANDS23 = 56,
  DCK_LITERAL = 57,
  DCK_LITERAL_NEG = 58,
  DCK_JAVA_RESOURCE = 59,
  DCK_COMPOUND_NAME = 60,
  DCK_CHARACTER = 61,
  DCK_NUMBER = 62,
  DCK_DECLTYPE = 63,
  DCK_GLOBAL_CTORS = 64,
  DCK_GLOBAL_DTORS = 65,
  DCK_LAMBDA = 66,
  DCK_DEFAULT_ARG = 67,
  DCK_UNNAMED_TYPE = 68,
  DCK_TX_CLONE = 69,
  DCK_NON_TX_CLONE = 70,
  DCK_PACK_EXPANSION = 71,
  DCK_ABI_TAG = 72,
  DCK_CLONE = 73
};

/* How a builtin type prints in a literal. */
enum builtin_print_kind {
  BUILTIN_PRINT_DEFAULT = 0,
  BUILTIN_PRINT_INT = 1,
  BUILTIN_PRINT_UNSIGNED = 2,
  BUILTIN_PRINT_LONG = 3,
  BUILTIN_PRINT_UNSIGNED_LONG = 4,
  BUILTIN_PRINT_LONG_LONG = 5,
  BUILTIN_PRINT_UNSIGNED_LONG_LONG = 6,
  BUILTIN_PRINT_BOOL = 7,
  BUILTIN_PRINT_FLOAT = 8,
  BUILTIN_PRINT_VOID = 9
};

/* A row of the builtin-type table. */
struct demangle_builtin_type_info {
  const char *name;
  int len;
  const char *java_name;
  int java_len;
  enum builtin_print_kind print;
};

/* 33 rows: row i for the code 'a' + i (rows 10, 15, 16, 17, 20 empty), rows
   26-32 for Df Dd De Dh Ds Di Dn. */
#define DEMANGLE_BUILTIN_TYPE_COUNT 33
XOL_API extern const struct demangle_builtin_type_info
    cplus_demangle_builtin_types[DEMANGLE_BUILTIN_TYPE_COUNT];

/* A row of the operator table. */
struct demangle_operator_info {
  const char *code; /* two characters */
  const char *name;
  int len;  /* length of name */
  int args; /* operand count */
};

/* 61 rows sorted by code, then a row of nulls. */
XOL_API extern const struct demangle_operator_info cplus_demangle_operators[];

/* One component of a parsed name.  The payload is chosen by the kind. */
struct demangle_component {
  uint32_t kind; /* enum demangle_component_kind */
  union {
    struct {
      const char *s;
      int len;
    } s_name; /* NAME, STD_SUB */
    struct {
      struct demangle_component *left, *right;
    } s_binary; /* pair layout */
    struct {
      const struct demangle_builtin_type_info *type;
    } s_builtin;
    struct {
      const struct demangle_operator_info *op;
    } s_operator;
    struct {
      int args;
      struct demangle_component *name;
    } s_extended_operator;
    struct {
      int kind;
      struct demangle_component *name;
    } s_structor; /* CTOR, DTOR */
    struct {
      int64_t number;
    } s_number;
    struct {
      int character;
    } s_character;
    struct {
      struct demangle_component *length;
      uint16_t accum, sat;
    } s_fixed;
    struct {
      struct demangle_component *sub;
      int num;
    } s_unary_num; /* LAMBDA, DEFAULT_ARG */
  } u;
};

/* The parser state. */
struct demangle_info {
  const char *input;
  const char *input_end;
  int options;
  const char *cursor;
  struct demangle_component *arena;
  int arena_used;
  int arena_size;
  struct demangle_component **sub_table;
  int sub_used;
  int sub_size;
  int sub_refs;
  struct demangle_component *recent_name;
  int length_estimate;
};

/* Fills the state for `length` characters of `input`; the caller then sets
   `arena` (arena_size = 2 * length components) and `sub_table` (sub_size =
   length entries). */
XOL_API void cplus_demangle_init_info(const char *input, int options, size_t length,
                                      struct demangle_info *info);
XOL_API struct demangle_component *cplus_demangle_mangled_name(struct demangle_info *info,
                                                               int top_level);
XOL_API struct demangle_component *cplus_demangle_type(struct demangle_info *info);

XOL_API int cplus_demangle_fill_name(struct demangle_component *component, const char *text,
                                     int length);
XOL_API int cplus_demangle_fill_extended_operator(struct demangle_component *component, int args,
                                                  struct demangle_component *name);
XOL_API int cplus_demangle_fill_ctor(struct demangle_component *component,
                                     enum qor_v3_ctor_kinds kind, struct demangle_component *name);
XOL_API int cplus_demangle_fill_dtor(struct demangle_component *component,
                                     enum qor_v3_dtor_kinds kind, struct demangle_component *name);

/* Prints a tree through the callback; 1 on success, 0 on failure. */
XOL_API int cplus_demangle_print_callback(int options, const struct demangle_component *component,
                                          demangle_callbackref callback, void *opaque);
/* Prints a tree into a string from malloc (null on failure); stores the
   allocated size in *allocated (1 when memory ran out, 0 on failure). */
XOL_API char *cplus_demangle_print(int options, const struct demangle_component *component,
                                   int estimate, size_t *allocated);

XOL_END_DECLS

#endif
