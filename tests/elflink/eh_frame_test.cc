// Frame editing on clang-made objects: the inputs are added to an ELF link,
// placed by a small fixed layout, edited by the discard pass, relocated
// here (the x86-64 PC32/64 relocations of frame sections) and written by
// the frame writers into an image.  llvm-dwarfdump must read the image's
// .eh_frame cleanly with as many CIEs and FDEs as ld.lld's link of the
// same objects, and every .eh_frame_hdr pair must name an FDE whose PC
// begin is the pair's start address, in sorted order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

using namespace xol_test;

std::vector<std::string> *g_messages = nullptr;
void record_einfo(const char *format, ...) {
  if (g_messages != nullptr) g_messages->push_back(format);
}
bool take_element(xol_link_info *, xol *, const char *, xol **) { return true; }
bool yes_def(xol_link_info *, xol_link_hash_entry *, xol *, xol_section *, xol_vma) { return true; }

std::string q(const std::string &s) { return "'" + s + "'"; }

uint32_t le32(const std::string &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The output section an input section goes to, or null for none.
const char *output_name(const xol_section *s) {
  if ((s->flags & SECF_ALLOC) == 0) return nullptr;
  static const char *const kPrefixes[] = {".text",   ".eh_frame", ".gcc_except_table",
                                          ".rodata", ".data",     ".bss"};
  for (const char *p : kPrefixes)
    if (std::strncmp(s->name, p, std::strlen(p)) == 0) return p;
  return nullptr;
}

// A link of objects driven as a client linker would drive it, up to the
// frame sections.
class FrameLink {
 public:
  explicit FrameLink(const std::string &name, bool shared = false,
                     const char *target = "elf64-x86-64")
      : path(temp_path(name)) {
    xol_init();
    g_messages = &messages;
    is64 = std::strcmp(target, "elf64-x86-64") == 0;
    out = xol_openw(path.c_str(), target);
    EXPECT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
    out->flags = FILEF_EXECUTABLE | FILEF_DEMAND_PAGED;
    EXPECT_TRUE(xol_set_arch_mach(out, xol_arch_i386, is64 ? XOL_MACH_X86_64 : XOL_MACH_I386));
    cb.add_archive_element = take_element;
    cb.multiple_definition = yes_def;
    cb.einfo = record_einfo;
    info.callbacks = &cb;
    info.output = out;
    info.shared = shared;
    info.executable = !shared;
    info.eh_frame_hdr = 1;
    info.inputs_tail = &info.inputs;
    info.hash = xol_link_hash_table_create(out);
    EXPECT_TRUE(info.hash != nullptr && xol_section_already_linked_table_init());
    // The client's linker-made input holds .eh_frame_hdr.
    maker = xol_openw(temp_path(name + ".maker").c_str(), target);
    EXPECT_TRUE(maker != nullptr && xol_set_format(maker, xol_format_object));
    hdr = xol_make_section_with_flags(maker, ".eh_frame_hdr",
                                      SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_HAS_CONTENTS |
                                          SECF_LINKER_CREATED | SECF_IN_MEMORY);
    table()->eh_info.hdr_sec = hdr;
  }
  ~FrameLink() {
    if (info.hash != nullptr) xol_link_hash_table_free(out, info.hash);
    xol_section_already_linked_table_free();
    if (out != nullptr) xol_close(out);
    if (maker != nullptr) xol_close(maker);
    for (xol *in : inputs) xol_close(in);
    g_messages = nullptr;
  }
  elf_link_hash_table *table() { return reinterpret_cast<elf_link_hash_table *>(info.hash); }

  void add(const std::string &obj) {
    names.push_back(std::make_unique<std::string>(obj));
    xol *in = open_object(*names.back());
    ASSERT_NE(in, nullptr) << obj;
    inputs.push_back(in);
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      xol_section_already_linked(in, s, &info);
    ASSERT_TRUE(xol_link_add_symbols(in, &info)) << obj;
    *info.inputs_tail = in;
    info.inputs_tail = &in->next_link_input;
  }

  // Output sections in a fixed order, a megabyte apart; every placed
  // input section gets its output section and offset.
  void place() {
    static const char *const kOrder[] = {
        ".text", ".rodata", ".gcc_except_table", ".eh_frame_hdr", ".eh_frame", ".data", ".bss"};
    xol_vma vma = 0x200000;
    for (const char *n : kOrder) {
      uint32_t flags = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
      if (!std::strcmp(n, ".text")) flags |= SECF_CODE | SECF_READONLY;
      if (!std::strcmp(n, ".bss")) flags = SECF_ALLOC;
      xol_section *o = xol_make_section_with_flags(out, n, flags);
      o->vma = o->lma = vma;
      o->alignment_power = 3;
      vma += 0x100000;
      outputs[n] = o;
    }
    hdr->output_section = outputs[".eh_frame_hdr"];
    for (xol *in : inputs)
      for (xol_section *s = in->sections; s != nullptr; s = s->next) {
        if (s->output_section != nullptr) continue;  // discarded group member
        const char *n = output_name(s);
        if (n == nullptr) continue;
        xol_section *o = outputs[n];
        uint64_t align = uint64_t{1} << s->alignment_power;
        uint64_t at = (o->size + align - 1) / align * align;
        s->output_section = o;
        s->output_offset = at;
        o->size = at + s->size;
      }
  }

  // Sizes the output's .eh_frame again after editing.
  void resize() {
    xol_section *o = outputs[".eh_frame"];
    o->size = 0;
    for (xol *in : inputs)
      for (xol_section *s = in->sections; s != nullptr; s = s->next)
        if (s->output_section == o) {
          s->output_offset = o->size;
          o->size += s->size;
        }
    outputs[".eh_frame_hdr"]->size = hdr->size;
  }

  // The relocated bytes of S, with room for its edited size.
  std::vector<unsigned char> relocated(xol *in, xol_section *s) {
    uint64_t raw = s->raw_size != 0 ? s->raw_size : s->size;
    std::vector<unsigned char> buf(std::max(raw, s->size));
    EXPECT_TRUE(xol_get_section_contents(in, s, buf.data(), 0, raw));
    // The section keeps its relocations, which point into the symbols.
    std::vector<xol_symbol *> &syms = symtabs[in];
    if (syms.empty()) {
      syms.resize(xol_get_symtab_upper_bound(in) / sizeof(xol_symbol *) + 1);
      xol_canonicalize_symtab(in, syms.data());
    }
    std::vector<xol_reloc *> rels(xol_get_reloc_upper_bound(in, s) / sizeof(xol_reloc *) + 1);
    int64_t n = xol_canonicalize_reloc(in, s, rels.data(), syms.data());
    xol_vma place = s->output_section->vma + s->output_offset;
    for (int64_t i = 0; i < n; i++) {
      const xol_reloc *r = rels[i];
      const xol_symbol *sym = *r->symbol;
      xol_vma value = 0;
      if (sym->section->output_section != nullptr)
        value = sym->value + sym->section->output_section->vma + sym->section->output_offset;
      if (xol_is_und_section(sym->section)) {
        auto *h = xol_link_hash_lookup(info.hash, sym->name, false, false, true);
        if (h != nullptr && h->type == xol_link_hash_type_defined && h->section->output_section)
          value = h->value + h->section->output_section->vma + h->section->output_offset;
      }
      uint64_t v = value + r->addend;
      if (!is64) {
        // i386: REL records, the addend in the field.
        uint32_t field;
        std::memcpy(&field, &buf[r->offset], 4);
        v += static_cast<int32_t>(field);
        uint32_t w = static_cast<uint32_t>(v);
        if (r->howto->type == 2)  // R_386_PC32
          w = static_cast<uint32_t>(v - (place + r->offset));
        else if (r->howto->type == 9)  // R_386_GOTOFF
          w = static_cast<uint32_t>(v - got_address());
        else if (r->howto->type != 1)  // R_386_32
          ADD_FAILURE() << r->howto->type;
        std::memcpy(&buf[r->offset], &w, 4);
        continue;
      }
      switch (r->howto->type) {
        case 1: std::memcpy(&buf[r->offset], &v, 8); break;  // R_X86_64_64
        case 10:                                             // R_X86_64_32
        case 11: {                                           // R_X86_64_32S
          uint32_t w = static_cast<uint32_t>(v);
          std::memcpy(&buf[r->offset], &w, 4);
          break;
        }
        case 2: {  // R_X86_64_PC32
          uint32_t w = static_cast<uint32_t>(v - (place + r->offset));
          std::memcpy(&buf[r->offset], &w, 4);
          break;
        }
        case 24: {  // R_X86_64_PC64
          uint64_t w = v - (place + r->offset);
          std::memcpy(&buf[r->offset], &w, 8);
          break;
        }
        default: ADD_FAILURE() << "relocation type " << r->howto->type;
      }
    }
    return buf;
  }

  xol_vma got_address() {
    auto *h = xol_link_hash_lookup(info.hash, "_GLOBAL_OFFSET_TABLE_", false, false, true);
    if (h == nullptr || h->type != xol_link_hash_type_defined) return 0;
    return h->value + h->section->output_section->vma + h->section->output_offset;
  }

  // Writes every frame section and the header, and the image.
  void write() {
    for (xol *in : inputs)
      for (xol_section *s = in->sections; s != nullptr; s = s->next)
        if (s->output_section == outputs[".eh_frame"]) {
          std::vector<unsigned char> buf = relocated(in, s);
          ASSERT_TRUE(_xol_elf_write_section_eh_frame(out, &info, s, buf.data())) << s->name;
        }
    ASSERT_TRUE(_xol_elf_write_section_eh_frame_hdr(out, &info));
    // Code bytes do not matter to the frame readers.
    std::vector<unsigned char> zeros(outputs[".text"]->size);
    if (!zeros.empty())
      ASSERT_TRUE(xol_set_section_contents(out, outputs[".text"], zeros.data(), 0, zeros.size()));
    fde_count = table()->eh_info.fde_count;
    xol_link_hash_table_free(out, info.hash);
    info.hash = nullptr;
    ASSERT_TRUE(xol_close(out));
    out = nullptr;
    outputs.clear();
  }

  // Discard, strip and size, then write: the whole frame path.
  void run() {
    place();
    xol_elf_discard_info(out, &info);
    ASSERT_TRUE(_xol_elf_maybe_strip_eh_frame_hdr(&info));
    if (table()->eh_info.hdr_sec == nullptr) outputs[".eh_frame_hdr"]->size = 0;
    resize();
    hdr_vma = outputs[".eh_frame_hdr"]->vma;
    eh_vma = outputs[".eh_frame"]->vma;
    write();
  }

  std::string path;
  xol *out = nullptr;
  xol *maker = nullptr;
  xol_section *hdr = nullptr;
  xol_link_callbacks cb{};
  xol_link_info info{};
  std::vector<xol *> inputs;
  std::vector<std::unique_ptr<std::string>> names;
  std::map<std::string, xol_section *> outputs;
  std::map<xol *, std::vector<xol_symbol *>> symtabs;
  std::vector<std::string> messages;
  // Kept when the output is closed.
  xol_vma hdr_vma = 0, eh_vma = 0;
  uint32_t fde_count = 0;
  bool is64 = true;
};

struct Counts {
  int cies = 0, fdes = 0;
  bool clean = false;
};

// CIEs and FDEs as llvm-dwarfdump reads them; clean when it says nothing
// on its error stream.
Counts dwarfdump_counts(const std::string &file) {
  Counts c;
  int status = 0;
  std::string err = file + ".dd.err";
  std::string text = run_output("llvm-dwarfdump --eh-frame " + q(file) + " 2>" + q(err), &status);
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    if (line.size() > 4 && line.compare(line.size() - 4, 4, " CIE") == 0) c.cies++;
    if (line.find(" FDE cie=") != std::string::npos) c.fdes++;
  }
  c.clean = status == 0 && read_file(err).empty();
  return c;
}

// ld.lld's link of the same objects.
Counts lld_counts(const std::vector<std::string> &objs, const std::string &out, bool shared) {
  std::string cmd = "ld.lld --eh-frame-hdr --unresolved-symbols=ignore-all -o " + q(out);
  cmd += shared ? " -shared" : " -e 0";
  for (const std::string &o : objs) cmd += " " + q(o);
  EXPECT_EQ(run(cmd), 0) << cmd;
  return dwarfdump_counts(out);
}

// The bytes of SECTION of FILE from llvm-readelf's hex dump (llvm-objcopy
// refuses the images whose empty segments start past the end of the
// file).
std::string dumped_bytes(const std::string &file, const char *section) {
  std::string text = run_output(std::string("llvm-readelf -x ") + section + " " + q(file));
  std::string bytes;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // "0xADDRESS hex hex hex hex ascii": up to four groups of 8 digits.
    if (line.compare(0, 2, "0x") != 0) continue;
    size_t pos = line.find(' ');
    for (int group = 0; group < 4 && pos != std::string::npos; group++) {
      ++pos;
      size_t stop = line.find(' ', pos);
      std::string hex = line.substr(pos, stop == std::string::npos ? stop : stop - pos);
      if (hex.empty() || hex.size() > 8 || hex.size() % 2 != 0 ||
          hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        break;
      for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      pos = stop;
    }
  }
  return bytes;
}

// Checks the written .eh_frame_hdr of FILE against its .eh_frame: a
// sorted table of FDE_COUNT pairs, each pointing to an FDE whose
// pc-relative PC begin is the pair's start.
void check_header(const std::string &file, xol_vma hdr_vma, xol_vma eh_vma, uint32_t fde_count) {
  std::string h = dumped_bytes(file, ".eh_frame_hdr");
  std::string eh = dumped_bytes(file, ".eh_frame");
  ASSERT_GE(h.size(), 12u);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(static_cast<uint8_t>(h[1]), 0x1b);
  EXPECT_EQ(static_cast<uint8_t>(h[2]), 0x03);
  EXPECT_EQ(static_cast<uint8_t>(h[3]), 0x3b);
  EXPECT_EQ(hdr_vma + 4 + static_cast<int32_t>(le32(h, 4)), eh_vma);
  ASSERT_EQ(le32(h, 8), fde_count);
  ASSERT_EQ(h.size(), 12 + 8 * size_t{fde_count});
  int64_t previous = INT64_MIN;
  for (uint32_t i = 0; i < fde_count; i++) {
    int64_t start = static_cast<int32_t>(le32(h, 12 + 8 * i));
    int64_t fde = static_cast<int32_t>(le32(h, 16 + 8 * i));
    EXPECT_LE(previous, start) << "pair " << i;
    previous = start;
    uint64_t off = hdr_vma + fde - eh_vma;
    ASSERT_LT(off + 12, eh.size()) << "pair " << i;
    EXPECT_NE(le32(eh, off + 4), 0u) << "pair " << i << " is not on an FDE";
    int64_t pc = static_cast<int32_t>(le32(eh, off + 8));
    EXPECT_EQ(eh_vma + off + 8 + pc, hdr_vma + start) << "pair " << i;
  }
}

struct Case {
  const char *name;
  std::vector<std::pair<const char *, const char *>> sources;  // language, text
  const char *flags;
  bool shared;
  bool i386 = false;
};

const Case kCases[] = {
    // Equal CIEs of two C objects become one.
    {"two-c",
     {{"c", "int fa(int x) { return x + 1; }\nint fa2(int x) { return x - 1; }\n"},
      {"c", "int fb(int x) { return x * 3; }\n"}},
     "-O1",
     false},
    // The FDE of the copy of an inline function in a discarded group goes.
    {"comdat",
     {{"c++", "inline int twice(int x) { return x * 2; }\nint fa(int x) { return twice(x); }\n"},
      {"c++", "inline int twice(int x) { return x * 2; }\nint fb(int x) { return twice(x); }\n"}},
     "-O0",
     false},
    // Personality and LSDA: a "zPLR" CIE per object, merged, beside "zR".
    {"exceptions",
     {{"c++",
       "void t(int);\nint ga(int x) { try { t(x); } catch (int e) { return e; } "
       "return 0; }\n"},
      {"c++",
       "void t(int);\nint gb(int x) { try { t(x); } catch (...) { return 1; } "
       "return 0; }\nint plain(int x) { return x; }\n"}},
     "-O1",
     false},
    // Function sections in reverse source order: the table is sorted.
    {"sections",
     {{"c", "int z1(int x) { return x; }\nint z2(int x) { return x + 2; }\n"},
      {"c", "int a1(int x) { return x * 5; }\n"}},
     "-O1 -ffunction-sections",
     false},
    // A shared link of PIC objects keeps its pc-relative frames.
    {"shared",
     {{"c++", "inline int twice(int x) { return x * 2; }\nint fa(int x) { return twice(x); }\n"},
      {"c++",
       "void t(int);\nint gb(int x) { try { t(x); } catch (...) { return 1; } "
       "return 0; }\n"}},
     "-O0 -fPIC",
     true},
    // The 32-bit class: 4-byte pointers, REL relocations.
    {"i386",
     {{"c++", "inline int twice(int x) { return x * 2; }\nint fa(int x) { return twice(x); }\n"},
      {"c++",
       "inline int twice(int x) { return x * 2; }\nvoid t(int);\n"
       "int gb(int x) { try { t(x); } catch (...) { return twice(1); } return 0; }\n"}},
     "-O0",
     false,
     true},
};

class EhFrameLink : public ::testing::TestWithParam<Case> {};

TEST_P(EhFrameLink, AgreesWithLld) {
  const Case &c = GetParam();
  std::vector<std::string> objs;
  for (size_t i = 0; i < c.sources.size(); i++)
    objs.push_back(compile(
        c.sources[i].second, std::string(c.name) + "-" + std::to_string(i) + ".o",
        std::string(c.i386 ? "--target=i386-linux-gnu " : "--target=x86_64-linux-gnu ") + c.flags,
        c.sources[i].first));
  for (const std::string &o : objs) ASSERT_FALSE(o.empty());
  Counts want = lld_counts(objs, temp_path(std::string(c.name) + ".lld"), c.shared);
  ASSERT_TRUE(want.clean);

  FrameLink link(std::string(c.name) + ".out", c.shared, c.i386 ? "elf32-i386" : "elf64-x86-64");
  for (const std::string &o : objs) link.add(o);
  ASSERT_NO_FATAL_FAILURE(link.run());
  EXPECT_TRUE(link.messages.empty()) << link.messages.front();
  Counts got = dwarfdump_counts(link.path);
  EXPECT_TRUE(got.clean) << read_file(link.path + ".dd.err");
  EXPECT_EQ(got.cies, want.cies);
  EXPECT_EQ(got.fdes, want.fdes);
  EXPECT_EQ(link.fde_count, static_cast<uint32_t>(want.fdes));
  check_header(link.path, link.hdr_vma, link.eh_vma, static_cast<uint32_t>(want.fdes));
}

INSTANTIATE_TEST_SUITE_P(Objects, EhFrameLink, ::testing::ValuesIn(kCases), [](const auto &p) {
  std::string n = p.param.name;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

// Hand-made frame sections: one CIE and one FDE for f, each field
// replaceable.
struct Frames {
  std::string version = "1", aug = "zR", code_align = ".uleb128 1";
  std::string aug_data = ".uleb128 1\n .byte 0x1b";
  std::string cie_insns = ".byte 0x0c, 7, 8, 0x90, 1";
  std::string cie_pointer = ".long fde + 4 - cie";
  std::string pc = ".long f - .\n .long 4";
  std::string fde_aug = ".uleb128 0";
  std::string fde_insns = ".byte 0x41";  // DW_CFA_advance_loc 1
  std::string after;                     // bytes after the FDE
  std::string func = "f";
  std::string cie_align = ".balign 8";
  std::string type = "@unwind";  // the x86-64 section type; i386 has @progbits

  std::string source() const {
    std::string src =
        ".text\n.globl f\nf: ret\n.byte 0,0,0\n"
        ".section .eh_frame,\"a\"," +
        type +
        "\n"
        "cie:\n .long cie_end - cie - 4\n .long 0\n .byte " +
        version + "\n .asciz \"" + aug + "\"\n " + code_align + "\n .sleb128 -8\n .byte 16\n " +
        aug_data + "\n " + cie_insns + "\n " + cie_align +
        "\ncie_end:\n"
        "fde:\n .long fde_end - fde - 4\n " +
        cie_pointer + "\n " + pc + "\n " + fde_aug + "\n " + fde_insns +
        "\n .balign 8\nfde_end:\n" + after + "\n";
    for (size_t at = 0; (at = src.find('f', at)) != std::string::npos;) {
      // Every "f" that names the function.
      bool word = (at == 0 || !std::isalnum(static_cast<unsigned char>(src[at - 1]))) &&
                  (at + 1 == src.size() || !std::isalnum(static_cast<unsigned char>(src[at + 1])) ||
                   src[at + 1] == ':');
      if (word && src[at - 1] != '.') {
        src.replace(at, 1, func);
        at += func.size();
      } else {
        ++at;
      }
    }
    return src;
  }
};

struct EdgeCase {
  const char *name;
  std::function<void(Frames &)> edit;
  bool shared;
  bool edited;          // the section is still an edited frame section
  const char *message;  // the one einfo message expected, or null
  bool table;
};

const char kErrorIn[] = "%P: error in %B(%A); no .eh_frame_hdr table will be created.\n";
const char kEncoding[] = "%P: fde encoding in %B(%A) prevents .eh_frame_hdr table being created.\n";

const EdgeCase kEdges[] = {
    {"plain", [](Frames &) {}, false, true, nullptr, true},
    {"version_2", [](Frames &f) { f.version = "2"; }, false, false, kErrorIn, false},
    {"version_3", [](Frames &f) { f.version = "3"; }, false, true, nullptr, true},
    {"augmentation_of_20", [](Frames &f) { f.aug = "zRSSSSSSSSSSSSSSSSSS"; }, false, false,
     kErrorIn, false},
    {"augmentation_of_19", [](Frames &f) { f.aug = "zRSSSSSSSSSSSSSSSSS"; }, false, true, nullptr,
     true},
    {"unknown_letter", [](Frames &f) { f.aug = "zRX"; }, false, false, kErrorIn, false},
    {"set_loc_in_cie", [](Frames &f) { f.cie_insns = ".byte 0x01\n .long 0"; }, false, false,
     kErrorIn, false},
    {"unknown_opcode", [](Frames &f) { f.fde_insns = ".byte 0x3f"; }, false, false, kErrorIn,
     false},
    {"truncated_operand", [](Frames &f) { f.fde_insns = ".byte 0x0c\n .fill 6, 1, 0x87"; }, false,
     false, kErrorIn, false},
    {"vendor_opcodes", [](Frames &f) { f.fde_insns = ".byte 0x2e, 8, 0x2f, 1, 2, 0x2d"; }, false,
     true, nullptr, true},
    {"cie_pointer_nowhere", [](Frames &f) { f.cie_pointer = ".long fde + 8 - cie"; }, false, false,
     kErrorIn, false},
    {"cie_pointer_before_section", [](Frames &f) { f.cie_pointer = ".long 0x1000"; }, false, false,
     kErrorIn, false},
    {"length_of_2", [](Frames &f) { f.after = ".long 2\n .short 0"; }, false, false, kErrorIn,
     false},
    {"length_past_section", [](Frames &f) { f.after = ".long 64\n .long 0"; }, false, false,
     kErrorIn, false},
    {"dwarf64_length", [](Frames &f) { f.after = ".long 0xffffffff\n .long 0"; }, false, false,
     kErrorIn, false},
    {"bytes_after_terminator", [](Frames &f) { f.after = ".long 0\n .long 0"; }, false, false,
     kErrorIn, false},
    // A kept 4-byte terminator after entries padded to 8 bytes.
    {"terminator_in_64_bit", [](Frames &f) { f.after = ".long 0"; }, false, false, kErrorIn, false},
    // The personality pointer beyond the 8-bit offset field.
    {"personality_offset_past_255",
     [](Frames &f) {
       f.aug = "zPR";
       f.code_align = ".fill 250, 1, 0x80\n .byte 0";
       f.aug_data = ".uleb128 6\n .byte 0x1b\n .long f - .\n .byte 0x1b";
     },
     false, false, kErrorIn, false},
    {"personality_without_relocation",
     [](Frames &f) {
       f.aug = "zPR";
       f.aug_data = ".uleb128 6\n .byte 0x1b\n .long 0\n .byte 0x1b";
     },
     false, false, kErrorIn, false},
    {"text_relative", [](Frames &f) { f.aug_data = ".uleb128 1\n .byte 0x23"; }, false, true,
     kEncoding, false},
    {"data_relative_without_got", [](Frames &f) { f.aug_data = ".uleb128 1\n .byte 0x3b"; }, false,
     true, kEncoding, false},
    {"aligned_in_shared_link", [](Frames &f) { f.aug_data = ".uleb128 1\n .byte 0x50"; }, true,
     false, kErrorIn, false},
    {"absolute_in_shared_link",
     [](Frames &f) {
       f.aug = "";
       f.aug_data = "";
       f.pc = ".quad f\n .quad 4";
       f.fde_aug = "";
     },
     true, true, nullptr, true},
};

class EhFrameEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EhFrameEdges, EditedOrLeftAlone) {
  const EdgeCase &c = GetParam();
  Frames f;
  c.edit(f);
  std::string obj = compile(f.source(), std::string("edge-") + c.name + ".o",
                            "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  FrameLink link(std::string("edge-") + c.name, c.shared);
  link.add(obj);
  link.place();
  xol_section *eh = xol_get_section_by_name(link.inputs[0], ".eh_frame");
  uint64_t size = eh->size;
  xol_elf_discard_info(link.out, &link.info);
  EXPECT_EQ(eh->info_kind == xol_section_info_kind_eh_frame, c.edited);
  ASSERT_EQ(link.messages.size(), c.message != nullptr ? 1u : 0u);
  if (c.message != nullptr) EXPECT_EQ(link.messages[0], c.message);
  EXPECT_EQ(link.table()->eh_info.table, c.table);
  if (!c.edited) {
    // Left as it came: every offset maps to itself.
    EXPECT_EQ(eh->size, size);
    for (xol_vma off : {0, 8, 24, 32})
      EXPECT_EQ(_xol_elf_section_offset(link.out, &link.info, eh, off), off);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, EhFrameEdges, ::testing::ValuesIn(kEdges),
                         [](const auto &p) { return std::string(p.param.name); });

// In a shared link an absolute FDE is made pc-relative: its relocation is
// no longer needed, and the CIE gains "zR" (4 bytes, padded to 8).  The
// written frames read back with the function's address.
TEST(EhFrameEdit, AbsoluteFdeBecomesRelativeInSharedLink) {
  Frames f;
  f.aug = "";
  f.aug_data = "";
  f.cie_align = "";
  f.pc = ".quad f\n .quad 4";
  f.fde_aug = "";
  std::string obj = compile(f.source(), "absolute.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  FrameLink link("absolute.out", true);
  link.add(obj);
  link.place();
  xol_section *eh = xol_get_section_by_name(link.inputs[0], ".eh_frame");
  ASSERT_TRUE(xol_elf_discard_info(link.out, &link.info));
  // The CIE, 18 bytes, gains "zR" and its two data bytes and is padded to
  // 24; the FDE at 18 (25 bytes, a length byte more) is padded to 32.
  EXPECT_EQ(eh->raw_size, 48u);
  EXPECT_EQ(eh->size, 56u);
  EXPECT_EQ(_xol_elf_section_offset(link.out, &link.info, eh, 18 + 8), static_cast<xol_vma>(-2));
  EXPECT_EQ(_xol_elf_section_offset(link.out, &link.info, eh, 18 + 24), 24u + 24u + 1u);
  EXPECT_EQ(_xol_elf_section_offset(link.out, &link.info, eh, 48), 56u);
  ASSERT_TRUE(_xol_elf_maybe_strip_eh_frame_hdr(&link.info));
  link.resize();
  xol_vma text = link.outputs[".text"]->vma;
  link.hdr_vma = link.outputs[".eh_frame_hdr"]->vma;
  link.eh_vma = link.outputs[".eh_frame"]->vma;
  ASSERT_NO_FATAL_FAILURE(link.write());
  std::string text_dump = run_output("llvm-dwarfdump --eh-frame " + q(link.path));
  EXPECT_NE(text_dump.find("Augmentation:          \"zR\""), std::string::npos) << text_dump;
  char pc[64];
  std::snprintf(pc, sizeof pc, "pc=%08llx...%08llx", static_cast<unsigned long long>(text),
                static_cast<unsigned long long>(text + 4));
  EXPECT_NE(text_dump.find(pc), std::string::npos) << text_dump;
  check_header(link.path, link.hdr_vma, link.eh_vma, 1);
}

// Trailing DW_CFA_nop bytes are dropped and the FDE padded again.
TEST(EhFrameEdit, TrailingPaddingIsDropped) {
  Frames f;
  f.fde_insns = ".byte 0x41\n .fill 16, 1, 0";
  std::string obj = compile(f.source(), "padded.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  FrameLink link("padded.out");
  link.add(obj);
  link.place();
  xol_section *eh = xol_get_section_by_name(link.inputs[0], ".eh_frame");
  ASSERT_TRUE(xol_elf_discard_info(link.out, &link.info));
  EXPECT_EQ(eh->raw_size, 24u + 40u);
  EXPECT_EQ(eh->size, 24u + 24u);
}

// CIEs whose instructions are too long to be compared are never merged;
// shorter equal ones are, and the second copy's offsets map to -1.
TEST(EhFrameEdit, LongInstructionsAreNotMerged) {
  for (bool long_insns : {false, true}) {
    Frames f;
    if (long_insns) f.cie_insns = ".byte 0x0c, 7, 8, 0x90, 1\n .fill 50, 1, 0x0a";
    std::vector<std::string> objs;
    for (const char *n : {"a", "b"}) {
      f.func = n;
      objs.push_back(compile(f.source(), std::string("long-") + n + (long_insns ? "1" : "0") + ".o",
                             "--target=x86_64-linux-gnu", "assembler"));
    }
    FrameLink link(std::string("long") + (long_insns ? "1" : "0"));
    for (const std::string &o : objs) link.add(o);
    link.place();
    xol_elf_discard_info(link.out, &link.info);
    xol_section *second = xol_get_section_by_name(link.inputs[1], ".eh_frame");
    EXPECT_EQ(_xol_elf_section_offset(link.out, &link.info, second, 4),
              long_insns ? 4 : static_cast<xol_vma>(-1))
        << long_insns;
  }
}

// One input that cannot be indexed turns the table off for the whole
// link: the header keeps only the .eh_frame pointer (bytes 2 and 3 0xff).
// The frames of the other input are still edited and written.
TEST(EhFrameEdit, OneBadInputLeavesAHeaderWithoutTable) {
  Frames good, bad;
  bad.version = "2";
  bad.func = "g";
  std::string a = compile(good.source(), "hdr-good.o", "--target=x86_64-linux-gnu", "assembler");
  std::string b = compile(bad.source(), "hdr-bad.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(a.empty() || b.empty());
  FrameLink link("hdr-off.out");
  link.add(a);
  link.add(b);
  ASSERT_NO_FATAL_FAILURE(link.run());
  std::string h = dumped_bytes(link.path, ".eh_frame_hdr");
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(h[2]), 0xff);
  EXPECT_EQ(static_cast<uint8_t>(h[3]), 0xff);
  EXPECT_EQ(link.hdr_vma + 4 + static_cast<int32_t>(le32(h, 4)), link.eh_vma);
  Counts got = dwarfdump_counts(link.path);
  EXPECT_TRUE(got.clean);
  EXPECT_EQ(got.cies, 2);
  EXPECT_EQ(got.fdes, 2);
}

// Frames with nothing but a terminator make no header section.
TEST(EhFrameEdit, NoFramesNoHeader) {
  std::string obj = compile(".text\nret\n.section .eh_frame,\"a\",@unwind\n.long 0\n", "bare.o",
                            "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  FrameLink link("bare.out");
  link.add(obj);
  link.place();
  xol_elf_discard_info(link.out, &link.info);
  ASSERT_TRUE(_xol_elf_maybe_strip_eh_frame_hdr(&link.info));
  EXPECT_EQ(link.table()->eh_info.hdr_sec, nullptr);
  EXPECT_NE(link.hdr->flags & SECF_EXCLUDE, 0u);
}

// Writing a section a second time adds no pairs beyond the FDE count.
TEST(EhFrameEdit, NeverMorePairsThanFdes) {
  Frames f;
  std::string obj = compile(f.source(), "twice.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  FrameLink link("twice.out");
  link.add(obj);
  link.place();
  xol_elf_discard_info(link.out, &link.info);
  ASSERT_TRUE(_xol_elf_maybe_strip_eh_frame_hdr(&link.info));
  link.resize();
  xol_section *eh = xol_get_section_by_name(link.inputs[0], ".eh_frame");
  for (int i = 0; i < 2; i++) {
    std::vector<unsigned char> buf = link.relocated(link.inputs[0], eh);
    ASSERT_TRUE(_xol_elf_write_section_eh_frame(link.out, &link.info, eh, buf.data()));
  }
  EXPECT_EQ(link.table()->eh_info.array_count, 1u);
  EXPECT_EQ(link.table()->eh_info.fde_count, 1u);
}

// A data-relative FDE start is the GOT symbol's address plus the stored
// value: the table entry names the function.
TEST(EhFrameEdit, DataRelativeStartFromTheGot) {
  Frames f;
  f.aug_data = ".uleb128 1\n .byte 0x3b";
  f.pc = ".long f@GOTOFF\n .long 4";
  f.after = ".data\n .long 0";
  f.type = "@progbits";
  std::string obj = compile(f.source(), "datarel.o", "--target=i386-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  FrameLink link("datarel.out", false, "elf32-i386");
  link.add(obj);
  auto *got = xol_link_hash_lookup(link.info.hash, "_GLOBAL_OFFSET_TABLE_", true, false, false);
  ASSERT_NE(got, nullptr);
  got->type = xol_link_hash_type_defined;
  got->section = xol_get_section_by_name(link.inputs[0], ".data");
  got->value = 0;
  ASSERT_NO_FATAL_FAILURE(link.run());
  EXPECT_TRUE(link.messages.empty());
  std::string h = dumped_bytes(link.path, ".eh_frame_hdr");
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(le32(h, 8), 1u);
  EXPECT_EQ(link.hdr_vma + static_cast<int32_t>(le32(h, 12)), 0x200000u);  // f, first in .text
}

// In a shared link the absolute LSDA pointers of non-PIC objects become
// pc-relative ('L' encoding 0x1c) and still name the same tables.  (The
// large code model makes every absolute pointer eight bytes wide, which a
// shared object can relocate.)
TEST(EhFrameEdit, AbsoluteLsdaBecomesRelativeInSharedLink) {
  std::string obj = compile(
      "void t(int);\nint ga(int x) { try { t(x); } catch (int e) { return e; } return 0; }\n",
      "lsda.o", "--target=x86_64-linux-gnu -fno-pic -mcmodel=large -O1", "c++");
  ASSERT_FALSE(obj.empty());
  std::string dumps[2];
  for (bool shared : {false, true}) {
    FrameLink link(std::string("lsda") + (shared ? "-shared" : "") + ".out", shared);
    link.add(obj);
    ASSERT_NO_FATAL_FAILURE(link.run());
    dumps[shared] = run_output("llvm-dwarfdump --eh-frame " + q(link.path));
  }
  auto field = [](const std::string &text, const char *name) {
    size_t at = text.find(name);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(field(dumps[0], "Augmentation data:"),
            "Augmentation data:     00 00 00 00 00 00 00 00 00 00 1C");
  EXPECT_EQ(field(dumps[1], "Augmentation data:"),
            "Augmentation data:     00 00 00 00 00 00 00 00 00 1C 1C");
  std::string lsda = field(dumps[0], "LSDA Address:");
  EXPECT_NE(lsda, "LSDA Address: 0000000000000000");
  EXPECT_EQ(field(dumps[1], "LSDA Address:"), lsda);
}

// A personality routine that binds locally: its absolute pointer becomes
// pc-relative in a shared link (its relocation is no longer needed) and
// still names the routine.
TEST(EhFrameEdit, LocalPersonalityBecomesRelativeInSharedLink) {
  Frames f;
  f.aug = "zPR";
  // An eight-byte absolute pointer, which a shared object can relocate.
  f.aug_data = ".uleb128 10\n .byte 0x04\n .quad pers\n .byte 0x1b";
  f.after = ".text\npers: ret";
  std::string obj = compile(f.source(), "pers.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string dumps[2];
  for (bool shared : {false, true}) {
    FrameLink link(std::string("pers") + (shared ? "-shared" : "") + ".out", shared);
    link.add(obj);
    link.place();
    xol_elf_discard_info(link.out, &link.info);
    xol_section *eh = xol_get_section_by_name(link.inputs[0], ".eh_frame");
    // The pointer sits at byte 18 of the CIE: after the length, id,
    // version, "zPR", the alignments, the column, the size and the
    // encoding.
    EXPECT_EQ(_xol_elf_section_offset(link.out, &link.info, eh, 18),
              shared ? static_cast<xol_vma>(-2) : 18u);
    ASSERT_TRUE(_xol_elf_maybe_strip_eh_frame_hdr(&link.info));
    link.resize();
    link.hdr_vma = link.outputs[".eh_frame_hdr"]->vma;
    link.eh_vma = link.outputs[".eh_frame"]->vma;
    ASSERT_NO_FATAL_FAILURE(link.write());
    dumps[shared] = run_output("llvm-dwarfdump --eh-frame " + q(link.path));
  }
  auto field = [](const std::string &text, const char *name) {
    size_t at = text.find(name);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(field(dumps[0], "Personality Address:"), "Personality Address: 0000000000200004");
  EXPECT_EQ(field(dumps[1], "Personality Address:"), "Personality Address: 0000000000200004");
  EXPECT_EQ(field(dumps[0], "Augmentation data:").substr(0, 25), "Augmentation data:     04");
  EXPECT_EQ(field(dumps[1], "Augmentation data:").substr(0, 25), "Augmentation data:     1C");
}

}  // namespace
