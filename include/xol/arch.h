/* Architecture records.  An xol_arch_info names one (architecture,
   machine) pair with its word and address sizes, its names, the default
   section alignment and three operations: compatibility of two records,
   matching a user's string, and filling padding.  Records of one
   architecture form a chain through `next`; every descriptor points to
   one record, the "unknown" default record until a reader or a client
   sets another. */
#ifndef XOL_ARCH_H
#define XOL_ARCH_H

#include <xol/common.h>

XOL_BEGIN_DECLS

typedef enum xol_architecture {
  xol_arch_unknown = 0,
  xol_arch_obscure = 1,
  xol_arch_i386 = 9,
  xol_arch_l1om = 10,
  xol_arch_k1om = 11,
  xol_arch_plugin = 23
} xol_architecture;

/* Machine numbers; the Intel-syntax records combine them with
   XOL_MACH_INTEL_SYNTAX. */
#define XOL_MACH_DEFAULT 0
#define XOL_MACH_INTEL_SYNTAX 1
#define XOL_MACH_I8086 2
#define XOL_MACH_I386 4
#define XOL_MACH_X86_64 8
#define XOL_MACH_X64_32 16
#define XOL_MACH_L1OM 32
#define XOL_MACH_K1OM 64

struct xol_arch_info {
  int bits_per_word;
  int bits_per_address;
  int bits_per_byte;
  xol_architecture arch;
  uint64_t mach;
  const char *arch_name;
  const char *printable_name;
  unsigned int section_align_power;
  bool is_default;
  /* The record that describes a link of A and B, or null. */
  const xol_arch_info *(*compatible)(const xol_arch_info *a, const xol_arch_info *b);
  /* Whether STRING names this record. */
  bool (*scan)(const xol_arch_info *info, const char *string);
  /* COUNT bytes of padding in a heap buffer (the caller frees it); no-op
     instructions when CODE is true; null when allocation fails. */
  void *(*fill)(uint64_t count, bool is_bigendian, bool code);
  const xol_arch_info *next;
};

/* The four chains, in lookup order, and the default record of
   descriptors whose architecture is unknown. */
XOL_API extern const xol_arch_info xol_i386_arch;
XOL_API extern const xol_arch_info xol_l1om_arch;
XOL_API extern const xol_arch_info xol_k1om_arch;
XOL_API extern const xol_arch_info xol_plugin_arch;
XOL_API extern const xol_arch_info xol_default_arch_struct;

XOL_API const xol_arch_info *xol_lookup_arch(xol_architecture arch, uint64_t machine);
XOL_API const xol_arch_info *xol_scan_arch(const char *string);
/* The printable names of every record, null-terminated, in a heap array
   the caller frees (the names are the records' own). */
XOL_API const char **xol_arch_list(void);
XOL_API const xol_arch_info *xol_arch_get_compatible(const xol *a, const xol *b,
                                                     bool accept_unknowns);

XOL_API void xol_set_arch_info(xol *abfd, const xol_arch_info *info);
XOL_API const xol_arch_info *xol_get_arch_info(const xol *abfd);
XOL_API xol_architecture xol_get_arch(const xol *abfd);
XOL_API uint64_t xol_get_mach(const xol *abfd);
XOL_API unsigned int xol_arch_bits_per_byte(const xol *abfd);
XOL_API unsigned int xol_arch_bits_per_address(const xol *abfd);
XOL_API const char *xol_printable_name(const xol *abfd);
XOL_API bool xol_default_set_arch_mach(xol *abfd, xol_architecture arch, uint64_t machine);
XOL_API const char *xol_printable_arch_mach(xol_architecture arch, uint64_t machine);
XOL_API unsigned int xol_arch_mach_octets_per_byte(xol_architecture arch, uint64_t machine);
XOL_API unsigned int xol_octets_per_byte(const xol *abfd);

XOL_API const xol_arch_info *xol_default_compatible(const xol_arch_info *a, const xol_arch_info *b);
XOL_API const xol_arch_info *xol_i386_compatible(const xol_arch_info *a, const xol_arch_info *b);
XOL_API bool xol_default_scan(const xol_arch_info *info, const char *string);
XOL_API void *xol_arch_default_fill(uint64_t count, bool is_bigendian, bool code);
XOL_API void *xol_arch_i386_short_nop_fill(uint64_t count, bool is_bigendian, bool code);
XOL_API void *xol_arch_i386_long_nop_fill(uint64_t count, bool is_bigendian, bool code);
XOL_API void *xol_arch_i386_fill_with_nops(uint64_t count, bool code, unsigned int piece_length);

XOL_END_DECLS

#endif
