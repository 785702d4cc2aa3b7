// The blend when memory runs out. blend_memory_driver runs one pass under an
// address-space limit set just before it; the limit is swept from no room at
// all up to enough for every thread. At each step the pass must blend (on
// fewer threads where the others' state does not fit) or throw std::bad_alloc
// to its caller with the normal map untouched, never end the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "tests/test_support.h"

namespace {

// Thread stacks take the stack limit's size, so a small one keeps them near
// the size of a thread's tables and memos, and the sweep short.
constexpr std::uint64_t kStack = 64 * 1024;
constexpr std::uint64_t kStep = 8 * 1024;
constexpr std::uint64_t kMostRoom = 16 * 1024 * 1024;

struct Outcome {
  bool ran = false;  // exited normally, with both lines
  std::string original;
  std::string kind;  // "blended" or "bad_alloc"
  unsigned threads = 0;
  std::string hash;
  std::string text;  // what it printed, for messages
};

Outcome drive(const std::string& mode, unsigned threads, const std::string& room) {
#ifdef _WIN32
  (void)mode;
  (void)threads;
  (void)room;
  return Outcome{};
#else
  testsupport::RunOptions options;
  options.stackLimit = kStack;
  testsupport::RunResult r =
      testsupport::runProgram(NORMWEAVE_BLEND_MEMORY_DRIVER,
                              {mode, "256", "64", std::to_string(threads), room}, "/", options);
  Outcome outcome;
  outcome.text = "exit " + std::to_string(r.exitCode) + " (-1: a signal)\n" + r.out + r.err;
  std::istringstream lines(r.out);
  std::string word;
  if (r.exitCode != 0 || !(lines >> word) || word != "original" || !(lines >> outcome.original) ||
      !(lines >> outcome.kind)) {
    return outcome;
  }
  if (outcome.kind == "blended" && !(lines >> outcome.threads)) return outcome;
  if (outcome.kind != "blended" && outcome.kind != "bad_alloc") return outcome;
  outcome.ran = static_cast<bool>(lines >> outcome.hash);
  return outcome;
#endif
}

struct Sweep {
  const char* mode;
  unsigned threads;
};

void PrintTo(const Sweep& s, std::ostream* os) { *os << s.mode << " on " << s.threads; }

class BlendMemory : public testing::TestWithParam<Sweep> {};

TEST_P(BlendMemory, BlendsOrRefusesUntouchedAtEveryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process when an allocation fails";
#endif
#ifdef _WIN32
  GTEST_SKIP() << "address-space and stack limits (setrlimit) are POSIX only";
#endif
  const Sweep& sweep = GetParam();
  const Outcome full = drive(sweep.mode, sweep.threads, "none");
  ASSERT_TRUE(full.ran && full.kind == "blended") << full.text;
  ASSERT_NE(full.hash, full.original);

  bool refused = false;
  bool fewer = false;
  bool all = false;
  for (std::uint64_t room = 0; room <= kMostRoom && !all; room += kStep) {
    const Outcome o = drive(sweep.mode, sweep.threads, std::to_string(room));
    ASSERT_TRUE(o.ran) << "room " << room << ": " << o.text;
    ASSERT_EQ(o.original, full.original);
    if (o.kind == "bad_alloc") {
      refused = true;
      EXPECT_EQ(o.hash, o.original) << "room " << room << ": rows written before std::bad_alloc";
    } else {
      EXPECT_EQ(o.hash, full.hash) << "room " << room << " on " << o.threads << " threads";
      EXPECT_GE(o.threads, 1u);
      EXPECT_LE(o.threads, full.threads);
      fewer = fewer || o.threads < full.threads;
      all = o.threads == full.threads;
    }
  }
  EXPECT_TRUE(refused) << "no limit was tight enough to refuse the pass";
  EXPECT_TRUE(all) << "the pass never had all its " << full.threads << " threads";
  if (full.threads > 1) {
    EXPECT_TRUE(fewer) << "no limit left the pass fewer threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, BlendMemory, testing::Values(Sweep{"pass", 4}, Sweep{"ranges", 1}),
                         [](const testing::TestParamInfo<Sweep>& info) {
                           return std::string(info.param.mode);
                         });

}  // namespace
