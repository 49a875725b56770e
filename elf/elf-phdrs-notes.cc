// ELF program headers, notes and the pseudo-sections of core files.
//
// A program header becomes one or two sections named for its type and
// index ("load2", or "load2a" for the file bytes and "load2b" for the
// zero-filled rest).  Note segments and note sections are parsed here:
// an object's notes give its build id and SystemTap probes; a core file's
// notes give the process status (signal, pid, thread id), the command
// line, and the register sets, which become pseudo-sections named
// ".reg/<thread>" with the first thread's also reachable as ".reg".
//
// A note is three 32-bit words in the header byte order (namesz, descsz,
// type), the name padded to 4 bytes, and the descriptor padded to 4.
// Names need not be NUL-terminated and are read only within namesz;
// descriptors shorter than the fields a reader takes at fixed offsets
// are skipped.
#include "elf/elf-constants.h"
#include "elf/elf-internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace xol_elf {
namespace {

// The QNX thread id, set by a QNX status note and used by the notes that
// follow it (also in later core files).
long qnx_thread_id = 1;

// Copies the bytes with memcpy because note fields sit at offsets that need not be aligned for a
// 32-bit load. No bounds are checked here, so a caller must first make sure that four bytes are
// there.
uint32_t get32(const xol *abfd, const char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big_endian(abfd) ? __builtin_bswap32(v) : v;
}
uint16_t get16(const xol *abfd, const char *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return big_endian(abfd) ? __builtin_bswap16(v) : v;
}

// Gives a section name storage from xol_alloc, since several callers format the name in a local
// buffer that ends with their call. Null means the allocation failed, and callers pass that on as
// false.
char *name_copy(xol *abfd, const char *text) {
  size_t n = std::strlen(text) + 1;
  auto *p = static_cast<char *>(xol_alloc(abfd, n));
  if (p != nullptr) std::memcpy(p, text, n);
  return p;
}

// A section that covers the whole descriptor of a note.
bool desc_section(xol *abfd, const char *name, const elf_internal_note &n, unsigned align) {
  // The name is used as it stands, without a thread id and without an alias, which suits data that
  // belongs to the whole process.
  char *copy = name_copy(abfd, name);
  if (copy == nullptr) return false;
  xol_section *s = xol_make_section_anyway_with_flags(abfd, copy, SECF_HAS_CONTENTS);
  if (s == nullptr) return false;
  s->size = n.descsz;
  s->file_offset = static_cast<int64_t>(n.descpos);
  s->alignment_power = align;
  return true;
}

// Unlike desc_section, the name gets the current thread or process id appended, so the result
// depends on what earlier notes left in lwpid and pid.
bool pseudo(xol *abfd, const char *name, const elf_internal_note &n) {
  return _xol_elfcore_make_pseudosection(abfd, name, n.descsz, n.descpos);
}

// A prefix test, not an exact one: "NetBSD-CORE@12" matches "NetBSD-CORE" with a length of 11. The
// size is compared first so that memcmp stays inside the name, which may lack a NUL.
bool owner_is(const elf_internal_note &n, const char *owner, size_t len) {
  return n.namesz >= len && std::memcmp(n.namedata, owner, len) == 0;
}

elf_core_data *core(xol *abfd) { return tdata(abfd)->core; }

// Takes signal, process id and thread id from a status note and makes its register block a ".reg"
// pseudo-section. The backend's parser goes first; the fixed layouts below serve only when there
// is none or it declines. The thread id must be stored before the section is made, because the
// section name is built from it.
bool grok_prstatus(xol *abfd, elf_internal_note &n) {
  const elf_backend_record *be = backend(abfd);
  if (be->parse_prstatus_note != nullptr && be->parse_prstatus_note(abfd, &n)) return true;
  size_t regoff, regsize, pidoff;
  // The descriptor size alone selects the layout. Both register blocks end inside their
  // descriptor: 112 + 216 = 328 of 336 bytes, and 72 + 68 = 140 of 144.
  if (n.descsz == 336) {
    pidoff = 32, regoff = 112, regsize = 216;
  } else if (n.descsz == 144) {
    pidoff = 24, regoff = 72, regsize = 68;
  } else {
    // An unknown size is skipped as a success; returning false would stop the parsing of all the
    // notes after it.
    return true;
  }
  elf_core_data *c = core(abfd);
  // A core file has one status note per thread. The first nonzero signal and the first nonzero pid
  // are kept, while lwpid below follows each note.
  if (c->signal == 0) c->signal = static_cast<int16_t>(get16(abfd, n.descdata + 12));
  int32_t pid = static_cast<int32_t>(get32(abfd, n.descdata + pidoff));
  if (c->pid == 0) c->pid = pid;
  // Later notes such as the floating-point registers carry no thread id of their own and rely on
  // this value. After a status note for thread 101, an FPREGSET note becomes ".reg2/101".
  c->lwpid = pid;
  return _xol_elfcore_make_pseudosection(abfd, ".reg", regsize, n.descpos + regoff);
}

// Reads the process id, program name and command line, again after offering the note to the
// backend. The pid is stored unconditionally, so it replaces one taken from a status note; if this
// note comes first, grok_prstatus leaves a nonzero pid alone.
bool grok_psinfo(xol *abfd, elf_internal_note &n) {
  const elf_backend_record *be = backend(abfd);
  if (be->parse_psinfo_note != nullptr && be->parse_psinfo_note(abfd, &n)) return true;
  size_t pidoff, nameoff, argsoff;
  // The fields fill the descriptor to its last byte: 56 + 80 = 136 and 44 + 80 = 124. The limits
  // given to _xol_elfcore_strndup therefore keep a string without a NUL within the note.
  if (n.descsz == 136) {
    pidoff = 24, nameoff = 40, argsoff = 56;
  } else if (n.descsz == 124) {
    pidoff = 12, nameoff = 28, argsoff = 44;
  } else {
    return true;
  }
  elf_core_data *c = core(abfd);
  c->pid = static_cast<int32_t>(get32(abfd, n.descdata + pidoff));
  c->program = _xol_elfcore_strndup(abfd, n.descdata + nameoff, 16);
  c->command = _xol_elfcore_strndup(abfd, n.descdata + argsoff, 80);
  if (c->command != nullptr) {
    size_t len = std::strlen(c->command);
    // Drops one trailing space, so "ls -l " is stored as "ls -l".
    if (len > 0 && c->command[len - 1] == ' ') c->command[len - 1] = '\0';
  }
  return true;
}

// The owner name itself may carry the thread: "NetBSD-CORE@12" sets lwpid to 12 before the type is
// looked at, so that a register note becomes ".reg/12". Without an '@' the thread id of an earlier
// note stays in force.
bool grok_netbsd(xol *abfd, elf_internal_note &n) {
  elf_core_data *c = core(abfd);
  const char *at = static_cast<const char *>(std::memchr(n.namedata, '@', n.namesz));
  if (at != nullptr) {
    // The thread id after '@'; one too large for `lwpid` is ignored, as
    // if the name carried none.
    int32_t v = 0;
    // Once the number overflows, the remaining digits are passed over without touching v, and
    // lwpid keeps its former value.
    bool fits = true;
    for (const char *q = at + 1; q < n.namedata + n.namesz && *q >= '0' && *q <= '9'; q++)
      if (fits && (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, *q - '0', &v)))
        fits = false;
    if (fits) c->lwpid = v;
  }
  if (n.type == ELF_NT_NETBSDCORE_PROCINFO) {
    // The command is read from offset 124 for up to 31 bytes, so at least 155 bytes are needed; a
    // shorter note is skipped.
    if (n.descsz < 124 + 31) return true;
    c->signal = static_cast<int32_t>(get32(abfd, n.descdata + 8));
    c->pid = static_cast<int32_t>(get32(abfd, n.descdata + 80));
    c->command = _xol_elfcore_strndup(abfd, n.descdata + 124, 31);
    return pseudo(abfd, ".note.netbsdcore.procinfo", n);
  }
  // Types from FIRSTMACH upwards are machine-dependent, so the architecture decides which of them
  // holds the general registers. The floating-point type lies two above it.
  if (n.type < ELF_NT_NETBSDCORE_FIRSTMACH) return true;
  unsigned arch = abfd->arch ? abfd->arch->arch : 0;
  unsigned reg = (arch == kArchSparc || arch == 37) ? ELF_NT_NETBSDCORE_FIRSTMACH
                                                    : ELF_NT_NETBSDCORE_FIRSTMACH + 1;
  if (n.type == reg) return pseudo(abfd, ".reg", n);
  if (n.type == reg + 2) return pseudo(abfd, ".reg2", n);
  return true;
}

// The result is a power of two, not a byte count: 32 / 32 + 1 = 2 gives 4-byte alignment, and 64 /
// 32 + 1 = 3 gives 8-byte alignment.
unsigned auxv_align(xol *abfd) { return backend(abfd)->size_info->arch_size / 32 + 1; }

bool grok_openbsd(xol *abfd, elf_internal_note &n) {
  elf_core_data *c = core(abfd);
  switch (n.type) {
    case ELF_NT_OPENBSD_PROCINFO:
      // The last field read starts at 72 and takes up to 31 bytes, hence the minimum of 103.
      if (n.descsz < 72 + 31) return true;
      c->signal = static_cast<int32_t>(get32(abfd, n.descdata + 8));
      c->pid = static_cast<int32_t>(get32(abfd, n.descdata + 32));
      c->command = _xol_elfcore_strndup(abfd, n.descdata + 72, 31);
      return true;
    case ELF_NT_OPENBSD_REGS: return pseudo(abfd, ".reg", n);
    case ELF_NT_OPENBSD_FPREGS: return pseudo(abfd, ".reg2", n);
    case ELF_NT_OPENBSD_XFPREGS: return pseudo(abfd, ".reg-xfp", n);
    case ELF_NT_OPENBSD_AUXV: return desc_section(abfd, ".auxv", n, auxv_align(abfd));
    case ELF_NT_OPENBSD_WCOOKIE: return desc_section(abfd, ".wcookie", n, auxv_align(abfd));
    default: return true;
  }
}

// The register notes do not name their thread, so the order in the file matters: a status note
// sets qnx_thread_id, and the GREG and FPREG notes after it use that id.
bool grok_qnx(xol *abfd, elf_internal_note &n) {
  elf_core_data *c = core(abfd);
  switch (n.type) {
    case ELF_QNT_CORE_INFO: return pseudo(abfd, ".qnx_core_info", n);
    case ELF_QNT_CORE_STATUS: {
      if (n.descsz < 16) return true;
      c->pid = static_cast<int32_t>(get32(abfd, n.descdata));
      qnx_thread_id = static_cast<int32_t>(get32(abfd, n.descdata + 4));
      uint32_t flags = get32(abfd, n.descdata + 8);
      int16_t sig = static_cast<int16_t>(get16(abfd, n.descdata + 14));
      // A thread with a positive signal becomes the current one, and so does one with flag 0x80
      // set. Only registers whose thread equals lwpid can get the plain ".reg" alias. With lwpid
      // 3, thread 3 yields ".reg/3" and ".reg", while thread 4 yields just ".reg/4".
      if (sig > 0) {
        c->signal = sig;
        c->lwpid = static_cast<int32_t>(qnx_thread_id);
      }
      if (flags & 0x80) c->lwpid = static_cast<int32_t>(qnx_thread_id);
      char name[48];
      std::snprintf(name, sizeof name, ".qnx_core_status/%ld", qnx_thread_id);
      char *copy = name_copy(abfd, name);
      if (copy == nullptr) return false;
      xol_section *s = xol_make_section_anyway_with_flags(abfd, copy, SECF_HAS_CONTENTS);
      if (s == nullptr) return false;
      s->size = n.descsz;
      s->file_offset = static_cast<int64_t>(n.descpos);
      s->alignment_power = 2;
      return elfcore_alias_section(abfd, ".qnx_core_status", s);
    }
    case ELF_QNT_CORE_GREG:
      return elfcore_lwp_section(abfd, n.descsz, n.descpos, qnx_thread_id, ".reg");
    case ELF_QNT_CORE_FPREG:
      return elfcore_lwp_section(abfd, n.descsz, n.descpos, qnx_thread_id, ".reg2");
    default: return true;
  }
}

bool grok_win32(xol *abfd, elf_internal_note &n) {
  // The largest record is the thread one, 12 bytes of header and 716 of registers, which makes
  // 728. The limit applies to the other kinds too, and the first word then tells which kind it is.
  if (n.descsz < 728) return true;
  elf_core_data *c = core(abfd);
  char name[48];
  switch (get32(abfd, n.descdata)) {
    case ELF_NOTE_INFO_PROCESS:
      c->pid = static_cast<int32_t>(get32(abfd, n.descdata + 8));
      c->signal = static_cast<int32_t>(get32(abfd, n.descdata + 12));
      return true;
    case ELF_NOTE_INFO_THREAD: {
      long tid = static_cast<long>(get32(abfd, n.descdata + 8));
      std::snprintf(name, sizeof name, ".reg/%ld", tid);
      char *copy = name_copy(abfd, name);
      if (copy == nullptr) return false;
      xol_section *s = xol_make_section_anyway_with_flags(abfd, copy, SECF_HAS_CONTENTS);
      if (s == nullptr) return false;
      s->size = 716;
      s->file_offset = static_cast<int64_t>(n.descpos + 12);
      s->alignment_power = 2;
      // A thread id of zero keeps its ".reg/0" section but is not offered as the plain ".reg".
      return tid == 0 || elfcore_alias_section(abfd, ".reg", s);
    }
    case ELF_NOTE_INFO_MODULE: {
      // The word at offset 4 becomes eight hex digits, so 0x400000 gives ".module/00400000". The
      // section covers the whole descriptor, header words included.
      std::snprintf(name, sizeof name, ".module/%08lx",
                    static_cast<unsigned long>(get32(abfd, n.descdata + 4)));
      return desc_section(abfd, name, n, 2);
    }
    default: return true;
  }
}

// Maps a note type to the base name of its register section; the thread id is appended when the
// section is made.
struct LinuxNote {
  uint32_t type;
  const char *name;
};
constexpr LinuxNote kLinuxNotes[] = {
    {0x46e62b7f, ".reg-xfp"},        {0x202, ".reg-xstate"},
    {0x100, ".reg-ppc-vmx"},         {0x102, ".reg-ppc-vsx"},
    {0x300, ".reg-s390-high-gprs"},  {0x301, ".reg-s390-timer"},
    {0x302, ".reg-s390-todcmp"},     {0x303, ".reg-s390-todpreg"},
    {0x304, ".reg-s390-ctrs"},       {0x305, ".reg-s390-prefix"},
    {0x306, ".reg-s390-last-break"}, {0x307, ".reg-s390-system-call"},
    {0x308, ".reg-s390-tdb"},        {0x309, ".reg-s390-vxrs-low"},
    {0x30a, ".reg-s390-vxrs-high"},  {0x400, ".reg-arm-vfp"},
    {0x401, ".reg-aarch-tls"},       {0x402, ".reg-aarch-hw-break"},
    {0x403, ".reg-aarch-hw-watch"},
};

// Note types have meaning only together with their owner, so the owners with their own numbering
// are tested before the switch on generic types. Notes that nothing here recognises are accepted
// and ignored.
bool grok_core_note(xol *abfd, elf_internal_note &n) {
  if (owner_is(n, "NetBSD-CORE", 11)) return grok_netbsd(abfd, n);
  if (owner_is(n, "OpenBSD", 7)) return grok_openbsd(abfd, n);
  if (owner_is(n, "QNX", 3)) return grok_qnx(abfd, n);
  if (owner_is(n, "SPU/", 4)) {
    // The owner name is itself the section name. It ends at the first NUL or at namesz, whichever
    // comes first, and the copy adds the terminator.
    size_t len = strnlen(n.namedata, n.namesz);
    std::string_view name(n.namedata, len);
    char *copy = static_cast<char *>(xol_alloc(abfd, len + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, name.data(), len);
    copy[len] = '\0';
    xol_section *s = xol_make_section_anyway_with_flags(abfd, copy, SECF_HAS_CONTENTS);
    if (s == nullptr) return false;
    s->size = n.descsz;
    s->file_offset = static_cast<int64_t>(n.descpos);
    s->alignment_power = 1;
    return true;
  }
  switch (n.type) {
    case ELF_NT_PRSTATUS: return grok_prstatus(abfd, n);
    case ELF_NT_FPREGSET: return pseudo(abfd, ".reg2", n);
    case ELF_NT_PRPSINFO:
    case ELF_NT_PSINFO: return grok_psinfo(abfd, n);
    case ELF_NT_AUXV: return desc_section(abfd, ".auxv", n, auxv_align(abfd));
    case ELF_NT_WIN32PSTATUS:
      if (owner_is(n, "win32", 5)) return grok_win32(abfd, n);
      return true;
    case ELF_NT_SIGINFO: return pseudo(abfd, ".note.linuxcore.siginfo", n);
    case ELF_NT_FILE: return pseudo(abfd, ".note.linuxcore.file", n);
    default: break;
  }
  // The size of 6 counts the terminating NUL, so this comparison is exact, unlike owner_is.
  if (n.namesz == 6 && std::memcmp(n.namedata, "LINUX", 6) == 0) {
    for (const LinuxNote &ln : kLinuxNotes)
      if (ln.type == n.type) return pseudo(abfd, ln.name, n);
  }
  return true;
}

bool grok_object_note(xol *abfd, elf_internal_note &n) {
  // Type 3 is the build id for owner "GNU" and a probe for owner "stapsdt". Both sizes below count
  // the NUL.
  if (n.type != 3) return true;
  elf_file_data *t = tdata(abfd);
  if (n.namesz == 4 && std::memcmp(n.namedata, "GNU", 4) == 0) {
    // An empty build id is an error, not a skipped note: it makes the whole parse fail.
    if (n.descsz == 0) return false;
    // The record and its bytes share one allocation, with the descriptor copied behind the header,
    // so the result does not depend on the note buffer. A later build id replaces an earlier one.
    auto *b = static_cast<elf_build_id *>(xol_alloc(abfd, sizeof(elf_build_id) + n.descsz));
    if (b == nullptr) return false;
    b->size = n.descsz;
    std::memcpy(b->data, n.descdata, n.descsz);
    t->build_id = b;
  } else if (n.namesz == 8 && std::memcmp(n.namedata, "stapsdt", 8) == 0) {
    auto *s = static_cast<elf_sdt_note *>(xol_alloc(abfd, sizeof(elf_sdt_note) + n.descsz));
    if (s == nullptr) return false;
    s->size = n.descsz;
    std::memcpy(s->data, n.descdata, n.descsz);
    // Each probe goes to the head, so the list runs in the reverse order of the notes.
    s->next = t->sdt_notes;
    t->sdt_notes = s;
  }
  return true;
}

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8. The 64-bit type keeps a 32-bit size
// near its limit from wrapping to zero.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

// Walks the notes in buf and hands each to the reader for the file's format. Filepos is the file
// offset of buf, which lets sections refer to descriptors by position. An empty buffer succeeds; a
// cut-off header, name or descriptor fails, though notes already read keep their effect.
bool elf_note_buffer_parse(xol *abfd, char *buf, size_t size, uint64_t filepos) {
  if (size == 0) return true;
  if (size < 12) return false;
  uint64_t p = 0;
  while (true) {
    if (size - p < 12) return false;
    elf_internal_note n;
    n.namesz = get32(abfd, buf + p);
    n.descsz = get32(abfd, buf + p + 4);
    n.type = get32(abfd, buf + p + 8);
    uint64_t name = p + 12;
    // The limits are tested by subtraction from size, so a huge length cannot wrap a sum past the
    // check.
    if (n.namesz > size - name) return false;
    n.namedata = buf + name;
    uint64_t desc = name + align4(n.namesz);
    uint64_t next;
    if (n.descsz != 0) {
      // Only the descriptor's real bytes must fit; its padding may be missing at the end of the
      // buffer. With namesz 4 and descsz 18, the descriptor takes bytes 16 to 34 and next is 36,
      // so a size of 34 is still accepted.
      if (desc >= size || n.descsz > size - desc) return false;
      next = desc + align4(n.descsz);
    } else {
      next = desc;
    }
    // An empty descriptor may start at or beyond the end once the name is padded; the pointer is
    // then held at the end of the buffer.
    n.descdata = desc < size ? buf + desc : buf + size;
    n.descpos = filepos + desc;
    bool ok = true;
    switch (abfd->format) {
      case xol_format_object: ok = grok_object_note(abfd, n); break;
      case xol_format_core: ok = grok_core_note(abfd, n); break;
      default: return true;
    }
    if (!ok) return false;
    if (next >= size) return true;
    p = next;
  }
}

char *_xol_elfcore_strndup(xol *abfd, const char *start, size_t max) {
  size_t len = strnlen(start, max);
  auto *p = static_cast<char *>(xol_alloc(abfd, len + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, start, len);
  p[len] = '\0';
  return p;
}

// Makes a second section with the same size, position and flags under the plain name. If the name
// exists already nothing is done, which is why the first thread keeps ".reg".
bool elfcore_alias_section(xol *abfd, const char *name, xol_section *sect) {
  if (xol_get_section_by_name(abfd, name) != nullptr) return true;
  char *copy = name_copy(abfd, name);
  if (copy == nullptr) return false;
  xol_section *s = xol_make_section_anyway_with_flags(abfd, copy, sect->flags);
  if (s == nullptr) return false;
  s->size = sect->size;
  s->file_offset = sect->file_offset;
  s->alignment_power = sect->alignment_power;
  return true;
}

bool _xol_elfcore_make_pseudosection(xol *abfd, const char *name, size_t size, uint64_t filepos) {
  elf_core_data *c = tdata(abfd)->core;
  // The thread id is preferred, then the process id, and 0 without core data. Lwpid 101 turns
  // ".reg" into ".reg/101".
  int id = c == nullptr ? 0 : (c->lwpid != 0 ? c->lwpid : c->pid);
  char buf[100];
  std::snprintf(buf, sizeof buf, "%s/%d", name, id);
  char *copy = name_copy(abfd, buf);
  if (copy == nullptr) return false;
  xol_section *s = xol_make_section_anyway_with_flags(abfd, copy, SECF_HAS_CONTENTS);
  if (s == nullptr) return false;
  s->size = size;
  s->file_offset = static_cast<int64_t>(filepos);
  s->alignment_power = 2;
  return elfcore_alias_section(abfd, name, s);
}

bool elfcore_lwp_section(xol *abfd, size_t size, uint64_t filepos, long tid, const char *name) {
  char buf[100];
  std::snprintf(buf, sizeof buf, "%s/%ld", name, tid);
  char *copy = name_copy(abfd, buf);
  if (copy == nullptr) return false;
  xol_section *s = xol_make_section_anyway_with_flags(abfd, copy, SECF_HAS_CONTENTS);
  if (s == nullptr) return false;
  s->size = size;
  s->file_offset = static_cast<int64_t>(filepos);
  s->alignment_power = 2;
  elf_core_data *c = tdata(abfd)->core;
  if (c != nullptr && tid == c->lwpid) return elfcore_alias_section(abfd, name, s);
  return true;
}

bool _xol_elf_make_section_from_phdr(xol *abfd, elf_internal_phdr *ph, int index,
                                     const char *type_name) {
  // A header that covers neither file bytes nor memory yields no section and still counts as
  // success.
  if (ph->p_memsz == 0 && ph->p_filesz == 0) return true;
  // With filesz 0x1234 and memsz 0x2000, "load2a" holds 0x1234 bytes and "load2b" the other 0xdcc.
  // When only one of the parts exists, its name has no letter.
  bool split = ph->p_filesz != 0 && ph->p_filesz < ph->p_memsz;
  char buf[64];
  bool made_first = false;
  if (ph->p_filesz != 0 || ph->p_memsz == 0) {
    std::snprintf(buf, sizeof buf, "%s%d%s", type_name, index, split ? "a" : "");
    char *name = name_copy(abfd, buf);
    if (name == nullptr) return false;
    xol_section *s = xol_make_section(abfd, name);
    if (s == nullptr) return false;
    s->vma = ph->p_vaddr;
    s->lma = ph->p_paddr;
    s->size = ph->p_filesz;
    s->file_offset = static_cast<int64_t>(ph->p_offset);
    s->alignment_power = align_power(ph->p_align);
    uint32_t flags = SECF_HAS_CONTENTS;
    if (ph->p_type == ELF_PT_LOAD) {
      flags |= SECF_ALLOC | SECF_LOAD;
      if (ph->p_flags & ELF_PF_X) flags |= SECF_CODE;
    }
    if (!(ph->p_flags & ELF_PF_W)) flags |= SECF_READONLY;
    s->flags = flags;
    made_first = true;
    if (ph->p_filesz >= ph->p_memsz) return true;
  }
  std::snprintf(buf, sizeof buf, "%s%d%s", type_name, index, made_first ? "b" : "");
  char *name = name_copy(abfd, buf);
  if (name == nullptr) return false;
  xol_section *s = xol_make_section(abfd, name);
  if (s == nullptr) return false;
  xol_vma addr = ph->p_vaddr + ph->p_filesz;
  s->vma = addr;
  s->lma = ph->p_paddr + ph->p_filesz;
  s->size = ph->p_memsz - ph->p_filesz;
  s->file_offset = static_cast<int64_t>(ph->p_offset + ph->p_filesz);
  uint64_t align = ph->p_align;
  if (addr != 0) {
    // Isolates the lowest set bit of the address, the largest alignment the address really has. A
    // start of 0x11234 gives 4, which replaces a segment alignment of 0x1000.
    uint64_t low = addr & (~addr + 1);
    if (align == 0 || low < align) align = low;
  }
  s->alignment_power = align_power(align);
  uint32_t flags = 0;
  if (ph->p_type == ELF_PT_LOAD) {
    flags |= SECF_ALLOC;
    if (ph->p_flags & ELF_PF_X) flags |= SECF_CODE;
    // In a core file, memory beyond the file bytes has no saved contents, so the section keeps its
    // address and flags but gets size zero.
    if (abfd->format == xol_format_core) s->size = 0;
  }
  if (!(ph->p_flags & ELF_PF_W)) flags |= SECF_READONLY;
  s->flags = flags;
  return true;
}

bool xol_section_from_phdr(xol *abfd, elf_internal_phdr *ph, int index) {
  const elf_backend_record *be = backend(abfd);
  const char *name;
  switch (ph->p_type) {
    case ELF_PT_NULL: name = "null"; break;
    case ELF_PT_LOAD: name = "load"; break;
    case ELF_PT_DYNAMIC: name = "dynamic"; break;
    case ELF_PT_INTERP: name = "interp"; break;
    case ELF_PT_NOTE: name = "note"; break;
    case ELF_PT_SHLIB: name = "shlib"; break;
    case ELF_PT_PHDR: name = "phdr"; break;
    case ELF_PT_GNU_EH_FRAME: name = "eh_frame_hdr"; break;
    case ELF_PT_GNU_STACK: name = "stack"; break;
    case ELF_PT_GNU_RELRO: name = "relro"; break;
    default:
      // A type known neither here nor to the backend is passed over without an error.
      if (be->section_from_phdr == nullptr) return true;
      return be->section_from_phdr(abfd, ph, index, "proc");
  }
  if (!_xol_elf_make_section_from_phdr(abfd, ph, index, name)) return false;
  if (ph->p_type == ELF_PT_NOTE && ph->p_filesz != 0) {
    // Passing p_offset along makes the descriptor positions absolute file offsets, so sections
    // made from notes do not refer to this temporary view.
    View notes = View::read(abfd, ph->p_offset, ph->p_filesz);
    if (!notes) return false;
    // The parser only reads the notes.
    auto *buf = const_cast<unsigned char *>(notes.data());
    return elf_note_buffer_parse(abfd, reinterpret_cast<char *>(buf), ph->p_filesz, ph->p_offset);
  }
  return true;
}

// Returns a size in bytes for the buffer that xol_get_elf_phdrs fills, whereas that function
// returns the number of headers. Both give -1 for a file that is not ELF.
long xol_get_elf_phdr_upper_bound(xol *abfd) {
  if (!is_elf(abfd)) {
    xol_set_error(xol_error_wrong_format);
    return -1;
  }
  return static_cast<long>(tdata(abfd)->elf_header.e_phnum * sizeof(elf_internal_phdr));
}

int xol_get_elf_phdrs(xol *abfd, void *phdrs) {
  if (!is_elf(abfd)) {
    xol_set_error(xol_error_wrong_format);
    return -1;
  }
  elf_file_data *t = tdata(abfd);
  uint32_t n = t->elf_header.e_phnum;
  if (n != 0 && t->program_headers != nullptr)
    std::memcpy(phdrs, t->program_headers, n * sizeof(elf_internal_phdr));
  return static_cast<int>(n);
}

}  // extern "C"
