// ELF object attributes: the contents of SHT_GNU_ATTRIBUTES sections.
//
// An attribute section is the version byte 'A' followed by one subsection
// per vendor: a 4-byte length (in the target's data byte order) counting
// the whole subsection, the vendor's NUL-terminated name, then inner
// subsections of a tag byte and a 4-byte length.  Only the file tag (1)
// is read; its contents are attributes, each a ULEB128 tag followed by a
// ULEB128 integer, a NUL-terminated string or both, as the tag's argument
// type says.  Vendor 0 is the processor vendor named by the back end,
// vendor 1 is "gnu".
//
// In memory each vendor keeps an array of tags 0..70 and a list, sorted by
// tag, of the larger tags.  The parser reads only inside the section: a
// length below its own header, a LEB128 value or a string that runs past
// the end ends parsing with a warning, so no file can make it loop or read
// out of bounds.
#include "core/messages.h"
#include "elf/elf-internal.h"

#include <cstdlib>
#include <cstring>

namespace xol_elf {
namespace {

// Reads, stores, copies, merges and writes the attributes that an ELF file carries per vendor.
// Parsing feeds the add functions, which file each value in the known array or the sorted list of
// the file's own data; the copy and merge functions work on those same two stores. Writing takes
// two passes over them: the size is computed first, then the bytes are produced and checked
// against it, so nothing may change the attributes in between. A tag's argument type decides which
// of its integer and string are sized, written and parsed.
constexpr unsigned kKnown = ELF_NUM_KNOWN_OBJ_ATTRIBUTES;

// Null for the processor vendor when the back end names none; vendor_size then yields 0 and the
// parser matches only "gnu".
const char *vendor_name(xol *abfd, int vendor) {
  return vendor == ELF_OBJ_ATTR_PROC ? backend(abfd)->obj_attrs_vendor : "gnu";
}

bool data_big(const xol *abfd) { return abfd->target->byte_order == xol_endian_big; }

// Goes through memcpy because the fields follow names and tags of varying length and so may be
// unaligned.
void put32(const xol *abfd, unsigned char *p, uint32_t v) {
  if (data_big(abfd)) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
uint32_t get32(const xol *abfd, const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return data_big(abfd) ? __builtin_bswap32(v) : v;
}

// Starts at one because zero still takes a byte: 127 needs one byte and 128 needs two. Must agree
// with put_uleb, since section sizes are added up from it.
unsigned uleb_size(uint64_t v) {
  unsigned n = 1;
  while (v >>= 7) n++;
  return n;
}
// Emits seven bits at a time, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. The test comes after the first byte so that zero is written as one byte.
unsigned char *put_uleb(unsigned char *p, uint64_t v) {
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    *p++ = b;
  } while (v);
  return p;
}

// Reads a ULEB128 value within [*p, end); false when it runs past the end.
// Bits beyond 64 are dropped.
bool get_uleb(const unsigned char **p, const unsigned char *end, uint64_t *out) {
  uint64_t v = 0;
  unsigned shift = 0;
  for (const unsigned char *q = *p; q < end; q++) {
    // Shifting a 64-bit value by 64 or more is undefined, so later bytes are still consumed but
    // add nothing.
    if (shift < 64) v |= static_cast<uint64_t>(*q & 0x7f) << shift;
    shift += 7;
    if ((*q & 0x80) == 0) {
      *p = q + 1;
      *out = v;
      return true;
    }
  }
  // Neither *p nor *out has been changed here, so the caller must leave its loop or move the
  // position itself.
  return false;
}

// Default attributes take no space in the output. A zero integer and a null or empty string count
// as default, but only for the parts the type declares; the no-default flag forces the attribute
// out even with such values.
bool is_default(const elf_obj_attribute &a) {
  if (a.type & ELF_ATTR_TYPE_FLAG_NO_DEFAULT) return false;
  if ((a.type & ELF_ATTR_TYPE_FLAG_INT_VAL) && a.i != 0) return false;
  if ((a.type & ELF_ATTR_TYPE_FLAG_STR_VAL) && a.s != nullptr && *a.s) return false;
  return true;
}

// Mirrors write_attr byte for byte; a change to one needs the same change to the other. Tag 4 with
// integer 1 takes two bytes, and a string adds its length plus the NUL.
uint64_t attr_size(unsigned tag, const elf_obj_attribute &a) {
  if (is_default(a)) return 0;
  uint64_t n = uleb_size(tag);
  if (a.type & ELF_ATTR_TYPE_FLAG_INT_VAL) n += uleb_size(a.i);
  if (a.type & ELF_ATTR_TYPE_FLAG_STR_VAL) n += std::strlen(a.s ? a.s : "") + 1;
  return n;
}

unsigned char *write_attr(unsigned char *p, unsigned tag, const elf_obj_attribute &a) {
  if (is_default(a)) return p;
  p = put_uleb(p, tag);
  if (a.type & ELF_ATTR_TYPE_FLAG_INT_VAL) p = put_uleb(p, a.i);
  if (a.type & ELF_ATTR_TYPE_FLAG_STR_VAL) {
    size_t n = std::strlen(a.s ? a.s : "") + 1;
    std::memcpy(p, a.s ? a.s : "", n);
    p += n;
  }
  return p;
}

// The tag written at position I of the known tags 2..70.
int order_tag(xol *abfd, int vendor, int i) {
  const elf_backend_record *be = backend(abfd);
  // Only the processor vendor can have its own order. The hook should yield each of the tags 2..70
  // once: vendor_size counts them in plain order, so a tag left out or repeated makes the written
  // length differ from the computed one unless it is default.
  if (vendor == ELF_OBJ_ATTR_PROC && be->obj_attrs_order != nullptr) return be->obj_attrs_order(i);
  return i;
}

uint64_t vendor_size(xol *abfd, int vendor) {
  const char *name = vendor_name(abfd, vendor);
  if (name == nullptr) return 0;
  elf_file_data *t = tdata(abfd);
  uint64_t sum = 0;
  for (unsigned tag = 2; tag < kKnown; tag++)
    sum += attr_size(tag, t->known_attributes[vendor][tag]);
  for (elf_obj_attribute_list *l = t->other_attributes[vendor]; l; l = l->next)
    sum += attr_size(static_cast<uint32_t>(l->tag), l->attr);
  // The gnu subsection disappears when it has nothing to say, while a named processor vendor keeps
  // its header even with no attributes.
  if (sum == 0 && vendor != ELF_OBJ_ATTR_PROC) return 0;
  // The ten bytes are the outer length (4), the name's NUL (1), the file tag (1) and the inner
  // length (4). For "gnu" with one two-byte attribute the result is 2 + 10 + 3 = 15.
  return sum + 10 + std::strlen(name);
}

unsigned char *write_vendor(xol *abfd, unsigned char *p, int vendor) {
  uint64_t size = vendor_size(abfd, vendor);
  if (size == 0) return p;
  const char *name = vendor_name(abfd, vendor);
  size_t n = std::strlen(name) + 1;
  put32(abfd, p, static_cast<uint32_t>(size));
  std::memcpy(p + 4, name, n);
  unsigned char *q = p + 4 + n;
  *q++ = ELF_TAG_FILE;
  // The inner length counts from the file tag byte onward, so the outer length field and the name
  // with its NUL are taken off. With the 15-byte gnu subsection that is 15 - 4 - 4 = 7: tag,
  // length and a two-byte attribute.
  put32(abfd, q, static_cast<uint32_t>(size - 4 - n));
  q += 4;
  elf_file_data *t = tdata(abfd);
  for (int i = 2; i < static_cast<int>(kKnown); i++) {
    int tag = order_tag(abfd, vendor, i);
    // Guards the array index against whatever the order hook returns; a tag outside the range is
    // skipped.
    if (tag >= 0 && tag < static_cast<int>(kKnown))
      q = write_attr(q, static_cast<unsigned>(tag), t->known_attributes[vendor][tag]);
  }
  for (elf_obj_attribute_list *l = t->other_attributes[vendor]; l; l = l->next)
    q = write_attr(q, static_cast<uint32_t>(l->tag), l->attr);
  return q;
}

// The attribute for TAG of VENDOR, made when absent.
elf_obj_attribute *get_attr(xol *abfd, int vendor, unsigned tag) {
  elf_file_data *t = tdata(abfd);
  // Known tags have a fixed place in the array, so setting one again overwrites it and cannot
  // fail.
  if (tag < kKnown) return &t->known_attributes[vendor][tag];
  auto *node =
      static_cast<elf_obj_attribute_list *>(xol_zalloc(abfd, sizeof(elf_obj_attribute_list)));
  if (node == nullptr) return nullptr;
  node->tag = static_cast<int32_t>(tag);
  // The walk passes entries with an equal tag, so a new node goes after them and the list stays
  // sorted. Tags are compared unsigned because the field holds them as signed 32-bit values, and
  // tags from 0x80000000 up would otherwise sort first.
  elf_obj_attribute_list **pp = &t->other_attributes[vendor];
  while (*pp != nullptr && static_cast<uint32_t>((*pp)->tag) <= tag) pp = &(*pp)->next;
  node->next = *pp;
  *pp = node;
  return &node->attr;
}

// Only reports; the caller decides how much of the section to give up.
void corrupt(xol *abfd, const char *what) {
  xol_core::report("%B: warning: corrupt object attributes: %s", abfd, what);
}

}  // namespace
}  // namespace xol_elf

using namespace xol_elf;

extern "C" {

// The result is a set of flags saying whether the tag carries an integer, a string or both. The
// back end's hook decides for the processor vendor; otherwise odd tags hold strings and even tags
// integers, with the compatibility tag holding both.
int _xol_elf_obj_attrs_arg_type(xol *abfd, int vendor, unsigned int tag) {
  switch (vendor) {
    case ELF_OBJ_ATTR_PROC: {
      const elf_backend_record *be = backend(abfd);
      // Without a hook the processor vendor's tags follow the gnu rule.
      if (be->obj_attrs_arg_type != nullptr) return be->obj_attrs_arg_type(static_cast<int>(tag));
      [[fallthrough]];
    }
    case ELF_OBJ_ATTR_GNU:
      if (tag == ELF_TAG_COMPATIBILITY)
        return ELF_ATTR_TYPE_FLAG_INT_VAL | ELF_ATTR_TYPE_FLAG_STR_VAL;
      return (tag & 1) ? ELF_ATTR_TYPE_FLAG_STR_VAL : ELF_ATTR_TYPE_FLAG_INT_VAL;
    default: _xol_abort(__FILE__, __LINE__, __func__);
  }
}

// The copy is allocated through abfd, so it does not depend on the buffer S came from. S must not
// be null; the result is null when the allocation fails.
char *_xol_elf_attr_strdup(xol *abfd, const char *s) {
  size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(xol_alloc(abfd, n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

// Adds one byte for the leading 'A', but only when some vendor has a subsection, so zero means
// that no section contents are needed.
uint64_t xol_elf_obj_attr_size(xol *abfd) {
  uint64_t size = vendor_size(abfd, ELF_OBJ_ATTR_PROC) + vendor_size(abfd, ELF_OBJ_ATTR_GNU);
  return size ? size + 1 : 0;
}

// SIZE must be the value xol_elf_obj_attr_size gives for the same, unchanged attributes, and
// CONTENTS must have room for it. The comparison at the end comes after the bytes are written, so
// it catches a mismatch but does not prevent an overrun.
void xol_elf_set_obj_attr_contents(xol *abfd, unsigned char *contents, uint64_t size) {
  if (size == 0) return;
  unsigned char *p = contents;
  *p++ = 'A';
  p = write_vendor(abfd, p, ELF_OBJ_ATTR_PROC);
  p = write_vendor(abfd, p, ELF_OBJ_ATTR_GNU);
  if (static_cast<uint64_t>(p - contents) != size) _xol_abort(__FILE__, __LINE__, __func__);
}

// An absent attribute gives 0, the same as one stored with the value 0. Among list entries with
// the same tag the first one added is found.
int xol_elf_get_obj_attr_int(xol *abfd, int vendor, unsigned int tag) {
  elf_file_data *t = tdata(abfd);
  if (tag < kKnown) return static_cast<int>(t->known_attributes[vendor][tag].i);
  for (elf_obj_attribute_list *l = t->other_attributes[vendor]; l; l = l->next) {
    if (static_cast<uint32_t>(l->tag) == tag) return static_cast<int>(l->attr.i);
    // The list is sorted by unsigned tag, so nothing further on can match.
    if (static_cast<uint32_t>(l->tag) > tag) break;
  }
  return 0;
}

// The type is worked out anew from the vendor and tag on each call. When no list node can be
// allocated, the value is dropped without a report.
void xol_elf_add_obj_attr_int(xol *abfd, int vendor, unsigned int tag, unsigned int i) {
  elf_obj_attribute *a = get_attr(abfd, vendor, tag);
  if (a == nullptr) return;
  a->type = _xol_elf_obj_attrs_arg_type(abfd, vendor, tag);
  a->i = i;
}

// S must not be null. If its copy cannot be allocated, the stored string is null, which the size
// and write code treats as empty.
void xol_elf_add_obj_attr_string(xol *abfd, int vendor, unsigned int tag, const char *s) {
  elf_obj_attribute *a = get_attr(abfd, vendor, tag);
  if (a == nullptr) return;
  a->type = _xol_elf_obj_attrs_arg_type(abfd, vendor, tag);
  a->s = _xol_elf_attr_strdup(abfd, s);
}

void xol_elf_add_obj_attr_int_string(xol *abfd, int vendor, unsigned int tag, unsigned int i,
                                     const char *s) {
  elf_obj_attribute *a = get_attr(abfd, vendor, tag);
  if (a == nullptr) return;
  a->type = _xol_elf_obj_attrs_arg_type(abfd, vendor, tag);
  a->i = i;
  a->s = _xol_elf_attr_strdup(abfd, s);
}

// Does nothing unless both files are ELF. Strings are duplicated into the output file, so its
// attributes do not point into the input's memory.
void _xol_elf_copy_obj_attributes(xol *ibfd, xol *obfd) {
  if (!is_elf(ibfd) || !is_elf(obfd)) return;
  for (int vendor = ELF_OBJ_ATTR_FIRST; vendor <= ELF_OBJ_ATTR_LAST; vendor++) {
    elf_obj_attribute *in = tdata(ibfd)->known_attributes[vendor];
    elf_obj_attribute *out = tdata(obfd)->known_attributes[vendor];
    for (unsigned tag = 2; tag < kKnown; tag++) {
      out[tag].type = in[tag].type;
      out[tag].i = in[tag].i;
      // An empty input string leaves the output's string as it was, while type and integer are
      // always overwritten.
      if (in[tag].s != nullptr && *in[tag].s) out[tag].s = _xol_elf_attr_strdup(obfd, in[tag].s);
    }
    for (elf_obj_attribute_list *l = tdata(ibfd)->other_attributes[vendor]; l; l = l->next) {
      unsigned tag = static_cast<uint32_t>(l->tag);
      bool has_i = l->attr.type & ELF_ATTR_TYPE_FLAG_INT_VAL;
      bool has_s = l->attr.type & ELF_ATTR_TYPE_FLAG_STR_VAL;
      // List entries go through the add functions, which take the type from the output's back end;
      // the input's type only selects which values are passed. A null string is passed as ""
      // because the duplication needs a real one.
      if (has_s && !has_i)
        xol_elf_add_obj_attr_string(obfd, vendor, tag, l->attr.s ? l->attr.s : "");
      else if (has_s && has_i)
        xol_elf_add_obj_attr_int_string(obfd, vendor, tag, l->attr.i, l->attr.s ? l->attr.s : "");
      else if (has_i)
        xol_elf_add_obj_attr_int(obfd, vendor, tag, l->attr.i);
      else
        _xol_abort(__FILE__, __LINE__, __func__);
    }
  }
}

// Works through three nested ranges: the section, a vendor subsection and an inner subsection,
// each cut to the one around it. Damage in a vendor header ends the parse, damage in an inner
// header moves on to the next vendor, and a damaged attribute gives up only the rest of its inner
// subsection. Attributes stored before the damage are kept.
void _xol_elf_parse_attributes(xol *abfd, elf_internal_shdr *hdr) {
  // An empty section has no version byte, and the read below of the first byte relies on there
  // being one.
  if (hdr->sh_size == 0) return;
  View contents = View::read(abfd, hdr->sh_offset, hdr->sh_size);
  if (!contents) return;
  const unsigned char *p = contents.data();
  const unsigned char *end = p + contents.size();
  if (*p++ != 'A') return;
  const char *proc_vendor = backend(abfd)->obj_attrs_vendor;
  while (p < end) {
    if (end - p < 4) {
      corrupt(abfd, "truncated vendor subsection");
      break;
    }
    uint64_t len = get32(abfd, p);
    // A length that runs past the section is cut to what is left without a warning: 100 with 40
    // bytes remaining is read as 40.
    if (len > static_cast<uint64_t>(end - p)) len = static_cast<uint64_t>(end - p);
    const unsigned char *vend = p + len;
    const char *name = reinterpret_cast<const char *>(p + 4);
    // The subtraction is unsigned, so lengths under 4 must be caught before it wraps.
    size_t room = len > 4 ? len - 4 : 0;
    size_t namelen = strnlen(name, room);
    // strnlen returns the full room when it finds no NUL, so this test is what allows strcmp on
    // the name below. It also ensures that len is at least 5, and the outer loop therefore always
    // advances.
    if (len < 4 || namelen == room) {
      // A length below its header, or a name without its NUL inside the
      // subsection: nothing more can be trusted.
      corrupt(abfd, "vendor subsection length too small");
      break;
    }
    int vendor;
    if (proc_vendor != nullptr && std::strcmp(name, proc_vendor) == 0)
      vendor = ELF_OBJ_ATTR_PROC;
    else if (std::strcmp(name, "gnu") == 0)
      vendor = ELF_OBJ_ATTR_GNU;
    else {
      // Subsections of other vendors are skipped whole and not kept.
      p = vend;
      continue;
    }
    const unsigned char *q = p + 4 + namelen + 1;
    while (q < vend) {
      // The inner length counts from the tag byte, so its start is remembered before the tag is
      // read.
      const unsigned char *sub = q;
      uint64_t tag;
      if (!get_uleb(&q, vend, &tag) || vend - q < 4) {
        corrupt(abfd, "truncated subsection");
        q = vend;
        break;
      }
      uint64_t sublen = get32(abfd, q);
      q += 4;
      uint64_t header = static_cast<uint64_t>(q - sub);
      // A length that does not cover its own tag and length field would put the end before q.
      // Passing this test also makes each round move forward by at least five bytes.
      if (sublen < header) {
        corrupt(abfd, "subsection length too small");
        q = vend;
        break;
      }
      if (sublen > static_cast<uint64_t>(vend - sub)) sublen = static_cast<uint64_t>(vend - sub);
      const unsigned char *subend = sub + sublen;
      if (tag == ELF_TAG_FILE) {
        while (q < subend) {
          uint64_t atag;
          if (!get_uleb(&q, subend, &atag)) {
            corrupt(abfd, "truncated attribute");
            break;
          }
          // Tags are kept in 32 bits; a larger one is pinned to the highest value, since plain
          // truncation could turn it into a small known tag.
          unsigned utag = atag > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(atag);
          int type = _xol_elf_obj_attrs_arg_type(abfd, vendor, utag);
          uint64_t ival = 0;
          const char *sval = nullptr;
          if (type & ELF_ATTR_TYPE_FLAG_INT_VAL) {
            if (!get_uleb(&q, subend, &ival)) {
              corrupt(abfd, "truncated attribute");
              break;
            }
          }
          // The integer comes before the string when a tag has both, the same order in which
          // write_attr emits them.
          if (type & ELF_ATTR_TYPE_FLAG_STR_VAL) {
            size_t room2 = static_cast<size_t>(subend - q);
            size_t sl = strnlen(reinterpret_cast<const char *>(q), room2);
            if (sl == room2) {
              corrupt(abfd, "unterminated attribute string");
              break;
            }
            // Points into the section contents only for the moment; the add functions store a
            // copy.
            sval = reinterpret_cast<const char *>(q);
            q += sl + 1;
          }
          if ((type & 3) == 3)
            xol_elf_add_obj_attr_int_string(abfd, vendor, utag, static_cast<unsigned>(ival), sval);
          else if (type & ELF_ATTR_TYPE_FLAG_STR_VAL)
            xol_elf_add_obj_attr_string(abfd, vendor, utag, sval);
          else if (type & ELF_ATTR_TYPE_FLAG_INT_VAL)
            xol_elf_add_obj_attr_int(abfd, vendor, utag, static_cast<unsigned>(ival));
          else
            _xol_abort(__FILE__, __LINE__, __func__);
        }
      }
      // Skips inner subsections with other tags, and also whatever was left unread when an
      // attribute was damaged.
      q = subend;
    }
    p = vend;
  }
}

// Checks only the compatibility tag of each vendor and changes nothing in the output. False means
// the two files cannot be combined.
bool _xol_elf_merge_object_attributes(xol *ibfd, xol *obfd) {
  for (int vendor = ELF_OBJ_ATTR_FIRST; vendor <= ELF_OBJ_ATTR_LAST; vendor++) {
    elf_obj_attribute *in = &tdata(ibfd)->known_attributes[vendor][ELF_TAG_COMPATIBILITY];
    elf_obj_attribute *out = &tdata(obfd)->known_attributes[vendor][ELF_TAG_COMPATIBILITY];
    // A nonzero integer with any string other than "gnu" asks for another toolchain and is refused
    // even if the output holds the same pair.
    if (in->i > 0 && (in->s == nullptr || std::strcmp(in->s, "gnu") != 0)) {
      xol_core::report(
          "error: %B: Object has vendor-specific contents that must be processed by the '%s' toolchain",
          ibfd, in->s ? in->s : "");
      return false;
    }
    // Strings matter only when the integer is nonzero. An input of 1, "gnu" against an output of 0
    // is refused because the integers differ.
    if (in->i != out->i ||
        (in->i != 0 && std::strcmp(in->s ? in->s : "", out->s ? out->s : "") != 0)) {
      xol_core::report("error: %B: Object tag '%d, %s' is incompatible with tag '%d, %s'", ibfd,
                       static_cast<int>(in->i), in->s ? in->s : "", static_cast<int>(out->i),
                       out->s ? out->s : "");
      return false;
    }
  }
  return true;
}

// Merges one known processor tag that the back end does not understand. TAG indexes the array
// directly and must be below the known count. The result is that of the back end's hook, or true
// when neither file sets the tag or there is no hook.
bool _xol_elf_merge_unknown_attribute_low(xol *ibfd, xol *obfd, int tag) {
  elf_obj_attribute *in = &tdata(ibfd)->known_attributes[ELF_OBJ_ATTR_PROC][tag];
  elf_obj_attribute *out = &tdata(obfd)->known_attributes[ELF_OBJ_ATTR_PROC][tag];
  bool result = true;
  xol *report = nullptr;
  // The output is blamed first when both files set the tag, so the hook is called at most once.
  if (out->i != 0 || (out->s != nullptr && *out->s))
    report = obfd;
  else if (in->i != 0 || (in->s != nullptr && *in->s))
    report = ibfd;
  if (report != nullptr) {
    const elf_backend_record *be = backend(report);
    result = be->obj_attrs_handle_unknown ? be->obj_attrs_handle_unknown(report, tag) : true;
  }
  bool same_s = (in->s == nullptr && out->s == nullptr) ||
                (in->s != nullptr && out->s != nullptr && std::strcmp(in->s, out->s) == 0);
  // The value survives only when both files agree on it; otherwise it is reset to the default and
  // so normally is not written.
  if (in->i != out->i || !same_s) {
    out->i = 0;
    out->s = nullptr;
  }
  return result;
}

// Walks the two sorted lists together and leaves in the output only entries that both files hold
// with equal values. With 75 and 80 in the output and 80 and 90 in the input, 75 is removed, 80
// stays if its values match, and 90 is reported but not added.
bool _xol_elf_merge_unknown_attribute_list(xol *ibfd, xol *obfd) {
  elf_obj_attribute_list *in = tdata(ibfd)->other_attributes[ELF_OBJ_ATTR_PROC];
  elf_obj_attribute_list **outp = &tdata(obfd)->other_attributes[ELF_OBJ_ATTR_PROC];
  bool result = true;
  auto report = [&](xol *d, int tag) {
    // After the first refusal the hook is no longer called, so the false result stands while the
    // lists are still merged to the end.
    if (!result) return;
    const elf_backend_record *be = backend(d);
    if (be->obj_attrs_handle_unknown != nullptr) result = be->obj_attrs_handle_unknown(d, tag);
  };
  while (in != nullptr || *outp != nullptr) {
    // outp is the link that leads to the current entry, so an entry can be removed, even the
    // first, by overwriting that link; it advances only when an entry is kept.
    elf_obj_attribute_list *out = *outp;
    if (out != nullptr && (in == nullptr || out->tag < in->tag)) {
      // Only in the output: reported and taken out of the list.
      report(obfd, out->tag);
      *outp = out->next;
    } else if (out == nullptr || in->tag < out->tag) {
      report(ibfd, in->tag);
      in = in->next;
    } else {
      report(obfd, out->tag);
      bool same_s = (in->attr.s == nullptr && out->attr.s == nullptr) ||
                    (in->attr.s != nullptr && out->attr.s != nullptr &&
                     std::strcmp(in->attr.s, out->attr.s) == 0);
      if (in->attr.i != out->attr.i || !same_s)
        *outp = out->next;
      else
        outp = &out->next;
      in = in->next;
    }
  }
  return result;
}

}  // extern "C"
