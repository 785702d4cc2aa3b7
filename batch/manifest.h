// What normweave-batch wrote, by content: for each destination, the SHA-256
// of the inputs it was made from, the options it was made with and its own,
// so that `--update=content` skips exactly the jobs whose result would not
// change, whatever the files' modification times say.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace batch {

/// A job's inputs and options, by content.
struct Fingerprint {
  std::vector<std::string> inputs;  // the inputs' SHA-256, in the job's order
  std::string options;              // every option that changes the result, as text
};

/// The inputs' digests (read now) with `options`; nothing when an input
/// cannot be read (the job then runs, and fails as it would have).
std::optional<Fingerprint> fingerprintOf(const std::vector<std::string>& inputs,
                                         const std::string& options);

/// The manifest of one batch. Safe to use from several jobs at once.
class Manifest {
 public:
  /// The manifest kept at `path`. One that is missing, unreadable, not
  /// understood or of another version holds nothing, so every job is done
  /// again: never a failure.
  static Manifest load(const std::string& path);

  /// Whether `destination` was written from `made` and is itself as it was
  /// then.
  bool current(const std::string& destination, const Fingerprint& made) const;
  /// Records that `destination` was just written from `made` (its digest
  /// read now). A name that is not UTF-8 is not recorded: that job is done
  /// again next time.
  void record(const std::string& destination, const Fingerprint& made);
  /// Forgets `destination`: its job failed, so it is done again next time.
  void forget(const std::string& destination);
  /// Whether record() or forget() changed anything since load().
  bool changed() const;
  /// Writes the manifest to `path` in one piece, through FileReplacement: a
  /// file beside it put in its place once complete. False, with errno set,
  /// when that failed (the old manifest is then as it was).
  bool save(const std::string& path) const;

  /// The manifest as text, and read back from it (tests).
  std::string text() const;
  static Manifest parse(const std::string& text);

  Manifest() = default;
  Manifest(Manifest&& other) noexcept
      : entries_(std::move(other.entries_)), changed_(other.changed_) {}
  Manifest& operator=(Manifest&& other) noexcept {
    entries_ = std::move(other.entries_);
    changed_ = other.changed_;
    return *this;
  }

 private:
  struct Entry {
    Fingerprint made;
    std::string output;  // the destination's digest
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  bool changed_ = false;
};

}  // namespace batch
