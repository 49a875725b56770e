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
    callbacks.multiple_definition = [](xol_link_info *, xol_link_hash_entry *, xol *,
                                       xol_section *, xol_vma) { return true; };
    callbacks.multiple_common = [](xol_link_info *, xol_link_hash_entry *, xol *,
                                   xol_link_hash_type, xol_vma) { return true; };
    callbacks.undefined_symbol = [](xol_link_info *, const char *name, xol *, xol_section *,
                                    xol_vma, bool) {
      undefined.push_back(name);
      return false;
    };
    callbacks.reloc_overflow = [](xol_link_info *, xol_link_hash_entry *, const char *,
                                  const char *, xol_vma, xol *, xol_section *, xol_vma) {
      return false;
    };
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
    if (!xol_link_add_symbols(in, &info)) return false;
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      xol_section_already_linked(in, s, &info);
    return true;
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
  std::string obj = xol_test::compile(source, name + "-" + machine + ".obj",
                                      "--target=" + machine + "-pc-windows-msvc -O1 " + flags,
                                      cxx ? "c++" : "c");
  EXPECT_FALSE(obj.empty());
  std::string wrapped = xol_test::temp_path(name + "-" + machine + ".img");
  xol_test::write_file(wrapped, pe_test::wrap_object(xol_test::read_file(obj), true));
  return {obj, wrapped};
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

// The defined globals of an image (llvm-nm), by name.
std::map<std::string, uint64_t> image_symbols(const std::string &image) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(xol_test::run_output("llvm-nm --defined-only " + quote(image)));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string value, letter, name;
    if (!(w >> value >> letter >> name) || letter.size() != 1 || !std::isupper(letter[0]))
      continue;
    out[name] = std::stoull(value, nullptr, 16);
  }
  return out;
}

// An image's bytes with its section table, for reading at an address.
struct Image {
  std::string bytes;
  uint64_t image_base = 0;
  struct Sec {
    uint64_t va, size, raw, at;
  };
  std::vector<Sec> sections;
  explicit Image(const std::string &path) : bytes(xol_test::read_file(path)) {
    pe_test::Layout l = pe_test::layout(bytes);
    image_base = is64() ? (uint64_t(get32(bytes, l.optional + 24)) |
                           (uint64_t(get32(bytes, l.optional + 28)) << 32))
                        : get32(bytes, l.optional + 28);
    for (unsigned i = 0; i < l.section_count; i++) {
      size_t h = l.sections + 40 * i;
      sections.push_back({image_base + get32(bytes, h + 12), get32(bytes, h + 8),
                          get32(bytes, h + 16), get32(bytes, h + 20)});
    }
  }
  bool is64() const {
    pe_test::Layout l = pe_test::layout(bytes);
    return get16(bytes, l.optional) == 0x20b;
  }
  // The file offset of address VA (npos when no section holds it).
  size_t offset(uint64_t va, unsigned width) const {
    for (const Sec &s : sections)
      if (va >= s.va && va + width <= s.va + std::min(s.size, s.raw)) return s.at + (va - s.va);
    return std::string::npos;
  }
  uint64_t read(uint64_t va, unsigned width) const {
    size_t at = offset(va, width);
    EXPECT_NE(at, std::string::npos) << std::hex << va;
    if (at == std::string::npos) return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) v |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
  }
};

// The relocations of an object: section number, offset, type, symbol.
struct Reloc {
  int section;
  uint64_t offset;
  std::string type, symbol;
};
std::vector<Reloc> object_relocs(const std::string &obj) {
  std::vector<Reloc> out;
  std::istringstream in(xol_test::run_output("llvm-readobj --relocations " + quote(obj)));
  std::string line;
  int section = 0;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string first;
    w >> first;
    if (first == "Section") {
      std::string number;
      w >> number;
      section = std::stoi(number.substr(1));
    } else if (first.rfind("0x", 0) == 0) {
      Reloc r{section, std::stoull(first, nullptr, 16), "", ""};
      w >> r.type >> r.symbol;
      out.push_back(r);
    }
  }
  return out;
}

// The symbols of an object by section number: value and name, and the
// storage class of every name.
struct ObjectSymbols {
  std::map<int, std::vector<std::pair<uint64_t, std::string>>> globals;
  std::map<std::string, std::string> storage;
};
ObjectSymbols object_symbols(const std::string &obj) {
  ObjectSymbols out;
  pe_test::Block b = pe_test::readobj(obj, "--symbols");
  const pe_test::Block *symbols = b.child("Symbols");
  if (symbols == nullptr) return out;
  for (const pe_test::Block *s : symbols->all("Symbol")) {
    std::string name = s->get("Name"), section = s->get("Section");
    out.storage[name] = s->get("StorageClass");
    size_t paren = section.rfind('(');
    if (s->get("StorageClass").rfind("External", 0) != 0 || paren == std::string::npos) continue;
    int number = std::stoi(section.substr(paren + 1));
    if (number > 0) out.globals[number].push_back({s->number("Value"), name});
  }
  return out;
}

// Where each relocation against a global lands, as "symbol+delta", seen
// through the containing global of its site; one line per relocation.
std::vector<std::string> resolved(const std::vector<Object> &objects, const std::string &image) {
  Image img(image);
  std::map<std::string, uint64_t> syms = image_symbols(image);
  std::vector<std::string> out;
  for (const Object &o : objects) {
    ObjectSymbols os = object_symbols(o.original);
    for (const Reloc &r : object_relocs(o.original)) {
      if (os.storage[r.symbol].rfind("External", 0) != 0 || !syms.count(r.symbol)) continue;
      const auto &in_section = os.globals[r.section];
      const std::pair<uint64_t, std::string> *site = nullptr;
      for (const auto &g : in_section)
        if (g.first <= r.offset && (site == nullptr || g.first >= site->first)) site = &g;
      if (site == nullptr || !syms.count(site->second)) continue;
      uint64_t va = syms[site->second] + (r.offset - site->first);
      int64_t target;
      const std::string &t = r.type;
      if (t == "IMAGE_REL_AMD64_ADDR64")
        target = static_cast<int64_t>(img.read(va, 8));
      else if (t == "IMAGE_REL_AMD64_ADDR32NB" || t == "IMAGE_REL_I386_DIR32NB")
        target = static_cast<int64_t>(img.read(va, 4) + img.image_base);
      else if (t == "IMAGE_REL_I386_DIR32" || t == "IMAGE_REL_AMD64_ADDR32")
        target = static_cast<int64_t>(img.read(va, 4));
      else if (t == "IMAGE_REL_AMD64_REL32" || t == "IMAGE_REL_I386_REL32")
        target = static_cast<int64_t>(va + 4) + static_cast<int32_t>(img.read(va, 4));
      else
        continue;
      out.push_back(site->second + "+" + std::to_string(r.offset - site->first) + " " + t + " -> " +
                    r.symbol + std::to_string(target - static_cast<int64_t>(syms[r.symbol])));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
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
        objects.push_back(make_object(machine, text, tag + "-" + std::to_string(n++), c.flags, cxx));
      std::string entry = is_x64(machine) ? "start" : "_start";
      std::string ours = xol_test::temp_path(tag + "-xol.exe");
      {
        PeLink link(machine, ours);
        for (const Object &o : objects) ASSERT_TRUE(link.add(o.wrapped));
        ASSERT_TRUE(link.link({false, entry})) << (PeLink::messages.empty() ? "" : PeLink::messages[0]);
      }
      std::string theirs = xol_test::temp_path(tag + "-lld.exe");
      std::string cmd = "lld-link /entry:start /subsystem:console /nodefaultlib /debug:symtab "
                        "/safeseh:no /out:" + quote(theirs);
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

}  // namespace
