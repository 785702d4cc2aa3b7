#include "batch/order.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

namespace batch {
namespace {

// The names of `path` between its slashes, last first, so that the next
// to look at is at the back.
void pushComponents(const std::string& path, std::vector<std::string>& stack) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) names.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  stack.insert(stack.end(), names.rbegin(), names.rend());
}

std::string currentFolder() {
  char here[PATH_MAX];
  return getcwd(here, sizeof here) ? std::string(here) : std::string();
}

// `path` from the root with each symbolic link followed, as far as the
// names on it exist; what does not exist is kept as written. A loop of
// links is given up after 40 of them, as the system gives it up.
std::string followed(const std::string& path) {
  std::vector<std::string> left;
  pushComponents(path, left);
  std::string done = path.empty() || path[0] != '/' ? currentFolder() : std::string();
  bool exists = true;  // every name in `done` exists and is no link
  int links = 0;
  while (!left.empty()) {
    const std::string name = left.back();
    left.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      const std::size_t slash = done.rfind('/');
      done.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    const std::string next = done + "/" + name;
    struct stat st;
    if (exists && lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && links < 40) {
      ++links;
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      ssize_t got = readlink(next.c_str(), &target[0], target.size());
      if (got > 0 && static_cast<std::size_t>(got) < target.size()) {
        target.resize(static_cast<std::size_t>(got));
        if (target[0] == '/') done.clear();
        pushComponents(target, left);
        continue;
      }
    } else if (exists && lstat(next.c_str(), &st) != 0) {
      exists = false;
    }
    done = next;
  }
  return done.empty() ? "/" : done;
}

}  // namespace

std::string identityOf(const std::string& path) {
  const std::string where = followed(path);
  struct stat st;
  if (stat(where.c_str(), &st) == 0) {
    return "i" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  return "p" + where;
}

Order orderOf(const std::vector<Job>& jobs) {
  Order order;
  order.next.resize(jobs.size());
  order.waits.assign(jobs.size(), 0);
  std::map<std::string, std::size_t> lastWriter;
  std::map<std::string, std::vector<std::size_t>> readersSince;  // since its last writer
  std::map<std::string, std::string> known;                      // identities by path
  auto identity = [&known](const std::string& path) -> const std::string& {
    auto found = known.find(path);
    if (found == known.end()) found = known.emplace(path, identityOf(path)).first;
    return found->second;
  };
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string normal = identity(jobs[i].normal);
    const std::string height = identity(jobs[i].height);
    const std::string destination = identity(jobs[i].destination);
    std::vector<std::size_t> before;
    for (const std::string* file : {&normal, &height, &destination}) {
      auto writer = lastWriter.find(*file);
      if (writer != lastWriter.end()) before.push_back(writer->second);
    }
    for (std::size_t reader : readersSince[destination]) before.push_back(reader);
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    for (std::size_t j : before) {
      order.next[j].push_back(i);
      ++order.waits[i];
    }
    readersSince[normal].push_back(i);
    if (height != normal) readersSince[height].push_back(i);
    lastWriter[destination] = i;
    readersSince[destination].clear();
  }
  return order;
}

}  // namespace batch
