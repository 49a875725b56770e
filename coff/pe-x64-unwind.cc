// The x86-64 exception table dump: the 12-byte runtime-function records
// of ".pdata" (begin, end, unwind RVA; bit 0 of the unwind RVA marks a
// record that shares another record's unwind information), checked for
// order and sign, then every unwind-information block decoded: version
// and flags, prologue size, frame register, the unwind codes in logical
// order (the last slot first) and the handler's user data.
//
// An unwind block is bounded by the next block's RVA or the end of its
// section; its header, codes and chained entry must lie inside the bytes
// read, else the block is reported as corrupt.
#include "coff/coff-internal.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace xol_coff {

namespace {

using Bytes = std::vector<unsigned char>;

// Indexed by a register number of four bits, so a nibble taken from a code or header can't go past
// the end.
const char *const kRegisters[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                    "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

// Reads a little-endian value byte by byte, so p needs no alignment. Each byte is widened to
// unsigned before the shift, since p[3] << 24 done as int could reach the sign bit.
uint32_t word(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t half(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Returns null for a section that carries no PE data, so callers test the result before using the
// section.
pe_section_data *pe_section(xol_section *s) {
  auto *cs = static_cast<coff_section_data *>(s->format_data);
  return cs != nullptr ? cs->pe_data : nullptr;
}

// Replaces b with the whole of the section's contents. An empty section succeeds with an empty b
// and no read, and false means b must not be used.
bool read_all(xol *abfd, xol_section *s, Bytes &b) {
  // A table larger than the file cannot come from it: nothing is
  // allocated for it.
  if (s->size > file_size(abfd)) {
    xol_set_error(xol_error_file_truncated);
    b.clear();
    return false;
  }
  b.assign(s->size, 0);
  return s->size == 0 || xol_get_section_contents(abfd, s, b.data(), 0, s->size);
}

// Dumps n bytes, 16 to a row, with offsets counted from p rather than from the section. The
// newline follows a full row or the last byte, so 20 bytes give rows of 16 and 4.
void print_user_data(FILE *f, const unsigned char *p, uint64_t n) {
  std::fprintf(f, "\tUser data:\n");
  for (uint64_t i = 0; i < n; i++) {
    if (i % 16 == 0) std::fprintf(f, "\t  %03x:", static_cast<unsigned>(i));
    std::fprintf(f, " %02x", p[i]);
    if (i % 16 == 15 || i + 1 == n) std::fprintf(f, "\n");
  }
}

}  // namespace

}  // namespace xol_coff

using namespace xol_coff;

extern "C" {

// Finds the named section only if it holds the RVA; null covers a missing, empty or non-PE section
// as well as an RVA outside it. The end is inclusive, so the caller still has to check that the
// bytes it wants are there.
xol_section *pei_x86_64_find_section(xol *abfd, uint64_t rva, const char *name) {
  xol_section *s = xol_get_section_by_name(abfd, name);
  if (s == nullptr || pe_section(s) == nullptr || s->size == 0) return nullptr;
  // Section addresses include the image base and RVAs don't, so the base comes off first. Testing
  // rva >= start before subtracting keeps the unsigned difference from wrapping.
  uint64_t start = s->vma - pe_data(abfd)->optional_header.ImageBase;
  return rva >= start && rva - start <= s->size ? s : nullptr;
}

// Works in two passes. Codes take one to three slots of two bytes, so they can be told apart only
// from the front; the first pass records where each starts and the second prints them backwards.
// The caller must ensure that 2 * count bytes are readable at codes.
void pei_x86_64_print_unwind_codes(FILE *f, unsigned count, const unsigned char *codes,
                                   uint64_t pc) {
  struct Code {
    unsigned slot, op, info;
  };
  std::vector<Code> found;
  for (unsigned i = 0; i < count;) {
    // The second byte of a slot packs the operation in its low nibble and its operand in the high
    // one: 0x52 is operation 2 with info 5.
    unsigned op = codes[2 * i + 1] & 0xf, info = codes[2 * i + 1] >> 4;
    unsigned slots = 1;
    if (op > 10) {
      std::fprintf(f, "\t contains unknown code (%u).\n", op);
      return;
    }
    if (op == 1) {
      if (info > 1) {
        std::fprintf(f, "\t contains unknown code (%u).\n", 1u);
        return;
      }
      // The size operand takes one further slot when info is 0 and two when it is 1.
      slots = info == 0 ? 2 : 3;
    } else if (op == 4 || op == 6 || op == 8) {
      slots = 2;
    } else if (op == 5 || op == 7 || op == 9) {
      slots = 3;
    }
    // The operand slots of the last code must be in the code area.
    if (slots > count - i) {
      std::fprintf(f, "\t code %u runs past the unwind codes.\n", op);
      return;
    }
    // Reached only by codes whose operand slots all fit, so the second pass can read p + 2 without
    // checks. A bad code returns before any save is printed.
    found.push_back({i, op, info});
    i += slots;
  }
  std::fprintf(f, "\t At pc 0x%016lx there are the following saves (in logical order).\n",
               static_cast<unsigned long>(pc));
  for (size_t k = found.size(); k-- > 0;) {
    const Code &c = found[k];
    const unsigned char *p = codes + 2 * c.slot;
    std::fprintf(f, "\t  insn ends at pc+0x%02x: ", p[0]);
    auto value = [&](uint64_t v) { std::fprintf(f, "%016lx.\n", static_cast<unsigned long>(v)); };
    switch (c.op) {
      case 0: std::fprintf(f, "push %s.\n", kRegisters[c.info]); break;
      case 1:
        std::fprintf(f, "save stack region of size 0x");
        // The 16-bit form counts units of 8 bytes, so 0x20 means 0x100; the 32-bit form is a plain
        // byte count.
        value(c.info == 0 ? uint64_t{half(p + 2)} * 8 : word(p + 2));
        break;
      case 2:
        std::fprintf(f, "save stack region of size 0x");
        // Small sizes sit in info itself, biased by one: 0 means 8 bytes, 4 means 40 and 15 means
        // 128.
        value((c.info + 1) * 8);
        break;
      case 3:
        std::fprintf(f, "FPReg = (FrameReg) + 0x");
        value(c.info * 16);
        break;
      case 4:
        std::fprintf(f, "mov %s at 0x", kRegisters[c.info]);
        // Short save offsets are scaled by the register's save size, 8 here and 16 for xmm; the
        // long forms below hold unscaled 32-bit offsets.
        value(uint64_t{half(p + 2)} * 8);
        break;
      case 5:
        std::fprintf(f, "mov %s at 0x", kRegisters[c.info]);
        value(word(p + 2));
        break;
      case 6:
        std::fprintf(f, "mov mm%u at 0x", c.info);
        value(uint64_t{half(p + 2)} * 8);
        break;
      case 7:
        std::fprintf(f, "mov mm%u at 0x", c.info);
        value(word(p + 2));
        break;
      case 8:
        std::fprintf(f, "mov xmm%u at 0x", c.info);
        value(uint64_t{half(p + 2)} * 16);
        break;
      case 9:
        std::fprintf(f, "mov xmm%u at 0x", c.info);
        value(word(p + 2));
        break;
      case 10:
        std::fprintf(f, "interrupt entry (SS, old RSP, EFLAGS, CS, RIP");
        if (c.info == 0)
          std::fprintf(f, ")");
        else if (c.info == 1)
          std::fprintf(f, ",ErrorCode)");
        else
          std::fprintf(f, ", unknown(%u))", c.info);
        std::fprintf(f, ".\n");
        break;
      default: std::fprintf(f, "unknown code %u.\n", c.info); break;
    }
  }
}

// Prints the function table first and the unwind blocks second, as a block's length depends on
// where the others start. False is returned only when .pdata can't be read; a missing table or bad
// records still give true.
bool pei_x86_64_print_pdata(xol *abfd, void *vstream) {
  FILE *f = static_cast<FILE *>(vstream);
  xol_section *pdata = xol_get_section_by_name(abfd, ".pdata");
  if (pdata == nullptr || pe_section(pdata) == nullptr) return true;
  const uint64_t base = pe_data(abfd)->optional_header.ImageBase;
  uint64_t n = pe_section(pdata)->virtual_size;
  if (n % 12 != 0)
    std::fprintf(f, "warning: .pdata section size (%ld) is not a multiple of %d\n", (long)n, 12);
  std::fprintf(f, "\nThe Function Table (interpreted .pdata section contents)\n");
  std::fprintf(f, "vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData\n");
  if (n == 0) return true;
  Bytes pd;
  if (!read_all(abfd, pdata, pd)) return false;
  // From here n bounds each access to pd, so it may not exceed the bytes read.
  if (n > pd.size()) n = pd.size();  // a virtual size past the contents

  struct Record {
    uint32_t begin, end, unwind;
  };
  std::vector<Record> records;
  std::vector<uint64_t> collected;
  bool problems = false;
  for (uint64_t at = 0; at + 12 <= n; at += 12) {
    Record r{word(&pd[at]), word(&pd[at + 4]), word(&pd[at + 8])};
    // An all-zero record ends the table, so zero padding after the last entry isn't listed.
    if (r.begin == 0 && r.end == 0 && r.unwind == 0) break;
    std::fprintf(f, " %016lx:\t%016lx %016lx %016lx\n", (unsigned long)(pdata->vma + at),
                 (unsigned long)r.begin, (unsigned long)r.end, (unsigned long)r.unwind);
    // Begin addresses must rise strictly; an equal one is reported too.
    if (!records.empty() && r.begin <= records.back().begin) {
      std::fprintf(f, "  has %s begin address as predecessor\n",
                   r.begin < records.back().begin ? "smaller" : "same");
      problems = true;
    }
    if ((r.begin & 0x80000000u) != 0) {
      std::fprintf(f, "  has negative begin address\n");
      problems = true;
    }
    if ((r.end & 0x80000000u) != 0) {
      std::fprintf(f, "  has negative end address\n");
      problems = true;
    }
    if ((r.unwind & 0x80000000u) != 0) {
      std::fprintf(f, "  has negative unwind address\n");
      problems = true;
    }
    // Only records that own a block give a block start. Odd values refer to another record and
    // zero means no unwind data, so neither may bound a block.
    if ((r.unwind & 1) == 0 && r.unwind != 0) collected.push_back(r.unwind);
    records.push_back(r);
  }
  // The whole table is listed before this stop, but unwind data isn't followed from records that
  // failed a check.
  if (problems) return true;
  // The sentinel is above any 32-bit RVA, so the upper_bound search below always finds an element
  // and can be dereferenced.
  collected.push_back(~uint64_t{0});
  std::sort(collected.begin(), collected.end());

  for (size_t i = 0; i < records.size(); i++) {
    const Record &r = records[i];
    if (i == 0) std::fprintf(f, "\nDump of .xdata\n");
    std::fprintf(f, " %016lx:\n", (unsigned long)r.unwind);
    uint64_t begin = r.begin + base;
    if ((r.unwind & 1) != 0) {
      std::fprintf(f, "\t shares information with pdata element at 0x%016lx.\n",
                   (unsigned long)(r.unwind & ~1u));
      continue;
    }
    if (r.unwind == 0) continue;
    xol_section *s = nullptr;
    for (const char *name : {".rdata", ".data", ".xdata"})
      if ((s = pei_x86_64_find_section(abfd, r.unwind, name)) != nullptr) break;
    if (s == nullptr) {
      s = pei_x86_64_find_section(abfd, r.unwind, ".pdata");
      if (s == nullptr) continue;
      std::fprintf(f, "\t Shares information with pdata element at 0x%016lx.\n",
                   (unsigned long)(r.unwind + base));
    }
    Bytes b;
    // A section that can't be read costs only this record's details; the loop goes on.
    if (!read_all(abfd, s, b)) continue;
    uint64_t start = s->vma - base;
    uint64_t off = r.unwind - start;
    // The block ends at the next block or the section's end.
    uint64_t limit = *std::upper_bound(collected.begin(), collected.end(), uint64_t{r.unwind});
    uint64_t end = b.size();
    if (limit != ~uint64_t{0} && limit > r.unwind && limit - start < end) end = limit - start;
    // The four header bytes must fit before h is formed and read.
    if (off + 4 > end) {
      std::fprintf(f, "\tcorrupt unwind information.\n");
      continue;
    }
    const unsigned char *h = &b[off];
    // A first byte of 0x09 splits into version 1 and flags 1.
    unsigned version = h[0] & 7, flags = h[0] >> 3, prologue = h[1], count = h[2],
             frame = h[3] & 0xf, frame_offset = h[3] >> 4;
    if (version != 1) {
      std::fprintf(f, "\tVersion %u (unknown).\n", version);
      continue;
    }
    std::fprintf(f, "\tFlags: ");
    switch (flags) {
      case 0: std::fprintf(f, "UNW_FLAG_NHANDLER"); break;
      case 1: std::fprintf(f, "UNW_FLAG_EHANDLER"); break;
      case 2: std::fprintf(f, "UNW_FLAG_UHANDLER"); break;
      case 3: std::fprintf(f, "UNW_FLAG_FHANDLER = (UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER)"); break;
      case 4: std::fprintf(f, "UNW_FLAG_CHAININFO"); break;
      default: std::fprintf(f, "unknown flags value 0x%x", flags); break;
    }
    std::fprintf(f, ".\n");
    if (count != 0) std::fprintf(f, "\tEntry has %u codes.", count);
    std::fprintf(f, "\tPrologue size: %u, Frame offset = 0x%x.\n", prologue, frame_offset);
    // Zero means that no frame register is used, so rax, which has index 0, is never named here.
    std::fprintf(f, "\tFrame register is %s.\n", frame == 0 ? "none" : kRegisters[frame]);
    // The code area is padded to a multiple of four bytes: 3 codes take 6 bytes and are rounded up
    // to 8.
    uint64_t code_bytes = (uint64_t{count} * 2 + 3) & ~uint64_t{3};
    uint64_t block_end = off + 4 + code_bytes + (flags == 4 ? 4 : 0);
    if (block_end > end) {
      std::fprintf(f, "\tcorrupt unwind information.\n");
      continue;
    }
    // The test above has shown that all count slots lie within b, which the printer relies on.
    pei_x86_64_print_unwind_codes(f, count, h + 4, begin);
    // Whatever is left up to the next block or the section's end is shown raw, including any
    // padding between blocks.
    if (block_end < end) print_user_data(f, &b[block_end], end - block_end);
  }
  return true;
}

}  // extern "C"
