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
//
// The recognition runs in steps: a target named at opening is tried
// alone first (try_named); then the search list is probed (probe) into a
// tally of full and weak matches; choose() picks the answer from the
// tally; report() puts back the kept state and ends with success, an
// ambiguity or no match.
#include <cstdlib>
#include <cstring>

#include <xol/arch.h>
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/hash.h>
#include <xol/section.h>
#include <xol/target.h>

#include "core/compress-internal.h"
#include "core/section-internal.h"

namespace {

// The state of a matching attempt, set aside while later targets are
// asked.
struct KeptMatch {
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
  xol_core::free_section_heap_contents(abfd, abfd->sections);
  abfd->flags &= FILEF_FLAGS_SAVED;
  abfd->format_data = nullptr;
  abfd->arch = &xol_default_arch_struct;
  xol_section_list_clear(abfd);
  abfd->target = target;
}

// Sets the current state aside and gives the descriptor a fresh section
// table; the state kept before is dropped.
bool keep_state(xol *abfd, KeptMatch &match) {
  if (match.kept) {
    xol_core::free_section_heap_contents(abfd, match.sections);
    xol_hash_table_free(&match.section_table);
    match.kept = false;
  }
  void *mark = xol_alloc(abfd, 1);
  if (mark == nullptr) return false;
  KeptMatch saved;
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
  if (!xol_core::init_section_table(&abfd->section_table)) {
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
void restore_state(xol *abfd, KeptMatch &match) {
  if (!match.kept) return;
  xol_core::free_section_heap_contents(abfd, abfd->sections);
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
void drop_state(const xol *abfd, KeptMatch &match) {
  if (!match.kept) return;
  xol_core::free_section_heap_contents(abfd, match.sections);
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

// One call of xol_check_format_matches: the descriptor, the format asked
// for, the target it had before and the list of matches.  FOUND holds
// the full matches from its start and WEAK_FOUND (ENTRIES further on) the
// weak ones; both are null when nobody wants the list.
struct Recognition {
  xol *abfd;
  xol_format format;
  const xol_target *saved_target;
  const xol_target **found = nullptr;
  const xol_target **weak_found = nullptr;
  size_t entries = _xol_target_vector_entries;
  KeptMatch match;
};

// How a step of the recognition ended: the file is recognised, the
// recognition failed (the error is set), or the next step is to run.
enum class Step { matched, failed, next };

// What the probe of the search list saw.
struct Tally {
  unsigned best_priority = 256;
  size_t best_count = 0;  // full matches of the best priority
  size_t weak_count = 0;
  const xol_target *weak_target = nullptr;
  const xol_target *last_full = nullptr;
};

// The target chosen, and how many targets are in the running (2 or more
// is an ambiguity, 0 no match).
struct Choice {
  const xol_target *answer = nullptr;
  size_t count = 0;
};

// A target named when the descriptor was opened is asked first, and
// alone: the search list is probed after it only when it declines.  The
// raw-binary target accepts any file, so no other target is asked for an
// archive named binary.
Step try_named(Recognition &r) {
  if (!seek_start(r.abfd)) return Step::failed;
  if (r.saved_target->check_format[r.format](r.abfd) != nullptr) return Step::matched;
  if (r.format == xol_format_archive && r.saved_target == &binary_vec) {
    xol_set_error(xol_error_format_not_recognized);
    return Step::failed;
  }
  return Step::next;
}

// Counts a full match RESULT, keeping only the matches of the best
// priority: a better one found later replaces the worse ones found before.
void count_full(Recognition &r, Tally &tally, const xol_target *result) {
  if (result->match_priority < tally.best_priority) {
    tally.best_priority = result->match_priority;
    tally.best_count = 0;
  }
  if (result->match_priority == tally.best_priority) {
    if (r.found != nullptr && tally.best_count < r.entries) r.found[tally.best_count] = result;
    tally.best_count++;
    tally.last_full = result;
  }
}

// Asks every target of the search list in turn (the raw-binary target,
// the named target already asked, and targets worse than the best match
// so far are skipped).  Matched when the default target accepts the file:
// it wins at once and its state is the descriptor's.
Step probe(Recognition &r, Tally &tally) {
  xol *abfd = r.abfd;
  for (const xol_target *const *t = xol_target_vector; *t != nullptr; t++) {
    const xol_target *target = *t;
    if (target == &binary_vec) continue;
    if (!abfd->target_defaulted && target == r.saved_target) continue;
    if (target->match_priority > tally.best_priority) continue;

    reset_for_attempt(abfd, target);
    if (!seek_start(abfd)) return Step::failed;
    xol_set_error(xol_error_wrong_format);
    const xol_target *result = target->check_format[r.format](abfd);
    if (result == nullptr) {
      if (xol_get_error() == xol_error_wrong_format) continue;
      return Step::failed;
    }

    if (r.format == xol_format_archive &&
        (!abfd->has_symbol_map || xol_get_error() == xol_error_wrong_member_format)) {
      if (r.weak_found != nullptr && tally.weak_count < r.entries)
        r.weak_found[tally.weak_count] = target;
      tally.weak_count++;
      if (tally.weak_target != xol_default_vector[0]) tally.weak_target = target;
    } else {
      if (result == xol_default_vector[0]) {
        // A match kept before is no longer wanted.
        drop_state(abfd, r.match);
        return Step::matched;
      }
      count_full(r, tally, result);
    }
    if (!keep_state(abfd, r.match)) return Step::failed;
  }
  return Step::next;
}

// Decides from the tally: a unique best full match; without full matches
// the default target among the weak ones, or the weak matches (moved to
// the front of the list when they are ambiguous); otherwise the full
// matches of the best priority.  An ambiguity among targets of the
// associated list is settled by the first of them that is in it.
Choice choose(Recognition &r, const Tally &tally) {
  Choice choice;
  if (tally.best_count == 1) {
    choice = {tally.last_full, 1};
  } else if (tally.best_count == 0) {
    if (tally.weak_target != nullptr && tally.weak_target == xol_default_vector[0]) {
      choice = {tally.weak_target, 1};
    } else {
      choice.count = tally.weak_count;
      if (choice.count >= 2 && r.found != nullptr)
        std::memmove(r.found, r.weak_found,
                     (choice.count < r.entries ? choice.count : r.entries) * sizeof *r.found);
      if (choice.count < 2) choice.answer = tally.weak_target;
    }
  } else {
    choice = {tally.last_full, tally.best_count};
  }

  if (choice.count >= 2 && r.found != nullptr) {
    size_t listed = choice.count < r.entries ? choice.count : r.entries;
    for (const xol_target *const *a = xol_associated_vector; *a != nullptr; a++) {
      bool hit = false;
      for (size_t i = listed; i-- > 0;)
        if (r.found[i] == *a) hit = true;
      if (hit) return {*a, 1};
    }
  }
  return choice;
}

// The end of a successful recognition.
bool succeed(Recognition &r) {
  if (r.abfd->direction == xol_direction_both) r.abfd->output_started = 1;
  std::free(r.found);
  classify_lto(r.abfd);
  return true;
}

// The end of a failed one: the descriptor gets back its target and the
// state of a match kept.
bool fail(Recognition &r) {
  r.abfd->format = xol_format_unknown;
  r.abfd->target = r.saved_target;
  std::free(r.found);
  // The sections of the last attempt, unless a kept state replaces them.
  if (!r.match.kept) xol_core::free_section_heap_contents(r.abfd, r.abfd->sections);
  restore_state(r.abfd, r.match);
  return false;
}

// Several targets fit equally well: the error, and the list of their names
// for a caller who wants it (an array the caller frees).
bool report_ambiguity(Recognition &r, size_t count, char ***matching) {
  r.abfd->format = xol_format_unknown;
  r.abfd->target = r.saved_target;
  xol_set_error(xol_error_format_ambiguous);
  if (matching != nullptr && r.found != nullptr) {
    size_t listed = count < r.entries ? count : r.entries;
    auto **names = static_cast<char **>(std::malloc((listed + 1) * sizeof(char *)));
    if (names != nullptr) {
      for (size_t i = 0; i < listed; i++) names[i] = const_cast<char *>(r.found[i]->name);
      names[listed] = nullptr;
      *matching = names;
    }
  }
  return fail(r);
}

// Puts back the state of the last match and ends the recognition with the
// choice.  When the answer is not the target whose state was kept, it
// reads the file once more.
bool report(Recognition &r, const Choice &choice, char ***matching) {
  xol *abfd = r.abfd;
  const xol_target *restored = r.match.kept ? r.match.target : nullptr;
  restore_state(abfd, r.match);

  if (choice.count >= 2) return report_ambiguity(r, choice.count, matching);
  if (choice.count == 0) {
    xol_set_error(xol_error_format_not_recognized);
    return fail(r);
  }
  abfd->target = choice.answer;
  if (choice.answer != restored) {
    reset_for_attempt(abfd, choice.answer);
    if (!seek_start(abfd)) return fail(r);
    if (choice.answer->check_format[r.format](abfd) == nullptr) {
      if (xol_get_error() == xol_error_wrong_format) xol_set_error(xol_error_format_not_recognized);
      return fail(r);
    }
  }
  return succeed(r);
}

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

  Recognition r{abfd, format, abfd->target};
  if (matching != nullptr || xol_associated_vector[0] != nullptr) {
    r.found = static_cast<const xol_target **>(std::calloc(2 * r.entries, sizeof *r.found));
    if (r.found == nullptr) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    r.weak_found = r.found + r.entries;
  }
  abfd->format = format;

  if (!abfd->target_defaulted) {
    Step step = try_named(r);
    if (step == Step::matched) return succeed(r);
    if (step == Step::failed) return fail(r);
  }
  Tally tally;
  Step step = probe(r, tally);
  if (step == Step::matched) return succeed(r);
  if (step == Step::failed) return fail(r);
  return report(r, choose(r, tally), matching);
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
