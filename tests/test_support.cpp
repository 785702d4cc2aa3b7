/*
 * Moves whole files to and from byte strings, builds and reads pieces of PNG files, and lays out
 * pixels for the tests. File access goes through openFile, and a file that cannot be opened gives
 * an empty string or no write, not an error. The PNG helpers build on one another: be32 encodes
 * the numbers in chunk, and withChunk splices the result of chunk into an existing file. No state
 * is kept between calls.
 */
#include "tests/test_support.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "image/png_image.h"
#include "system/system_path.h"

namespace testsupport {

// Through openFile: UTF-8 names on every system.
std::string readFile(const std::string& path) {
  std::string bytes;
  std::FILE* in = openFile(path.c_str(), "rb");
  if (!in) return bytes;
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, got);
  std::fclose(in);
  return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::FILE* out = openFile(path.c_str(), "wb");
  if (!out) return;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, std::uint64_t fileSizeLimit) {
  RunOptions options;
  options.fileSizeLimit = fileSizeLimit;
  return runProgram(program, args, dir, options);
}

std::vector<unsigned char> decodedPixels(const std::string& path) {
  PngImage image;
  std::vector<unsigned char> pixels;
  if (image.load(path.c_str()) != 0 || image.format().bitDepth != 8) return pixels;
  // One sample is one byte at depth 8, so the stride is in bytes: an RGB row 5 pixels wide takes
  // 15.
  std::size_t stride = std::size_t{image.format().width} * image.format().channels;
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    pixels.insert(pixels.end(), image.rows()[y], image.rows()[y] + stride);
  }
  return pixels;
}

// The tables point into the caller's vectors, which must outlive them and not be resized. With a
// width of 10, row 2 starts at byte 20 of the bump map and at byte 60 of the normal map.
RowTables::RowTables(const std::vector<unsigned char>& bumpPixels,
                     std::vector<unsigned char>& rgbPixels, std::uint32_t width,
                     std::uint32_t height) {
  for (std::uint32_t y = 0; y < height; ++y) {
    bump.push_back(bumpPixels.data() + std::size_t{y} * width);
    normal.push_back(rgbPixels.data() + 3 * std::size_t{y} * width);
  }
}

std::string pngSuiteDirectory(std::string* whyNot) {
  const char* fromEnvironment = std::getenv("NORMWEAVE_PNGSUITE");
  // A variable that is set but empty counts as unset, so the configured directory is used.
  bool inEnvironment = fromEnvironment && *fromEnvironment;
  std::string directory = inEnvironment ? fromEnvironment : NORMWEAVE_PNGSUITE_DIR;
  if (!directory.empty() && access((directory + "/basn2c08.png").c_str(), R_OK) == 0) {
    return directory;
  }
  const std::string howTo =
      "set NORMWEAVE_PNGSUITE to the suite's directory or configure with "
      "-DNORMWEAVE_PNGSUITE=<dir>";
  if (directory.empty()) {
    *whyNot = "PngSuite not found: " + howTo;
  } else {
    *whyNot = "PngSuite not found in " + directory + " (from " +
              (inEnvironment ? "the environment" : "the build's configuration") + "): " + howTo;
  }
  return "";
}

std::vector<unsigned char> randomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<unsigned char> bytes(count);
  // The standard fixes the output of mt19937, so a seed gives the same bytes with every library.
  // Each byte is the top eight bits of one 32-bit draw.
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(generator() >> 24);
  return bytes;
}

std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::uint32_t be32At(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended over the higher ones. The bytes 00
  // 00 01 02 give 258.
  for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes.at(i));
  return v;
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  // The CRC covers type and data but not the length, and the length counts the data alone.
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return be32(static_cast<std::uint32_t>(data.size())) + body +
         be32(static_cast<std::uint32_t>(crc));
}

std::string withChunk(const std::string& png, const std::string& type, const std::string& data) {
  // IHDR takes 4 bytes of length, 4 of type, 13 of data and 4 of CRC, so the new chunk starts at
  // byte 33.
  const std::size_t afterHeader = 8 + 25;  // signature and IHDR
  return png.substr(0, afterHeader) + chunk(type, data) + png.substr(afterHeader);
}

}  // namespace testsupport
