// The README, the manual page and the library guide against what they
// describe: the pictures and the shipped examples are what the documented
// command makes, the tilt tables are what the tool does, the package lists
// are CI's and the embedding lines are the consumer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tests/test_support.h"

namespace {

const std::string kSource = NORMWEAVE_SOURCE_DIR;

// The blocks of `text` that are separated by blank lines.
std::vector<std::string> blocks(const std::string& text) {
  std::vector<std::string> result;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    std::string block = text.substr(at, end - at);
    if (!block.empty() && block.back() != '\n') block += '\n';
    if (block != "\n") result.push_back(block);
    at = end + 2;
  }
  return result;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// The packages of the `sudo apt-get install` command that starts at `at`,
// with its continued lines (ending in a backslash).
std::vector<std::string> aptPackages(const std::string& text, std::size_t at) {
  static const char kCommand[] = "sudo apt-get install ";
  if (text.compare(at, std::strlen(kCommand), kCommand) != 0) return {};
  std::string command;
  for (std::size_t pos = at + std::strlen(kCommand); pos < text.size();) {
    std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const bool continued = !line.empty() && line.back() == '\\';
    if (continued) line.pop_back();
    command += line + " ";
    if (!continued) break;
  }
  return words(command);
}

// The text between each `open` in `text` and the next `close` after it.
std::vector<std::string> between(const std::string& text, const std::string& open, char close) {
  std::vector<std::string> result;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    std::size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    result.push_back(text.substr(at, end - at));
  }
  return result;
}

// The README's result, byte for byte, from the tool as docs/make-pictures
// runs it: the blend and the encoder give the same bytes on every system.
TEST(Docs, ResultIsTheToolsBytesForTheExamples) {
  testsupport::ScratchDir dir;
  testsupport::RunResult r =
      testsupport::runProgram(NORMWEAVE_BIN,
                              {kSource + "/examples/normal.png", kSource + "/examples/height.png",
                               "result.png", "-16", "tiled"},
                              dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(testsupport::readFile(dir / "result.png") ==
              testsupport::readFile(kSource + "/docs/result.png"))
      << "docs/result.png differs from what the tool writes";
}

TEST(Docs, PicturesAreTheOnesTheCommandMakes) {
#ifdef _WIN32
  GTEST_SKIP() << "docs/make-pictures is a bash script (its result.png is checked above)";
#endif
  testsupport::ScratchDir dir;
  testsupport::RunResult r = testsupport::runProgram(
      "/bin/bash",
      {kSource + "/docs/make-pictures", NORMWEAVE_BUILD_DIR, dir / "docs", dir / "examples"},
      kSource);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* name :
       {"examples/normal.png", "examples/height.png", "docs/result.png", "docs/preview-normal.png",
        "docs/preview-result.png", "docs/dome-height.png", "docs/dome16.png", "docs/dome-16.png",
        "docs/preview-from-height.png", "docs/preview-ripples.png", "docs/preview-detail.png"}) {
    std::vector<unsigned char> committed = testsupport::decodedPixels(kSource + "/" + name);
    ASSERT_FALSE(committed.empty()) << name;
    EXPECT_EQ(testsupport::decodedPixels(dir / name), committed)
        << name << " differs from what docs/make-pictures makes; run it and commit the result";
  }
}

// docs/measure-tilt measures the tool; the manual page's tables must be what
// it prints now.
TEST(Docs, TiltTablesAreWhatTheToolDoes) {
#ifdef _WIN32
  GTEST_SKIP() << "docs/measure-tilt is a bash script";
#endif
  testsupport::RunResult r = testsupport::runProgram(
      "/bin/bash", {kSource + "/docs/measure-tilt", "--roff", NORMWEAVE_BUILD_DIR}, kSource);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string page = testsupport::readFile(kSource + "/docs/normweave.1");
  std::vector<std::string> tables = blocks(r.out);
  EXPECT_EQ(tables.size(), 2u) << r.out;
  for (const std::string& table : tables) {
    EXPECT_NE(page.find(table), std::string::npos)
        << "docs/normweave.1 lacks this table of docs/measure-tilt:\n"
        << table;
  }
}

// The README's line before ./check installs what CI's .ci/run installs, in
// the same order; every other package the README or a configure hint names
// is one of them.
TEST(Docs, ReadmeInstallsWhatCiInstalls) {
  const std::string ci = testsupport::readFile(kSource + "/.ci/run");
  const std::vector<std::string> lists = between(ci, "\npackages=(", ')');
  ASSERT_EQ(lists.size(), 1u) << ci;
  const std::vector<std::string> packages = words(lists[0]);
  ASSERT_FALSE(packages.empty());

  const std::string readme = testsupport::readFile(kSource + "/README.md");
  std::size_t check = readme.find("\n./check\n```");
  ASSERT_NE(check, std::string::npos) << "no ./check block in the README";
  std::size_t command = readme.rfind("sudo apt-get install ", check);
  ASSERT_NE(command, std::string::npos);
  EXPECT_EQ(aptPackages(readme, command), packages)
      << "the README's line before ./check differs from .ci/run's packages";

  auto known = [&](const std::string& package) {
    return std::find(packages.begin(), packages.end(), package) != packages.end();
  };
  int lines = 0;
  for (std::size_t at = readme.find("sudo apt-get install "); at != std::string::npos;
       at = readme.find("sudo apt-get install ", at + 1), ++lines) {
    for (const std::string& package : aptPackages(readme, at)) {
      EXPECT_TRUE(known(package)) << "the README installs " << package << ", CI does not";
    }
  }
  EXPECT_GE(lines, 2);
  for (const char* file : {"/CMakeLists.txt", "/tests/CMakeLists.txt", "/python/CMakeLists.txt"}) {
    for (const std::string& hint :
         between(testsupport::readFile(kSource + file), "Debian: ", ')')) {
      for (const std::string& package : words(hint)) {
        EXPECT_TRUE(known(package)) << file << " names " << package << ", CI does not install it";
      }
    }
  }
}

// tests/cmake/consumer is built against an install and against the Debian package;
// the library guide's embedding lines must be the ones it uses.
TEST(Docs, LibraryGuideShowsTheConsumerAsBuilt) {
  std::string readme = testsupport::readFile(kSource + "/docs/library.md");
  std::string cmake = testsupport::readFile(kSource + "/tests/cmake/consumer/CMakeLists.txt");
  std::string makefile = testsupport::readFile(kSource + "/tests/cmake/consumer/Makefile");
  std::string program = testsupport::readFile(kSource + "/tests/cmake/consumer/main.cpp");
  std::size_t start = cmake.find("find_package(");
  ASSERT_NE(start, std::string::npos) << cmake;
  EXPECT_NE(readme.find("```cmake\n" + cmake.substr(start) + "```"), std::string::npos)
      << "the guide's CMake lines differ from tests/cmake/consumer/CMakeLists.txt";

  // The C++ block: its includes are the program's, and the rest is a part
  // of the program as it is.
  std::size_t code = readme.find("```cpp\n");
  ASSERT_NE(code, std::string::npos);
  code += std::strlen("```cpp\n");
  std::string snippet = readme.substr(code, readme.find("```", code) - code);
  std::istringstream lines(snippet);
  std::string body;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#include ", 0) == 0) {
      EXPECT_NE(program.find(line + "\n"), std::string::npos) << line;
    } else if (!line.empty() || !body.empty()) {
      body += line + "\n";
    }
  }
  EXPECT_NE(body.find("normweave::blendPass("), std::string::npos) << snippet;
  EXPECT_NE(program.find(body), std::string::npos)
      << "the guide's C++ lines differ from tests/cmake/consumer/main.cpp:\n"
      << body;
  EXPECT_NE(readme.find(" main.cpp $(pkg-config --cflags --libs normweave)"), std::string::npos);
  EXPECT_NE(makefile.find("/main.cpp $$(pkg-config --cflags --libs normweave)"), std::string::npos);
}

// The guide's asset build is tests/cmake/textures, which the tests build.
TEST(Docs, LibraryGuideShowsTheTextureBuildAsBuilt) {
  const std::string guide = testsupport::readFile(kSource + "/docs/library.md");
  const std::string cmake = testsupport::readFile(kSource + "/tests/cmake/textures/CMakeLists.txt");
  const std::size_t start = cmake.find("find_package(");
  ASSERT_NE(start, std::string::npos) << cmake;
  EXPECT_NE(guide.find("```cmake\n" + cmake.substr(start) + "```"), std::string::npos)
      << "the guide's texture build differs from tests/cmake/textures/CMakeLists.txt";
}

}  // namespace
