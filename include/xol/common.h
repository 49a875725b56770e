/* Definitions shared by every public header of libxol: the C linkage
   brackets and the basic scalar types.  Every public header compiles as
   C11 and as C++20. */
#ifndef XOL_COMMON_H
#define XOL_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define XOL_BEGIN_DECLS extern "C" {
#define XOL_END_DECLS }
#else
#define XOL_BEGIN_DECLS
#define XOL_END_DECLS
#endif

#if defined(__GNUC__) || defined(__clang__)
#define XOL_NORETURN __attribute__((__noreturn__))
#define XOL_PRINTF(fmt, args) __attribute__((__format__(__printf__, fmt, args)))
#else
#define XOL_NORETURN
#define XOL_PRINTF(fmt, args)
#endif

/* Marks a declaration as part of the library's interface: the library is
   built with hidden visibility, so only names declared with XOL_API are
   exported from the shared library. */
#if defined(__GNUC__) || defined(__clang__)
#define XOL_API __attribute__((__visibility__("default")))
#else
#define XOL_API
#endif

XOL_BEGIN_DECLS

/* An address in a target's address space: unsigned 64-bit whatever the
   target's word size. */
typedef uint64_t xol_vma;

/* The library's records, declared here so that each public header can name
   the others' types without an order of inclusion.  Each is defined in the
   header of its subject. */
typedef struct xol xol;
typedef struct xol_target xol_target;
typedef struct xol_iovec xol_iovec;
typedef struct xol_section xol_section;
typedef struct xol_symbol xol_symbol;
typedef struct xol_symbol_summary xol_symbol_summary;
typedef struct xol_arch_info xol_arch_info;
typedef struct xol_reloc xol_reloc;
typedef struct xol_reloc_howto xol_reloc_howto;
typedef struct xol_hash_table xol_hash_table;
typedef struct xol_hash_entry xol_hash_entry;
typedef struct xol_strtab xol_strtab;
typedef struct xol_archive_data xol_archive_data;
typedef struct xol_archive_symbol xol_archive_symbol;
typedef struct xol_link_info xol_link_info;
typedef struct xol_link_callbacks xol_link_callbacks;
typedef struct xol_link_hash_table xol_link_hash_table;
typedef struct xol_link_hash_entry xol_link_hash_entry;
typedef struct xol_link_order xol_link_order;
/* The already-linked record is named by its struct tag only: the name
   xol_section_already_linked is also the front-end operation that
   dispatches to a target's COMDAT handling. */
struct xol_section_already_linked;
typedef struct xol_version_tree xol_version_tree;

XOL_END_DECLS

#endif
