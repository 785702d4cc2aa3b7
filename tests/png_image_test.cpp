// Loading and saving whole PNG files with PngImage.
#include "image/png_image.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>

#include "destination/file_replacement.h"
#include "pipeline/save.h"
#include "tests/test_support.h"
#include "tools/png_write.h"

namespace {

using testsupport::be32;
using testsupport::chunk;
using testsupport::readFile;
using testsupport::ScratchDir;

// Eight bytes with no zero among them, so construction from a plain literal keeps the full length.
// The hex escape ends at the P, which is no hex digit. Cases below take a seven-byte prefix of it,
// or put it whole in front of hand-built chunks.
const std::string kSignature = "\x89PNG\r\n\x1a\n";

// Writes a small RGB image and returns its path.
std::string smallRgb(const ScratchDir& dir, const std::string& name,
                     const pngwrite::Options& options = {}) {
  // 3 bytes for each of 7 x 5 pixels: 105 bytes, 21 to a row.
  std::vector<unsigned char> pixels = testsupport::randomBytes(3 * 7 * 5, 7);
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning a
  // string cannot do.
  EXPECT_TRUE(pngwrite::write(dir / name, 7, 5, pixels, options));
  return dir / name;
}

// A holder that has loaded nothing must answer with zeros and a null row table, and a save from it
// must fail without leaving an empty file at the destination.
TEST(PngImage, EmptyHolderAnswersZero) {
  PngImage image;
  EXPECT_EQ(image.format().width, 0u);
  EXPECT_EQ(image.height(), 0u);
  EXPECT_EQ(image.format().channels, 0);
  EXPECT_EQ(image.format().bitDepth, 0);
  EXPECT_EQ(image.rows(), nullptr);
  ScratchDir dir;
  EXPECT_EQ(saveWhole(image, (dir / "out.png").c_str()), 1);
  EXPECT_FALSE(testsupport::exists(dir / "out.png"));
}

TEST(PngImage, LoadsHeaderAndRows) {
  ScratchDir dir;
  std::vector<unsigned char> pixels = testsupport::randomBytes(3 * 7 * 5, 3);
  ASSERT_TRUE(pngwrite::write(dir / "a.png", 7, 5, pixels, {}));
  PngImage image;
  ASSERT_EQ(image.load((dir / "a.png").c_str()), 0);
  EXPECT_EQ(image.format().width, 7u);
  EXPECT_EQ(image.height(), 5u);
  EXPECT_EQ(image.format().channels, 3);
  EXPECT_EQ(image.format().bitDepth, 8);
  // A row is 7 pixels of 3 bytes, so row y starts at 21 * y in the source: the last, row 4, covers
  // bytes 84 to 104 of the 105.
  for (int y = 0; y < 5; ++y) {
    EXPECT_EQ(0, std::memcmp(image.rows()[y], &pixels[21 * y], 21)) << "row " << y;
  }
}

// Other text, no bytes at all and a signature one byte short each give status 1 with standard
// error left empty, so a caller may try a file without libpng's complaints reaching the user.
TEST(PngImage, RefusesWhatIsNotAPngWithoutAMessage) {
  ScratchDir dir;
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text.png", "this is not a picture\n"},
      {"empty.png", ""},
      {"seven.png", kSignature.substr(0, 7)},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(dir / c.name, c.bytes);
    PngImage image;
    testing::internal::CaptureStderr();
    int status = image.load((dir / c.name).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
  // A path that cannot be opened gives the same status as a file of the wrong kind; `fault()` is
  // what tells the two apart.
  PngImage missing;
  EXPECT_EQ(missing.load((dir / "missing.png").c_str()), 1);
}

TEST(PngImage, TruncatedImageDataFailsWithTheLibraryError) {
  ScratchDir dir;
  // Random bytes hardly compress, so image data makes up nearly the whole file and a cut at half
  // its length falls inside that data, well after the header. The load therefore starts normally
  // and fails in the library.
  std::vector<unsigned char> noise = testsupport::randomBytes(3 * 64 * 64, 11);
  ASSERT_TRUE(pngwrite::writeRgb(dir / "full.png", 64, 64, noise));
  std::string bytes = readFile(dir / "full.png");
  testsupport::writeFile(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
  PngImage image;
  testing::internal::CaptureStderr();
  EXPECT_EQ(image.load((dir / "cut.png").c_str()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("libpng error"), std::string::npos) << err;
}

// Interlacing must not show in the loaded rows: they compare equal to the source in plain
// top-to-bottom order, 27 bytes each for 9 pixels. The property still has to survive in the header
// for the save.
TEST(PngImage, InterlacedImageLoadsAsFullRowsAndSavesInterlaced) {
  ScratchDir dir;
  std::vector<unsigned char> pixels = testsupport::randomBytes(3 * 9 * 6, 5);
  pngwrite::Options interlaced;
  interlaced.interlaced = true;
  ASSERT_TRUE(pngwrite::write(dir / "in.png", 9, 6, pixels, interlaced));
  PngImage image;
  ASSERT_EQ(image.load((dir / "in.png").c_str()), 0);
  for (int y = 0; y < 6; ++y) {
    EXPECT_EQ(0, std::memcmp(image.rows()[y], &pixels[27 * y], 27)) << "row " << y;
  }
  ASSERT_EQ(saveWhole(image, (dir / "out.png").c_str()), 0);
  std::string out = readFile(dir / "out.png");
  // Guards the fixed offsets below. After the 8 signature bytes and a 4-byte length, the type is
  // at 12 and the data at 16; width, height and four single-byte fields take 12 bytes, which puts
  // the interlace method at 28.
  ASSERT_GT(out.size(), 29u);
  EXPECT_EQ(out.substr(12, 4), "IHDR");
  EXPECT_EQ(out[28], 1) << "interlace method";
  EXPECT_EQ(testsupport::decodedPixels(dir / "out.png"), pixels);
}

// Gamma and text do not affect the stored pixels, so a save that dropped them would still pass a
// comparison of pixels. The chunks are looked for in the raw bytes of the output instead.
TEST(PngImage, KeepsAncillaryChunks) {
  ScratchDir dir;
  pngwrite::Options options;
  options.gamma = 0.45455;
  options.text = "made by the chunk test";
  std::string path = smallRgb(dir, "in.png", options);
  PngImage image;
  ASSERT_EQ(image.load(path.c_str()), 0);
  ASSERT_EQ(saveWhole(image, (dir / "out.png").c_str()), 0);
  std::string out = readFile(dir / "out.png");
  EXPECT_NE(out.find("gAMA"), std::string::npos);
  // A text chunk's keyword follows its type directly, so one search finds both the chunk type and
  // the keyword.
  EXPECT_NE(out.find("tEXtComment"), std::string::npos);
  EXPECT_NE(out.find("made by the chunk test"), std::string::npos);
}

// The save must not create the missing parent directory, nor leave a temporary file in the
// directory above it.
TEST(PngImage, SaveIntoMissingDirectoryFailsAndCreatesNothing) {
  ScratchDir dir;
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  EXPECT_EQ(saveWhole(image, (dir / "nowhere/out.png").c_str()), 1);
  EXPECT_FALSE(testsupport::exists(dir / "nowhere"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
}

#ifdef _WIN32
// Defines a test that only skips, giving the reason, so that the POSIX tests still appear by name
// in a Windows run.
#define POSIX_ONLY(suite, name, why) \
  TEST(suite, name) { GTEST_SKIP() << why; }
POSIX_ONLY(PngImage, SaveReplacesAFileKeepingItsModeAndTheLinkToIt,
           "permission bits and symbolic links: POSIX only (attributes are tested instead)")
POSIX_ONLY(PngImage, NewFileGetsTheUsualMode, "the umask is POSIX only")
POSIX_ONLY(PngImage, ReplacedFileKeepsItsMetadataButNotItsHardLinks,
           "owners, extended attributes and POSIX ACLs: POSIX only")
POSIX_ONLY(PngImage, NewFileGetsTheModeOfTheDirectoryDefaultAcl, "POSIX default ACLs")
POSIX_ONLY(FileReplacement, SignalsRemoveWhatTheSaveCreated,
           "signals and fork are POSIX only (console events are tested with the command line)")

std::wstring wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

// Replacing a file puts a new one under its name, which would lose the hidden and archive
// attributes unless the save carries them over.
TEST(PngImage, SaveReplacesAFileKeepingItsAttributes) {
  ScratchDir dir;
  std::string path = smallRgb(dir, "in.png");
  testsupport::writeFile(dir / "old.png", "old contents");
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(SetFileAttributesW(wide(dir / "old.png").c_str(), kept));
  PngImage image;
  ASSERT_EQ(image.load(path.c_str()), 0);
  ASSERT_EQ(saveWhole(image, (dir / "old.png").c_str()), 0);
  // Masked with the two attributes that were set, since the system may report others beside them.
  EXPECT_EQ(GetFileAttributesW(wide(dir / "old.png").c_str()) & kept, kept);
  EXPECT_EQ(testsupport::decodedPixels(dir / "old.png"), testsupport::decodedPixels(path));
  EXPECT_EQ((std::vector<std::string>{"in.png", "old.png"}), dir.entries());
}

// A read-only destination makes the save fail; the old contents stay and no temporary file remains
// beside them.
TEST(PngImage, ReadOnlyFileIsRefusedAndKept) {
  ScratchDir dir;
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  testsupport::writeFile(dir / "old.png", "old contents");
  ASSERT_TRUE(SetFileAttributesW(wide(dir / "old.png").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(saveWhole(image, (dir / "old.png").c_str()), 1);
  EXPECT_EQ(readFile(dir / "old.png"), "old contents");
  EXPECT_EQ((std::vector<std::string>{"in.png", "old.png"}), dir.entries());
}

// A device cannot be replaced by a finished temporary file, so it is classed as `kOther` and
// written in place. The directory listing shows that no file was made on the way.
TEST(PngImage, SaveToADeviceWritesDirectly) {
  ScratchDir dir;
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  EXPECT_EQ(saveWhole(image, "NUL"), 0);
  EXPECT_EQ(FileReplacement::kindOf("NUL"), FileReplacement::Kind::kOther);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
}
#else
// Saving through a symbolic link must replace the file it points to. Replacing the link itself
// would leave old.png with its old contents and turn link.png into a regular file.
TEST(PngImage, SaveReplacesAFileKeepingItsModeAndTheLinkToIt) {
  ScratchDir dir;
  std::string path = smallRgb(dir, "in.png");
  std::string expected = readFile(path);
  testsupport::writeFile(dir / "old.png", "old contents");
  ASSERT_EQ(chmod((dir / "old.png").c_str(), 0640), 0);
  // The target is relative, so it resolves against the link's own directory and not the working
  // directory.
  ASSERT_EQ(symlink("old.png", (dir / "link.png").c_str()), 0);

  PngImage image;
  ASSERT_EQ(image.load(path.c_str()), 0);
  ASSERT_EQ(saveWhole(image, (dir / "link.png").c_str()), 0);

  struct stat st;
  // `lstat` examines the link itself; the `stat` below looks at the file behind it.
  ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((dir / "old.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testsupport::decodedPixels(dir / "old.png"), testsupport::decodedPixels(path));
  EXPECT_EQ((std::vector<std::string>{"in.png", "link.png", "old.png"}), dir.entries());
}

TEST(PngImage, NewFileGetsTheUsualMode) {
  ScratchDir dir;
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  // A new file asks for 0666, and a umask of 027 takes away group write and everything for others:
  // 0640. The old umask is restored before the status is asserted, because a failing ASSERT
  // returns at once and would leave the changed one to later tests.
  mode_t old = umask(027);
  int status = saveWhole(image, (dir / "new.png").c_str());
  umask(old);
  ASSERT_EQ(status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// If the save renamed a file over the device, which a process run as root could do, /dev/null
// would become a regular file; the last check is that it is still a character device.
TEST(PngImage, SaveToADeviceWritesDirectly) {
  ScratchDir dir;
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  EXPECT_EQ(saveWhole(image, "/dev/null"), 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The value of a POSIX ACL attribute, as the kernel stores it: a version,
// then per entry a tag, permissions and an id.
struct AclEntry {
  // One entry takes 8 bytes in the attribute: 2 for the tag, 2 for the permissions and 4 for the
  // id.
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
enum : std::uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20 };
// Only an entry for a named user or group has an id; the owner, owning group, mask and others
// entries carry this value instead.
const std::uint32_t kNoId = 0xffffffff;

// Builds the value byte by byte, lowest byte first, so the result does not depend on the host's
// byte order or on struct padding. The id 4321 (0x10e1) becomes e1 10 00 00, and five entries give
// 4 + 5 * 8 = 44 bytes.
std::string aclValue(std::initializer_list<AclEntry> entries) {
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  std::string value = le(2, 4);
  for (const AclEntry& e : entries) value += le(e.tag, 2) + le(e.perm, 2) + le(e.id, 4);
  return value;
}

// The attribute's value, or "(none)". Linux's calls and ACL format only:
// elsewhere no attribute is set, and the tests on them skip.
std::string attribute(const std::string& path, const char* name) {
#ifdef __linux__
  // Large enough for the values set here. A longer one makes `getxattr` fail, and any failure
  // reads as "(none)", just like an attribute that is absent.
  char value[256];
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
#else
  (void)path;
  (void)name;
  return "(none)";
#endif
}

bool setAttribute(const std::string& path, const char* name, const std::string& value) {
#ifdef __linux__
  // Flags of 0 create the attribute or replace one that is there. False also covers a file system
  // that refuses it, which callers use to decide whether to skip.
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
#else
  (void)path;
  (void)name;
  (void)value;
  return false;
#endif
}

// A replaced file is a new inode, so its attributes, ACL, mode and owner have to be copied to it,
// while another hard link to the old inode must go on showing the old contents.
TEST(PngImage, ReplacedFileKeepsItsMetadataButNotItsHardLinks) {
  ScratchDir dir;
  std::string path = dir / "old.png";
  testsupport::writeFile(path, "old contents");
  if (!setAttribute(path, "user.origin", "kept")) {
    GTEST_SKIP() << "the file system of " << dir.path()
                 << " refuses extended attributes (or the system is not Linux)";
  }
  // Agrees with mode 0640: the owner has 6, others have 0, and with a mask present the group bits
  // of the mode show the mask, here 4. The `chmod` below therefore leaves the ACL as it is, and it
  // can be compared byte for byte after the save.
  const std::string acl = aclValue({{kUserObj, 6, kNoId},
                                    {kUser, 4, 4321},
                                    {kGroupObj, 4, kNoId},
                                    {kMask, 4, kNoId},
                                    {kOther, 0, kNoId}});
  ASSERT_TRUE(setAttribute(path, "system.posix_acl_access", acl)) << "ACLs refused";
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Giving a file to another user needs root, so ownership is set and checked only then.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  }
  // A second name for the old inode. Had the save written into the existing file, this name would
  // show the new picture.
  ASSERT_EQ(link(path.c_str(), (dir / "other-name.png").c_str()), 0);

  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  ASSERT_EQ(saveWhole(image, path.c_str()), 0);

  EXPECT_EQ(testsupport::decodedPixels(path), testsupport::decodedPixels(dir / "in.png"));
  EXPECT_EQ(attribute(path, "user.origin"), "kept");
  EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(readFile(dir / "other-name.png"), "old contents");
}

TEST(PngImage, NewFileGetsTheModeOfTheDirectoryDefaultAcl) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "private").c_str(), 0755), 0);
  // Limits what new files in the directory get: of 0666 the owner keeps 6, the group 6 & 5 = 4,
  // and others 0, which gives 0640. The umask of 022 set below would give 0644 by itself, so the
  // two rules can be told apart.
  const std::string othersNothing =
      aclValue({{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 0, kNoId}});
  if (!setAttribute(dir / "private", "system.posix_acl_default", othersNothing)) {
    GTEST_SKIP() << "the file system of " << dir.path()
                 << " refuses default ACLs (or the system is not Linux)";
  }
  PngImage image;
  ASSERT_EQ(image.load(smallRgb(dir, "in.png").c_str()), 0);
  mode_t old = umask(022);
  int status = saveWhole(image, (dir / "private/new.png").c_str());
  umask(old);
  ASSERT_EQ(status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "private/new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "0666 as the default ACL takes it, the umask aside";
}

// Where the file system has no unnamed temporary files, the named one is
// removed when a signal ends the process, and so is a destination that the
// save created; the signal still ends it.
TEST(FileReplacement, SignalsRemoveWhatTheSaveCreated) {
  for (const testsupport::NamedSignal& s : testsupport::catchableFatalSignals()) {
    int signal = s.signal;
    // A signal that the sanitizer handles would not end the process in the way checked below.
    if (testsupport::sanitizerTakes(signal)) {
      std::cout << "not tried: the sanitizer handles SIG" << s.name << " itself\n";
      continue;
    }
    // With an existing file, its contents must survive; without one, the directory must end up
    // empty again, so the destination made by the save has to go too.
    for (bool existing : {true, false}) {
      SCOPED_TRACE(std::string("SIG") + s.name + (existing ? ", existing" : ", new"));
      ScratchDir dir;
      if (existing) testsupport::writeFile(dir / "out.png", "old contents");
      std::vector<std::string> entries = dir.entries();
      // Empties the output buffers before the fork, so that the child gets no copy of pending
      // output that it could print a second time.
      std::fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
        // Both limits are zero, so signals that normally dump core leave no core file behind.
        struct rlimit noCore {};
        setrlimit(RLIMIT_CORE, &noCore);
        FileReplacement out(FileReplacement::Temporary::kNamed);
        // `_exit` leaves without running the test program's exit handlers in the child. The codes
        // 2, 3 and 4 show how far it got before something went wrong.
        if (out.open((dir / "out.png").c_str()) != 0 || !out.stream()) _exit(2);
        std::fputs("partial", out.stream());
        // Pushes the text out of the stream's buffer, so that the temporary file has contents when
        // the signal arrives.
        std::fflush(out.stream());
        if (dir.entries().size() != 2) _exit(3);  // the destination and the temporary file
        raise(signal);
        // Reached only if the signal did not end the process.
        _exit(4);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // The process must die of the signal itself: cleaning up and then exiting normally would
      // hide the cause from the parent, and fails here.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
      EXPECT_EQ(dir.entries(), entries);
      if (existing) {
        EXPECT_EQ(readFile(dir / "out.png"), "old contents");
      }
    }
  }
}

#endif

// The ordinary course with a named temporary file: open, write to the stream, commit. Afterwards
// the temporary name must be gone and only the destination left.
TEST(FileReplacement, NamedTemporaryFileReplacesTheDestination) {
  ScratchDir dir;
  testsupport::writeFile(dir / "out.png", "old contents");
  FileReplacement out(FileReplacement::Temporary::kNamed);
  ASSERT_EQ(out.open((dir / "out.png").c_str()), 0);
  ASSERT_NE(out.stream(), nullptr);
  std::fputs("new contents", out.stream());
  ASSERT_EQ(out.commit(), 0);
  EXPECT_EQ(readFile(dir / "out.png"), "new contents");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
}

// A file put in the destination's place while the new contents were written
// is not the one that was opened for writing, so it is left alone.
TEST(FileReplacement, LeavesAFileThatTookTheDestinationsPlace) {
  ScratchDir dir;
  testsupport::writeFile(dir / "out.png", "old contents");
  FileReplacement out;
  ASSERT_EQ(out.open((dir / "out.png").c_str()), 0);
  ASSERT_NE(out.stream(), nullptr);
  std::fputs("new contents", out.stream());
  testsupport::writeFile(dir / "other.png", "another file");
  // Happens between open and commit, so the name now leads to a different file from the one seen
  // at open. The commit must notice this, fail and remove its own temporary file.
  ASSERT_TRUE(testsupport::renameOver(dir / "other.png", dir / "out.png"));
  EXPECT_EQ(out.commit(), 1);
  EXPECT_EQ(readFile(dir / "out.png"), "another file");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
}

// Something that took a new destination's name while the contents were
// written is treated as a destination that was there: a file is replaced
// (keeping its mode), anything else that may not be written is left alone.
TEST(FileReplacement, NewDestinationsNameTakenMeanwhile) {
  struct {
    const char* what;
    std::function<void(const std::string&)> take;
    // The status expected from `commit()`: 0 when the newcomer is replaced, 1 when it is left
    // alone.
    int commit;
  } cases[] = {
      {"a file",
       [](const std::string& path) {
         testsupport::writeFile(path, "another file");
#ifndef _WIN32
         // An unusual mode that common umasks do not produce, so finding it after the commit shows
         // that it was taken from the newcomer.
         ASSERT_EQ(chmod(path.c_str(), 0604), 0);
#endif
       },
       0},
      {"a directory",
       [](const std::string& path) { ASSERT_TRUE(testsupport::makeDirectory(path)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string path = dir / "out.png";
    FileReplacement out;
    ASSERT_EQ(out.open(path.c_str()), 0);
    ASSERT_NE(out.stream(), nullptr);
    std::fputs("new contents", out.stream());
    // The name was free at open and is taken only now, after the contents were written, so only
    // the commit can discover it.
    c.take(path);
    EXPECT_EQ(out.commit(), c.commit);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
    testsupport::FileFacts st;
    ASSERT_TRUE(testsupport::lookAt(path, &st));
    if (c.commit == 0) {
      EXPECT_EQ(readFile(path), "new contents");
#ifndef _WIN32  // no permission bits there
      EXPECT_EQ(st.mode, 0604u);
#endif
    } else {
      EXPECT_EQ(st.kind, testsupport::FileFacts::Kind::kDirectory);
    }
  }
}

// The 13 bytes of an IHDR chunk's data.
std::string ihdrData(std::uint32_t width, std::uint32_t height, int bitDepth = 8, int colorType = 0,
                     int compression = 0) {
  // Two 4-byte sizes and five single bytes make 13. The last two, filter method and interlace
  // method, stay zero.
  std::string data = be32(width) + be32(height);
  data += {static_cast<char>(bitDepth), static_cast<char>(colorType),
           static_cast<char>(compression), 0, 0};
  return data;
}

// A file of a few dozen bytes: signature, a header (by default claiming
// `width` x `height` grey pixels), one tiny image data chunk and the end
// chunk. `crcFlip` is xored into the header's CRC.
std::string claimingPng(std::uint32_t width, std::uint32_t height, const std::string& header = "",
                        std::uint32_t crcFlip = 0) {
  unsigned char packed[64];
  // On entry to `compress` this is the room available, and on return the length used, so only that
  // many bytes go into the chunk.
  uLongf packedSize = sizeof packed;
  const unsigned char zeros[16] = {};
  compress(packed, &packedSize, zeros, sizeof zeros);
  // A header passed in replaces the generated one whole, and width and height are then ignored;
  // callers pass 0, 0 in that case.
  std::string ihdr = chunk("IHDR", header.empty() ? ihdrData(width, height) : header);
  // The CRC is the chunk's last four bytes. A flip of 0 leaves it correct, and any other value
  // makes it wrong while the header's fields stay as they were.
  std::string crc = be32(testsupport::be32At(ihdr, ihdr.size() - 4) ^ crcFlip);
  return kSignature + ihdr.substr(0, ihdr.size() - 4) + crc +
         chunk("IDAT", std::string(reinterpret_cast<char*>(packed), packedSize)) +
         chunk("IEND", "");
}

// Loads `bytes` as a file; returns the status and what went to standard error.
std::pair<int, std::string> loadBytes(const ScratchDir& dir, const std::string& bytes) {
  testsupport::writeFile(dir / "claim.png", bytes);
  PngImage image;
  testing::internal::CaptureStderr();
  int status = image.load((dir / "claim.png").c_str());
  return {status, testing::internal::GetCapturedStderr()};
}

// Each way a read fails is named, whole or row by row; a damaged file's
// libpng message is kept in its log, passing or not.
TEST(PngImage, FailedReadsNameTheirFault) {
  ScratchDir dir;
  const std::string good = readFile(smallRgb(dir, "good.png"));
  std::string badCrc = good;
  const std::size_t idat = badCrc.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // The length stands 4 bytes before the type and the data starts 4 after it, so the CRC begins at
  // type + 4 + length: with the type at 37 and a length of 100, at 141. The xor is with a nonzero
  // value, so the byte is certain to change.
  badCrc[idat + 4 + testsupport::be32At(badCrc, idat - 4)] ^= 0x5a;  // the first byte of its CRC
  const std::atomic<bool> stopped{true};
  struct Case {
    const char* name;
    std::string bytes;  // none: no file
    ReadFault fault;
    const std::atomic<bool>* stop;
  };
  // The cut file loses the 12 bytes of the end chunk and 18 more, so it stops inside the image
  // data. The stopped case uses a good file, so that nothing but the flag can make it fail.
  const Case cases[] = {
      {"missing.png", "", ReadFault::kCannotOpen, nullptr},
      {"text.png", "not a picture", ReadFault::kNotPng, nullptr},
      {"claim.png", claimingPng(65536, 100000), ReadFault::kTooSmall, nullptr},
      {"cut.png", good.substr(0, good.size() - 30), ReadFault::kTruncated, nullptr},
      {"crc.png", badCrc, ReadFault::kDamaged, nullptr},
      {"stopped.png", good, ReadFault::kStopped, &stopped},
  };
  for (const Case& c : cases) {
    if (!c.bytes.empty()) testsupport::writeFile(dir / c.name, c.bytes);
    // Declared before the image that writes to it, so it is destroyed after it.
    PngMessageLog log;
    PngImage image;
    image.keepMessagesIn(&log);
    image.stopWhen(nullptr, c.stop);
    EXPECT_EQ(image.load((dir / c.name).c_str()), 1) << c.name;
    EXPECT_EQ(image.fault(), c.fault) << c.name;
    if (c.fault == ReadFault::kDamaged) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(log.lastError.data), log.lastError.size),
                "IDAT: CRC error");
    }
  }
  // Lines that pass keep the message too.
  PngMessageLog passing;
  // With this set, the message also goes to standard error, with the library's prefix, while the
  // log keeps the bare text.
  passing.passing = true;
  PngImage damaged;
  damaged.keepMessagesIn(&passing);
  testing::internal::CaptureStderr();
  EXPECT_EQ(damaged.load((dir / "crc.png").c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "libpng error: IDAT: CRC error\n");
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(passing.lastError.data), passing.lastError.size),
      "IDAT: CRC error");

  // Row by row, a read told to stop fails at its next read of the file,
  // named so.
  ASSERT_TRUE(
      pngwrite::writeRgb(dir / "large.png", 256, 256, testsupport::randomBytes(3 * 256 * 256, 12)));
  // Random pixels keep the large file near its 196,608 bytes of pixel data, so plenty is still
  // unread after the first row for the stop to take effect.
  std::atomic<bool> stop{false};
  PngImage rows;
  rows.stopWhen(&stop);
  PngInput input;
  ASSERT_EQ(input.open((dir / "large.png").c_str()), 0);
  ASSERT_EQ(rows.startRows(std::move(input)), 0);
  // The row size is known only once `startRows` has read the header.
  std::vector<unsigned char> row(rows.rowBytes());
  ASSERT_EQ(rows.readRow(row.data()), 0);
  stop.store(true);
  testing::internal::CaptureStderr();
  // Counts the row already read. Rows whose data was read before the stop may still come out, so
  // the check is only that reading ends before the last row, not that it ends at once.
  std::uint32_t read = 1;
  while (read < rows.height() && rows.readRow(row.data()) == 0) ++read;
  EXPECT_NE(testing::internal::GetCapturedStderr().find("libpng error: Stopped"),
            std::string::npos);
  EXPECT_LT(read, rows.height());
  EXPECT_EQ(rows.fault(), ReadFault::kStopped);
}

// The claims are 6,553,600,000 and 1,000,000,000,000 pixels from a few dozen bytes. The empty
// standard error shows that the refusal comes before libpng judges the file.
TEST(PngImage, RefusesTinyFilesThatClaimHugeImages) {
  ScratchDir dir;
  for (auto size : {std::pair{65536u, 100000u}, std::pair{1000000u, 1000000u}}) {
    auto [status, err] = loadBytes(dir, claimingPng(size.first, size.second));
    EXPECT_EQ(status, 1) << size.first << " x " << size.second;
    EXPECT_EQ(err, "") << "refused before the library allocates anything";
  }
}

TEST(PngImage, SizeBoundSitsAtTheMostAFileCouldHold) {
  ScratchDir dir;
  const std::uint32_t width = 1000;  // one byte a pixel
  // The height is a fixed 4-byte field, so the file has the same size whatever height it claims,
  // and measuring with height 1 serves both cases below.
  std::uint64_t fileSize = claimingPng(width, 1).size();
  std::uint64_t limit = 2048 * fileSize + (1 << 20);
  // Rounded down to whole rows. For a file of 70 bytes the limit would be 2048 * 70 + 1048576 =
  // 1191936, so 1191 rows fit and 1192 do not.
  auto inside = static_cast<std::uint32_t>(limit / width);

  // Just inside the bound the library decides: the data is missing.
  auto [insideStatus, insideErr] = loadBytes(dir, claimingPng(width, inside));
  EXPECT_EQ(insideStatus, 1);
  EXPECT_NE(insideErr.find("libpng error"), std::string::npos) << insideErr;

  // One row more is refused before the library sees it.
  auto [outsideStatus, outsideErr] = loadBytes(dir, claimingPng(width, inside + 1));
  EXPECT_EQ(outsideStatus, 1);
  EXPECT_EQ(outsideErr, "");
}

// A header that the library itself refuses gets the library's message, even
// when it claims far more than the file could hold.
TEST(PngImage, FaultyHugeHeadersAreLeftToTheLibrary) {
  ScratchDir dir;
  // Also libpng's default limit on width, so one pixel more is refused as an invalid header, while
  // this width passes that check and leaves each other case with a single fault.
  const std::uint32_t huge = 1000000;
  struct {
    const char* name;
    std::string bytes;
    const char* message;  // the library's last line
  } cases[] = {
      {"bad CRC", claimingPng(huge, huge, "", 1), "libpng error: IHDR: CRC error\n"},
      {"bit depth 3", claimingPng(0, 0, ihdrData(huge, huge, 3)),
       "libpng error: Invalid IHDR data\n"},
      {"RGB of 4 bits", claimingPng(0, 0, ihdrData(huge, huge, 4, 2)),
       "libpng error: Invalid IHDR data\n"},
      {"compression method 1", claimingPng(0, 0, ihdrData(huge, huge, 8, 0, 1)),
       "libpng error: Invalid IHDR data\n"},
      {"wider than the library allows", claimingPng(huge + 1, huge),
       "libpng error: Invalid IHDR data\n"},
  };
  for (const auto& c : cases) {
    auto [status, err] = loadBytes(dir, c.bytes);
    EXPECT_EQ(status, 1) << c.name;
    // Takes the last line with its newline: the search starts before the final newline and finds
    // the one ending the line before. If there is none, npos + 1 is 0 and the whole text is taken.
    std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_EQ(err.empty() ? err : last, c.message) << c.name << ": " << err;
  }
}

// The library sets aside a chunk's declared length before it reads the chunk;
// a few dozen bytes claiming a chunk of 1.8 GB must not cost that much memory.
TEST(PngImage, ChunkLongerThanTheFileGetsNoMemory) {
  ScratchDir dir;
  for (const char* type : {"iTXt", "tEXt", "zTXt", "sPLT", "eXIf", "prVt"}) {
    // Keeps the signature and the header chunk (4 length + 4 type + 13 data + 4 CRC = 25 bytes),
    // then adds a chunk that declares 0x70000000 bytes but has only eight behind it.
    std::string head = claimingPng(5, 4);
    std::string bytes = head.substr(0, 8 + 25) + be32(0x70000000) + type + "abcdefgh";
    const long before = testsupport::peakMemoryKiB();
    auto [status, err] = loadBytes(dir, bytes);
    const long after = testsupport::peakMemoryKiB();
    EXPECT_EQ(status, 1) << type;
    // The chunk is first reported as too large; reading then goes on and runs out of file, which
    // is the error on the last line.
    EXPECT_NE(err.find(std::string(type) + ": chunk data is too large"), std::string::npos)
        << type << ": " << err;
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), "libpng error: Read Error\n")
        << type << ": " << err;
    // The declared length is 1792 MiB, so reserving it and touching it would go far beyond the 256
    // MiB allowed here, while ordinary allocations stay well below.
    EXPECT_LT(after - before, 256 * 1024) << type << ": KiB more at peak";
  }
}

TEST(PngImage, HighlyCompressibleLargeImageStillLoads) {
  ScratchDir dir;
  const std::uint32_t side = 4096;
  ASSERT_TRUE(pngwrite::writeGrey(dir / "zeros.png", side, side,
                                  std::vector<unsigned char>(std::size_t{side} * side, 0)));
  // The image holds 4096 * 4096 = 16,777,216 bytes, so the check below needs a file under 33,555
  // bytes. It keeps the fixture extreme enough to show that the size bound does not turn away a
  // genuine image.
  std::size_t fileSize = readFile(dir / "zeros.png").size();
  // Far beyond what most files compress to, yet within what deflate allows.
  EXPECT_GT(std::uint64_t{side} * side, 500 * std::uint64_t{fileSize});
  PngImage image;
  ASSERT_EQ(image.load((dir / "zeros.png").c_str()), 0);
  EXPECT_EQ(image.format().width, side);
  // The last pixel of the last row, so the image was decoded to its end.
  EXPECT_EQ(image.rows()[side - 1][side - 1], 0);
}

}  // namespace
