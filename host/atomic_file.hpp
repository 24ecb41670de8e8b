#pragma once
// Whole-file state writes: a temporary `.quillmere-tmp-<pid>-<16 hex>` in the
// target's directory (mode 0600, fsync) renamed over the target, or linked to
// it when the target must not exist yet. The writer holds an exclusive `flock`
// on its temporary until it is in place, so a temporary whose writer was
// killed is recognisable: nobody holds it.
//
// The house rules of state on disk, which every store follows: everything
// lives under one configuration directory (host/secrets/install_secrets.hpp), with
// no secret in the clear (secrets are keychain items or in the sealed vault).
// Stores write whole files through this module and read them whole through
// common/file.hpp (regular files only, size-capped) and the strict record
// reader (common/record.hpp: depth and UTF-8 limits). Processes exclude each other with
// `flock` on sibling `.lock` files (host/file_lock.hpp); readers take no lock.
// Append-only logs get each line in one `write` on an O_APPEND descriptor and
// are read line by line, never whole.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/error.hpp"

namespace quillmere::host::atomic_file {

using common::IoError;

// The permission bits of a file that `write_atomic` creates: 0600 for state
// files, or 0666 less the process's file-creation mask for files that belong
// to the operator (an instructions file in a project, for example).
enum class NewFileMode { Private, Umask };

// Creates or replaces `target`; missing parent directories are created. A
// replaced file keeps its permission bits, a new file gets `new_mode`.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                          NewFileMode new_mode = NewFileMode::Private);
// As `write_atomic`, asking `may_place` as the last step before the rename,
// once the temporary holds every byte: when it answers false the temporary is
// removed, the target is left as it is and the result is false. For writers
// that must not replace a file another program changed since they read it.
std::expected<bool, IoError> write_atomic_if(const std::filesystem::path& target, std::string_view bytes,
                                             const std::function<bool()>& may_place,
                                             NewFileMode new_mode = NewFileMode::Private);
// For a file another program may replace at any moment by renaming its own
// new file over it (an AI client rewriting its configuration): places `bytes`
// only while the file is still what the caller read, without the window
// between a last check and the rename. A file that is there is exchanged with
// the new one in one step (renameat2 RENAME_EXCHANGE) and `is_what_was_read`
// is asked of what was swapped out (its current name is passed); when that is
// not what was read, the exchange is undone (a write the other program made
// after the exchange stays in place instead) and the result is false. Where no
// file is, `is_what_was_read` is asked of nothing (nullopt) and the new file is
// placed only if none appeared meanwhile (RENAME_NOREPLACE). Before the
// exchange it is asked of `target` itself, once the new file is ready: a file
// replaced since the read is refused without the new one ever standing in its
// place, where a client reading it in that moment would take it up. On a
// file system without these renames it falls back to `write_atomic_if`'s
// check and rename.
// What remains: a program that renames over the file after this returns true
// replaces this write, as it would any other.
// From the exchange until the file in place is settled (the check, and the
// undo), SIGINT, SIGTERM and SIGHUP are held and delivered after: a stop
// there would leave the file that was in place under the temporary's name
// only. When the exchange is undone, `kept_after_undo` (when given) gets
// the names of owner-only temporaries for the caller to keep, each a
// version the other program wrote that the file in place may not hold: a
// copy of the file the exchange swapped out (the other program may have read
// this write while it stood at the name, and write back from it); the new
// file when it comes back out of the undo changed (written into in place
// meanwhile). When the other program renamed a newer file over this write,
// that file stays and the one swapped out is never put back over it; when it
// did so in the instant of the undo, the swapped-out file stood at the name
// for a moment and a copy of the newer one is kept too before it goes back.
// An empty file is no version: none is kept.
std::expected<bool, IoError> write_atomic_exchange_if(
    const std::filesystem::path& target, std::string_view bytes,
    const std::function<bool(const std::optional<std::filesystem::path>& current)>& is_what_was_read,
    NewFileMode new_mode = NewFileMode::Private, std::vector<std::filesystem::path>* kept_after_undo = nullptr);
// Creates `target`, which must not exist (file-exists error otherwise); never
// creates directories.
std::expected<void, IoError> write_new_atomic(const std::filesystem::path& target, std::string_view bytes);
// Creates a new file holding `bytes` with the permission bits `mode` at the
// first free one of the names `name(0)` … `name(attempts - 1)` (all in one
// directory), never replacing a file or link there (file-exists error when
// none is free) and never creating directories. The file is filled under a
// temporary name and linked to its name once whole: a writer stopped at any
// moment leaves no file under any of the names, only its temporary, which
// `sweep_orphaned_temporaries` recognises. Gives the name taken.
std::expected<std::filesystem::path, IoError> write_new_atomic_first_free(
    const std::function<std::filesystem::path(int attempt)>& name, int attempts, std::string_view bytes,
    mode_t mode = 0600);
// Called with the target of every write above once it is in place (the new
// file's name stands for it), before the write returns. The change watch
// (host/change_watch) sets it, so that what this process writes is never
// answered from an identity taken before. One observer; a later one replaces
// it.
using PlacedObserver = void (*)(const std::filesystem::path& target);
void observe_placed(PlacedObserver observer);

// 16 lower-case hex digits from the entropy source.
std::string random_suffix();
// fsync of a directory; every failure is swallowed.
void sync_parent_dir(const std::filesystem::path& dir);

// The prefix every temporary file name starts with.
inline constexpr std::string_view kTempPrefix = ".quillmere-tmp-";

// Removes the temporaries directly in `dir` (regular files named with the
// prefix) that were last written at least `min_age` ago and that no live
// writer holds; a killed writer's temporary may hold a secret. Returns how
// many were removed; a directory that cannot be read removes none.
std::size_t sweep_stale_temporaries(const std::filesystem::path& dir,
                                    std::chrono::seconds min_age = std::chrono::seconds(60));
// Removes the temporaries directly in `dir` whose writer is gone, whatever
// their age: files (never links) of this user named exactly
// `<prefix><pid>-<16 hex>` whose process id is no running process of this
// user and that no writer holds. For a folder that is not the program's own
// (an AI client's), swept under that folder's lock. `before_removal`, when
// given, is asked first with the temporary's name and a descriptor open on
// it (for reading): it may keep what it holds elsewhere, and a false answer
// leaves the temporary where it is.
std::size_t sweep_orphaned_temporaries(
    const std::filesystem::path& dir,
    const std::function<bool(const std::filesystem::path& temporary, int fd)>& before_removal = nullptr);

namespace testing {
// Run by `write_atomic_exchange_if` between its look that the new file still
// stands at the name and the exchange that undoes it (nothing when unset).
void set_before_undo(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace quillmere::host::atomic_file
