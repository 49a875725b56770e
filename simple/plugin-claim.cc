// Recognition through the plug-in's claim-file hook, and add_symbols, the
// callback through which the hook reports a claimed file's symbols.
//
// The hook reads the object from a host file descriptor at an offset, so
// the descriptor offered is the one of the host file that holds the bytes:
// for a member of a (possibly nested) archive the outermost archive's file
// at the member's absolute position, for a member of a thin archive its
// own file.  A descriptor whose bytes live in memory or behind client
// callbacks has no such file and is not offered.  The hook gets a
// descriptor of its own (a duplicate), so the file stays open however the
// library's cache of open files moves during the claim, and the shared
// file position is put back afterwards.
//
// A claim starts with empty per-file data: a plug-in may claim a file
// without reporting symbols.  A hook that fails (non-zero result) has not
// claimed.  While a hook runs this target declines every recognition, so
// the object-only probe of add_symbols, which recognises the claimed file
// again, finds only the other targets.
#include <unistd.h>

#include <cstdio>

#include "core/io-internal.h"
#include "core/messages.h"
#include "simple/plugin-internal.h"

namespace {

// Restores a claim's bookkeeping however the claim ends.
struct ClaimScope {
  ClaimScope(xol *abfd, int fd) {
    xol_plugin::claiming = abfd;
    xol_plugin::claiming_fd = fd;
  }
  ~ClaimScope() {
    xol_plugin::claiming = nullptr;
    xol_plugin::claiming_fd = -1;
  }
};

// The file size of a file of its own, the member size of a member; false
// when it cannot be had.
bool object_size(xol *abfd, int fd, int64_t *size) {
  if (abfd->archive != nullptr) {
    uint64_t parsed = xol_core::member_parsed_size(abfd);
    if (parsed > static_cast<uint64_t>(INT64_MAX)) return false;
    *size = static_cast<int64_t>(parsed);
    return true;
  }
  struct stat sb;
  if (xol_plugin::host::descriptor_status(fd, &sb) != 0) return false;
  *size = sb.st_size;
  return true;
}

}  // namespace

extern "C" {

const xol_target *xol_plugin_object_p(xol *abfd) {
  if (xol_plugin::claiming != nullptr) return nullptr;
  if (!xol_plugin::ensure_searched()) return nullptr;

  xol *holder = xol_core::holding_file(abfd);
  uint64_t base = 0;
  if (holder->iovec != &xol_core::cache_iovec || (holder->flags & FILEF_IN_MEMORY) != 0 ||
      !xol_core::member_base(abfd, &base) || base > static_cast<uint64_t>(INT64_MAX))
    return nullptr;
  FILE *stream = xol_cache_lookup_worker(holder, static_cast<cache_flag>(0));
  if (stream == nullptr) return nullptr;
  int fd = dup(fileno(stream));
  if (fd < 0) return nullptr;

  plugin_input_file file{};
  file.name = abfd->filename;
  file.fd = fd;
  file.offset = static_cast<int64_t>(base);
  file.handle = abfd;
  void *saved_data = abfd->format_data;
  auto *data = static_cast<plugin_file_data *>(xol_zalloc(abfd, sizeof(plugin_file_data)));
  bool claimed = false;
  if (data != nullptr && object_size(abfd, fd, &file.filesize)) {
    abfd->format_data = data;
    off_t position = lseek(fd, 0, SEEK_CUR);
    int32_t flag = 0;
    int32_t status;
    {
      ClaimScope scope(abfd, fd);
      status = xol_plugin::plugin_claim_file_hook(&file, &flag);
    }
    if (position >= 0) lseek(fd, position, SEEK_SET);
    claimed = status == 0 && flag != 0;
  }
  close(fd);
  if (!claimed) {
    abfd->format_data = saved_data;
    return nullptr;
  }
  return abfd->target;
}

int32_t xol_plugin_add_symbols(void *handle, int32_t count, const plugin_symbol_record *records) {
  auto *abfd = static_cast<xol *>(handle);
  if (abfd == nullptr || abfd != xol_plugin::claiming) {
    xol_core::report("plugin: symbols reported for a file that is not being claimed");
    return 0;
  }
  if (count < 0 || (count > 0 && records == nullptr)) {
    xol_core::report("%B: plugin reported an invalid symbol table", abfd);
    return 0;
  }
  auto *data = static_cast<plugin_file_data *>(abfd->format_data);
  data->symbol_count = count;
  data->plugin_symbols = records;
  data->object_only_count = 0;
  data->object_only_symbols = nullptr;
  xol_plugin::merge_object_only(abfd, data, xol_plugin::claiming_fd);
  if (data->symbol_count + static_cast<int64_t>(data->object_only_count) != 0)
    abfd->flags |= FILEF_HAS_SYMBOLS;
  return 0;
}

}  // extern "C"
