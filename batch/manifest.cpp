/*
 * Keeps what each destination was made from, as digests and option text, and turns that into JSON
 * and back. A job's Fingerprint comes from fingerprintOf(); current() compares it with the stored
 * entry, and record() or forget() updates that entry after the job. The entries and the changed
 * flag share one mutex, held for the map alone and not while a file is hashed. save() writes out
 * text(), and load() hands the file to parse(), which takes a whole well-formed manifest or
 * nothing.
 */
#include "batch/manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "batch/sha256.h"
#include "destination/file_replacement.h"
#include "system/files.h"
#include "system/system_path.h"

namespace batch {
namespace {

constexpr const char* kVersionKey = "normweave-manifest";
// parse() wants exactly this number, so raising it drops older manifests whole and their jobs run
// again.
constexpr int kVersion = 1;

// Whether `text` is UTF-8 (RFC 3629: no overlong form, no surrogate,
// nothing above U+10FFFF).
bool isUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int more;
    unsigned long code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      more = 1, code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2, code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3, code = c & 0x07;
    } else {
      return false;
    }
    // i + more is the last byte of the sequence, so a text cut within a character fails before
    // that byte is read.
    if (i + more >= text.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    // Some bad forms pass the lead byte's range: e0 80 80 decodes to 0, below 0x800, and f4 90 80
    // 80 to 0x110000. Two-byte forms need no test, since a lead of c2 or more gives at least 0x80.
    if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

// `text` (UTF-8) as a JSON string.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A reader of the JSON that text() writes; anything else fails it.
struct Reader {
  // Held by reference, so the text must outlive the reader.
  const std::string& text;
  std::size_t at = 0;

  void space() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r'))
      ++at;
  }
  // Skips white space, then consumes `c` if it is next. A mismatch costs only the space, so the
  // caller may try another character, as strings() does for an empty list.
  bool take(char c) {
    space();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (at < text.size() && text[at] != '"') {
      char c = text[at++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) return false;
      c = text[at++];
      if (c == 'u') {
        if (at + 4 > text.size()) return false;
        const unsigned long code = std::strtoul(text.substr(at, 4).c_str(), nullptr, 16);
        if (code >= 0x20) return false;  // text() escapes only control bytes so
        out += static_cast<char>(code);
        at += 4;
      } else if (c == '"' || c == '\\') {
        out += c;
      } else {
        return false;
      }
    }
    // The loop stops at a bare quote or at the end of the text, so this fails just for a string
    // left open.
    return take('"');
  }
  bool key(const char* name) {
    std::string got;
    return string(got) && got == name && take(':');
  }
  // A list of strings.
  bool strings(std::vector<std::string>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    // A comma promises another item, so one right before the ] fails in string().
    do {
      std::string item;
      if (!string(item)) return false;
      out.push_back(item);
    } while (take(','));
    return take(']');
  }
};

}  // namespace

std::optional<Fingerprint> fingerprintOf(const std::vector<std::string>& inputs,
                                         const std::string& options) {
  Fingerprint made;
  made.options = options;
  for (const std::string& input : inputs) {
    std::string digest = fileSha256(input);
    if (digest.empty()) return std::nullopt;
    made.inputs.push_back(digest);
  }
  return made;
}

bool Manifest::current(const std::string& destination, const Fingerprint& made) const {
  std::string output;
  {
    // The digest is copied out so that the lock is gone before the destination is hashed, and
    // other jobs need not wait for a large file.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(destination);
    if (found == entries_.end() || found->second.made.inputs != made.inputs ||
        found->second.made.options != made.options) {
      return false;
    }
    output = found->second.output;
  }
  return fileSha256(destination) == output;
}

void Manifest::record(const std::string& destination, const Fingerprint& made) {
  if (!isUtf8(destination) || !isUtf8(made.options)) return;
  // Hashed before the lock is taken. forget() locks the same mutex, which is not recursive, so it
  // too must be called before the lock below.
  std::string output = fileSha256(destination);
  if (output.empty()) {
    forget(destination);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_[destination];
  // An identical entry leaves changed_ alone, so changed() tells only of real differences.
  if (entry.output == output && entry.made.inputs == made.inputs &&
      entry.made.options == made.options) {
    return;
  }
  entry = Entry{made, output};
  changed_ = true;
}

void Manifest::forget(const std::string& destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.erase(destination) > 0) changed_ = true;
}

bool Manifest::changed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changed_;
}

std::string Manifest::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out =
      "{\"" + std::string(kVersionKey) + "\": " + std::to_string(kVersion) + ",\n\"jobs\": [";
  bool first = true;
  // The map is ordered by destination, so the same entries give the same text whatever order the
  // jobs ended in.
  for (const auto& [destination, entry] : entries_) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "{\"destination\": " + quoted(destination) + ", \"inputs\": [";
    for (std::size_t i = 0; i < entry.made.inputs.size(); ++i) {
      out += (i ? ", " : "") + quoted(entry.made.inputs[i]);
    }
    out += "], \"options\": " + quoted(entry.made.options) +
           ", \"sha256\": " + quoted(entry.output) + "}";
  }
  return out + "\n]}\n";
}

Manifest Manifest::parse(const std::string& text) {
  Manifest manifest;
  Reader in{text};
  std::string version;
  if (!in.take('{') || !in.key(kVersionKey)) return manifest;
  in.space();
  const std::size_t digits = in.at;
  while (in.at < text.size() && text[in.at] >= '0' && text[in.at] <= '9') ++in.at;
  // The whole run of digits is compared, so 10 does not pass for version 1.
  if (text.substr(digits, in.at - digits) != std::to_string(kVersion)) return manifest;
  if (!in.take(',') || !in.key("jobs") || !in.take('[')) return manifest;
  // Filled apart and moved in only once the end of the text is reached, so damage anywhere gives
  // an empty manifest and not a part of one.
  std::map<std::string, Entry> entries;
  if (!in.take(']')) {
    do {
      std::string destination;
      Entry entry;
      if (!in.take('{') || !in.key("destination") || !in.string(destination) || !in.take(',') ||
          !in.key("inputs") || !in.strings(entry.made.inputs) || !in.take(',') ||
          !in.key("options") || !in.string(entry.made.options) || !in.take(',') ||
          !in.key("sha256") || !in.string(entry.output) || !in.take('}')) {
        return manifest;
      }
      // A destination listed twice keeps its last entry.
      entries[destination] = entry;
    } while (in.take(','));
    if (!in.take(']')) return manifest;
  }
  if (!in.take('}')) return manifest;
  in.space();
  if (in.at != text.size()) return manifest;
  manifest.entries_ = std::move(entries);
  return manifest;
}

Manifest Manifest::load(const std::string& path) {
  std::FILE* file = openFile(path.c_str(), "rb");
  if (!file) return Manifest();
  std::string text;
  char buffer[1 << 14];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  // fread() returns 0 at the end and on an error alike; ferror() tells them apart, and must be
  // asked before the stream is closed.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? Manifest() : parse(text);
}

bool Manifest::save(const std::string& path) const {
  // text() takes the lock itself, so the file is written from a copy with the mutex free.
  const std::string body = text();
  int error = 0;
  {
    // As the report and the depfile are written: complete before it takes
    // the old manifest's place, on every system. Not committed, it leaves
    // the old one as it was.
    FileReplacement file;
    // Cleared so that a short write that sets no errno can be told from one that does; it then
    // counts as EIO.
    errno = 0;
    const bool opened = file.open(path.c_str()) == 0;
    if (opened && std::fwrite(body.data(), 1, body.size(), file.stream()) != body.size()) {
      error = errno != 0 ? errno : EIO;
    } else if (!opened || file.commit() != 0) {
      error = file.errorNumber();
    }
  }
  // Set after the block, so that nothing done in FileReplacement's destructor can overwrite it.
  errno = error;
  return error == 0;
}

}  // namespace batch
