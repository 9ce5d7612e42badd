#ifndef QUILDER_TESTS_SUPPORT_FOLDER_NAMES_H
#define QUILDER_TESTS_SUPPORT_FOLDER_NAMES_H

#include <dirent.h>

#include <set>
#include <string>

// The names in folder, "." and ".." left out, in order; {"(cannot read FOLDER)"} when it cannot be
// read, so that a check of what a folder holds fails then too.
inline std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return {"(cannot read " + folder + ")"};
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
}

#endif
