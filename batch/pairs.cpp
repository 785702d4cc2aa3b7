#include "batch/pairs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace batch {
namespace {

// The walk through one of the folders given: what it looks for and what it
// has found.
struct Walk {
  const PairSearch& search;
  FoundPairs& found;
};

// The folder's entries in bytewise order; 0, or the errno of why it cannot
// be read.
int entriesOf(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return errno;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  closedir(dir);
  std::sort(names.begin(), names.end());
  return error;
}

std::string folderErrorWords(int error) {
  switch (error) {
    case ENOENT:
      return "no such folder";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return std::strerror(error);
  }
}

bool isFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The height map BASE .png among a folder's sorted `names`: with the
// extension spelled as the normal map's, else in the first other case
// there is; empty when there is none.
std::string heightBeside(const std::string& folder, const std::vector<std::string>& names,
                         const std::string& base, const std::string& extension) {
  std::vector<std::string> found;
  for (auto it = std::lower_bound(names.begin(), names.end(), base);
       it != names.end() && it->compare(0, base.size(), base) == 0; ++it) {
    if (it->size() == base.size() + 4 && endsWithPng(*it)) found.push_back(*it);
  }
  std::stable_partition(found.begin(), found.end(), [&](const std::string& name) {
    return name.compare(base.size(), 4, extension) == 0;
  });
  for (const std::string& name : found) {
    if (isFile(folder + "/" + name)) return folder + "/" + name;
  }
  return {};
}

// The job of the normal map `name` in `folder`, when it is one with its
// height map beside it.
void addPair(Walk& walk, const std::string& folder, const std::vector<std::string>& names,
             const std::string& name, const std::string& relative) {
  const PairSearch& search = walk.search;
  const std::string& suffix = search.normalSuffix;
  if (!endsWithPng(name)) return;
  const std::string base = name.substr(0, name.size() - 4);
  if (base.size() <= suffix.size() ||
      base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return;
  }
  const std::string stem = base.substr(0, base.size() - suffix.size());
  const std::string height =
      heightBeside(folder, names, stem + search.heightSuffix, name.substr(base.size()));
  if (height.empty()) return;
  std::string out = search.outDir + "/" + relative;
  out += search.resultSuffix ? stem + *search.resultSuffix + ".png" : name;
  walk.found.jobs.push_back(Job{folder + "/" + name, height, out, search.scale});
}

// Walks `folder`, `relative` below the folder given; 0, or the errno of why
// it cannot be read.
int walkFolder(Walk& walk, const std::string& folder, const std::string& relative) {
  std::vector<std::string> names;
  if (const int error = entriesOf(folder, names)) return error;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    // Subfolders reached through links are not followed: no loops.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      addPair(walk, folder, names, name, relative);
    } else if (walk.search.recursive) {
      // A subfolder that cannot be read fails alone; the rest is walked.
      if (const int error = walkFolder(walk, path, relative + name + "/")) {
        walk.found.failures.push_back({path, "cannot read the folder: " + folderErrorWords(error)});
      }
    }
  }
  return 0;
}

// A batch whose results replace its inputs would read what it has already
// changed: false, naming both, when a result is one of the inputs.
bool noResultOnAnInput(const std::vector<Job>& jobs, std::string& error) {
  std::map<std::pair<dev_t, ino_t>, const std::string*> inputs;
  for (const Job& job : jobs) {
    for (const std::string* input : {&job.normal, &job.height}) {
      struct stat st;
      if (stat(input->c_str(), &st) == 0)
        inputs.emplace(std::make_pair(st.st_dev, st.st_ino), input);
    }
  }
  for (const Job& job : jobs) {
    struct stat st;
    if (stat(job.destination.c_str(), &st) != 0) continue;
    auto input = inputs.find(std::make_pair(st.st_dev, st.st_ino));
    if (input == inputs.end()) continue;
    error = "the result " + job.destination + " would replace the input " + *input->second +
            " (--in-place allows it)";
    return false;
  }
  return true;
}

}  // namespace

PairSearch pairSearchOf(const Options& options) {
  PairSearch search;
  search.folders = options.operands;
  search.normalSuffix = options.normalSuffix;
  search.heightSuffix = options.heightSuffix;
  search.outDir = options.outDir;
  search.resultSuffix = options.resultSuffix;
  search.recursive = options.recursive;
  search.inPlace = options.inPlace;
  search.scale = options.scale.value_or(0);
  return search;
}

bool findPairs(const PairSearch& search, FoundPairs& found, std::string& error) {
  for (const std::string& folder : search.folders) {
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::size_t firstJob = found.jobs.size();
    const std::size_t firstFailure = found.failures.size();
    Walk walk{search, found};
    if (const int failed = walkFolder(walk, root, "")) {
      error = "cannot read the folder " + root + ": " + std::strerror(failed);
      return false;
    }
    // Bytewise, whatever the locale: the order of the paths, not of the walk.
    std::sort(found.jobs.begin() + static_cast<std::ptrdiff_t>(firstJob), found.jobs.end(),
              [](const Job& a, const Job& b) { return a.normal < b.normal; });
    std::sort(found.failures.begin() + static_cast<std::ptrdiff_t>(firstFailure),
              found.failures.end(),
              [](const WalkFailure& a, const WalkFailure& b) { return a.folder < b.folder; });
  }
  return search.inPlace || noResultOnAnInput(found.jobs, error);
}

std::string nothingFound(const PairSearch& search) {
  std::string line = "no job found: no STEM" + search.normalSuffix + ".png with a STEM" +
                     search.heightSuffix + ".png beside it in ";
  for (std::size_t i = 0; i < search.folders.size(); ++i) {
    line += (i == 0 ? "" : i + 1 == search.folders.size() ? " or " : ", ") + search.folders[i];
  }
  return line + (search.recursive ? " or the folders below" : "");
}

}  // namespace batch
