#ifndef QUILDER_TESTS_SUPPORT_LEFT_BEHIND_H
#define QUILDER_TESTS_SUPPORT_LEFT_BEHIND_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

// What the programs a test runs leave running: for its life, the test process is the reaper of
// the orphans of its descendants (PR_SET_CHILD_SUBREAPER), so that a process left behind by a
// program that has ended (one in a session or process group of its own included) becomes a child
// of the test, where running() finds it, instead of one of init's.
class LeftBehind {
public:
    // Notes the test process's children of now (its servers), which are not counted.
    LeftBehind();
    // Kills and reaps whatever running() found, reaps the orphans that have ended since, and
    // stops taking orphans.
    ~LeftBehind();
    LeftBehind(const LeftBehind&) = delete;
    LeftBehind& operator=(const LeftBehind&) = delete;

    // The children that came since the construction, each as "PID (NAME)", that still run once
    // they had up to 2 s to end: a program killed a moment ago may still be on its way out. Those
    // that have ended are reaped. Empty when nothing was left behind.
    std::vector<std::string> running();

private:
    std::set<pid_t> before;
    std::set<pid_t> found;
};

#endif
