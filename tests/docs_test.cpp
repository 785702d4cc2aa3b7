// The README and the manual page against what they describe: the pictures
// and the shipped examples are what the documented command makes, and the
// tilt tables are what the tool does.
#include <gtest/gtest.h>

#include "test_support.h"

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

TEST(Docs, PicturesAreTheOnesTheCommandMakes) {
  testsupport::ScratchDir dir;
  testsupport::RunResult r = testsupport::runProgram(
      "/bin/bash",
      {kSource + "/docs/make-pictures", NORMWEAVE_BUILD_DIR, dir / "docs", dir / "examples"},
      kSource);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* name :
       {"examples/normal.png", "examples/height.png", "docs/result.png", "docs/preview-normal.png",
        "docs/preview-result.png", "docs/dome-height.png", "docs/dome16.png", "docs/dome-16.png"}) {
    std::vector<unsigned char> committed = testsupport::decodedPixels(kSource + "/" + name);
    ASSERT_FALSE(committed.empty()) << name;
    EXPECT_EQ(testsupport::decodedPixels(dir / name), committed)
        << name << " differs from what docs/make-pictures makes; run it and commit the result";
  }
}

// docs/measure-tilt measures the tool; the README's tables and the manual
// page's must be what it prints now.
TEST(Docs, TiltTablesAreWhatTheToolDoes) {
  struct Form {
    std::vector<std::string> options;
    std::string document;
  };
  for (const Form& form : {Form{{}, "README.md"}, Form{{"--roff"}, "docs/normweave.1"}}) {
    std::vector<std::string> args = {kSource + "/docs/measure-tilt"};
    args.insert(args.end(), form.options.begin(), form.options.end());
    args.push_back(NORMWEAVE_BUILD_DIR);
    testsupport::RunResult r = testsupport::runProgram("/bin/bash", args, kSource);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string document = testsupport::readFile(kSource + "/" + form.document);
    std::vector<std::string> tables = blocks(r.out);
    EXPECT_EQ(tables.size(), 2u) << r.out;
    for (const std::string& table : tables) {
      EXPECT_NE(document.find(table), std::string::npos)
          << form.document << " lacks this table of docs/measure-tilt:\n"
          << table;
    }
  }
}

}  // namespace

// tests/consumer is built against an install and against the Debian package;
// the README's embedding lines must be the ones it uses.
TEST(Docs, ReadmeShowsTheConsumerAsBuilt) {
  const std::string source = NORMWEAVE_SOURCE_DIR;
  std::string readme = testsupport::readFile(source + "/README.md");
  std::string cmake = testsupport::readFile(source + "/tests/consumer/CMakeLists.txt");
  std::string makefile = testsupport::readFile(source + "/tests/consumer/Makefile");
  std::string program = testsupport::readFile(source + "/tests/consumer/main.cpp");
  std::size_t start = cmake.find("find_package(");
  ASSERT_NE(start, std::string::npos) << cmake;
  EXPECT_NE(readme.find("```cmake\n" + cmake.substr(start) + "```"), std::string::npos)
      << "the README's CMake lines differ from tests/consumer/CMakeLists.txt";
  for (const char* line : {"#include <normweave/blend.h>", "normweave::blendPass(bumpRows, "}) {
    EXPECT_NE(readme.find(line), std::string::npos) << line;
    EXPECT_NE(program.find(line), std::string::npos) << line;
  }
  EXPECT_NE(readme.find(" main.cpp $(pkg-config --cflags --libs normweave)"), std::string::npos);
  EXPECT_NE(makefile.find("/main.cpp $$(pkg-config --cflags --libs normweave)"),
            std::string::npos);
}
