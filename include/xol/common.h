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

XOL_BEGIN_DECLS

/* An address in a target's address space: unsigned 64-bit whatever the
   target's word size. */
typedef uint64_t xol_vma;

XOL_END_DECLS

#endif
