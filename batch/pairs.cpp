#include "batch/pairs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "system/files.h"

namespace batch {
namespace {

// A file the jobs read, as the file system knows it.
struct Input {
  std::uint64_t device;
  std::uint64_t inode;
  std::string path;
};

bool operator<(const Input& a, const Input& b) {
  return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

// The walk through the folders given: what it looks for and what it has
// found.
struct Walk {
  const PairSearch& search;
  FoundPairs& found;
  std::vector<Input> inputs;  // the files of the jobs found
};

// A folder being walked: its path, its entries in order and where it is
// below the folder given.
struct Folder {
  const std::string& path;
  const std::vector<std::string>& names;
  const std::string& relative;
};

// The folder's entries in bytewise order; 0, or the errno of why it cannot
// be read.
int entriesOf(const std::string& folder, std::vector<std::string>& names) {
  std::vector<systemcalls::FolderEntry> entries;
  const int error = systemcalls::listFolder(folder, entries);
  for (systemcalls::FolderEntry& entry : entries) names.push_back(std::move(entry.name));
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

// The height map BASE .png among the folder's entries: with the extension
// spelled as the normal map's, else in the first other case there is; false
// when there is none that is a file.
bool heightBeside(const Folder& folder, const std::string& base, const std::string& extension,
                  std::string& path, systemcalls::FileFacts& facts) {
  std::vector<std::string> found;
  for (auto it = std::lower_bound(folder.names.begin(), folder.names.end(), base);
       it != folder.names.end() && it->compare(0, base.size(), base) == 0; ++it) {
    if (it->size() == base.size() + 4 && endsWithPng(*it)) found.push_back(*it);
  }
  std::stable_partition(found.begin(), found.end(), [&](const std::string& name) {
    return name.compare(base.size(), 4, extension) == 0;
  });
  for (const std::string& name : found) {
    path = folder.path + "/" + name;
    if (systemcalls::fileFacts(path, systemcalls::Links::kFollow, facts) == 0 &&
        facts.kind != systemcalls::Kind::kFolder) {
      return true;
    }
  }
  return false;
}

// The file a job of the search is found by: its normal map, or for
// from-height its height map.
const std::string& foundBy(const Job& job) { return job.normal.empty() ? job.height : job.normal; }

// The job of the one map `path` (--files), written to `out`; `facts` are
// its own (a link's own).
void addSingle(Walk& walk, const std::string& path, const std::string& out,
               systemcalls::FileFacts facts) {
  const PairSearch& search = walk.search;
  if (takesNormalMap(search.operation)) {
    walk.found.jobs.push_back(Job{path, "", out, search.scale});
  } else {
    walk.found.jobs.push_back(Job{"", path, out, search.scale});
  }
  if (facts.kind != systemcalls::Kind::kLink ||
      systemcalls::fileFacts(path, systemcalls::Links::kFollow, facts) == 0) {
    walk.inputs.push_back({facts.device, facts.inode, path});
  }
}

// The job of the normal map `name`, whose facts (a link's own) are `facts`,
// when it is one with its height map beside it (or, for --files, one of the
// maps the search looks for).
void addPair(Walk& walk, const Folder& folder, const std::string& name,
             systemcalls::FileFacts facts) {
  const PairSearch& search = walk.search;
  const std::string& suffix = search.normalSuffix;
  if (!endsWithPng(name)) return;
  const std::string base = name.substr(0, name.size() - 4);
  if (base.size() <= suffix.size() ||
      base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return;
  }
  const std::string stem = base.substr(0, base.size() - suffix.size());
  std::string out = search.outDir + "/" + folder.relative;
  out += search.resultSuffix ? stem + *search.resultSuffix + ".png" : name;
  if (search.single) {
    addSingle(walk, folder.path + "/" + name, out, facts);
    return;
  }
  std::string height;
  systemcalls::FileFacts heightFacts;
  if (!heightBeside(folder, stem + search.heightSuffix, name.substr(base.size()), height,
                    heightFacts)) {
    return;
  }
  const std::string normal = folder.path + "/" + name;
  walk.found.jobs.push_back(Job{normal, height, out, search.scale});
  walk.inputs.push_back({heightFacts.device, heightFacts.inode, height});
  // A normal map reached through a link is the file the link names.
  if (facts.kind != systemcalls::Kind::kLink ||
      systemcalls::fileFacts(normal, systemcalls::Links::kFollow, facts) == 0) {
    walk.inputs.push_back({facts.device, facts.inode, normal});
  }
}

// Walks `folder`, `relative` below the folder given; 0, or the errno of why
// it cannot be read.
int walkFolder(Walk& walk, const std::string& folder, const std::string& relative) {
  std::vector<std::string> names;
  if (const int error = entriesOf(folder, names)) return error;
  const Folder here{folder, names, relative};
  for (const std::string& name : names) {
    std::string path = folder;
    path += '/';
    path += name;
    systemcalls::FileFacts facts;
    // Subfolders reached through links are not followed: no loops.
    if (systemcalls::fileFacts(path, systemcalls::Links::kKeep, facts) != 0) continue;
    if (facts.kind != systemcalls::Kind::kFolder) {
      addPair(walk, here, name, facts);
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
bool noResultOnAnInput(const std::vector<Job>& jobs, std::vector<Input>& inputs,
                       std::string& error) {
  std::stable_sort(inputs.begin(), inputs.end());
  for (const Job& job : jobs) {
    systemcalls::FileFacts facts;
    if (systemcalls::fileFacts(job.destination, systemcalls::Links::kFollow, facts) != 0) continue;
    auto input =
        std::lower_bound(inputs.begin(), inputs.end(), Input{facts.device, facts.inode, ""});
    if (input == inputs.end() || input->device != facts.device || input->inode != facts.inode) {
      continue;
    }
    error = "the result " + job.destination + " would replace the input " + input->path +
            " (--in-place allows it)";
    return false;
  }
  return true;
}

}  // namespace

PairSearch pairSearchOf(const Options& options) {
  PairSearch search;
  search.folders = options.operands;
  search.operation = options.settings.operation;
  search.single = options.files;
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
  Walk walk{search, found, {}};
  for (const std::string& folder : search.folders) {
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::size_t firstJob = found.jobs.size();
    const std::size_t firstFailure = found.failures.size();
    if (const int failed = walkFolder(walk, root, "")) {
      error = "cannot read the folder " + root + ": " + std::strerror(failed);
      return false;
    }
    // Bytewise, whatever the locale: the order of the paths, not of the walk.
    std::sort(found.jobs.begin() + static_cast<std::ptrdiff_t>(firstJob), found.jobs.end(),
              [](const Job& a, const Job& b) { return foundBy(a) < foundBy(b); });
    std::sort(found.failures.begin() + static_cast<std::ptrdiff_t>(firstFailure),
              found.failures.end(),
              [](const WalkFailure& a, const WalkFailure& b) { return a.folder < b.folder; });
  }
  return search.inPlace || noResultOnAnInput(found.jobs, walk.inputs, error);
}

std::string nothingFound(const PairSearch& search) {
  std::string line =
      "no job found: no STEM" + search.normalSuffix + ".png" +
      (search.single ? "" : " with a STEM" + search.heightSuffix + ".png beside it") + " in ";
  for (std::size_t i = 0; i < search.folders.size(); ++i) {
    line += (i == 0 ? "" : i + 1 == search.folders.size() ? " or " : ", ") + search.folders[i];
  }
  return line + (search.recursive ? " or the folders below" : "");
}

}  // namespace batch
