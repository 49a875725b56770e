/*
 * Compiles and links small PE images for the tests and supplies independent views of them to
 * compare the library against. One view is the text of llvm-readobj parsed into a tree of Blocks;
 * the other reads the bytes directly, with layout() finding the headers that section_header() and
 * Image start from. resolved() joins the two: it takes relocations and symbols from the objects
 * and looks up in the linked image where each one ended up. wrap_object() and unwrap_object()
 * convert between an object and an image-like file by shifting file offsets. The byte accessors do
 * no bounds checks, so callers must pass complete headers.
 */
#include "coff/pe_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/testutil.h"

namespace pe_test {

// Returns the first match. The pointer leads into children, so it lasts only while this Block
// lives and its children are not changed; the same holds for the pointers from all().
const Block *Block::child(const std::string &name) const {
  for (size_t i = 0; i < children.size(); i++)
    if (child_names[i] == name) return &children[i];
  return nullptr;
}

std::vector<const Block *> Block::all(const std::string &name) const {
  std::vector<const Block *> out;
  for (size_t i = 0; i < children.size(); i++)
    if (child_names[i] == name) out.push_back(&children[i]);
  return out;
}

// A missing key and a key with an empty value both give an empty string.
std::string Block::get(const std::string &key) const {
  auto it = fields.find(key);
  return it == fields.end() ? "" : it->second;
}

uint64_t Block::number(const std::string &key) const {
  std::string v = get(key);
  // "IMAGE_SUBSYSTEM_WINDOWS_CUI (0x3)" and "2026-... (0x6B3...)": the
  // number in parentheses.
  size_t paren = v.rfind("(0x");
  // The + 1 skips the parenthesis; base 16 accepts the 0x prefix and stops at the closing one, so
  // "(0x3)" gives 3.
  if (paren != std::string::npos) return std::strtoull(v.c_str() + paren + 1, nullptr, 16);
  // Base 0 reads both "0x1000" and "64". A missing key gives 0, which looks the same as a real
  // zero.
  return std::strtoull(v.c_str(), nullptr, 0);
}

namespace {

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

}  // namespace

Block parse_readobj(const std::string &text) {
  Block root;
  // Open blocks, innermost last. The pointers stay valid although children is a vector: a block
  // gains a child only while it is on top, so growth can move only siblings that are already
  // closed.
  std::vector<Block *> stack{&root};
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (line == "}" || line == "]") {
      // The root stays on the stack even if there is one closing line too many, so back() is valid
      // throughout.
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    size_t brace = line.find(" {");
    size_t bracket = line.find(" [");
    size_t colon = line.find(": ");
    // A bracket opens a block only when it comes before any ": ". "Characteristics [ (0x60000020)"
    // opens one whose value is "(0x60000020)", while a field whose text contains " [" stays a
    // field.
    bool opens = (line.back() == '{') ||
                 (bracket != std::string::npos && (colon == std::string::npos || bracket < colon));
    if (opens) {
      size_t cut = line.back() == '{' && (brace != std::string::npos) ? brace : bracket;
      std::string name = trim(line.substr(0, cut));
      Block b;
      if (cut == bracket) b.value = trim(line.substr(bracket + 2));
      stack.back()->child_names.push_back(name);
      stack.back()->children.push_back(b);
      stack.push_back(&stack.back()->children.back());
      continue;
    }
    // The split is at the first ": ", so later ones stay in the value, and a repeated key keeps
    // its last value. Lines with no colon, such as the names in a flag list, are dropped.
    if (colon != std::string::npos)
      stack.back()->fields[line.substr(0, colon)] = line.substr(colon + 2);
    else if (line.back() == ':')
      stack.back()->fields[line.substr(0, line.size() - 1)] = "";
  }
  return root;
}

Block readobj(const std::string &file, const std::string &args) {
  int status = 0;
  std::string out = xol_test::run_output("llvm-readobj " + args + " '" + file + "'", &status);
  // This does not stop the test: after a failed run the caller still gets a tree of whatever was
  // printed, so child() may return null.
  EXPECT_EQ(status, 0) << out;
  return parse_readobj(out);
}

// Covers initialised and zeroed data, a static function that can be inlined, an export, read-only
// data, and names longer than the eight bytes a symbol record holds, which go to the string table.
// Other tests look for hidden_fn and exported by name.
const char kProgram[] =
    "int counter = 3;\n"
    "int zeroed[64];\n"
    "static int hidden_fn(int x) { return x * 2 + zeroed[x & 7]; }\n"
    "__declspec(dllexport) int exported(int y) { return hidden_fn(y) + counter; }\n"
    "const char message[] = \"a string that lives in .rdata\";\n"
    "int a_function_with_a_long_name_for_the_string_table(void) { return message[1]; }\n"
    "int mainCRTStartup(void) { return exported(4) + "
    "a_function_with_a_long_name_for_the_string_table(); }\n";

std::string make_image(const std::string &machine, bool dll, const std::string &extra,
                       const std::string &tag, const std::string &cflags) {
  // Only machine, kind and tag enter the file name. Calls that differ just in extra or cflags need
  // different tags, or they use the same names.
  std::string base = "img-" + machine + (dll ? "-dll" : "-exe") + tag;
  std::string obj = xol_test::compile(kProgram, base + ".obj",
                                      "--target=" + machine + "-pc-windows-msvc -O1 " + cflags);
  if (obj.empty()) return "";
  std::string out = xol_test::temp_path(base + (dll ? ".dll" : ".exe"));
  // /debug:symtab makes lld-link write the COFF symbol table that the symbol tests read. A DLL is
  // linked without an entry point, so only the executable names one.
  std::string cmd = "lld-link /nodefaultlib /debug:symtab /out:'" + out + "' '" + obj + "' " +
                    (dll ? "/dll /noentry " : "/subsystem:console /entry:mainCRTStartup ") + extra +
                    " 2>&1";
  int status = 0;
  std::string msg = xol_test::run_output(cmd, &status);
  if (status != 0) {
    ADD_FAILURE() << cmd << "\n" << msg;
    return "";
  }
  return out;
}

// memcpy allows unaligned offsets. Values are in host byte order, which matches PE on a
// little-endian host.
uint32_t get32(const std::string &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t get16(const std::string &b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
// Overwrites in place and never grows the string; all four bytes must already exist.
void put32(std::string &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put16(std::string &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

Layout layout(const std::string &b) {
  Layout l{};
  l.lfanew = get32(b, 60);
  // The signature takes 4 bytes and the COFF header 20; the optional header's size is read, since
  // it differs between PE32 and PE32+. With e_lfanew 0x78 and size 240, coff is 0x7c, optional
  // 0x90 and sections 0x180.
  l.coff = l.lfanew + 4;
  l.section_count = get16(b, l.coff + 2);
  l.symtab = get32(b, l.coff + 8);
  l.symbol_count = get32(b, l.coff + 12);
  l.optional_size = get16(b, l.coff + 16);
  l.optional = l.coff + 20;
  l.sections = l.optional + l.optional_size;
  return l;
}

size_t section_header(const std::string &b, const std::string &name) {
  Layout l = layout(b);
  for (unsigned i = 0; i < l.section_count; i++) {
    size_t at = l.sections + 40 * i;
    // A name that fills all eight bytes has no NUL, hence the limit. Shorter names must match up
    // to their NUL, so ".text" does not match ".text$mn".
    if (std::strncmp(b.data() + at, name.c_str(), 8) == 0) return at;
  }
  return std::string::npos;
}

}  // namespace pe_test

namespace pe_test {

std::string wrap_object(const std::string &object, bool keep_relocs) {
  // A 128-byte DOS header area plus the 4-byte signature: every file offset in the object grows by
  // this much.
  constexpr uint32_t kShift = 132;
  std::string out(128, '\0');
  out[0] = 'M';
  out[1] = 'Z';
  put32(out, 60, 0x80);
  out += std::string("PE\0\0", 4);
  out += object;
  size_t coff = 132;
  unsigned count = get16(out, coff + 2);
  // Zero means there is no table and must stay zero; an offset of 100 becomes 232.
  if (get32(out, coff + 8) != 0) put32(out, coff + 8, get32(out, coff + 8) + kShift);
  size_t headers = coff + 20 + get16(out, coff + 16);
  for (unsigned i = 0; i < count; i++) {
    size_t h = headers + 40 * i;
    if (get32(out, h + 20) != 0) put32(out, h + 20, get32(out, h + 20) + kShift);
    unsigned relocs = get16(out, h + 32);
    uint32_t flags = get32(out, h + 36) & ~0x1000000u;
    if (keep_relocs && relocs != 0) {
      size_t from = get32(out, h + 24) + kShift;
      std::string first(10, '\0');
      // The first record counts itself, so 3 relocations give a count of 4 and 40 appended bytes.
      // The old offset is read before the field is overwritten, and the new one is taken before
      // out grows.
      put32(first, 0, relocs + 1);
      put32(out, h + 24, static_cast<uint32_t>(out.size()));
      out += first + out.substr(from, 10 * relocs);
      flags |= 0x1000000u;
    } else {
      put32(out, h + 24, 0);
    }
    if (get32(out, h + 28) != 0) put32(out, h + 28, get32(out, h + 28) + kShift);
    // The count now lives in the extra record; in an image the library takes this field as the
    // high half of the line count.
    put16(out, h + 32, 0);
    put32(out, h + 36, flags);
  }
  return out;
}

// Removes the 132 bytes and shifts non-zero offsets back, so 232 becomes 100. Relocation counts,
// flags and appended tables stay as they are.
std::string unwrap_object(const std::string &b) {
  constexpr uint32_t kShift = 132;
  std::string out = b.substr(kShift);
  if (get32(out, 8) != 0) put32(out, 8, get32(out, 8) - kShift);
  size_t headers = 20 + get16(out, 16);
  for (unsigned i = 0; i < get16(out, 2); i++)
    for (size_t field : {20, 24, 28}) {
      size_t at = headers + 40 * i + field;
      if (get32(out, at) != 0) put32(out, at, get32(out, at) - kShift);
    }
  return out;
}

uint32_t image_checksum(std::string b) {
  // CheckSum lies 64 bytes into the optional header of both formats: 4 + 20 + 64 = 88. It counts
  // as zero in the sum; b is a copy, so the caller's bytes are untouched.
  size_t field = get32(b, 60) + 88;
  put32(b, field, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += static_cast<unsigned char>(b[i]);
    if (i + 1 < b.size()) sum += static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
    // Folds the carry back in: 0xffff + 2 = 0x10001 becomes 2. An odd last byte counts as a low
    // byte.
    sum = (sum + (sum >> 16)) & 0xffff;
  }
  return sum + static_cast<uint32_t>(b.size());
}

// The defined globals of an image (llvm-nm), by name.
std::map<std::string, uint64_t> image_symbols(const std::string &image) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(xol_test::run_output("llvm-nm --defined-only '" + image + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string value, letter, name;
    if (!(w >> value >> letter >> name) || letter.size() != 1 || !std::isupper(letter[0])) continue;
    out[name] = std::stoull(value, nullptr, 16);
  }
  return out;
}

Image::Image(const std::string &path) : bytes(xol_test::read_file(path)) {
  Layout l = layout(bytes);
  // PE32+ has a 64-bit base at 24, PE32 a 32-bit one at 28. It must be set before the loop, which
  // adds it to each section's RVA.
  image_base = is64() ? (uint64_t(get32(bytes, l.optional + 24)) |
                         (uint64_t(get32(bytes, l.optional + 28)) << 32))
                      : get32(bytes, l.optional + 28);
  for (unsigned i = 0; i < l.section_count; i++) {
    size_t h = l.sections + 40 * i;
    sections.push_back({image_base + get32(bytes, h + 12), get32(bytes, h + 8),
                        get32(bytes, h + 16), get32(bytes, h + 20)});
  }
}

bool Image::is64() const { return get16(bytes, layout(bytes).optional) == 0x20b; }

// Only bytes present both in memory and in the file count: the zero-filled tail beyond the raw
// data and the padding beyond the virtual size give npos.
size_t Image::offset(uint64_t va, unsigned width) const {
  for (const Sec &s : sections)
    if (va >= s.va && va + width <= s.va + std::min(s.size, s.raw)) return s.at + (va - s.va);
  return std::string::npos;
}

// Little-endian and zero-extended, so callers must cast signed displacements themselves. An
// address without file bytes records a failure and yields 0.
uint64_t Image::read(uint64_t va, unsigned width) const {
  size_t at = offset(va, width);
  EXPECT_NE(at, std::string::npos) << std::hex << va;
  if (at == std::string::npos) return 0;
  uint64_t v = 0;
  for (unsigned i = 0; i < width; i++) v |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
  return v;
}

std::vector<Reloc> object_relocs(const std::string &obj) {
  std::vector<Reloc> out;
  std::istringstream in(xol_test::run_output("llvm-readobj --relocations '" + obj + "'"));
  std::string line;
  int section = 0;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string first;
    w >> first;
    if (first == "Section") {
      std::string number;
      w >> number;
      // The text is like "(2)"; stoi stops at the parenthesis. The number applies to the
      // relocation lines until the next Section line.
      section = std::stoi(number.substr(1));
    } else if (first.rfind("0x", 0) == 0) {
      Reloc r{section, std::stoull(first, nullptr, 16), "", ""};
      w >> r.type >> r.symbol;
      out.push_back(r);
    }
  }
  return out;
}

namespace {

// The symbols of an object by section number: value and name, and the
// storage class of every name.
struct ObjectSymbols {
  std::map<int, std::vector<std::pair<uint64_t, std::string>>> globals;
  std::map<std::string, std::string> storage;
};
ObjectSymbols object_symbols(const std::string &obj) {
  ObjectSymbols out;
  Block b = readobj(obj, "--symbols");
  const Block *symbols = b.child("Symbols");
  if (symbols == nullptr) return out;
  for (const Block *s : symbols->all("Symbol")) {
    std::string name = s->get("Name"), section = s->get("Section");
    // Stored before the filter below, so that undefined externals, which belong to no section, are
    // still known to resolved().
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
}  // namespace

std::vector<std::string> resolved(const std::vector<std::string> &originals,
                                  const std::string &image) {
  Image img(image);
  std::map<std::string, uint64_t> syms = image_symbols(image);
  std::vector<std::string> out;
  for (const std::string &original : originals) {
    ObjectSymbols os = object_symbols(original);
    for (const Reloc &r : object_relocs(original)) {
      // Indexing storage with an unknown name yields an empty string, which fails the prefix test,
      // so such relocations give no line.
      if (os.storage[r.symbol].rfind("External", 0) != 0 || !syms.count(r.symbol)) continue;
      const auto &in_section = os.globals[r.section];
      const std::pair<uint64_t, std::string> *site = nullptr;
      for (const auto &g : in_section)
        if (g.first <= r.offset && (site == nullptr || g.first >= site->first)) site = &g;
      if (site == nullptr || !syms.count(site->second)) continue;
      // With globals at 0 and 0x20, a relocation at 0x27 belongs to the second, at +7. If that
      // global is at 0x140001020 in the image, the site is 0x140001027.
      uint64_t va = syms[site->second] + (r.offset - site->first);
      // Undoes each encoding to get a full address: NB types store an RVA, and REL32 is signed and
      // counts from the end of its field. At 0x140001027 a stored 0x1fd5 gives 0x14000102b +
      // 0x1fd5 = 0x140003000.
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
      // Holds names and differences, not absolute addresses, so images with different layouts can
      // be compared; the sort removes the order of the input objects.
      out.push_back(site->second + "+" + std::to_string(r.offset - site->first) + " " + t + " -> " +
                    r.symbol + std::to_string(target - static_cast<int64_t>(syms[r.symbol])));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pe_test
