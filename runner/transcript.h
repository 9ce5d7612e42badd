#ifndef QUILDER_RUNNER_TRANSCRIPT_H
#define QUILDER_RUNNER_TRANSCRIPT_H

#include <string>

// The transcript file of -o FILE: the run writes into a new temporary file beside FILE, which
// replaces FILE only when the run was complete, so that a failed run never destroys the last good
// copy.
//
// The temporary file is FILE's folder/.NAME.quilder-XXXXXX (NAME: FILE's last component, X: six
// letters or digits), created exclusively, with mode 0600, or the permission bits of the regular
// file FILE it is to replace. It is left behind only when the process dies, before it is renamed,
// of a signal that it does not catch (SIGKILL, SIGQUIT, a crash): from its making on, the run
// catches the stop signals (runner/entry.h).
class Transcript {
public:
    // Creates the temporary file beside path (kept as given) and puts it in place of descriptor 1:
    // 0, or -1 with errno as the failing call left it (nothing is then left behind).
    int open(const std::string& path);
    bool active() const { return !temporary.empty(); }
    const std::string& path() const { return file; }
    // The temporary file's path while there is one ("" once replace, keep_failed or discard has
    // taken it); the text stays in place from open on, so that a signal handler may read it.
    const char* temporary_path() const { return temporary.c_str(); }
    // The transcript so far is flushed to disk (fsync of descriptor 1, which the caller has
    // written out): 0 or -1 (errno).
    int sync() const;
    // The complete run: renames the temporary file onto FILE in one step (a symbolic link at
    // FILE is replaced, never followed) and syncs the folder. 0, or -1 (errno): when the rename
    // failed nothing has changed; when only the sync did, FILE holds the transcript already and
    // there is no temporary file any more (active() is false).
    int replace();
    // A failed run: renames the temporary file onto FILE.failed (replacing an older one), FILE
    // stays as it was. 0, or -1 (errno), as replace.
    int keep_failed();
    // Removes the temporary file (a run that never reached the host has no transcript to keep).
    void discard();

private:
    std::string file;
    std::string temporary;
};

#endif
