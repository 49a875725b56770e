// The COFF final link in-process: clang objects of both machines, wrapped
// into the image form the PE targets read, linked by a small client (the
// output's sections named after the inputs' up to "$", placed one after
// another) into PE images.  Every relocation of the originals against a
// global must reach the same symbol + offset as in lld-link's image of
// the same objects; relocatable output must read back in llvm-readobj and
// link with lld-link; directives, debug type merging, file and ".bf"
// chains, base files and bad indexes are checked on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <xol/xol.h>

#include "coff/coff-final-link.h"
#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

using pe_test::get16;
using pe_test::get32;

std::vector<std::string> einfo_messages;
void collect(const char *format, ...) { einfo_messages.push_back(format); }

bool is_x64(const std::string &machine) { return machine == "x86_64"; }
const char *target_of(const std::string &machine) {
  return is_x64(machine) ? "pei-x86-64" : "pei-i386";
}

// The output section an input section goes to: its name up to "$".
std::string output_name(const char *name) {
  std::string n = name;
  size_t dollar = n.find('$');
  return dollar == std::string::npos ? n : n.substr(0, dollar);
}

struct LinkOptions {
  bool relocatable = false;
  std::string entry;
  FILE *base_file = nullptr;
  xol_strip_mode strip = xol_strip_mode_none;
  bool task_link = false;
};

// One in-process link.
struct PeLink {
  xol_link_callbacks callbacks{};
  xol_link_info info{};
  xol *output = nullptr;
  std::vector<xol *> inputs;
  std::string path;
  bool x64;
  static inline std::vector<std::string> undefined, messages;

  PeLink(const std::string &machine, const std::string &out) : path(out), x64(is_x64(machine)) {
    output = xol_openw(path.c_str(), target_of(machine));
    EXPECT_NE(output, nullptr);
    xol_set_format(output, xol_format_object);
    xol_set_arch_mach(output, xol_arch_i386, x64 ? XOL_MACH_X86_64 : XOL_MACH_I386);
    undefined.clear();
    messages.clear();
    callbacks.add_archive_element = [](xol_link_info *, xol *, const char *, xol **) {
      return true;
    };
    callbacks.multiple_definition = [](xol_link_info *, xol_link_hash_entry *h, xol *,
                                       xol_section *section, xol_vma) {
      // The symbols of a dropped link-once copy are no duplicates.
      if (section == nullptr || section->kept_section == nullptr)
        messages.push_back(std::string("multiple definition of ") + h->root.string);
      return true;
    };
    callbacks.multiple_common = [](xol_link_info *, xol_link_hash_entry *, xol *,
                                   xol_link_hash_type, xol_vma) { return true; };
    callbacks.undefined_symbol = [](xol_link_info *, const char *name, xol *, xol_section *,
                                    xol_vma, bool) {
      undefined.push_back(name);
      return false;
    };
    callbacks.reloc_overflow = [](xol_link_info *, xol_link_hash_entry *, const char *,
                                  const char *, xol_vma, xol *, xol_section *,
                                  xol_vma) { return false; };
    callbacks.unattached_reloc = [](xol_link_info *, const char *name, xol *, xol_section *,
                                    xol_vma) {
      messages.push_back(std::string("unattached ") + name);
      return true;
    };
    callbacks.einfo = collect;
    einfo_messages.clear();
    info.callbacks = &callbacks;
    info.output = output;
    info.hash = xol_link_hash_table_create(output);
    info.inputs_tail = &info.inputs;
    info.discard = xol_discard_mode_none;
    EXPECT_NE(info.hash, nullptr);
    xol_section_already_linked_table_init();
  }
  ~PeLink() {
    xol_section_already_linked_table_free();
    if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
    if (output != nullptr) xol_close(output);
    for (xol *in : inputs) xol_close(in);
  }
  bool add(const std::string &file) {
    xol *in = xol_openr(file.c_str(), output->target->name);
    if (in == nullptr || !xol_check_format(in, xol_format_object)) {
      ADD_FAILURE() << file;
      if (in != nullptr) xol_close(in);
      return false;
    }
    inputs.push_back(in);
    *info.inputs_tail = in;
    info.inputs_tail = &in->next_link_input;
    // Duplicates are dropped first, so that their symbols are not added.
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      xol_section_already_linked(in, s, &info);
    return xol_link_add_symbols(in, &info);
  }
  // Places every kept input section and links; closes the output.
  bool link(const LinkOptions &o) {
    info.relocatable = o.relocatable;
    info.executable = !o.relocatable;
    info.base_file = o.base_file;
    info.strip = o.strip;
    info.task_link = o.task_link;
    const uint64_t base = x64 ? 0x140000000ull : 0x400000;
    if (!o.relocatable) {
      pe_optional_header &h = xol_coff::pe_data(output)->optional_header;
      h.ImageBase = base;
      h.SectionAlignment = 0x1000;
      h.FileAlignment = 0x200;
      h.MajorSubsystemVersion = 6;
      h.MajorOperatingSystemVersion = 6;
      h.Subsystem = 3;
      h.SizeOfStackReserve = 0x100000;
      h.SizeOfStackCommit = 0x1000;
      h.SizeOfHeapReserve = 0x100000;
      h.SizeOfHeapCommit = 0x1000;
      xol_set_file_flags(output, FILEF_EXECUTABLE | FILEF_DEMAND_PAGED);
    }
    std::vector<std::pair<std::string, std::vector<xol_section *>>> groups;
    for (xol *in : inputs)
      for (xol_section *s = in->sections; s != nullptr; s = s->next) {
        if (s->output_section != nullptr) continue;  // discarded duplicate
        std::string name = output_name(s->name);
        if (!o.relocatable && (name == ".drectve" || (s->flags & SECF_EXCLUDE) != 0 ||
                               name.rfind(".debug", 0) == 0 || name == ".llvm_addrsig"))
          continue;
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto &p) { return p.first == name; });
        if (g == groups.end()) {
          groups.push_back({name, {}});
          g = groups.end() - 1;
        }
        g->second.push_back(s);
      }
    uint64_t rva = 0x1000;
    for (auto &[name, sections] : groups) {
      uint32_t flags = 0;
      for (xol_section *s : sections)
        flags |= s->flags & (SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_CODE | SECF_DATA |
                             SECF_READONLY | SECF_DEBUGGING);
      xol_section *os = xol_make_section_anyway_with_flags(output, keep(name), flags);
      if (os == nullptr) return false;
      uint64_t size = 0;
      unsigned align = 0;
      for (xol_section *s : sections) {
        uint64_t a = uint64_t(1) << s->alignment_power;
        size = (size + a - 1) & ~(a - 1);
        s->output_section = os;
        s->output_offset = size;
        size += s->size;
        align = std::max(align, s->alignment_power);
        xol_link_order *p = xol_new_link_order(output, os);
        p->type = xol_link_order_type_indirect;
        p->section = s;
        p->offset = s->output_offset;
        p->size = s->size;
      }
      os->alignment_power = align;
      xol_set_section_size(output, os, size);
      os->vma = os->lma = o.relocatable ? 0 : base + rva;
      rva += (size + 0xfff) & ~uint64_t(0xfff);
      if (size == 0) rva += 0x1000;
    }
    if (!o.entry.empty()) {
      xol_link_hash_entry *e = xol_link_hash_lookup(info.hash, o.entry.c_str(), false, false, true);
      if (e == nullptr || e->type != xol_link_hash_type_defined) return false;
      xol_set_start_address(output,
                            e->value + e->section->output_section->vma + e->section->output_offset);
    }
    bool ok = xol_final_link(output, &info);
    xol_link_hash_table_free(output, info.hash);
    info.hash = nullptr;
    bool closed = xol_close(output);
    output = nullptr;
    return ok && closed;
  }
  const char *keep(const std::string &s) {
    names.push_back(std::make_unique<std::string>(s));
    return names.back()->c_str();
  }
  std::vector<std::unique_ptr<std::string>> names;
};

// A clang object of SOURCE for MACHINE and its wrapped form.
struct Object {
  std::string original, wrapped;
};
Object make_object(const std::string &machine, const std::string &source, const std::string &name,
                   const std::string &flags = "", bool cxx = false) {
  std::string obj =
      xol_test::compile(source, name + "-" + machine + ".obj",
                        "--target=" + machine + "-pc-windows-msvc -O1 " + flags, cxx ? "c++" : "c");
  EXPECT_FALSE(obj.empty());
  std::string wrapped = xol_test::temp_path(name + "-" + machine + ".img");
  xol_test::write_file(wrapped, pe_test::wrap_object(xol_test::read_file(obj), true));
  return {obj, wrapped};
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

using pe_test::Image;
using pe_test::image_symbols;
using pe_test::object_relocs;
using pe_test::Reloc;

std::vector<std::string> resolved(const std::vector<Object> &objects, const std::string &image) {
  std::vector<std::string> originals;
  for (const Object &o : objects) originals.push_back(o.original);
  return pe_test::resolved(originals, image);
}

const char kMain[] =
    "extern int counter; extern int add(int, int); extern const char *names[];\n"
    "int table[4] = {1, 2, 3, 4};\n"
    "int *ptr = &counter; int *mid = &table[2];\n"
    "int (*fp)(int, int) = add;\n"
    "const char *msg = \"hello\";\n"
    "__declspec(selectany) int pick = 5;\n"
    "int start(void) { return add(table[2], *ptr) + fp(1, 2) + msg[1] + pick + *mid +"
    " names[1][0]; }\n";
const char kLib[] =
    "int counter = 7;\n"
    "__declspec(selectany) int pick = 5;\n"
    "const char *names[] = {\"one\", \"two\", \"hello\"};\n"
    "static int twice(int x) { return 2 * x + counter; }\n"
    "int add(int a, int b) { return twice(a) + b + counter + pick; }\n";
const char kInlineA[] =
    "inline int shared_inline(int x) { return x * 5 + 1; }\n"
    "int use_a(int x) { return shared_inline(x); }\n"
    "extern int use_b(int);\n"
    "extern \"C\" int start(void) { return use_a(1) + use_b(2); }\n";
const char kInlineB[] =
    "inline int shared_inline(int x) { return x * 5 + 1; }\n"
    "int use_b(int x) { return shared_inline(x) + 3; }\n";

struct ProgramCase {
  const char *name;
  std::vector<std::pair<const char *, bool>> sources;  // text, C++
  const char *flags;
};

// Every relocation against a global reaches the same place as in
// lld-link's image; the entry point names the same function; the image's
// symbol table lists the same defined globals.
TEST(CoffFinalLink, RelocationsResolveAsInLldLink) {
  const ProgramCase cases[] = {
      {"plain", {{kMain, false}, {kLib, false}}, ""},
      {"fsections", {{kMain, false}, {kLib, false}}, "-ffunction-sections -fdata-sections"},
      {"inline", {{kInlineA, true}, {kInlineB, true}}, ""},
  };
  for (const char *machine : {"x86_64", "i686"}) {
    for (const ProgramCase &c : cases) {
      SCOPED_TRACE(std::string(machine) + " " + c.name);
      std::string tag = std::string(c.name) + "-" + machine;
      std::vector<Object> objects;
      int n = 0;
      for (const auto &[text, cxx] : c.sources)
        objects.push_back(
            make_object(machine, text, tag + "-" + std::to_string(n++), c.flags, cxx));
      std::string entry = is_x64(machine) ? "start" : "_start";
      std::string ours = xol_test::temp_path(tag + "-xol.exe");
      {
        PeLink link(machine, ours);
        for (const Object &o : objects) ASSERT_TRUE(link.add(o.wrapped));
        ASSERT_TRUE(link.link({false, entry}))
            << (PeLink::messages.empty() ? "" : PeLink::messages[0]);
      }
      std::string theirs = xol_test::temp_path(tag + "-lld.exe");
      std::string cmd =
          "lld-link /entry:start /subsystem:console /nodefaultlib /debug:symtab "
          "/safeseh:no /out:" +
          quote(theirs);
      for (const Object &o : objects) cmd += " " + quote(o.original);
      ASSERT_EQ(xol_test::run(cmd), 0) << cmd;
      std::vector<std::string> a = resolved(objects, ours), b = resolved(objects, theirs);
      EXPECT_FALSE(a.empty());
      EXPECT_EQ(a, b);
      // The entry point is the same function.
      pe_test::Block ha = pe_test::readobj(ours, "--file-headers");
      pe_test::Block hb = pe_test::readobj(theirs, "--file-headers");
      uint64_t ea = ha.child("ImageOptionalHeader")->number("AddressOfEntryPoint");
      uint64_t eb = hb.child("ImageOptionalHeader")->number("AddressOfEntryPoint");
      Image ia(ours), ib(theirs);
      EXPECT_EQ(ea + ia.image_base, image_symbols(ours)[entry]);
      EXPECT_EQ(eb + ib.image_base, image_symbols(theirs)[entry]);
      // The same defined globals (lld-link keeps one of each).
      std::set<std::string> na, nb;
      for (auto &[k, v] : image_symbols(ours)) na.insert(k);
      for (auto &[k, v] : image_symbols(theirs)) nb.insert(k);
      for (const std::string &s : nb) EXPECT_TRUE(na.count(s)) << s;
    }
  }
}

// The object inside an image-form COFF file (the inverse of wrap_object):
// the 132 bytes in front of the COFF header dropped and every file offset
// moved back.
std::string unwrap_object(const std::string &image) {
  constexpr uint32_t kShift = 132;
  std::string out = image.substr(kShift);
  unsigned count = get16(out, 2);
  if (get32(out, 8) != 0) pe_test::put32(out, 8, get32(out, 8) - kShift);
  size_t headers = 20 + get16(out, 16);
  for (unsigned i = 0; i < count; i++) {
    size_t h = headers + 40 * i;
    for (size_t field : {20u, 24u, 28u})
      if (get32(out, h + field) != 0)
        pe_test::put32(out, h + field, get32(out, h + field) - kShift);
  }
  return out;
}

// A relocatable link of the wrapped objects: llvm-readobj reads the
// unwrapped output (its relocations name the same symbols as the
// originals'), and lld-link links it into an image whose relocations
// resolve as in lld-link's image of the originals.
TEST(CoffFinalLink, RelocatableOutputLinksWithLldLink) {
  for (const char *machine : {"x86_64", "i686"}) {
    SCOPED_TRACE(machine);
    std::string tag = std::string("reloc-") + machine;
    std::vector<Object> objects = {make_object(machine, kMain, tag + "-0"),
                                   make_object(machine, kLib, tag + "-1")};
    std::string partial = xol_test::temp_path(tag + "-r.img");
    {
      PeLink link(machine, partial);
      for (const Object &o : objects) ASSERT_TRUE(link.add(o.wrapped));
      ASSERT_TRUE(link.link({true, ""}));
    }
    std::string obj = xol_test::temp_path(tag + "-r.obj");
    xol_test::write_file(obj, unwrap_object(xol_test::read_file(partial)));
    int status = 0;
    std::string relocs =
        xol_test::run_output("llvm-readobj --relocations --symbols " + quote(obj), &status);
    ASSERT_EQ(status, 0) << relocs;
    std::multiset<std::string> ours, theirs;
    for (const Reloc &r : object_relocs(obj))
      if (r.symbol.rfind(".", 0) != 0) ours.insert(r.type + " " + r.symbol);
    for (const Object &o : objects)
      for (const Reloc &r : object_relocs(o.original))
        if (r.symbol.rfind(".", 0) != 0) theirs.insert(r.type + " " + r.symbol);
    EXPECT_EQ(ours, theirs);
    std::string image = xol_test::temp_path(tag + "-r.exe"),
                direct = xol_test::temp_path(tag + "-d.exe");
    std::string lld =
        "lld-link /entry:start /subsystem:console /nodefaultlib /debug:symtab /safeseh:no ";
    ASSERT_EQ(xol_test::run(lld + "/out:" + quote(image) + " " + quote(obj)), 0);
    ASSERT_EQ(xol_test::run(lld + "/out:" + quote(direct) + " " + quote(objects[0].original) + " " +
                            quote(objects[1].original)),
              0);
    std::vector<std::string> a = resolved(objects, image), b = resolved(objects, direct);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
  }
}

// After a final link the closed image describes the symbol table the link
// wrote: PointerToSymbolTable and NumberOfSymbols cover every entry, the
// globals come after the locals, and a weak external is written as an
// external (class 2).  The base file holds exactly the addresses of the
// absolute fields, as lld-link's base relocations list them.
TEST(CoffFinalLink, LinkedImageSymbolTableAndBaseFile) {
  const char weak[] =
      "__attribute__((weak)) int hook(void) { return 3; }\n"
      "int start(void) { return hook(); }\n";
  for (const char *machine : {"x86_64", "i686"}) {
    SCOPED_TRACE(machine);
    std::string tag = std::string("symtab-") + machine;
    std::string main_source = kMain;
    main_source.replace(main_source.find("int start"), 9, "int begin");
    std::vector<Object> objects = {make_object(machine, main_source, tag + "-0"),
                                   make_object(machine, kLib, tag + "-1"),
                                   make_object(machine, weak, tag + "-2")};
    std::string ours = xol_test::temp_path(tag + ".exe");
    std::string base = xol_test::temp_path(tag + ".base");
    FILE *bf = std::fopen(base.c_str(), "wb");
    ASSERT_NE(bf, nullptr);
    {
      PeLink link(machine, ours);
      for (const Object &o : objects) ASSERT_TRUE(link.add(o.wrapped));
      LinkOptions opt;
      opt.entry = is_x64(machine) ? "start" : "_start";
      opt.base_file = bf;
      ASSERT_TRUE(link.link(opt));
    }
    std::fclose(bf);
    std::string bytes = xol_test::read_file(ours);
    pe_test::Layout l = pe_test::layout(bytes);
    pe_test::Block symbols = pe_test::readobj(ours, "--symbols");
    uint64_t entries = 0;
    std::vector<std::string> classes;
    std::map<std::string, std::string> by_name;
    for (const pe_test::Block *sym : symbols.child("Symbols")->all("Symbol")) {
      entries += 1 + sym->number("AuxSymbolCount");
      // Global functions stay among their input's symbols; the others
      // come from the hash table at the end.
      if (sym->get("ComplexType").rfind("Function", 0) != 0)
        classes.push_back(sym->get("StorageClass"));
      by_name[sym->get("Name")] = sym->get("StorageClass");
    }
    EXPECT_NE(l.symtab, 0u);
    EXPECT_EQ(l.symbol_count, entries);
    // The string table follows the last entry: its length word counts it.
    uint64_t strings = l.symtab + 18 * entries;
    ASSERT_LE(strings + 4, bytes.size());
    EXPECT_EQ(strings + get32(bytes, strings), bytes.size());
    bool seen_external = false;
    for (const std::string &c : classes) {
      if (c.rfind("External", 0) == 0)
        seen_external = true;
      else if (seen_external)
        EXPECT_EQ(c.rfind("Static", 0), std::string::npos) << "a static after the globals";
    }
    std::string hook = is_x64(machine) ? "hook" : "_hook";
    EXPECT_EQ(by_name[hook].rfind("External (0x2)", 0), 0u) << by_name[hook];

    // The base file against lld-link's base relocations of the same link.
    std::string theirs = xol_test::temp_path(tag + "-lld.exe");
    std::string cmd =
        "lld-link /entry:start /subsystem:console /nodefaultlib /debug:symtab "
        "/safeseh:no /out:" +
        quote(theirs);
    for (const Object &o : objects) cmd += " " + quote(o.original);
    ASSERT_EQ(xol_test::run(cmd), 0);
    std::string raw = xol_test::read_file(base);
    ASSERT_EQ(raw.size() % 8, 0u);
    std::map<std::string, uint64_t> sa = image_symbols(ours), sb = image_symbols(theirs);
    // Each address named by its containing global.
    auto name_of = [](const std::map<std::string, uint64_t> &syms, uint64_t va) {
      std::string best;
      uint64_t at = 0;
      for (const auto &[n, v] : syms)
        if (v <= va && v >= at && n.find('@') == std::string::npos) best = n, at = v;
      return best + "+" + std::to_string(va - at);
    };
    std::multiset<std::string> fields, lld_fields;
    Image ia(ours), ib(theirs);
    for (size_t i = 0; i < raw.size(); i += 8) {
      uint64_t rva = 0;
      std::memcpy(&rva, raw.data() + i, 8);
      fields.insert(name_of(sa, rva + ia.image_base));
    }
    std::istringstream in(xol_test::run_output("llvm-readobj --coff-basereloc " + quote(theirs)));
    std::string line, type;
    while (std::getline(in, line)) {
      if (line.find("Type:") != std::string::npos) type = line;
      if (line.find("Address:") != std::string::npos && type.find("ABSOLUTE") == std::string::npos)
        lld_fields.insert(
            name_of(sb, std::stoull(line.substr(line.find("0x")), nullptr, 16) + ib.image_base));
    }
    EXPECT_FALSE(fields.empty());
    EXPECT_EQ(fields, lld_fields);
  }
}

// Directives of ".drectve": stack and heap sizes (hexadecimal, decimal,
// octal, with and without a commit), section attributes, steps over
// "-aligncomm:" and text it does not know, and a text that ends inside a
// directive.
TEST(CoffFinalLink, DirectivesSetSizesAndAttributes) {
  struct Case {
    const char *text;
    uint64_t stack_reserve, stack_commit, heap_reserve, heap_commit;
    bool mydata_writable, mycode_code;
  } cases[] = {
      {" -stack 0x200000,0x1000 -heap 0x300000,0x2000", 0x200000, 0x1000, 0x300000, 0x2000, true,
       false},
      {" /DEFAULTLIB:x -aligncomm:big,5 -stack 1048576 -attr .mydata R -attr .mycode RX", 1048576,
       0x1000, 0x100000, 0x1000, false, true},
      {" -heap 010,020 -attr .mydata WR -stack", 0, 0x1000, 8, 16, true, false},
      {" -attr", 0x100000, 0x1000, 0x100000, 0x1000, true, false},
      // Sizes of 2 GiB and more stay unsigned in the 64-bit fields.
      {" -stack 0x80000000,0x80001000 -heap 0xfffff000,4294967295", 0x80000000, 0x80001000,
       0xfffff000, 0xffffffff, true, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string source = std::string(
                             "__attribute__((section(\".mydata\"))) int mydata = 1;\n"
                             "__attribute__((section(\".mycode\"))) int mycode = 2;\n"
                             "__asm__(\".section .drectve,\\\"yn\\\"\\n.ascii \\\"") +
                         c.text +
                         "\\\"\\n.text\\n\");\n"
                         "int start(void) { return mydata + mycode; }\n";
    std::string tag = "drectve-" + std::to_string(n++);
    Object o = make_object("x86_64", source, tag);
    std::string out = xol_test::temp_path(tag + ".exe");
    {
      PeLink link("x86_64", out);
      ASSERT_TRUE(link.add(o.wrapped));
      ASSERT_TRUE(link.link({false, "start"}));
      // The attributes change the input sections.
      xol_section *mydata = xol_get_section_by_name(link.inputs[0], ".mydata");
      xol_section *mycode = xol_get_section_by_name(link.inputs[0], ".mycode");
      ASSERT_TRUE(mydata != nullptr && mycode != nullptr);
      EXPECT_EQ((mydata->flags & SECF_READONLY) == 0, c.mydata_writable);
      EXPECT_EQ((mycode->flags & SECF_CODE) != 0, c.mycode_code);
    }
    pe_test::Block h = pe_test::readobj(out, "--file-headers");
    const pe_test::Block *opt = h.child("ImageOptionalHeader");
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->number("SizeOfStackReserve"), c.stack_reserve);
    EXPECT_EQ(opt->number("SizeOfStackCommit"), c.stack_commit);
    EXPECT_EQ(opt->number("SizeOfHeapReserve"), c.heap_reserve);
    EXPECT_EQ(opt->number("SizeOfHeapCommit"), c.heap_commit);
  }
}

// A relocation whose symbol index lies outside its input's symbols (or
// names an aux entry) fails the link with the message; no crash.
TEST(CoffFinalLink, IllegalSymbolIndexFailsTheLink) {
  Object o = make_object("x86_64", kLib, "badindex");
  std::string bytes = xol_test::read_file(o.wrapped);
  pe_test::Layout l = pe_test::layout(bytes);
  for (uint32_t bad : {0x7fffffffu, l.symbol_count, 1u /* the aux entry of .text */}) {
    SCOPED_TRACE(bad);
    std::string edited = bytes;
    // The first record after the overflow record of the first section
    // with relocations.
    bool done = false;
    for (unsigned i = 0; i < l.section_count && !done; i++) {
      size_t h = l.sections + 40 * i;
      if ((get32(edited, h + 36) & 0x1000000u) == 0) continue;
      size_t first = get32(edited, h + 24) + 10;
      pe_test::put32(edited, first + 4, bad);
      done = true;
    }
    ASSERT_TRUE(done);
    std::string path = xol_test::temp_path("badindex-" + std::to_string(bad) + ".img");
    xol_test::write_file(path, edited);
    PeLink link("x86_64", xol_test::temp_path("badindex.exe"));
    ASSERT_TRUE(link.add(path));
    xol_test::StderrCapture capture;
    EXPECT_FALSE(link.link({false, "add"}));
    EXPECT_NE(capture.finish().find("illegal symbol index"), std::string::npos);
  }
}

// An input section whose contents or line numbers pass the end of its
// file fails the link with a message before any buffer is sized from it.
TEST(CoffFinalLink, SectionTablesPastTheFile) {
  Object o = make_object("x86_64", kLib, "pastfile");
  std::string bytes = xol_test::read_file(o.wrapped);
  size_t text = pe_test::section_header(bytes, ".text");
  ASSERT_NE(text, std::string::npos);
  struct Edit {
    size_t field;
    uint32_t value;
  } edits[] = {{16, 0x7fff0000u} /* SizeOfRawData */, {28, 0x100} /* line numbers at */};
  for (const Edit &e : edits) {
    SCOPED_TRACE(e.field);
    std::string edited = bytes;
    pe_test::put32(edited, text + e.field, e.value);
    if (e.field == 28) pe_test::put16(edited, text + 34, 0xfff0);
    std::string path = xol_test::temp_path("pastfile-" + std::to_string(e.field) + ".img");
    xol_test::write_file(path, edited);
    PeLink link("x86_64", xol_test::temp_path("pastfile.exe"));
    xol_test::StderrCapture capture;
    bool added = link.add(path);
    bool linked = added && link.link({false, "add"});
    std::string messages = capture.finish();
    EXPECT_FALSE(linked);
    EXPECT_TRUE(added);
    EXPECT_NE(messages.find("pass the end of the file"), std::string::npos) << messages;
  }
}

// A hand-made COFF object (x86-64) of the debugging records no compiler
// here writes.
struct CoffFixture {
  std::string symbols;
  unsigned count = 0;
  std::string lines;
  std::string text = std::string(16, '\x90');
  void sym(const char *name, uint32_t value, int16_t section, uint16_t type, uint8_t cls,
           std::vector<std::string> aux = {}) {
    std::string e(18, '\0');
    std::memcpy(&e[0], name, std::min<size_t>(8, std::strlen(name)));
    pe_test::put32(e, 8, value);
    pe_test::put16(e, 12, static_cast<uint16_t>(section));
    pe_test::put16(e, 14, type);
    e[16] = static_cast<char>(cls);
    e[17] = static_cast<char>(aux.size());
    symbols += e;
    for (const std::string &a : aux) symbols += a;
    count += 1 + static_cast<unsigned>(aux.size());
  }
  // An aux entry with 32-bit words at the given offsets.
  static std::string aux(std::vector<std::pair<size_t, uint32_t>> words) {
    std::string a(18, '\0');
    for (auto [at, v] : words) pe_test::put32(a, at, v);
    return a;
  }
  void line(uint32_t address_or_index, uint16_t number) {
    std::string l(6, '\0');
    pe_test::put32(l, 0, address_or_index);
    pe_test::put16(l, 4, number);
    lines += l;
  }
  std::string object() const {
    std::string f(20, '\0');
    pe_test::put16(f, 0, 0x8664);
    pe_test::put16(f, 2, 1);
    size_t text_at = 60, lines_at = text_at + text.size(), syms_at = lines_at + lines.size();
    pe_test::put32(f, 8, static_cast<uint32_t>(syms_at));
    pe_test::put32(f, 12, count);
    std::string h(40, '\0');
    std::memcpy(&h[0], ".text", 5);
    pe_test::put32(h, 16, static_cast<uint32_t>(text.size()));
    pe_test::put32(h, 20, static_cast<uint32_t>(text_at));
    pe_test::put32(h, 28, static_cast<uint32_t>(lines_at));
    pe_test::put16(h, 34, static_cast<uint16_t>(lines.size() / 6));
    pe_test::put32(h, 36, 0x60500020);
    std::string strings(4, '\0');
    pe_test::put32(strings, 0, 4);
    return f + h + text + lines + symbols + strings;
  }
};

// The same input twice over (its function renamed): a file symbol, the
// section, a function with .bf/.ef and line numbers, a structure tag with
// two members and .eos.  Output entries, computed by hand: the first
// input's 16 entries at 0-15; the second's tag and members merge into the
// first's, so its .file, .text, function, .bf and .ef take 16-25.
CoffFixture debug_fixture(const char *function) {
  CoffFixture c;
  c.sym(".file", 0, -2, 0, 103, {std::string("a.c").append(15, '\0')});             // 0
  c.sym(".text", 0, 1, 0, 3, {CoffFixture::aux({{0, 16}, {4, 0x20000}})});          // 2: 2 lines
  c.sym(function, 0, 1, 0x20, 2, {CoffFixture::aux({{4, 16}, {8, 0}, {12, 10}})});  // 4
  c.sym(".bf", 0, 1, 0, 101, {CoffFixture::aux({{4, 1}})});                         // 6
  c.sym(".ef", 8, 1, 0, 101, {CoffFixture::aux({{4, 2}})});                         // 8
  c.sym("point", 0, -2, 8, 10, {CoffFixture::aux({{4, 8 << 16}, {12, 16}})});       // 10
  c.sym("x", 0, -2, 4, 8);                                                          // 12
  c.sym("y", 4, -2, 4, 8);                                                          // 13
  c.sym(".eos", 8, -2, 0, 102, {CoffFixture::aux({{0, 10}, {4, 8 << 16}})});        // 14
  c.line(4, 0);
  c.line(2, 1);
  return c;
}

// The same tag twice in one input is written twice: only an earlier
// input's type stands in for a later one.
TEST(CoffFinalLink, SameTagTwiceInOneInputIsKept) {
  CoffFixture c = debug_fixture("f");
  c.sym("point", 0, -2, 8, 10, {CoffFixture::aux({{4, 8 << 16}, {12, 22}})});  // 16
  c.sym("x", 0, -2, 4, 8);                                                     // 18
  c.sym("y", 4, -2, 4, 8);                                                     // 19
  c.sym(".eos", 8, -2, 0, 102, {CoffFixture::aux({{0, 16}, {4, 8 << 16}})});   // 20
  std::string path = xol_test::temp_path("twice.img");
  xol_test::write_file(path, pe_test::wrap_object(c.object(), true));
  std::string out = xol_test::temp_path("twice.exe");
  {
    PeLink link("x86_64", out);
    ASSERT_TRUE(link.add(path));
    ASSERT_TRUE(link.link({false, "f"}));
  }
  std::string b = xol_test::read_file(out);
  pe_test::Layout l = pe_test::layout(b);
  ASSERT_EQ(l.symbol_count, 22u);
  for (unsigned i : {10u, 16u}) EXPECT_EQ(b.compare(l.symtab + 18 * i, 6, "point\0", 6), 0) << i;
  // The second .eos names the second tag.
  EXPECT_EQ(get32(b, l.symtab + 18 * 21), 16u);
}

// A name looked up with create but never defined or referenced is still
// new when the globals are written: the link is refused with a message.
TEST(CoffFinalLink, EntryNeverDefinedOrReferenced) {
  Object o = make_object("x86_64", kLib, "newentry");
  PeLink link("x86_64", xol_test::temp_path("newentry.exe"));
  ASSERT_TRUE(link.add(o.wrapped));
  ASSERT_NE(xol_link_hash_lookup(link.info.hash, "only_looked_up", true, true, false), nullptr);
  xol_test::StderrCapture capture;
  EXPECT_FALSE(link.link({false, "add"}));
  EXPECT_NE(capture.finish().find("only_looked_up"), std::string::npos);
}

TEST(CoffFinalLink, DebugTypesMergedAndChainsAcrossInputs) {
  std::vector<std::string> paths;
  for (const char *fn : {"f", "g"}) {
    std::string p = xol_test::temp_path(std::string("debug-") + fn + ".img");
    xol_test::write_file(p, pe_test::wrap_object(debug_fixture(fn).object(), true));
    paths.push_back(p);
  }
  std::string out = xol_test::temp_path("debug-merge.exe");
  {
    PeLink link("x86_64", out);
    for (const std::string &p : paths) ASSERT_TRUE(link.add(p));
    ASSERT_TRUE(link.link({false, "f"}));
  }
  std::string b = xol_test::read_file(out);
  pe_test::Layout l = pe_test::layout(b);
  ASSERT_EQ(l.symbol_count, 26u);
  auto entry = [&](unsigned i) { return l.symtab + 18 * i; };
  auto name = [&](unsigned i) {
    return std::string(b.data() + entry(i), strnlen(b.data() + entry(i), 8));
  };
  auto value = [&](unsigned i) { return get32(b, entry(i) + 8); };
  struct Expect {
    unsigned index;
    const char *name;
  } names[] = {{0, ".file"},  {2, ".text"}, {4, "f"},    {6, ".bf"},   {8, ".ef"},
               {10, "point"}, {12, "x"},    {13, "y"},   {14, ".eos"}, {16, ".file"},
               {18, ".text"}, {20, "g"},    {22, ".bf"}, {24, ".ef"}};
  for (const Expect &e : names) EXPECT_EQ(name(e.index), e.name) << e.index;
  // File chain: the first points at the second, the last at the end of
  // the inputs' entries.
  EXPECT_EQ(value(0), 16u);
  EXPECT_EQ(value(16), 26u);
  // End indexes: f's at the tag (10), the tag's past its members (16),
  // g's past the second input (its tag merged away); .eos names the tag.
  EXPECT_EQ(get32(b, entry(5) + 12), 10u);
  EXPECT_EQ(get32(b, entry(11) + 12), 16u);
  EXPECT_EQ(get32(b, entry(15)), 10u);
  EXPECT_EQ(get32(b, entry(21) + 12), 26u);
  // .bf chain: the first .bf's aux names the second .bf; the last is 0.
  EXPECT_EQ(get32(b, entry(7) + 12), 22u);
  EXPECT_EQ(get32(b, entry(23) + 12), 0u);
  // Line numbers: openers name the functions' output indexes, lines move
  // with the section (the second input's .text at offset 16), and each
  // function's aux entry points at its opener.
  size_t text = pe_test::section_header(b, ".text");
  ASSERT_NE(text, std::string::npos);
  uint32_t lines = get32(b, text + 28);
  ASSERT_EQ(get16(b, text + 34), 4u);
  // (Line addresses are the output addresses, modulo 2^32.)
  const uint32_t expected[4][2] = {
      {4, 0}, {uint32_t(0x140001002), 1}, {20, 0}, {uint32_t(0x140001012), 1}};
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(get32(b, lines + 6 * i), expected[i][0]) << i;
    EXPECT_EQ(get16(b, lines + 6 * i + 4), expected[i][1]) << i;
  }
  EXPECT_EQ(get32(b, entry(5) + 8), lines);
  EXPECT_EQ(get32(b, entry(21) + 8), lines + 12);
}

// A weak external whose aux entry names no symbol entry of its input (past
// the table, an aux entry, the weak external itself at index 0's file
// symbol...) resolves to 0; the link goes on.
TEST(CoffFinalLink, WeakExternalWithBadDefaultIndex) {
  const char source[] =
      "__attribute__((weak)) int hook(void) { return 3; }\n"
      "int start(void) { return hook(); }\n";
  // (i386: address 0 is in reach of the call's 32-bit displacement.)
  Object o = make_object("i686", source, "weakbad");
  std::string bytes = xol_test::read_file(o.wrapped);
  pe_test::Layout l = pe_test::layout(bytes);
  size_t aux = std::string::npos;
  for (uint32_t i = 0; i < l.symbol_count; i += 1 + uint8_t(bytes[l.symtab + 18 * i + 17]))
    if (bytes.compare(l.symtab + 18 * i, 6, std::string("_hook\0", 6)) == 0 &&
        uint8_t(bytes[l.symtab + 18 * i + 16]) == 105)
      aux = l.symtab + 18 * (i + 1);
  ASSERT_NE(aux, std::string::npos);
  for (uint32_t bad : {0x7fffffffu, l.symbol_count, 1u, 0u}) {
    SCOPED_TRACE(bad);
    std::string edited = bytes;
    pe_test::put32(edited, aux, bad);
    std::string path = xol_test::temp_path("weakbad-" + std::to_string(bad) + ".img");
    xol_test::write_file(path, edited);
    std::string out = xol_test::temp_path("weakbad-" + std::to_string(bad) + ".exe");
    PeLink link("i686", out);
    ASSERT_TRUE(link.add(path));
    EXPECT_TRUE(link.link({false, "_start"}));
  }
}

// The client's relocation pieces: against a symbol in a relocatable link
// an output record naming the symbol, with the addend stored in the
// field; against a section, or outside a relocatable link, refused with
// a message.
TEST(CoffFinalLink, RelocationPieces) {
  Object o = make_object("x86_64", kLib, "pieces");
  struct Case {
    bool relocatable;
    xol_link_order_type type;
    bool ok;
  } cases[] = {{true, xol_link_order_type_symbol_reloc, true},
               {true, xol_link_order_type_section_reloc, false},
               {false, xol_link_order_type_symbol_reloc, false}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    std::string out = xol_test::temp_path("pieces-" + std::to_string(n++) + ".img");
    PeLink link("x86_64", out);
    ASSERT_TRUE(link.add(o.wrapped));
    // A section of its own holding one 8-byte field.
    xol_section *os = xol_make_section_anyway_with_flags(
        link.output, ".piece", SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS | SECF_DATA);
    ASSERT_NE(os, nullptr);
    xol_set_section_size(link.output, os, 8);
    xol_link_order *p = xol_new_link_order(link.output, os);
    static xol_link_order_reloc piece;
    piece = {XOL_RELOC_64, nullptr, "counter", 0x10};
    p->type = c.type;
    p->offset = 0;
    p->size = 8;
    p->reloc = &piece;
    xol_test::StderrCapture capture;
    EXPECT_EQ(link.link({c.relocatable, c.relocatable ? "" : "add"}), c.ok);
    std::string messages = capture.finish();
    if (!c.ok) {
      EXPECT_NE(messages.find("relocation pieces"), std::string::npos) << messages;
      continue;
    }
    std::string obj = xol_test::temp_path("pieces.obj");
    xol_test::write_file(obj, unwrap_object(xol_test::read_file(out)));
    bool found = false;
    for (const Reloc &r : object_relocs(obj))
      if (r.type == "IMAGE_REL_AMD64_ADDR64" && r.symbol == "counter" && r.offset == 0)
        found = true;
    EXPECT_TRUE(found);
    std::string b = xol_test::read_file(obj);
    std::string field;
    for (unsigned i = 0; i < get16(b, 2); i++) {
      size_t h = 20 + get16(b, 16) + 40 * i;
      if (b.compare(h, 7, ".piece\0", 7) == 0) field = b.substr(get32(b, h + 20), 8);
    }
    EXPECT_EQ(field, std::string("\x10\0\0\0\0\0\0\0", 8));
  }
}

// A relocation against a global defined in an excluded section is
// reported through einfo with "%X" (the link is marked as failed there).
TEST(CoffFinalLink, DiscardedSectionReference) {
  const char source[] =
      "__asm__(\".section .gone,\\\"dn\\\"\\n.globl _gone_sym\\n_gone_sym: .long 1\\n.text\\n\");\n"
      "extern int gone_sym;\n"
      "int start(void) { return gone_sym; }\n";
  Object o = make_object("i686", source, "discarded");
  PeLink link("i686", xol_test::temp_path("discarded.exe"));
  ASSERT_TRUE(link.add(o.wrapped));
  link.link({false, "_start"});
  bool reported = false;
  for (const std::string &m : einfo_messages)
    if (m.rfind("%X", 0) == 0 && m.find("defined in discarded section") != std::string::npos)
      reported = true;
  EXPECT_TRUE(reported);
}

// Strip and task-link modes: with every symbol stripped the image has no
// symbol table; a task link writes the defined globals as statics.
TEST(CoffFinalLink, StripAndTaskLink) {
  std::vector<Object> objects = {make_object("x86_64", kMain, "modes-0"),
                                 make_object("x86_64", kLib, "modes-1")};
  for (bool task : {false, true}) {
    SCOPED_TRACE(task);
    std::string out =
        xol_test::temp_path(std::string("modes-") + (task ? "task" : "strip") + ".exe");
    {
      PeLink link("x86_64", out);
      for (const Object &o : objects) ASSERT_TRUE(link.add(o.wrapped));
      LinkOptions opt;
      opt.entry = "start";
      opt.strip = task ? xol_strip_mode_none : xol_strip_mode_all;
      opt.task_link = task;
      ASSERT_TRUE(link.link(opt));
    }
    std::string b = xol_test::read_file(out);
    pe_test::Layout l = pe_test::layout(b);
    if (!task) {
      EXPECT_EQ(l.symbol_count, 0u);
      EXPECT_EQ(l.symtab, 0u);
      EXPECT_NE(get16(b, l.coff + 18) & 0x8, 0);
      continue;
    }
    pe_test::Block symbols = pe_test::readobj(out, "--symbols");
    unsigned statics = 0;
    for (const pe_test::Block *sym : symbols.child("Symbols")->all("Symbol")) {
      if (sym->get("Name") == "counter" || sym->get("Name") == "add" ||
          sym->get("Name") == "start") {
        EXPECT_EQ(sym->get("StorageClass").rfind("Static", 0), 0u) << sym->get("Name");
        statics++;
      }
    }
    EXPECT_EQ(statics, 3u);
  }
}

// Two inputs holding a COMDAT section of one name, for each selection:
// the second copy is dropped as its selection says, with the duplicate
// handler's message when sizes or contents differ where they must not;
// a no-duplicates section is kept twice and its symbol defined twice.
TEST(CoffFinalLink, DuplicateComdatSelections) {
  struct Case {
    const char *selection, *second;  // the second copy's data
    const char *message;             // expected einfo format, or ""
    bool dropped;
  } cases[] = {
      {"discard", ".long 1, 2", "", true},
      {"same_size", ".long 2", "", true},
      {"same_size", ".long 1, 2", "%B: duplicate section `%A' has different size\n", true},
      {"same_contents", ".long 1", "", true},
      {"same_contents", ".long 2", "%B: duplicate section `%A' has different contents\n", true},
      {"one_only", ".long 1", "", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.selection) + " " + c.second);
    std::vector<std::string> wrapped;
    for (int i = 0; i < 2; i++) {
      std::string text = std::string("\t.section .data$dup,\"dw\",") + c.selection +
                         ",dup\n\t.globl dup\ndup:\n\t" + (i == 0 ? ".long 1" : c.second) +
                         "\n\t.text\n\t.globl " + (i == 0 ? "start" : "other") + "\n" +
                         (i == 0 ? "start" : "other") + ":\n\tret\n";
      std::string tag = "dupcomdat-" + std::to_string(n) + "-" + std::to_string(i);
      std::string obj =
          xol_test::compile(text, tag + ".obj", "--target=x86_64-pc-windows-msvc", "assembler");
      ASSERT_FALSE(obj.empty());
      wrapped.push_back(xol_test::temp_path(tag + ".img"));
      xol_test::write_file(wrapped.back(), pe_test::wrap_object(xol_test::read_file(obj), true));
    }
    std::string out = xol_test::temp_path("dupcomdat-" + std::to_string(n++) + ".exe");
    PeLink link("x86_64", out);
    for (const std::string &w : wrapped) ASSERT_TRUE(link.add(w));
    xol_section *second = xol_get_section_by_name(link.inputs[1], ".data$dup");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->kept_section != nullptr, c.dropped);
    std::vector<std::string> expected;
    if (*c.message != 0) expected.push_back(c.message);
    EXPECT_EQ(einfo_messages, expected);
    EXPECT_EQ(PeLink::messages, c.dropped ? std::vector<std::string>{}
                                          : std::vector<std::string>{"multiple definition of dup"});
    ASSERT_TRUE(link.link({false, "start"}));
  }
}

}  // namespace
