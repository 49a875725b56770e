// Writers of core-file notes: each call appends one note to a heap buffer
// that belongs to the caller, growing it with realloc, and returns the
// buffer's new address.  A client that writes a core file collects its
// PT_NOTE segment this way and then stores it as the contents of a
// section (elf-phdrs-notes.cc reads the same notes back).
//
// A note is three 32-bit words in the file's header byte order (namesz,
// descsz, type), then the owner name with its terminating NUL, then the
// descriptor, both padded with zero bytes to a multiple of 4.  A note
// without a name has namesz 0 and no name bytes at all.
//
// Process information (NT_PRPSINFO) and process status (NT_PRSTATUS) go to
// the back end's write_core_note hook first; when it declines, the layouts
// of the System V / Linux cores are written, which depend only on the ELF
// class.  Register sets are opaque bytes under an owner and a type, picked
// by the core pseudo-section name the reader gives them (".reg2",
// ".reg-xstate", ...).
//
// The sizes are C ints, as the caller's size variable is.  A note whose
// padded size would not fit in it, or whose name or descriptor size would
// not fit in the 32-bit header words, is refused like a failed realloc:
// null, with the buffer and the size as they were.
#include <xol/elf.h>
#include <xol/error.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "elf/elf-constants.h"
#include "elf/elf-internal.h"
#include "support/alloc-seam.h"

namespace xol_elf {
namespace {

constexpr uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

bool is_elf64(const xol *abfd) {
  const elf_backend_record *be = backend(abfd);
  return be != nullptr && be->size_info != nullptr && be->size_info->elf_class == 2;
}

void put16(const xol *abfd, unsigned char *p, uint64_t v) {
  U16 f;
  f.set(static_cast<uint16_t>(v), big_endian(abfd));
  std::memcpy(p, &f, 2);
}
void put32(const xol *abfd, unsigned char *p, uint64_t v) {
  U32 f;
  f.set(static_cast<uint32_t>(v), big_endian(abfd));
  std::memcpy(p, &f, 4);
}

// Copies TEXT into the field at P of at most MAX bytes, stopping at its
// NUL (the rest of the field stays zero).
void put_text(unsigned char *p, const char *text, size_t max) {
  if (text == nullptr) return;
  size_t n = strnlen(text, max);
  std::memcpy(p, text, n);
}

// One register writer of the dispatcher's table.
struct RegisterNote {
  const char *section;
  const char *owner;
  uint32_t type;
};

// Note types of register sets beyond those the reader names in
// elf-constants.h.
constexpr uint32_t kNtPrxfpreg = 0x46e62b7f, kNtX86Xstate = 0x202, kNtPpcVmx = 0x100,
                   kNtPpcVsx = 0x102, kNtS390HighGprs = 0x300, kNtS390Timer = 0x301,
                   kNtS390Todcmp = 0x302, kNtS390Todpreg = 0x303, kNtS390Ctrs = 0x304,
                   kNtS390Prefix = 0x305, kNtS390LastBreak = 0x306, kNtS390SystemCall = 0x307,
                   kNtS390Tdb = 0x308, kNtS390VxrsLow = 0x309, kNtS390VxrsHigh = 0x30a,
                   kNtArmVfp = 0x400, kNtArmTls = 0x401, kNtArmHwBreak = 0x402,
                   kNtArmHwWatch = 0x403;

// The generic process-status and process-information layouts.
struct StatusLayout {
  size_t size, pid, regs, regsize;
};
constexpr StatusLayout kStatus32{144, 24, 72, 68};
constexpr StatusLayout kStatus64{336, 32, 112, 216};
constexpr size_t kStatusSignal = 12;

struct InfoLayout {
  size_t size, fname, psargs;
};
constexpr InfoLayout kInfo32{124, 28, 44};
constexpr InfoLayout kInfo64{136, 40, 56};
constexpr size_t kFnameMax = 16, kPsargsMax = 80;

}  // namespace

// Appends one note; see the file comment.
char *write_note(xol *abfd, char *buf, int *bufsiz, const char *name, int type, const void *input,
                 int size) {
  uint64_t namesz = name != nullptr ? std::strlen(name) + 1 : 0;
  uint64_t descsz = static_cast<uint64_t>(static_cast<int64_t>(size));
  uint64_t old = static_cast<uint64_t>(static_cast<int64_t>(*bufsiz));
  uint64_t note = 12 + pad4(namesz) + pad4(descsz);
  uint64_t total;
  if (size < 0 || *bufsiz < 0 || namesz > UINT32_MAX || descsz > UINT32_MAX ||
      __builtin_add_overflow(old, note, &total) || total > INT_MAX) {
    xol_set_error(xol_error_file_too_big);
    return nullptr;
  }
  auto *grown = static_cast<char *>(xol_support::sys_realloc(buf, total));
  if (grown == nullptr) {
    xol_set_error(xol_error_no_memory);
    return nullptr;
  }
  auto *p = reinterpret_cast<unsigned char *>(grown) + old;
  std::memset(p, 0, note);
  put32(abfd, p, namesz);
  put32(abfd, p + 4, descsz);
  put32(abfd, p + 8, static_cast<uint32_t>(type));
  if (namesz != 0) std::memcpy(p + 12, name, namesz);
  if (descsz != 0 && input != nullptr) std::memcpy(p + 12 + pad4(namesz), input, descsz);
  *bufsiz = static_cast<int>(total);
  return grown;
}

namespace {

const RegisterNote kRegisterNotes[] = {
    {".reg2", "CORE", static_cast<uint32_t>(ELF_NT_FPREGSET)},
    {".reg-xfp", "LINUX", kNtPrxfpreg},
    {".reg-xstate", "LINUX", kNtX86Xstate},
    {".reg-ppc-vmx", "LINUX", kNtPpcVmx},
    {".reg-ppc-vsx", "LINUX", kNtPpcVsx},
    {".reg-s390-high-gprs", "LINUX", kNtS390HighGprs},
    {".reg-s390-timer", "LINUX", kNtS390Timer},
    {".reg-s390-todcmp", "LINUX", kNtS390Todcmp},
    {".reg-s390-todpreg", "LINUX", kNtS390Todpreg},
    {".reg-s390-ctrs", "LINUX", kNtS390Ctrs},
    {".reg-s390-prefix", "LINUX", kNtS390Prefix},
    {".reg-s390-last-break", "LINUX", kNtS390LastBreak},
    {".reg-s390-system-call", "LINUX", kNtS390SystemCall},
    {".reg-s390-tdb", "LINUX", kNtS390Tdb},
    {".reg-s390-vxrs-low", "LINUX", kNtS390VxrsLow},
    {".reg-s390-vxrs-high", "LINUX", kNtS390VxrsHigh},
    {".reg-arm-vfp", "LINUX", kNtArmVfp},
    {".reg-aarch-tls", "LINUX", kNtArmTls},
    {".reg-aarch-hw-break", "LINUX", kNtArmHwBreak},
    {".reg-aarch-hw-watch", "LINUX", kNtArmHwWatch},
};

char *write_register(xol *abfd, char *buf, int *bufsiz, const char *section, const void *data,
                     int size) {
  for (const RegisterNote &r : kRegisterNotes)
    if (std::strcmp(r.section, section) == 0)
      return write_note(abfd, buf, bufsiz, r.owner, static_cast<int>(r.type), data, size);
  return nullptr;
}

template <size_t N>
char *write_record(xol *abfd, char *buf, int *bufsiz, int type, const unsigned char (&rec)[N],
                   size_t size) {
  return write_note(abfd, buf, bufsiz, "CORE", type, rec, static_cast<int>(size));
}

// The Linux NT_PRPSINFO descriptors of the two classes, in the file's byte
// order: they differ in the width of pr_flag, pr_uid and pr_gid, and the
// 64-bit one aligns pr_flag to 8.
struct LinuxPrpsinfo32 {
  xol_core::U8 state, sname, zomb, nice;
  xol_core::U32 flag;
  xol_core::U16 uid, gid;
  xol_core::U32 pid, ppid, pgrp, sid;
  unsigned char fname[kFnameMax], psargs[kPsargsMax];
};
struct LinuxPrpsinfo64 {
  xol_core::U8 state, sname, zomb, nice;
  unsigned char pad[4];
  xol_core::U64 flag;
  xol_core::U32 uid, gid;
  xol_core::U32 pid, ppid, pgrp, sid;
  unsigned char fname[kFnameMax], psargs[kPsargsMax];
};
static_assert(sizeof(LinuxPrpsinfo32) == 124 && sizeof(LinuxPrpsinfo64) == 136);

template <typename Rec>
char *write_linux_prpsinfo(xol *abfd, char *buf, int *bufsiz, const elf_linux_prpsinfo *info) {
  Rec rec{};
  bool big = big_endian(abfd);
  rec.state.set(static_cast<uint8_t>(info->pr_state), big);
  rec.sname.set(static_cast<uint8_t>(info->pr_sname), big);
  rec.zomb.set(static_cast<uint8_t>(info->pr_zomb), big);
  rec.nice.set(static_cast<uint8_t>(info->pr_nice), big);
  rec.flag.set(info->pr_flag, big);
  rec.uid.set(info->pr_uid, big);
  rec.gid.set(info->pr_gid, big);
  rec.pid.set(static_cast<uint32_t>(info->pr_pid), big);
  rec.ppid.set(static_cast<uint32_t>(info->pr_ppid), big);
  rec.pgrp.set(static_cast<uint32_t>(info->pr_pgrp), big);
  rec.sid.set(static_cast<uint32_t>(info->pr_sid), big);
  put_text(rec.fname, info->pr_fname, kFnameMax);
  put_text(rec.psargs, info->pr_psargs, kPsargsMax);
  return write_note(abfd, buf, bufsiz, "CORE", static_cast<int>(ELF_NT_PRPSINFO), &rec,
                    static_cast<int>(sizeof rec));
}

}  // namespace
}  // namespace xol_elf

using xol_elf::write_note;
using xol_elf::write_register;

extern "C" {

char *elfcore_write_note(xol *abfd, char *buf, int *bufsiz, const char *name, int type,
                         const void *input, int size) {
  return write_note(abfd, buf, bufsiz, name, type, input, size);
}

char *elfcore_write_prpsinfo(xol *abfd, char *buf, int *bufsiz, const char *fname,
                             const char *psargs) {
  using namespace xol_elf;
  const elf_backend_record *be = backend(abfd);
  if (be != nullptr && be->write_core_note != nullptr) {
    char *r =
        be->write_core_note(abfd, buf, bufsiz, static_cast<int>(ELF_NT_PRPSINFO), fname, psargs);
    if (r != nullptr) return r;
  }
  const InfoLayout &l = is_elf64(abfd) ? kInfo64 : kInfo32;
  unsigned char rec[136] = {};
  put_text(rec + l.fname, fname, kFnameMax);
  put_text(rec + l.psargs, psargs, kPsargsMax);
  return write_record(abfd, buf, bufsiz, static_cast<int>(ELF_NT_PRPSINFO), rec, l.size);
}

char *elfcore_write_prstatus(xol *abfd, char *buf, int *bufsiz, long pid, int cursig,
                             const void *gregs) {
  using namespace xol_elf;
  const elf_backend_record *be = backend(abfd);
  if (be != nullptr && be->write_core_note != nullptr) {
    char *r = be->write_core_note(abfd, buf, bufsiz, static_cast<int>(ELF_NT_PRSTATUS), pid, cursig,
                                  gregs);
    if (r != nullptr) return r;
  }
  const StatusLayout &l = is_elf64(abfd) ? kStatus64 : kStatus32;
  unsigned char rec[336] = {};
  put16(abfd, rec + kStatusSignal, static_cast<uint16_t>(cursig));
  put32(abfd, rec + l.pid, static_cast<uint32_t>(pid));
  if (gregs != nullptr) std::memcpy(rec + l.regs, gregs, l.regsize);
  return write_record(abfd, buf, bufsiz, static_cast<int>(ELF_NT_PRSTATUS), rec, l.size);
}

char *elfcore_write_linux_prpsinfo32(xol *abfd, char *buf, int *bufsiz,
                                     const elf_linux_prpsinfo *info) {
  return xol_elf::write_linux_prpsinfo<xol_elf::LinuxPrpsinfo32>(abfd, buf, bufsiz, info);
}

char *elfcore_write_linux_prpsinfo64(xol *abfd, char *buf, int *bufsiz,
                                     const elf_linux_prpsinfo *info) {
  return xol_elf::write_linux_prpsinfo<xol_elf::LinuxPrpsinfo64>(abfd, buf, bufsiz, info);
}

#define XOL_REGISTER_WRITER(fn, section)                                    \
  char *fn(xol *abfd, char *buf, int *bufsiz, const void *data, int size) { \
    return write_register(abfd, buf, bufsiz, section, data, size);          \
  }
XOL_REGISTER_WRITER(elfcore_write_prfpreg, ".reg2")
XOL_REGISTER_WRITER(elfcore_write_prxfpreg, ".reg-xfp")
XOL_REGISTER_WRITER(elfcore_write_xstatereg, ".reg-xstate")
XOL_REGISTER_WRITER(elfcore_write_ppc_vmx, ".reg-ppc-vmx")
XOL_REGISTER_WRITER(elfcore_write_ppc_vsx, ".reg-ppc-vsx")
XOL_REGISTER_WRITER(elfcore_write_s390_timer, ".reg-s390-timer")
XOL_REGISTER_WRITER(elfcore_write_s390_todcmp, ".reg-s390-todcmp")
XOL_REGISTER_WRITER(elfcore_write_s390_todpreg, ".reg-s390-todpreg")
XOL_REGISTER_WRITER(elfcore_write_s390_ctrs, ".reg-s390-ctrs")
XOL_REGISTER_WRITER(elfcore_write_s390_prefix, ".reg-s390-prefix")
XOL_REGISTER_WRITER(elfcore_write_s390_last_break, ".reg-s390-last-break")
XOL_REGISTER_WRITER(elfcore_write_s390_system_call, ".reg-s390-system-call")
XOL_REGISTER_WRITER(elfcore_write_s390_tdb, ".reg-s390-tdb")
XOL_REGISTER_WRITER(elfcore_write_s390_vxrs_low, ".reg-s390-vxrs-low")
XOL_REGISTER_WRITER(elfcore_write_s390_vxrs_high, ".reg-s390-vxrs-high")
XOL_REGISTER_WRITER(elfcore_write_arm_vfp, ".reg-arm-vfp")
XOL_REGISTER_WRITER(elfcore_write_aarch_tls, ".reg-aarch-tls")
XOL_REGISTER_WRITER(elfcore_write_aarch_hw_break, ".reg-aarch-hw-break")
XOL_REGISTER_WRITER(elfcore_write_aarch_hw_watch, ".reg-aarch-hw-watch")
#undef XOL_REGISTER_WRITER

// The writer of the register note for the core pseudo-section SECTION;
// null for a name with no writer (".reg" among them: the general
// registers are part of the process-status note).
char *elfcore_write_register_note(xol *abfd, char *buf, int *bufsiz, const char *section,
                                  const void *data, int size) {
  if (section == nullptr) return nullptr;
  return write_register(abfd, buf, bufsiz, section, data, size);
}

}  // extern "C"
