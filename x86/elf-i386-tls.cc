// Thread-local storage of the i386 family: the GOT kinds a symbol's
// accesses merge into, the access-model transitions an executable may
// make, the check that the code at a TLS relocation is one of the fixed
// sequences of the i386 ABI, and the bytes each transition writes.
//
// The sequences, with r_offset the 32-bit field the relocation patches:
//   general dynamic  8d 04 1d <gd>  e8 <___tls_get_addr>      (SIB form)
//                    8d 8r <gd>  e8 <___tls_get_addr>  90     (ModRM form)
//   local dynamic    8d 8r <ldm>  e8 <___tls_get_addr>
//   initial exec     a1 <ie>, or 8b|03 ModRM(disp32) <ie>     (absolute)
//                    8b|2b|03 ModRM(disp32(reg)) <gotie/ie_32>
//   descriptor       8d 83 <gotdesc> ...  ff 10 (call *(%eax))
#include <cstring>

#include "elf/elf-internal.h"
#include "x86/elf-i386-link.h"

namespace xol_x86 {

// Combines the GOT kind recorded for a symbol with that of a new access. Initial exec wins over
// general dynamic in either order, because general-dynamic code can be rewritten to read an
// initial-exec word. Kinds that cannot share an entry, such as a TLS and a plain GOT access,
// return false and leave *out unwritten.
bool i386_tls_merge(unsigned old_type, unsigned new_type, unsigned *out) {
  auto gd_any = [](unsigned t) {
    return t == I386_TLS_GD || t == I386_TLS_GDESC || t == I386_TLS_GD_BOTH;
  };
  auto gd_one = [](unsigned t) { return t == I386_TLS_GD || t == I386_TLS_GDESC; };
  if (i386_tls_ie_p(old_type) && i386_tls_ie_p(new_type))
    *out = old_type | new_type;
  else if (old_type == I386_TLS_UNKNOWN || old_type == new_type)
    *out = new_type;
  else if (gd_any(old_type) && i386_tls_ie_p(new_type))
    *out = new_type;
  else if (i386_tls_ie_p(old_type) && gd_one(new_type))
    *out = old_type;
  else if (gd_any(old_type) && gd_one(new_type))
    *out = old_type | new_type;
  else
    return false;
  return true;
}

// Picks the relocation type that FROM becomes. Without contents only the kind of output and the
// symbol's presence count; with contents the final tls_type and dynindx refine the answer. The
// second member is then true only if the refinement alone changed the type: GD in a shared library
// with I386_TLS_IE_POS gives {GOTIE, true}.
I386TlsDecision i386_tls_decide(unsigned from, bool executable, const elf_link_hash_entry *h,
                                unsigned tls_type, bool with_contents) {
  if (h != nullptr && (h->type == xol_elf::ELF_STT_FUNC || h->type == xol_elf::ELF_STT_GNU_IFUNC))
    return {from, false};
  if (from < R_386_TLS_IE || from > R_386_TLS_DESC_CALL) return {from, false};
  switch (from) {
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
    case R_386_TLS_GD:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL: {
      unsigned plain = from;
      if (executable) {
        // A null h is a local symbol, whose thread-pointer offset is a link-time constant. A
        // global may still come from a shared library, so its offset has to be loaded from the
        // GOT.
        if (h == nullptr)
          plain = R_386_TLS_LE_32;
        else if (from != R_386_TLS_IE && from != R_386_TLS_GOTIE)
          plain = R_386_TLS_IE_32;
      }
      if (!with_contents) return {plain, plain != from};
      unsigned refined = plain;
      // With no dynamic symbol index the variable is resolved inside the executable, so even the
      // GOT load can go.
      if (executable && h != nullptr && h->dynindx == -1 && i386_tls_ie_p(tls_type))
        refined = R_386_TLS_LE_32;
      else if ((plain == R_386_TLS_GD || plain == R_386_TLS_GOTDESC ||
                plain == R_386_TLS_DESC_CALL) &&
               i386_tls_ie_p(tls_type))
        refined = tls_type == I386_TLS_IE_POS ? R_386_TLS_GOTIE : R_386_TLS_IE_32;
      return {refined, refined != plain && plain == from};
    }
    case R_386_TLS_LDM:
      if (executable) return {R_386_TLS_LE_32, true};
      return {from, false};
    default: return {from, false};
  }
}

namespace {

// A register operand of a ModRM byte with mod 10 (disp32) and no SIB.
bool disp32_reg(uint8_t modrm) { return (modrm & 0xc0) == 0x80 && (modrm & 7) != 4; }

// The call opcode directly follows the 4-byte field. The caller must have checked the size, since
// code[o + 4] is read unguarded.
bool call_ok(std::span<const uint8_t> code, uint64_t o, unsigned call_type) {
  return code[o + 4] == 0xe8 && (call_type == R_386_PLT32 || call_type == R_386_PC32);
}

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write(uint8_t *p, std::initializer_list<uint8_t> bytes) {
  std::memcpy(p, bytes.begin(), bytes.size());
}

}  // namespace

bool i386_tls_sequence_ok(std::span<const uint8_t> code, uint64_t o, unsigned from,
                          unsigned call_type) {
  uint64_t size = code.size();
  // Every sequence needs its field within the section; the sums below
  // cannot wrap once o <= size.
  if (o > size) return false;
  switch (from) {
    case R_386_TLS_IE:
      if (o < 1 || size < o + 4) return false;
      if (code[o - 1] == 0xa1) return true;
      // Mask 0xc7 drops the register field and leaves mod 00, r/m 101, an absolute disp32: 8b 0d
      // passes because 0x0d & 0xc7 is 0x05.
      return o >= 2 && (code[o - 2] == 0x03 || code[o - 2] == 0x8b) && (code[o - 1] & 0xc7) == 0x05;
    case R_386_TLS_GOTIE:
    case R_386_TLS_IE_32:
      if (o < 2 || size < o + 4) return false;
      return disp32_reg(code[o - 1]) &&
             (code[o - 2] == 0x8b || code[o - 2] == 0x2b || code[o - 2] == 0x03);
    case R_386_TLS_GD:
      // The ten bytes are the field, the 5-byte call and the trailing nop, so code[o + 9] can be
      // read below.
      if (o < 2 || call_type == 0 || size < o + 10) return false;
      if (code[o - 2] == 0x04) {
        if (o < 3 || code[o - 3] != 0x8d || (code[o - 1] & 0xc7) != 0x05) return false;
      } else if (code[o - 2] == 0x8d) {
        // The destination must be %eax, the argument register of the call, and r/m 4 is refused
        // because a SIB byte would follow. The nop brings this form to 12 bytes, the length of the
        // replacement.
        if ((code[o - 1] & 0xf8) != 0x80 || (code[o - 1] & 7) == 4 || code[o + 9] != 0x90)
          return false;
      } else {
        return false;
      }
      return call_ok(code, o, call_type);
    case R_386_TLS_LDM:
      if (o < 2 || call_type == 0 || code[o - 2] != 0x8d || size < o + 9) return false;
      if ((code[o - 1] & 0xf8) != 0x80 || (code[o - 1] & 7) == 4) return false;
      return call_ok(code, o, call_type);
    case R_386_TLS_GOTDESC:
      if (o < 2 || size < o + 4) return false;
      return code[o - 2] == 0x8d && (code[o - 1] & 0xc7) == 0x83;
    // This relocation marks the call instruction itself, not a 32-bit field, so only two bytes are
    // needed.
    case R_386_TLS_DESC_CALL: return size >= o + 2 && code[o] == 0xff && code[o + 1] == 0x10;
    default: return false;
  }
}

// Overwrites the sequence in place with one of equal length. *skip_next tells the caller that the
// call was overwritten too, so its relocation must not be applied. On false the code is unchanged.
bool i386_tls_rewrite(std::span<uint8_t> code, uint64_t o, unsigned from, unsigned to,
                      unsigned tls_type, unsigned call_type, uint32_t tpoff, uint32_t got_off,
                      bool *skip_next) {
  *skip_next = false;
  // A kind-4 entry (initial exec reached by a transition) holds the
  // negative word.
  if (tls_type == I386_TLS_IE) tls_type = I386_TLS_IE_NEG;
  if (!i386_tls_sequence_ok(code, o, from, call_type)) return false;
  uint8_t *c = code.data();
  // TPOFF is a distance to subtract from the thread pointer; instructions that add it need the
  // negated value, for example 8 becomes 0xfffffff8.
  uint32_t neg = 0u - tpoff;
  if (to == R_386_TLS_LE_32) {
    switch (from) {
      case R_386_TLS_GD: {
        bool sib = c[o - 2] == 0x04;
        uint8_t *start = c + o - (sib ? 3 : 2);
        // mov %gs:0,%eax followed by sub $tpoff,%eax: 6 + 6 bytes, with the immediate at start +
        // 8.
        write(start, {0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0, 0, 0, 0});
        put32(start + 8, tpoff);
        *skip_next = true;
        return true;
      }
      case R_386_TLS_GOTDESC:
        // Turns the %ebx-based operand into an absolute one and keeps the destination register:
        // 0x83 ^ 0x86 = 0x05.
        c[o - 1] ^= 0x86;
        put32(c + o, neg);
        return true;
      case R_386_TLS_DESC_CALL: write(c + o, {0x66, 0x90}); return true;
      case R_386_TLS_IE:
        if (c[o - 1] == 0xa1) {
          c[o - 1] = 0xb8;
        } else {
          uint8_t reg = (c[o - 1] >> 3) & 7;
          // The register moves from the reg field to r/m, as the immediate forms require: 8b 0d
          // becomes c7 c1, mov $imm,%ecx.
          c[o - 2] = c[o - 2] == 0x03 ? 0x81 : 0xc7;
          c[o - 1] = static_cast<uint8_t>(0xc0 | reg);
        }
        put32(c + o, neg);
        return true;
      case R_386_TLS_GOTIE:
      case R_386_TLS_IE_32: {
        uint8_t reg = (c[o - 1] >> 3) & 7;
        uint8_t op = c[o - 2];
        c[o - 2] = op == 0x8b ? 0xc7 : 0x81;
        c[o - 1] = static_cast<uint8_t>((op == 0x2b ? 0xe8 : 0xc0) | reg);
        // A GOTIE word is the negative offset and an IE_32 word the positive one, so the immediate
        // takes the same sign and the add, sub or mov keeps its meaning.
        put32(c + o, from == R_386_TLS_GOTIE ? neg : tpoff);
        return true;
      }
      case R_386_TLS_LDM:
        // mov %gs:0,%eax, then a nop and a 4-byte lea that changes nothing, fill the 11 bytes of
        // the lea and call.
        write(c + o - 2, {0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0});
        *skip_next = true;
        return true;
      default: return false;
    }
  }
  if (to != R_386_TLS_IE_32 && to != R_386_TLS_GOTIE) return false;
  switch (from) {
    case R_386_TLS_GD: {
      bool sib = c[o - 2] == 0x04;
      // The GOT register is the SIB index in one form and the ModRM base in the other; 0x1d and
      // 0x83 both give 3, %ebx.
      uint8_t reg = sib ? (c[o - 1] >> 3) & 7 : c[o - 1] & 7;
      uint8_t *start = c + o - (sib ? 3 : 2);
      write(start, {0x65, 0xa1, 0, 0, 0, 0, 0x2b, 0x80, 0, 0, 0, 0});
      start[7] = static_cast<uint8_t>(0x80 | reg);
      // The default opcode 2b subtracts the GOT word; an I386_TLS_IE_POS word is added instead.
      if (tls_type == I386_TLS_IE_POS) start[6] = 0x03;
      put32(start + 8, got_off);
      *skip_next = true;
      return true;
    }
    case R_386_TLS_GOTDESC:
      c[o - 2] = 0x8b;
      put32(c + o, got_off);
      return true;
    case R_386_TLS_DESC_CALL:
      // Code after the call adds %eax to the thread pointer, so a word meant for subtraction is
      // negated first; otherwise a two-byte nop fills the space.
      if (tls_type == I386_TLS_IE_NEG)
        write(c + o, {0xf7, 0xd8});
      else
        write(c + o, {0x66, 0x90});
      return true;
    default: return false;
  }
}

// Distance from ADDRESS up to the thread pointer, which lies at the end of the aligned TLS block.
// With vma 0x1000, size 0x14 and alignment 16, address 0x1004 gives 0x20 + 0x1000 - 0x1004 = 0x1c.
// Without a TLS section it is 0.
uint64_t i386_tpoff(xol_link_info *info, uint64_t address) {
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  if (t == nullptr || t->tls_sec == nullptr) return 0;
  uint64_t align = xol_elf::backend(info->output)->static_tls_alignment;
  if (align == 0) align = 1;
  uint64_t size = t->tls_size;
  // A size too near the top of the range saturates to all ones instead of wrapping to a small
  // block.
  uint64_t rounded = size + (align - 1) < size ? ~uint64_t{0} : (size + align - 1) / align * align;
  return (rounded + t->tls_sec->vma - address) & 0xffffffffu;
}

}  // namespace xol_x86
