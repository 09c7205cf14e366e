#pragma once

// The threads of this process, for tests that check a release left none.

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zolvex::testing {

// The names of the threads that have not begun to exit: a thread that a
// join let go may be listed a moment longer, with the kernel's exiting flag
// (0x4 in the ninth field of its stat) set.
inline std::vector<std::string> running_threads() {
  std::vector<std::string> threads;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto nameStart = line.find('(');
    const auto nameEnd = line.rfind(')');
    if (nameStart == std::string::npos || nameEnd == std::string::npos) continue;  // gone meanwhile
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string state, parent, group, session, terminal, terminalGroup;
    unsigned long flags = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal >> terminalGroup >> flags)) continue;
    if ((flags & 0x4) != 0) continue;
    threads.push_back(line.substr(nameStart + 1, nameEnd - nameStart - 1));
  }
  closedir(dir);
  return threads;
}

}  // namespace zolvex::testing
