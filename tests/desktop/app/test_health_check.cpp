/*
 * Tests what the app accepts when it asks a backend who it is and which models it runs. Proofs are
 * made with the backend's own health_proof() and checked with the app's verifyHealthProof(), so
 * the two sides are held to one format. Two decoders then turn JSON answers into values, one
 * strict about each field and one that tolerates unusable details. Last, the paths from
 * expectedModelPaths() and the comparison in installedModelsMatch() decide whether a running
 * backend has the models wanted.
 */
#include "desktop/app/health_check.h"

#include <gtest/gtest.h>

#include "backend/common/health_proof.h"

namespace kestrane {
namespace {

// Shared by the proof tests. The token has the form makeSessionToken() gives, 64 lowercase hex
// digits.
const std::string TOKEN(64, 'a');
const std::string CHALLENGE = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(HealthProof, AcceptsEitherLetterCaseAndRefusesMalformedOrForeignProofs) {
  const std::string proof = health_proof(TOKEN, CHALLENGE, 4242);
  EXPECT_TRUE(verifyHealthProof(proof, TOKEN, CHALLENGE, 4242));
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verifyHealthProof(upper, TOKEN, CHALLENGE, 4242));

  // Malformed in three ways: one character short, one too many, and the right length with a letter
  // that is no hex digit.
  EXPECT_FALSE(verifyHealthProof(proof.substr(1), TOKEN, CHALLENGE, 4242));
  EXPECT_FALSE(verifyHealthProof(proof + "0", TOKEN, CHALLENGE, 4242));
  std::string notHex = proof;
  notHex[10] = 'g';
  EXPECT_FALSE(verifyHealthProof(notHex, TOKEN, CHALLENGE, 4242));
  // A valid proof for another process id, or from another token.
  EXPECT_FALSE(verifyHealthProof(health_proof(TOKEN, CHALLENGE, 4243), TOKEN, CHALLENGE, 4242));
  EXPECT_FALSE(verifyHealthProof(health_proof(std::string(64, 'b'), CHALLENGE, 4242), TOKEN,
                                 CHALLENGE, 4242));
}

TEST(HealthProof, TokensAreFreshLowercaseHex) {
  const std::string a = makeSessionToken();
  const std::string b = makeSessionToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in a row must differ, so a token can be neither a constant nor remembered from the
  // first call.
  EXPECT_NE(a, b);
}

TEST(HealthAnswers, DecodeOnlyTrustedObjects) {
  auto proof = decodeHealthProof(R"({"app": "brindle", "ok": true, "pid": 77, "proof": "ab"})");
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->processID, 77);
  EXPECT_EQ(proof->proof, "ab");
  // Each body breaks one rule: another app name, the number 1 where true is needed, a process id
  // given as text, a field left out, an array instead of an object, or no JSON at all. None yields
  // a partly filled result.
  for (const char* body : {
           R"({"app": "kestrane", "ok": true, "pid": 77, "proof": "ab"})",
           R"({"app": "brindle", "ok": 1, "pid": 77, "proof": "ab"})",
           R"({"app": "brindle", "ok": true, "pid": "77", "proof": "ab"})",
           R"({"app": "brindle", "ok": true, "proof": "ab"})",
           R"({"app": "brindle", "ok": true, "pid": 77})",
           R"([1, 2])",
           "not json",
       }) {
    EXPECT_FALSE(decodeHealthProof(body)) << body;
  }

  auto health = decodeHealth(
      R"({"app": "brindle", "ok": true, "pid": 9, "model_path": "/m/t", "model_status": {"draft_model_path": "/m/d"}})");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->processID, 9);
  EXPECT_EQ(health->modelPath, "/m/t");
  EXPECT_EQ(health->draftModelPath, "/m/d");
  // With the right app name and ok set to true, this decoder still gives a result when a detail
  // has the wrong type. The process id in quotes, the numeric path and the null each leave just
  // their own field unset, whereas decodeHealthProof() refuses a process id in quotes outright.
  health = decodeHealth(
      R"({"app": "brindle", "ok": true, "pid": "9", "model_path": 5, "model_status": {"draft_model_path": null}})");
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->processID);
  EXPECT_FALSE(health->modelPath);
  EXPECT_FALSE(health->draftModelPath);
}

TEST(ModelMatch, ComparesStandardisedPaths) {
  // Works on the text alone, so the paths need not exist. Dot segments and a trailing slash go,
  // but letter case is kept.
  EXPECT_EQ(standardizePath("/a/./b/"), "/a/b");
  EXPECT_EQ(standardizePath("/a/x/../b"), "/a/b");
  EXPECT_EQ(standardizePath("/A/B"), "/A/B");

  const ExpectedModels targetOnly{"/m/target", std::nullopt};
  const ExpectedModels both{"/m/target", "/m/drafter"};
  const ExpectedModels none{};
  // A path that is expected must be reported and be equal once standardised. A drafter that is
  // reported but not expected is a mismatch, and so is a target when only a drafter is expected.
  // With nothing expected, any backend matches.
  struct Case {
    const char* name;
    ExpectedModels expected;
    GemmaHealth health;
    bool match;
  } cases[] = {
      {"same target", targetOnly, {1, "/m/target", std::nullopt}, true},
      {"trailing slash", targetOnly, {1, "/m/target/", std::nullopt}, true},
      {"dot segment", targetOnly, {1, "/m/./target", std::nullopt}, true},
      {"letter case differs", targetOnly, {1, "/m/Target", std::nullopt}, false},
      {"no model path", targetOnly, {1, std::nullopt, std::nullopt}, false},
      {"other model", targetOnly, {1, "/elsewhere", std::nullopt}, false},
      {"drafter reported but none expected", targetOnly, {1, "/m/target", "/m/drafter"}, false},
      {"empty drafter reported", targetOnly, {1, "/m/target", ""}, false},
      {"drafter matches", both, {1, "/m/target", "/m/drafter/"}, true},
      {"drafter missing", both, {1, "/m/target", std::nullopt}, false},
      {"drafter differs", both, {1, "/m/target", "/m/other"}, false},
      {"nothing expected", none, {1, "/anything", "/any"}, true},
      {"only a drafter expected", ExpectedModels{std::nullopt, "/m/d"}, {1, "/m/d", "/m/d"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installedModelsMatch(c.health, c.expected), c.match) << c.name;
}

TEST(ModelMatch, ExpectedPathsComeFromTheSetOrTheAppsEnvironment) {
  KSInstalledModels set;
  set.target = "/s/target/";
  // An installed set takes precedence over MODEL in the app's environment, and its path loses the
  // trailing slash. The environment is used only when there is no set.
  auto fromSet = expectedModelPaths(set, {{"MODEL", "/env/model"}});
  EXPECT_EQ(fromSet.target, "/s/target");
  EXPECT_FALSE(fromSet.drafter);
  auto fromEnv = expectedModelPaths(std::nullopt, {{"MODEL", "/env/model"}, {"DRAFT_MODEL", ""}});
  EXPECT_EQ(fromEnv.target, "/env/model");
  EXPECT_FALSE(fromEnv.drafter);
  auto nothing = expectedModelPaths(std::nullopt, {{"MODEL", ""}});
  EXPECT_FALSE(nothing.target);
}

}  // namespace
}  // namespace kestrane
