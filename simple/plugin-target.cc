// The symbols of a claimed file and the "plugin" target vector.
//
// A claimed file has no sections of its own.  Its plug-in symbols point
// to two sections that belong to no descriptor: ".text" for definitions
// and a nameless common section for common symbols; undefined ones use
// the standard undefined section.  The plug-in's records are turned into
// new symbols on every canonicalization; the object-only symbols, made
// once by add_symbols, follow them and are shared between calls.
//
// The target reads objects only; archives of them are read and written as
// COFF-style archives ("/" padding, 15-character names, an extended name
// table).  Slots that make no sense for such a file report an assertion
// failure and return a neutral result.
#include <type_traits>

#include "core/archive-internal.h"
#include "core/target-internal.h"
#include "simple/hex-internal.h"
#include "simple/plugin-internal.h"

namespace xol_plugin {

namespace {

constexpr xol_section static_section(const char *name, uint32_t flags, xol_section *self) {
  xol_section s{};
  s.name = name;
  s.flags = flags;
  s.output_section = self;
  return s;
}

}  // namespace

xol_section plugin_text_section = static_section(".text", 0, &plugin_text_section);
xol_section plugin_common_section = static_section(nullptr, SECF_IS_COMMON, &plugin_common_section);

}  // namespace xol_plugin

namespace {

const plugin_file_data *file_data(xol *abfd) {
  return static_cast<const plugin_file_data *>(abfd->format_data);
}

// The flags and section of a plug-in symbol of definition kind KIND.
struct KindRow {
  uint32_t flags;
  xol_section *section;
};
KindRow kind_row(int32_t kind) {
  switch (kind) {
    case 0: return {SYMF_GLOBAL, &xol_plugin::plugin_text_section};
    case 1: return {SYMF_GLOBAL | SYMF_WEAK, &xol_plugin::plugin_text_section};
    case 2: return {SYMF_GLOBAL, xol_und_section_ptr};
    case 3: return {SYMF_GLOBAL | SYMF_WEAK, xol_und_section_ptr};
    case 4: return {SYMF_GLOBAL, &xol_plugin::plugin_common_section};
    default:
      // Not a kind of the interface; the symbol is kept, undefined.
      XOL_ASSERT(false);
      return {0, xol_und_section_ptr};
  }
}

// An unsupported slot: reports an assertion failure and returns true (for
// the boolean slots), null or 0.
template <typename F>
struct unsupported;

template <typename R, typename... A>
struct unsupported<R (*)(A...)> {
  static R call(A...) {
    xol_assert(__FILE__, __LINE__);
    if constexpr (std::is_same_v<R, bool>)
      return true;
    else if constexpr (!std::is_void_v<R>)
      return R{};
  }
};

template <typename F>
constexpr F unsupported_slot() {
  return &unsupported<F>::call;
}

}  // namespace

extern "C" {

int64_t xol_plugin_get_symtab_upper_bound(xol *abfd) {
  const plugin_file_data *data = file_data(abfd);
  int32_t count = 0;
  if (data != nullptr &&
      __builtin_add_overflow(data->symbol_count, data->object_only_count, &count))
    XOL_ASSERT(false);
  if (count < 0) XOL_ASSERT(false);
  return (static_cast<int64_t>(count) + 1) * static_cast<int64_t>(sizeof(xol_symbol *));
}

int64_t xol_plugin_canonicalize_symtab(xol *abfd, xol_symbol **symbols) {
  const plugin_file_data *data = file_data(abfd);
  int64_t stored = 0;
  if (data != nullptr) {
    for (int32_t i = 0; i < data->symbol_count; i++) {
      const plugin_symbol_record &record = data->plugin_symbols[i];
      xol_symbol *symbol = xol_plugin_make_empty_symbol(abfd);
      if (symbol == nullptr) {
        XOL_ASSERT(false);
        return -1;
      }
      KindRow row = kind_row(record.def);
      symbol->name = record.name != nullptr ? record.name : "";
      symbol->flags = row.flags;
      symbol->section = row.section;
      symbols[stored++] = symbol;
    }
    for (int32_t i = 0; i < data->object_only_count; i++)
      symbols[stored++] = data->object_only_symbols[i];
  }
  symbols[stored] = nullptr;
  return stored;
}

xol_symbol *xol_plugin_make_empty_symbol(xol *abfd) {
  auto *symbol = static_cast<xol_symbol *>(xol_zalloc(abfd, sizeof(xol_symbol)));
  if (symbol != nullptr) symbol->owner = abfd;
  return symbol;
}

void xol_plugin_print_symbol(xol *, FILE *, xol_symbol *, xol_print_symbol_kind) {
  xol_assert(__FILE__, __LINE__);
}

void xol_plugin_get_symbol_info(xol *, xol_symbol *symbol, xol_symbol_summary *summary) {
  xol_symbol_info(symbol, summary);
}

}  // extern "C"

namespace {

constexpr xol_target make_plugin() {
  xol_target t = xol_hex::hex_target("plugin", xol_flavour_unknown);
  xol_core::set_byte_order(t, xol_endian_little, xol_endian_little);
  t.object_flags = 0x1ff;
  t.section_flags = 0x177;
  t.symbol_leading_char = 0;
  t.match_priority = 0;
  t.check_format[xol_format_object] = xol_plugin_object_p;
  xol_ar::set_generic_archive_slots(t, false);
  t.close_and_cleanup = _xol_archive_close_and_cleanup;
  t.free_cached_info = xol_true;
  t.get_section_contents_in_window = _xol_generic_get_section_contents_in_window;
  t.copy_private_xol_data = unsupported_slot<decltype(t.copy_private_xol_data)>();
  t.copy_private_section_data = unsupported_slot<decltype(t.copy_private_section_data)>();
  t.copy_private_symbol_data = unsupported_slot<decltype(t.copy_private_symbol_data)>();
  t.print_private_xol_data = unsupported_slot<decltype(t.print_private_xol_data)>();
  t.core_file_failing_command = unsupported_slot<decltype(t.core_file_failing_command)>();
  t.core_file_failing_signal = unsupported_slot<decltype(t.core_file_failing_signal)>();
  t.core_file_pid = unsupported_slot<decltype(t.core_file_pid)>();
  t.core_file_matches_executable_p = generic_core_file_matches_executable_p;
  t.sizeof_headers = unsupported_slot<decltype(t.sizeof_headers)>();
  t.get_symtab_upper_bound = xol_plugin_get_symtab_upper_bound;
  t.canonicalize_symtab = xol_plugin_canonicalize_symtab;
  t.make_empty_symbol = xol_plugin_make_empty_symbol;
  t.print_symbol = xol_plugin_print_symbol;
  t.get_symbol_info = xol_plugin_get_symbol_info;
  // No local labels, line numbers, nearest lines, inliner information or
  // debugging symbols.
  t.is_local_label_name = [](xol *, const char *) { return false; };
  t.get_lineno = [](xol *, xol_symbol *) -> void * { return nullptr; };
  t.find_nearest_line = [](xol *, xol_section *, xol_symbol **, xol_vma, const char **,
                           const char **, unsigned int *) { return false; };
  t.find_inliner_info = [](xol *, const char **, const char **, unsigned int *) { return false; };
  t.make_debug_symbol = [](xol *, void *, unsigned long) -> xol_symbol * { return nullptr; };
  t.reloc_type_lookup = nullptr;
  t.reloc_name_lookup = nullptr;
  t.set_section_contents = _xol_generic_set_section_contents;
  return t;
}

}  // namespace

extern "C" {

extern const constinit xol_target plugin_vec = make_plugin();

}  // extern "C"
