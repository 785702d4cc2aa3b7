// The content digests and the manifest behind --update=content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "batch/manifest.h"
#include "batch/sha256.h"
#include "batch/sha256_blocks.h"
#include "tests/test_support.h"

namespace {

using testsupport::writeFile;

// Each form of the compression: the portable one, and x86's SHA extensions
// where this processor has them.
TEST(Sha256, KnownDigestsInEveryForm) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  using Form = batch::Sha256::Form;
  // A note, not a skip: the digests have to match on such a processor too.
  if (!batch::sha256ExtensionsRun()) std::printf("the SHA extensions do not run here\n");
  for (Form form : {Form::kFastest, Form::kPlain}) {
    const char* name = form == Form::kPlain ? "plain" : "fastest";
    for (const Case& c : cases) {
      batch::Sha256 hash(form);
      hash.update(c.input.data(), c.input.size());
      EXPECT_EQ(hash.hexDigest(), c.digest) << name << ", " << c.input.size() << " bytes";
    }
    // Pieces that straddle the 64-byte blocks, and runs of whole blocks,
    // give the digest of the whole.
    const std::vector<unsigned char> whole = testsupport::randomBytes(5000, 9);
    // Of 5000 bytes, pieces of 7 leave a last one of 2 and pieces of 64 a last one of 8. Pieces of
    // 200 hold three blocks and 8 bytes, so the second starts inside a block.
    for (std::size_t piece : {7, 64, 200}) {
      batch::Sha256 pieces(form);
      for (std::size_t at = 0; at < whole.size(); at += piece)
        pieces.update(whole.data() + at, std::min(piece, whole.size() - at));
      // The reference uses the portable form in both rounds, so the fastest form is also checked
      // against it.
      batch::Sha256 plain(Form::kPlain);
      plain.update(whole.data(), whole.size());
      EXPECT_EQ(pieces.hexDigest(), plain.hexDigest()) << name << ", pieces of " << piece;
    }
  }
}

// One thing is changed at a time and the inputs put back afterwards, so that each refusal has a
// single cause.
TEST(Manifest, CurrentOnlyForTheSameContentOptionsAndResult) {
  testsupport::ScratchDir dir;
  const std::string normal = dir.path() + "/n.png", height = dir.path() + "/h.png";
  const std::string out = dir.path() + "/out.png", kept = dir.path() + "/manifest.json";
  writeFile(normal, "normal");
  writeFile(height, "height");
  writeFile(out, "result");
  auto made = batch::fingerprintOf({normal, height}, "-s 2");
  ASSERT_TRUE(made);
  {
    // This manifest is gone before the next is loaded, which can therefore know only what the file
    // holds.
    batch::Manifest manifest;
    manifest.record(out, *made);
    ASSERT_TRUE(manifest.save(kept));
  }
  batch::Manifest manifest = batch::Manifest::load(kept);
  EXPECT_TRUE(manifest.current(out, *made));
  EXPECT_FALSE(manifest.current(out, *batch::fingerprintOf({normal, height}, "-s 3")));
  EXPECT_FALSE(manifest.current(dir.path() + "/other.png", *made));
  writeFile(height, "HEIGHT");  // same size: only the content tells
  EXPECT_FALSE(manifest.current(out, *batch::fingerprintOf({normal, height}, "-s 2")));
  // Rewriting the old bytes makes the result current again, although the file was written later
  // than the recorded state.
  writeFile(height, "height");
  EXPECT_TRUE(manifest.current(out, *batch::fingerprintOf({normal, height}, "-s 2")));
  // "edited" is as long as "result", so the size cannot give the change away.
  writeFile(out, "edited");  // the result changed since
  EXPECT_FALSE(manifest.current(out, *made));
  EXPECT_FALSE(batch::fingerprintOf({dir.path() + "/missing.png"}, ""));
}

TEST(Manifest, WhatItCannotReadMeansRedo) {
  testsupport::ScratchDir dir;
#ifdef _WIN32
  // No quote, backslash or tab in a Windows name.
  const std::string out = dir.path() + "/o ut.png", input = dir.path() + "/in.png";
#else
  // The quote, the backslash and the tab have to be escaped in JSON and come back unchanged; the
  // options text below has quotes as well.
  const std::string out = dir.path() + "/o\"ut\\\t.png", input = dir.path() + "/in.png";
#endif
  writeFile(out, "result");
  writeFile(input, "input");
  batch::Manifest written;
  const auto made = batch::fingerprintOf({input}, "--op=flip \"x\"");
  written.record(out, *made);
  const std::string text = written.text();
  // The undamaged text has to be accepted first, or the refusals below would prove nothing.
  EXPECT_TRUE(batch::Manifest::parse(text).current(out, *made)) << text;
  // Empty, not JSON, cut in half, another number in the head, and a stray byte at the end. The
  // fourth replaces the text up to its first comma, which presumes that the head's member comes
  // first.
  const std::string wrong[] = {
      "",
      "not json",
      text.substr(0, text.size() / 2),
      "{\"normweave-manifest\": 2," + text.substr(text.find(',') + 1),
      text + "x",
  };
  for (const std::string& bad : wrong)
    EXPECT_FALSE(batch::Manifest::parse(bad).current(out, *made)) << bad;
  // A manifest file that does not exist loads as one that holds nothing current, not as an error.
  EXPECT_FALSE(batch::Manifest::load(dir.path() + "/none.json").current(out, *made));
  // A name that is not UTF-8 is left out, so its job is redone.
  const std::string odd = dir.path() + "/\xff.png";
  writeFile(odd, "result");
  // The record is made in memory without complaint; the loss shows after the text is written and
  // parsed again.
  written.record(odd, *made);
  EXPECT_FALSE(batch::Manifest::parse(written.text()).current(odd, *made));
}

}  // namespace
