// ELF constants the library's ELF code needs beyond those that
// <xol/elf.h> publishes with its records (the file-header fields, section
// types and flags, section indices, program-header types), which are used
// from there as they stand.  Names follow the gABI and the OS and
// processor supplements, with the ELF_ prefix of the public ones.
#ifndef XOL_ELF_ELF_CONSTANTS_H
#define XOL_ELF_ELF_CONSTANTS_H

#include <cstdint>

#include <xol/elf.h>

namespace xol_elf {

// Machines (e_machine) besides the x86 ones of <xol/elf.h>: those whose
// ordered sections may link to SHN_BEFORE and SHN_AFTER.
constexpr uint32_t ELF_EM_SPARC = 2;
constexpr uint32_t ELF_EM_486 = 6;  // since reassigned to EM_IAMCU
constexpr uint32_t ELF_EM_OLD_SPARCV9 = 11;
constexpr uint32_t ELF_EM_SPARC32PLUS = 18;
constexpr uint32_t ELF_EM_SPARCV9 = 43;

// OS/ABI (e_ident[EI_OSABI]).
constexpr uint32_t ELF_OSABI_NONE = 0;
constexpr uint32_t ELF_OSABI_FREEBSD = 9;

// Processor-specific section types.
constexpr uint32_t ELF_SHT_X86_64_UNWIND = 0x70000001;

// The library's architecture number for SPARC, whose dynamic sections may
// also link to SHN_BEFORE and SHN_AFTER.
constexpr unsigned kArchSparc = 6;

// Symbol bindings and types (st_info: binding in the high nibble, type in
// the low one).
constexpr unsigned ELF_STB_LOCAL = 0, ELF_STB_GLOBAL = 1, ELF_STB_WEAK = 2, ELF_STB_SECONDARY = 3,
                   ELF_STB_GNU_UNIQUE = 10;
constexpr unsigned ELF_STT_NOTYPE = 0, ELF_STT_OBJECT = 1, ELF_STT_FUNC = 2, ELF_STT_SECTION = 3,
                   ELF_STT_FILE = 4, ELF_STT_COMMON = 5, ELF_STT_TLS = 6, ELF_STT_RELC = 8,
                   ELF_STT_SRELC = 9, ELF_STT_GNU_IFUNC = 10;
constexpr unsigned elf_st_bind(unsigned char info) { return info >> 4; }
constexpr unsigned elf_st_type(unsigned char info) { return info & 0xf; }

// Dynamic-section tags (d_tag).
constexpr int64_t ELF_DT_NULL = 0, ELF_DT_NEEDED = 1, ELF_DT_PLTRELSZ = 2, ELF_DT_PLTGOT = 3,
                  ELF_DT_HASH = 4, ELF_DT_STRTAB = 5, ELF_DT_SYMTAB = 6, ELF_DT_RELA = 7,
                  ELF_DT_RELASZ = 8, ELF_DT_RELAENT = 9, ELF_DT_STRSZ = 10, ELF_DT_SYMENT = 11,
                  ELF_DT_INIT = 12, ELF_DT_FINI = 13, ELF_DT_SONAME = 14, ELF_DT_RPATH = 15,
                  ELF_DT_SYMBOLIC = 16, ELF_DT_REL = 17, ELF_DT_RELSZ = 18, ELF_DT_RELENT = 19,
                  ELF_DT_PLTREL = 20, ELF_DT_DEBUG = 21, ELF_DT_TEXTREL = 22, ELF_DT_JMPREL = 23,
                  ELF_DT_BIND_NOW = 24, ELF_DT_INIT_ARRAY = 25, ELF_DT_FINI_ARRAY = 26,
                  ELF_DT_INIT_ARRAYSZ = 27, ELF_DT_FINI_ARRAYSZ = 28, ELF_DT_RUNPATH = 29,
                  ELF_DT_FLAGS = 30, ELF_DT_PREINIT_ARRAY = 32, ELF_DT_PREINIT_ARRAYSZ = 33,
                  ELF_DT_GNU_HASH = 0x6ffffef5, ELF_DT_VERSYM = 0x6ffffff0,
                  ELF_DT_RELACOUNT = 0x6ffffff9, ELF_DT_RELCOUNT = 0x6ffffffa,
                  ELF_DT_FLAGS_1 = 0x6ffffffb, ELF_DT_VERDEF = 0x6ffffffc,
                  ELF_DT_VERDEFNUM = 0x6ffffffd, ELF_DT_VERNEED = 0x6ffffffe,
                  ELF_DT_VERNEEDNUM = 0x6fffffff, ELF_DT_AUDIT = 0x6ffffefc,
                  ELF_DT_DEPAUDIT = 0x6ffffefb, ELF_DT_AUXILIARY = 0x7ffffffd,
                  ELF_DT_FILTER = 0x7fffffff;

// Core-file note types: those of the System V and Linux cores ("CORE" and
// "LINUX" owners), and the OS-specific ones of NetBSD, OpenBSD, QNX and
// Cygwin's win32 cores.
constexpr uint64_t ELF_NT_PRSTATUS = 1, ELF_NT_FPREGSET = 2, ELF_NT_PRPSINFO = 3, ELF_NT_AUXV = 6,
                   ELF_NT_PSINFO = 13, ELF_NT_WIN32PSTATUS = 18, ELF_NT_SIGINFO = 0x53494749,
                   ELF_NT_FILE = 0x46494c45;
constexpr uint64_t ELF_NT_NETBSDCORE_PROCINFO = 1, ELF_NT_NETBSDCORE_FIRSTMACH = 32;
constexpr uint64_t ELF_NT_OPENBSD_PROCINFO = 10, ELF_NT_OPENBSD_AUXV = 11, ELF_NT_OPENBSD_REGS = 20,
                   ELF_NT_OPENBSD_FPREGS = 21, ELF_NT_OPENBSD_XFPREGS = 22,
                   ELF_NT_OPENBSD_WCOOKIE = 23;
constexpr uint64_t ELF_QNT_CORE_INFO = 7, ELF_QNT_CORE_STATUS = 8, ELF_QNT_CORE_GREG = 9,
                   ELF_QNT_CORE_FPREG = 10;
// The kinds of a win32 core's status note (the first word of its data).
constexpr uint32_t ELF_NOTE_INFO_PROCESS = 1, ELF_NOTE_INFO_THREAD = 2, ELF_NOTE_INFO_MODULE = 3;

}  // namespace xol_elf

#endif
