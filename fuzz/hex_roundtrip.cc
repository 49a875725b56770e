// Fuzz target: read -> write round trips of the text formats and raw
// binary.  The input is read as S-records, S-records with symbols, Intel
// hex, Tektronix hex and binary (by name: recognition over every target is
// the check_format target's work); what reads is copied (loadable sections
// of up to 4 KiB together, symbols, start address) to one of the writers,
// chosen by the last byte (S-records with and without symbols, Intel hex,
// Tektronix hex, binary, Verilog hex), into an output held by client
// callbacks and capped at 1 MiB, beyond which writes fail as on a full
// disk.  The written text is then read back by its own reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>
#include <xol/xol.h>

#include "fuzz/walk.h"

namespace {

constexpr int64_t kCap = 1 << 20;
// The bytes of the sections copied at most, so that one input costs little
// whatever its size (the writers' own limits are reached through
// addresses, not sizes).
constexpr uint64_t kCopyLimit = 4 << 10;

struct Output {
  std::vector<uint8_t> bytes;
  int64_t position = 0;
};

Output *out_of(xol *abfd) { return static_cast<Output *>(abfd->stream); }

int64_t out_bread(xol *abfd, void *buffer, int64_t count) {
  Output *o = out_of(abfd);
  int64_t size = static_cast<int64_t>(o->bytes.size());
  if (count < 0 || o->position >= size) return 0;
  int64_t n = count < size - o->position ? count : size - o->position;
  std::memcpy(buffer, o->bytes.data() + o->position, static_cast<size_t>(n));
  o->position += n;
  return n;
}
int64_t out_bwrite(xol *abfd, const void *buffer, int64_t count) {
  Output *o = out_of(abfd);
  if (count < 0 || o->position > kCap || count > kCap - o->position) return -1;
  size_t end = static_cast<size_t>(o->position + count);
  if (o->bytes.size() < end) o->bytes.resize(end);
  if (count > 0) std::memcpy(o->bytes.data() + o->position, buffer, static_cast<size_t>(count));
  o->position += count;
  return count;
}
int64_t out_btell(xol *abfd) { return out_of(abfd)->position; }
int out_bseek(xol *abfd, int64_t offset, int whence) {
  Output *o = out_of(abfd);
  int64_t to = whence == SEEK_CUR ? o->position + offset : offset;
  if (to < 0) return -1;
  o->position = to;
  return 0;
}
int out_bclose(xol *) { return 0; }
int out_bflush(xol *) { return 0; }
int out_bstat(xol *abfd, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(out_of(abfd)->bytes.size());
  return 0;
}
void *out_bmmap(xol *, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  return reinterpret_cast<void *>(-1);
}

const xol_iovec output_iovec = {out_bread,  out_bwrite, out_btell, out_bseek,
                                out_bclose, out_bflush, out_bstat, out_bmmap};

const char *const kReaders[] = {"srec", "symbolsrec", "ihex", "tekhex", "binary"};
const char *const kWriters[] = {"srec", "symbolsrec", "ihex", "tekhex", "binary", "verilog"};

// Reads back what was written, with the writer's own target when it has a
// reader.
void read_back(Output &o, const char *target) {
  if (std::strcmp(target, "verilog") == 0 || o.bytes.empty()) return;
  xol_fuzz::Input in{o.bytes.data(), o.bytes.size()};
  xol *abfd = xol_fuzz::open(&in, "fuzz.out", target);
  if (abfd == nullptr) return;
  if (xol_check_format(abfd, xol_format_object)) xol_fuzz::read_sections(abfd);
  xol_close(abfd);
}

void copy_to(xol *ibfd, const char *target, xol_symbol **isyms, int64_t nsyms) {
  xol *obfd = xol_create("fuzz.out", nullptr);
  if (obfd == nullptr) return;
  Output o;
  obfd->target = xol_find_target(target, obfd);
  obfd->iovec = &output_iovec;
  obfd->stream = &o;
  obfd->direction = xol_direction_write;
  bool ok = obfd->target != nullptr && xol_set_format(obfd, xol_format_object);
  std::map<xol_section *, xol_section *> made;
  const uint32_t want = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
  uint64_t copied = 0;
  for (xol_section *s = ibfd->sections; ok && s != nullptr; s = s->next) {
    if ((s->flags & want) != want || s->size == 0 || s->size > kCopyLimit - copied) continue;
    copied += s->size;
    xol_section *n = xol_make_section_anyway_with_flags(obfd, s->name, s->flags);
    if (n == nullptr || !xol_set_section_size(obfd, n, s->size)) {
      ok = false;
      break;
    }
    n->vma = s->vma;
    n->lma = s->lma;
    made[s] = n;
  }
  if (ok) obfd->start_address = ibfd->start_address;
  std::vector<xol_symbol *> osyms;
  for (int64_t i = 0; ok && i < nsyms && i < 256; i++) {
    xol_symbol *s = isyms[i];
    xol_symbol *n = xol_make_empty_symbol(obfd);
    if (n == nullptr) break;
    n->name = s->name;
    n->value = s->value;
    n->flags = s->flags;
    auto it = made.find(s->section);
    n->section = it != made.end() ? it->second : xol_abs_section_ptr;
    osyms.push_back(n);
  }
  if (ok && !osyms.empty()) {
    unsigned count = static_cast<unsigned>(osyms.size());
    osyms.push_back(nullptr);
    ok = xol_set_symtab(obfd, osyms.data(), count);
  }
  std::vector<uint8_t> bytes;
  for (auto &[s, n] : made) {
    if (!ok) break;
    bytes.resize(s->size);
    ok = xol_get_section_contents(ibfd, s, bytes.data(), 0, static_cast<int64_t>(s->size)) &&
         xol_set_section_contents(obfd, n, bytes.data(), 0, static_cast<int64_t>(s->size));
  }
  if (!xol_close(obfd)) xol_close_all_done(obfd);
  if (ok) {
    o.position = 0;
    read_back(o, target);
  }
}

void round_trip(const uint8_t *data, size_t size, const char *reader, const char *writer) {
  xol_fuzz::Input in{data, size};
  xol *ibfd = xol_fuzz::open(&in, "fuzz", reader);
  if (ibfd == nullptr) return;
  if (xol_check_format(ibfd, xol_format_object)) {
    std::vector<xol_symbol *> syms;
    int64_t nsyms = 0;
    int64_t bound = xol_get_symtab_upper_bound(ibfd);
    if (bound > 0 && bound < (1 << 20)) {
      syms.resize(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
      nsyms = xol_canonicalize_symtab(ibfd, syms.data());
      if (nsyms < 0) nsyms = 0;
    }
    copy_to(ibfd, writer, syms.data(), nsyms);
  }
  xol_close(ibfd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xol_fuzz::silence_errors();
  if (size == 0) return 0;
  const char *writer = kWriters[data[size - 1] % (sizeof kWriters / sizeof *kWriters)];
  for (const char *reader : kReaders) round_trip(data, size, reader, writer);
  return 0;
}
