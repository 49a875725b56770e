// Format recognition: probing a file with the recognisers of the search
// list, and setting the format of a descriptor made for writing.
//
// Each target's recogniser (its check_format slot for the requested
// format) is asked in turn, from the start of the file.  A recogniser
// that accepts the file leaves its per-file data and sections in the
// descriptor; the state of the latest match is set aside (with a mark in
// the descriptor's memory) so that the next attempt starts clean, and put
// back when the probing is over.  Lower match_priority is better and
// worse targets are not asked once a better one matched; the default
// target wins at once; an archive without a symbol map, or whose members
// belong to another target, is only a weak match.  Several matches of the
// best priority are an ambiguity, reported with their names.
#include <cstdlib>
#include <cstring>

#include <xol/arch.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/hash.h>
#include <xol/section.h>
#include <xol/target.h>

#include "core/section-internal.h"

namespace {

// The state of a matching attempt, set aside while later targets are
// asked.
struct kept_match {
  bool kept = false;
  const xol_target *target = nullptr;
  void *format_data = nullptr;
  const xol_arch_info *arch = nullptr;
  uint32_t flags = 0;
  xol_hash_table section_table{};
  xol_section *sections = nullptr;
  xol_section *last_section = nullptr;
  uint32_t section_count = 0;
  void *mark = nullptr;
};

bool readable(const xol *abfd) {
  return abfd->direction == xol_direction_read || abfd->direction == xol_direction_both;
}

// Clears what an earlier recogniser left in the descriptor.
void reset_for_attempt(xol *abfd, const xol_target *target) {
  abfd->flags &= FILEF_FLAGS_SAVED;
  abfd->format_data = nullptr;
  abfd->arch = &xol_default_arch_struct;
  xol_section_list_clear(abfd);
  abfd->target = target;
}

// Sets the current state aside and gives the descriptor a fresh section
// table; the state kept before is dropped.
bool keep_state(xol *abfd, kept_match &match) {
  if (match.kept) {
    xol_hash_table_free(&match.section_table);
    match.kept = false;
  }
  void *mark = xol_alloc(abfd, 1);
  if (mark == nullptr) return false;
  kept_match saved;
  saved.kept = true;
  saved.target = abfd->target;
  saved.format_data = abfd->format_data;
  saved.arch = abfd->arch;
  saved.flags = abfd->flags;
  saved.section_table = abfd->section_table;
  saved.sections = abfd->sections;
  saved.last_section = abfd->last_section;
  saved.section_count = abfd->section_count;
  saved.mark = mark;
  if (!xol_hash_table_init_n(&abfd->section_table, xol_section_hash_newfunc,
                             sizeof(xol_hash_entry) + sizeof(xol_section), 13)) {
    // The descriptor keeps the table it had.
    abfd->section_table = saved.section_table;
    return false;
  }
  abfd->sections = nullptr;
  abfd->last_section = nullptr;
  abfd->section_count = 0;
  match = saved;
  return true;
}

// Puts the kept state back and frees everything later attempts
// allocated.
void restore_state(xol *abfd, kept_match &match) {
  if (!match.kept) return;
  xol_hash_table_free(&abfd->section_table);
  abfd->format_data = match.format_data;
  abfd->arch = match.arch;
  abfd->flags = match.flags;
  abfd->section_table = match.section_table;
  abfd->sections = match.sections;
  abfd->last_section = match.last_section;
  abfd->section_count = match.section_count;
  xol_release(abfd, match.mark);
  match.kept = false;
}

// Drops a kept state while the descriptor's current one is the answer.
void drop_state(kept_match &match) {
  if (!match.kept) return;
  xol_hash_table_free(&match.section_table);
  match.kept = false;
}

// Classifies an object by its link-time-optimisation sections.
void classify_lto(xol *abfd) {
  if (abfd->format != xol_format_object || abfd->lto_kind != xol_lto_kind_unset ||
      (abfd->flags & (FILEF_EXECUTABLE | FILEF_DYNAMIC)) != 0)
    return;
  xol_lto_kind kind = xol_lto_kind_plain;
  for (xol_section *section = abfd->sections; section != nullptr; section = section->next) {
    if (section->name == nullptr) continue;
    if (std::strcmp(section->name, ".gnu_object_only") == 0) {
      kind = xol_lto_kind_object_only;
      abfd->object_only_section = section;
      break;
    }
    if (kind != xol_lto_kind_lto && std::strncmp(section->name, ".gnu.lto_", 9) == 0)
      kind = xol_lto_kind_lto;
  }
  abfd->lto_kind = kind;
}

bool seek_start(xol *abfd) { return xol_seek(abfd, 0, SEEK_SET) == 0; }

}  // namespace

extern "C" {

bool xol_check_format(xol *abfd, xol_format format) {
  return xol_check_format_matches(abfd, format, nullptr);
}

bool xol_check_format_matches(xol *abfd, xol_format format, char ***matching) {
  if (matching != nullptr) *matching = nullptr;
  if (!readable(abfd) || abfd->format < xol_format_unknown || abfd->format >= xol_format_end ||
      format < xol_format_unknown || format >= xol_format_end) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (abfd->format != xol_format_unknown) {
    classify_lto(abfd);
    return abfd->format == format;
  }

  const size_t entries = _xol_target_vector_entries;
  const xol_target **found = nullptr;
  if (matching != nullptr || xol_associated_vector[0] != nullptr) {
    found = static_cast<const xol_target **>(std::calloc(2 * entries, sizeof *found));
    if (found == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
  }
  const xol_target **weak_found = found != nullptr ? found + entries : nullptr;

  const xol_target *saved_target = abfd->target;
  abfd->format = format;
  kept_match match;
  const xol_target *answer = nullptr;
  size_t count = 0;

  if (!abfd->target_defaulted) {
    if (!seek_start(abfd)) goto fail;
    if (saved_target->check_format[format](abfd) != nullptr) goto success;
    if (format == xol_format_archive && saved_target == &binary_vec) {
      xol_set_error(xol_error_format_not_recognized);
      goto fail;
    }
  }

  {
    unsigned best_priority = 256;
    size_t best_count = 0;
    size_t weak_count = 0;
    const xol_target *weak_target = nullptr;
    const xol_target *last_full = nullptr;

    for (const xol_target *const *t = xol_target_vector; *t != nullptr; t++) {
      const xol_target *target = *t;
      if (target == &binary_vec) continue;
      if (!abfd->target_defaulted && target == saved_target) continue;
      if (target->match_priority > best_priority) continue;

      reset_for_attempt(abfd, target);
      if (!seek_start(abfd)) goto fail;
      xol_set_error(xol_error_wrong_format);
      const xol_target *result = target->check_format[format](abfd);
      if (result == nullptr) {
        if (xol_get_error() == xol_error_wrong_format) continue;
        goto fail;
      }

      if (format == xol_format_archive &&
          (!abfd->has_symbol_map || xol_get_error() == xol_error_wrong_member_format)) {
        if (weak_found != nullptr && weak_count < entries) weak_found[weak_count] = target;
        weak_count++;
        if (weak_target != xol_default_vector[0]) weak_target = target;
      } else {
        if (result == xol_default_vector[0]) {
          // The default target wins at once; a match kept before is no
          // longer wanted.
          drop_state(match);
          goto success;
        }
        // Only matches of the best priority are counted: a better one
        // found later replaces the worse ones found before.
        if (result->match_priority < best_priority) {
          best_priority = result->match_priority;
          best_count = 0;
        }
        if (result->match_priority == best_priority) {
          if (found != nullptr && best_count < entries) found[best_count] = result;
          best_count++;
          last_full = result;
        }
      }
      if (!keep_state(abfd, match)) goto fail;
    }

    if (best_count == 1) {
      answer = last_full;
      count = 1;
    } else if (best_count == 0) {
      if (weak_target != nullptr && weak_target == xol_default_vector[0]) {
        answer = weak_target;
        count = 1;
      } else {
        count = weak_count;
        if (count >= 2 && found != nullptr)
          std::memmove(found, weak_found, (count < entries ? count : entries) * sizeof *found);
        if (count < 2) answer = weak_target;
      }
    } else {
      count = best_count;
      answer = last_full;
    }

    if (count >= 2 && found != nullptr) {
      size_t listed = count < entries ? count : entries;
      for (const xol_target *const *a = xol_associated_vector; *a != nullptr; a++) {
        bool hit = false;
        for (size_t i = listed; i-- > 0;)
          if (found[i] == *a) hit = true;
        if (hit) {
          answer = *a;
          count = 1;
          break;
        }
      }
    }

    const xol_target *restored = match.kept ? match.target : nullptr;
    restore_state(abfd, match);

    if (count == 1) {
      abfd->target = answer;
      if (answer != restored) {
        // The answer's own state was dropped: recognise it once more.
        reset_for_attempt(abfd, answer);
        if (!seek_start(abfd)) goto fail;
        if (answer->check_format[format](abfd) == nullptr) {
          if (xol_get_error() == xol_error_wrong_format)
            xol_set_error(xol_error_format_not_recognized);
          goto fail;
        }
      }
      goto success;
    }

    if (count >= 2) {
      abfd->format = xol_format_unknown;
      abfd->target = saved_target;
      xol_set_error(xol_error_format_ambiguous);
      if (matching != nullptr && found != nullptr) {
        size_t listed = count < entries ? count : entries;
        auto **names = static_cast<char **>(std::malloc((listed + 1) * sizeof(char *)));
        if (names != nullptr) {
          for (size_t i = 0; i < listed; i++) names[i] = const_cast<char *>(found[i]->name);
          names[listed] = nullptr;
          *matching = names;
        }
      }
      std::free(found);
      return false;
    }
    xol_set_error(xol_error_format_not_recognized);
    goto fail;
  }

success:
  if (abfd->direction == xol_direction_both) abfd->output_started = 1;
  std::free(found);
  classify_lto(abfd);
  return true;

fail:
  abfd->format = xol_format_unknown;
  abfd->target = saved_target;
  std::free(found);
  restore_state(abfd, match);
  return false;
}

bool xol_set_format(xol *abfd, xol_format format) {
  if (readable(abfd) || abfd->format < xol_format_unknown || abfd->format >= xol_format_end ||
      format < xol_format_unknown || format >= xol_format_end) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (abfd->format != xol_format_unknown) return abfd->format == format;
  abfd->format = format;
  if (!abfd->target->set_format[format](abfd)) {
    abfd->format = xol_format_unknown;
    return false;
  }
  return true;
}

}  // extern "C"
