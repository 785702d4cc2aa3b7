/*
 * Turns a job list into a dependency graph by comparing files rather than path spellings. Each
 * name is first reduced to an identity string, so two spellings or links to one file compare
 * equal. One pass in list order then tracks each file's last writer and the readers since, and
 * adds edges from earlier jobs to later ones, so the graph has no cycle.
 */
#include "batch/order.h"

#include <algorithm>
#include <map>

#include "system/files.h"

namespace batch {
namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

// `path` from the root with each symbolic link followed (the system's final
// name), as far as the folders on it exist; what does not exist is kept as
// written.
std::string followed(const std::string& path) {
  std::string name;
  if (systemcalls::finalName(path, name) == 0) return name;
  const std::size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return path;
  // A folder on the way is missing: the folder's name, and this one's.
  std::string folder = followed(path.substr(0, slash == 0 ? 1 : slash));
  const std::string last = path.substr(slash + 1);
  if (last.empty() || last == ".") return folder;
  // Applied after the folder's links are followed, so ".." behind a link gives the parent of the
  // link's target.
  if (last == "..") {
    const std::size_t up = folder.find_last_of(kSeparators);
    return up == std::string::npos ? folder : folder.substr(0, up == 0 ? 1 : up);
  }
  // A root such as "/" already ends in its separator and gets no second one.
  if (folder.find_last_of(kSeparators) + 1 != folder.size()) folder += '/';
  return folder + last;
}

}  // namespace

std::string identityOf(const std::string& path) {
  const std::string where = followed(path);
  systemcalls::FileFacts facts;
  if (systemcalls::fileFacts(where, systemcalls::Links::kFollow, facts) == 0) {
    return "i" + std::to_string(facts.device) + ":" + std::to_string(facts.inode);
  }
  // The prefixes keep a path from ever equaling a device and inode pair.
  return "p" + where;
}

Order orderOf(const std::vector<Job>& jobs) {
  Order order;
  order.next.resize(jobs.size());
  order.waits.assign(jobs.size(), 0);
  std::map<std::string, std::size_t> lastWriter;
  std::map<std::string, std::vector<std::size_t>> readersSince;  // since its last writer
  std::map<std::string, std::string> known;                      // identities by path
  // Map nodes stay put on insertion, so the references returned remain valid while later paths are
  // added.
  auto identity = [&known](const std::string& path) -> const std::string& {
    auto found = known.find(path);
    if (found == known.end()) found = known.emplace(path, identityOf(path)).first;
    return found->second;
  };
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string& normal = identity(jobs[i].normal);
    const std::string& height = identity(jobs[i].height);
    const std::string& destination = identity(jobs[i].destination);
    std::vector<std::size_t> before;
    for (const std::string* file : {&normal, &height, &destination}) {
      auto writer = lastWriter.find(*file);
      if (writer != lastWriter.end()) before.push_back(writer->second);
    }
    // If job 0 writes A, job 1 reads A and job 2 writes A, job 2 waits for both.
    for (std::size_t reader : readersSince[destination]) before.push_back(reader);
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    for (std::size_t j : before) {
      order.next[j].push_back(i);
      ++order.waits[i];
    }
    // Recorded only after the edges are made, so a job never waits for itself.
    readersSince[normal].push_back(i);
    if (height != normal) readersSince[height].push_back(i);
    lastWriter[destination] = i;
    readersSince[destination].clear();
  }
  return order;
}

}  // namespace batch
