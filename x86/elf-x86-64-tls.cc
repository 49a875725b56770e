// Thread-local storage of the x86-64 family: the access-model transitions
// an executable may make (general dynamic, descriptors and initial exec to
// local exec; general dynamic and descriptors to initial exec; local
// dynamic to local exec), the check that the code at a relocation is one
// of the fixed instruction sequences compilers emit for the model, and the
// bytes each transition writes over it.
//
// The sequences, with r_offset the 32-bit field the relocation patches:
//   general dynamic   66 48 8d 3d <gd>   66 66 48 e8 <__tls_get_addr>
//                     (x32: 48 8d 3d <gd>, the same call)
//                     (large: 48 8d 3d <gd>  48 b8 <plt off 64>  48 01 d8 ff d0)
//   local dynamic     48 8d 3d <ld>   e8 <__tls_get_addr>   (large as above)
//   initial exec      REX 8b|03 ModRM(disp32) <gottpoff>     mov or add
//   descriptor        REX 8d ModRM(disp32) <tlsdesc>   ff 10 (call *(%rax))
#include <cstdlib>
#include <cstring>

#include <xol/error.h>
#include <xol/section.h>

#include "core/messages.h"
#include "elf/elf-internal.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-relocs.h"

namespace xol_x86 {

uint64_t dtpoff_base(xol_link_info *info) {
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  if (t == nullptr || t->tls_sec == nullptr) return 0;
  return t->tls_sec->vma;
}

uint64_t tpoff(xol_link_info *info, uint64_t address) {
  auto *t = reinterpret_cast<elf_link_hash_table *>(info->hash);
  if (t == nullptr || t->tls_sec == nullptr) return 0;
  uint64_t align = xol_elf::backend(info->output)->static_tls_alignment;
  if (align == 0) align = 1;
  uint64_t size = t->tls_size;
  uint64_t rounded = size + (align - 1) < size ? ~uint64_t{0} : (size + align - 1) / align * align;
  return address - rounded - t->tls_sec->vma;
}

TlsDecision tls_decide(unsigned from, bool executable, const elf_link_hash_entry *h,
                       unsigned tls_type, bool with_contents) {
  if (h != nullptr && (h->type == ELF_STT_FUNC || h->type == ELF_STT_GNU_IFUNC))
    return {from, false};
  switch (from) {
    case R_X86_64_TLSGD:
    case R_X86_64_GOTPC32_TLSDESC:
    case R_X86_64_TLSDESC_CALL:
    case R_X86_64_GOTTPOFF: {
      unsigned plain = executable ? (h != nullptr ? R_X86_64_GOTTPOFF : R_X86_64_TPOFF32) : from;
      if (!with_contents) return {plain, plain != from};
      unsigned refined = plain;
      if (executable && h != nullptr && h->dynindx == -1 && tls_type == GOT_TLS_IE)
        refined = R_X86_64_TPOFF32;
      else if ((plain == R_X86_64_TLSGD || plain == R_X86_64_GOTPC32_TLSDESC ||
                plain == R_X86_64_TLSDESC_CALL) &&
               tls_type == GOT_TLS_IE)
        refined = R_X86_64_GOTTPOFF;
      return {refined, refined != plain && plain == from};
    }
    case R_X86_64_TLSLD:
      if (executable) return {R_X86_64_TPOFF32, true};
      return {from, false};
    default: return {from, false};
  }
}

namespace {

// Whether CODE holds BYTES at AT (a position that may lie outside it).
bool has(std::span<const uint8_t> code, int64_t at, std::initializer_list<uint8_t> bytes) {
  if (at < 0 || static_cast<uint64_t>(at) > code.size() ||
      bytes.size() > code.size() - static_cast<uint64_t>(at))
    return false;
  return std::memcmp(code.data() + at, bytes.begin(), bytes.size()) == 0;
}

bool is_small_call(unsigned t) { return t == R_X86_64_PC32 || t == R_X86_64_PLT32; }

// The forms of the dynamic models at R_OFFSET (already within bounds of
// the int64_t arithmetic below: r_offset < 2^62).
enum class DynForm { none, small64, x32, large };

bool fits(std::span<const uint8_t> code, int64_t o, int64_t end) {
  return static_cast<uint64_t>(o + end) <= code.size();
}

DynForm gd_form(std::span<const uint8_t> code, int64_t o, bool is64, unsigned call) {
  if (!fits(code, o, 12)) return DynForm::none;
  if (is64 && has(code, o - 4, {0x66, 0x48, 0x8d, 0x3d}) &&
      has(code, o + 4, {0x66, 0x66, 0x48, 0xe8}) && is_small_call(call))
    return DynForm::small64;
  if (!is64 && has(code, o - 3, {0x48, 0x8d, 0x3d}) && has(code, o + 4, {0x66, 0x66, 0x48, 0xe8}) &&
      is_small_call(call))
    return DynForm::x32;
  if (is64 && has(code, o - 3, {0x48, 0x8d, 0x3d}) && has(code, o + 4, {0x48, 0xb8}) &&
      has(code, o + 14, {0x48, 0x01, 0xd8, 0xff, 0xd0}) && call == R_X86_64_PLTOFF64)
    return DynForm::large;
  return DynForm::none;
}

DynForm ld_form(std::span<const uint8_t> code, int64_t o, bool is64, unsigned call) {
  if (!fits(code, o, 9)) return DynForm::none;
  if (has(code, o - 3, {0x48, 0x8d, 0x3d}) && has(code, o + 4, {0xe8}) && is_small_call(call))
    return is64 ? DynForm::small64 : DynForm::x32;
  if (is64 && has(code, o - 3, {0x48, 0x8d, 0x3d}) && has(code, o + 4, {0x48, 0xb8}) &&
      has(code, o + 14, {0x48, 0x01, 0xd8, 0xff, 0xd0}) && call == R_X86_64_PLTOFF64)
    return DynForm::large;
  return DynForm::none;
}

// An initial-exec load or add: opcode and ModRM before the field, with a
// REX prefix before them in 64-bit code.
bool ie_ok(std::span<const uint8_t> code, int64_t o, bool is64) {
  if (o < 2 || static_cast<uint64_t>(o) + 4 > code.size()) return false;
  uint8_t op = code[o - 2], modrm = code[o - 1];
  if ((op != 0x03 && op != 0x8b) || (modrm & 0xc7) != 0x05) return false;
  if (!is64) return true;
  return o >= 3 && (code[o - 3] == 0x48 || code[o - 3] == 0x4c);
}

bool desc_ok(std::span<const uint8_t> code, int64_t o) {
  if (o < 3 || static_cast<uint64_t>(o) + 4 > code.size()) return false;
  return (code[o - 3] == 0x48 || code[o - 3] == 0x4c) && code[o - 2] == 0x8d &&
         (code[o - 1] & 0xc7) == 0x05;
}

void put32(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write(std::span<uint8_t> code, int64_t at, std::initializer_list<uint8_t> bytes) {
  std::memcpy(code.data() + at, bytes.begin(), bytes.size());
}

}  // namespace

bool tls_sequence_ok(std::span<const uint8_t> code, uint64_t r_offset, unsigned from, bool is64,
                     unsigned call_type) {
  if (r_offset > code.size()) return false;
  auto o = static_cast<int64_t>(r_offset);
  switch (from) {
    case R_X86_64_TLSGD: return gd_form(code, o, is64, call_type) != DynForm::none;
    case R_X86_64_TLSLD: return ld_form(code, o, is64, call_type) != DynForm::none;
    case R_X86_64_GOTTPOFF: return ie_ok(code, o, is64);
    case R_X86_64_GOTPC32_TLSDESC: return desc_ok(code, o);
    case R_X86_64_TLSDESC_CALL: return has(code, o, {0xff, 0x10});
    default: return false;
  }
}

bool tls_rewrite(std::span<uint8_t> code, uint64_t r_offset, unsigned from, unsigned to, bool is64,
                 unsigned call_type, const TlsValues &v, bool *skip_next) {
  *skip_next = false;
  if (r_offset > code.size()) return false;
  auto o = static_cast<int64_t>(r_offset);
  bool le = to == R_X86_64_TPOFF32;
  if (!le && to != R_X86_64_GOTTPOFF) return false;
  // The PC-relative GOT displacement of a field at FIELD.
  auto got_rel = [&](int64_t field) { return v.got - (v.place + (field - o) + 4); };
  switch (from) {
    case R_X86_64_TLSGD: {
      DynForm f = gd_form(code, o, is64, call_type);
      if (f == DynForm::none) return false;
      if (f == DynForm::small64) {
        write(
            code, o - 4,
            {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, static_cast<uint8_t>(le ? 0x8d : 0x03),
             static_cast<uint8_t>(le ? 0x80 : 0x05), 0, 0, 0, 0});
        put32(&code[o + 8], le ? v.tpoff : got_rel(o + 8));
      } else if (f == DynForm::x32) {
        // clang-format off
        write(code, o - 3, {0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48,
                            static_cast<uint8_t>(le ? 0x8d : 0x03),
                            static_cast<uint8_t>(le ? 0x80 : 0x05), 0, 0, 0, 0});
        // clang-format on
        put32(&code[o + 8], le ? v.tpoff : got_rel(o + 8));
      } else {
        // clang-format off
        write(code, o - 3, {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48,
                            static_cast<uint8_t>(le ? 0x8d : 0x03),
                            static_cast<uint8_t>(le ? 0x80 : 0x05), 0, 0, 0, 0,
                            0x66, 0x0f, 0x1f, 0x44, 0, 0});
        // clang-format on
        put32(&code[o + 9], le ? v.tpoff : got_rel(o + 9));
      }
      *skip_next = true;
      return true;
    }
    case R_X86_64_TLSLD: {
      if (!le) return false;
      DynForm f = ld_form(code, o, is64, call_type);
      if (f == DynForm::none) return false;
      if (f == DynForm::small64)
        write(code, o - 3, {0x66, 0x66, 0x66, 0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0});
      else if (f == DynForm::x32)
        write(code, o - 3, {0x0f, 0x1f, 0x40, 0x00, 0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0});
      else
        write(code, o - 3, {0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0,
                            0,    0,    0x64, 0x48, 0x8b, 0x04, 0x25, 0,    0, 0, 0});
      *skip_next = true;
      return true;
    }
    case R_X86_64_GOTPC32_TLSDESC: {
      if (!desc_ok(code, o)) return false;
      if (le) {
        uint8_t rex = code[o - 3], modrm = code[o - 1];
        code[o - 3] = static_cast<uint8_t>(0x48 | ((rex >> 2) & 1));
        code[o - 2] = 0xc7;
        code[o - 1] = static_cast<uint8_t>(0xc0 | ((modrm >> 3) & 7));
        put32(&code[o], v.tpoff);
      } else {
        code[o - 2] = 0x8b;
        put32(&code[o], got_rel(o));
      }
      return true;
    }
    case R_X86_64_TLSDESC_CALL:
      if (!has(code, o, {0xff, 0x10})) return false;
      code[o] = 0x66;
      code[o + 1] = 0x90;
      return true;
    case R_X86_64_GOTTPOFF: {
      if (!le || !ie_ok(code, o, is64)) return false;
      uint8_t op = code[o - 2], reg = code[o - 1] >> 3;
      uint8_t *prefix = o >= 3 ? &code[o - 3] : nullptr;
      if (op == 0x8b || reg == 4) {
        // mov: load the immediate; add to %rsp or %r12: add the immediate.
        if (prefix != nullptr) {
          if (*prefix == 0x4c)
            *prefix = 0x49;
          else if (!is64 && *prefix == 0x44)
            *prefix = 0x41;
        }
        code[o - 2] = op == 0x8b ? 0xc7 : 0x81;
        code[o - 1] = op == 0x8b ? static_cast<uint8_t>(0xc0 | reg) : 0xc4;
      } else {
        // add to another register: lea of the offset from it into itself.
        if (prefix != nullptr) {
          if (*prefix == 0x4c)
            *prefix = 0x4d;
          else if (!is64 && *prefix == 0x44)
            *prefix = 0x45;
        }
        code[o - 2] = 0x8d;
        code[o - 1] = static_cast<uint8_t>(0x80 | reg | (reg << 3));
      }
      put32(&code[o], v.tpoff);
      return true;
    }
    default: return false;
  }
}

unsigned char *kept_contents(xol *abfd, xol_section *sec) {
  // Read (checked against the file) into a heap block, then copied into
  // the descriptor's memory, which lives as long as the section.
  unsigned char *heap = nullptr;
  if (sec->size == 0 || !xol_malloc_and_get_section(abfd, sec, &heap)) return nullptr;
  auto *kept = static_cast<unsigned char *>(xol_alloc(abfd, sec->size));
  if (kept != nullptr) std::memcpy(kept, heap, sec->size);
  std::free(heap);
  return kept;
}

unsigned tls_get_addr_call_type(xol *abfd, const elf_internal_shdr *symtab_hdr,
                                elf_link_hash_entry **sym_hashes, const elf_internal_rela *rel,
                                const elf_internal_rela *relend, bool is64) {
  if (rel + 1 >= relend || sym_hashes == nullptr) return 0;
  const elf_internal_rela *next = rel + 1;
  uint64_t symndx = is64 ? elf64_r_sym(next->r_info) : elf32_r_sym(next->r_info);
  uint64_t count = symtab_hdr->sh_entsize != 0 ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  if (symndx < symtab_hdr->sh_info || symndx >= count) return 0;
  elf_link_hash_entry *h = sym_hashes[symndx - symtab_hdr->sh_info];
  if (h == nullptr || h->root.root.string == nullptr ||
      std::strncmp(h->root.root.string, "__tls_get_addr", 14) != 0)
    return 0;
  return static_cast<unsigned>(next->r_info & 0xff);
}

namespace {

const char *reloc_name(unsigned type) {
  const xol_reloc_howto *howto = howto_of_type(x86_64_relocs, type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "";
}

}  // namespace

bool tls_transition(xol *abfd, xol_link_info *info, xol_section *sec, const uint8_t *contents,
                    const elf_internal_shdr *symtab_hdr, elf_link_hash_entry **sym_hashes,
                    unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                    const elf_internal_rela *relend, elf_link_hash_entry *h, uint64_t r_symndx) {
  unsigned from = *r_type;
  TlsDecision d = tls_decide(from, info->executable, h, tls_type, contents != nullptr);
  if (d.to == from) return true;
  if (d.check) {
    const uint8_t *code = transition_code(abfd, sec, contents);
    bool is64 = xol_elf::backend(abfd)->size_info->elf_class == ELF_CLASS64;
    unsigned call = tls_get_addr_call_type(abfd, symtab_hdr, sym_hashes, rel, relend, is64);
    uint64_t size = sec->size;
    if (code == nullptr ||
        !tls_sequence_ok(std::span<const uint8_t>(code, size), rel->r_offset, from, is64, call)) {
      elf_x86_64_link_hash_table *t = x86_64_table(info);
      return transition_failed(abfd, sec, symtab_hdr, t != nullptr ? &t->sym_cache : nullptr, h,
                               r_symndx, rel->r_offset, reloc_name(from), reloc_name(d.to));
    }
  }
  *r_type = d.to;
  return true;
}

}  // namespace xol_x86
