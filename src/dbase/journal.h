// A run's durability: the rollback journal of each directory it changes,
// the files it makes under temporary names, and the commit that ends it.
//
// A run lasts from the first file the library opens or makes to the
// d4close_all that ends it. Its promise, against a killed process, a power
// cut (unsynced sectors lost or torn, unsynced names missing) and failing
// calls: when it ends, or after the next opener has rolled back what it
// left, every file is as it was before the run or as the run left it, the
// run's changes whole or not at all.
//
// How:
// - No byte of a file that existed when the run began is changed before
//   the journal records that undo the change are durable (the file layer
//   enforces it, file_io.h): the file's original size and the pre-images
//   of the sectors overwritten, or for an index a record that has it
//   rebuilt from its table. protect() writes them, for every guarded file
//   open at the time, in one batch with one sync.
// - New files get their names only at the commit, once their data is
//   durable. Where the directory allows it, a new file is made without a
//   name (O_TMPFILE) and held open by the journal until the commit links
//   it: a killed or cut run leaves nothing of it, so it needs no record
//   until the commit. Else (and for files that replace others) it is
//   written under a temporary name (made with O_EXCL and O_NOFOLLOW, so a
//   planted link is never followed), and a journal record made with the
//   temporary removes it (and the final name) on rollback.
// - Commit (end_run): record the final names of the files made without a
//   name (removed on rollback); sync the file systems written to; give the
//   files their names (links never replace, nor do renames but on
//   request); sync the directories; remove the journals; sync the
//   directories again. Only then is the run reported whole.
// - Rollback: from the in-memory records after a failure in the run, or
//   from a journal found on disk by the next opener of its directory (a
//   hot journal, left by a run that was killed or lost its power).
#ifndef TRELLIS_DBASE_JOURNAL_H_
#define TRELLIS_DBASE_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbase/file_io.h"

namespace dbase {

// Rolls back the hot journal of directory `dir`, if there is one: the
// pre-images written back, the files truncated to their original sizes,
// the indexes listed re-marked, the files the run made removed, all of it
// synced; then the journal removed and the directory synced. Recovery can
// itself be cut and is then done again. A journal of this process's own
// run under way is left alone. Prints one line when it rolled something
// back. False with `*error` set when the journal cannot be read or
// applied (it is then left for a later try). The directory lock (d4lock)
// calls it right after the lock is taken; the first open of a file in a
// directory in a run calls it too (enter_directory).
bool recover_directory(const std::string& dir, std::string* error);

// Called before a file named `path` is opened or made: the first time in a
// run for its directory, rolls back a hot journal there
// (recover_directory). False with `*error` set when that failed.
bool enter_directory(const std::string& path, std::string* error);

// What the run will overwrite of one guarded file.
struct Protection {
  File* file;
  // An index: on rollback it is re-marked and so rebuilt from its table;
  // no pre-images are kept, and every write is then allowed.
  bool rebuild = false;
  // Byte ranges (offset, length) that the run may overwrite; they are
  // widened to whole sectors and cut at the original size.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// Records what undoes the changes of `batch` in the journals of their
// directories (made where missing), one write and one fdatasync per
// journal (and an fsync of its directory when it is new), then grants the
// files their writes. False with `*error` set; nothing is granted then.
bool protect(const std::vector<Protection>& batch, std::string* error);

// What rollback does with the final name of a file made under a temporary
// name.
enum class OnRollback {
  kRemove,   // the name was free or held nothing: removed
  kRebuild,  // an index replaced: re-marked, so that it is rebuilt
  kKeep,     // a file replaced on request (no safety): left
};

// Makes the file to be named `final` at the commit. A new name (not
// `replace`, OnRollback::kRemove) in a directory whose file system makes
// files without a name and lets this process link them gets such a file,
// held by the journal (while the run holds fewer than its descriptors
// allow); at the commit it is linked to `final`, never replacing anything.
// Else it is `temp`, the file's temporary: the journal records that
// rollback removes it (and what it does with `final`), a stale file or
// link of that name is removed, and it is created with O_CREAT | O_EXCL |
// O_NOFOLLOW; at the commit it is renamed to `final`, replacing what is
// there when `replace`, never replacing otherwise. `final` counts as
// pending from here on (a file made again under a pending name replaces
// the earlier one). Null with `*error` set on failure (nothing left behind
// then).
std::unique_ptr<File> make_temporary(const std::string& final, const std::string& temp,
                                     bool replace, OnRollback on_rollback, std::string* error);
// Gives up the pending name `final`: its file (its temporary, or the file
// without a name) goes and it is not named. For a make that failed after make_temporary().
void abandon_temporary(const std::string& final);
// Whether `final` is the pending name of a file this run made.
bool is_pending(const std::string& final);
// Opens, read and write, the file to be named `final` as it is now: while
// it is pending (`*made`), the file this run made (a new File on the one
// without a name, or its temporary), else `final` itself, guarded. Null
// with `*error` set to the cause on failure.
std::unique_ptr<File> open_current(const std::string& final, bool* made, std::string* error);
// For tests: how many files without a name a run may hold (see
// make_temporary); -1 gives back the limit that the descriptors allow.
void set_held_file_budget(long files);

// A failure report of the commit or of a rollback: the file, the cause.
struct EndReport {
  std::string file;
  std::string cause;
};

// Ends the run, after every table and index is closed: commits it, or
// (when `roll_back`, or when the commit fails) rolls it back. Appends to
// `*reports` what failed, and a line for a rollback done. True when the
// run was committed. Whatever happens, the run's state is then forgotten
// (a journal that could not be removed stays on disk for the next
// opener).
bool end_run(bool roll_back, std::vector<EndReport>* reports);

}  // namespace dbase

#endif  // TRELLIS_DBASE_JOURNAL_H_
