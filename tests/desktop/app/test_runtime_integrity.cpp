/*
 * Tests the check that a runtime folder holds exactly the files its integrity record describes by
 * path, size and SHA-256 digest. ModernRuntime writes a folder and a matching record to disk; each
 * case then changes the record or the files and calls verify(), which has to refuse. A change to
 * the record in memory counts only after save(), because the check gets nothing but the two folder
 * paths.
 */
#include "desktop/app/runtime_integrity.h"

#include <gtest/gtest.h>

#include "backend/common/json.h"
#include "backend/common/sha256.h"
#include "tests/desktop/app/app_fixture.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// A resources folder whose modern runtime matches its record.
struct ModernRuntime {
  TempDir temp;
  // Both paths are built from the members above them, so the declaration order has to stay.
  fs::path resources = temp / "Resources";
  fs::path folder = resources / "GemmaRuntimeModern";
  Json record;

  ModernRuntime() {
    record = Json{{"schema_version", 1},
                  {"runtime_directory", "GemmaRuntimeModern"},
                  {"files", Json::array()}};
    for (auto name : ACCELERATED_RUNTIME_FILES) {
      // The name is part of the content, so each file has its own bytes and digest, and entries
      // cannot be swapped unnoticed.
      const std::string content = "bytes of " + std::string(name);
      writeFile(folder / name, content);
      record["files"].push_back(
          Json{{"path", name}, {"size", content.size()}, {"sha256", sha256_hex(content)}});
    }
    save();
  }
  // Takes raw text so that a test can store something other than the record, such as padded or
  // broken JSON; the overload below passes the current record through it.
  void save(const std::string& text) const {
    writeFile(resources / RUNTIME_INTEGRITY_RECORD, text);
  }
  void save() const { save(json_dumps(record)); }
  bool verify() const { return verifyAcceleratedRuntime(folder, resources); }
};

TEST(RuntimeIntegrity, AcceptsTheRecordedFilesAndStandardisedCandidates) {
  ModernRuntime rt;
  EXPECT_TRUE(rt.verify());
  // Here and in the next line the path is tidied as text before it is compared, so "x/.." goes
  // although no folder x exists.
  EXPECT_TRUE(verifyAcceleratedRuntime(rt.resources / "./GemmaRuntimeModern", rt.resources));
  EXPECT_TRUE(verifyAcceleratedRuntime(rt.resources / "x/../GemmaRuntimeModern/", rt.resources));
  EXPECT_FALSE(verifyAcceleratedRuntime(rt.folder, std::nullopt));
  EXPECT_FALSE(verifyAcceleratedRuntime(rt.resources / "GemmaRuntime", rt.resources));
  fs::create_directory_symlink(rt.folder, rt.temp / "link");
  EXPECT_FALSE(verifyAcceleratedRuntime(rt.temp / "link", rt.temp.path()));
}

TEST(RuntimeIntegrity, RefusesRecordsOfTheWrongShape) {
  using Edit = std::function<void(Json&)>;
  // Each edit starts from a fresh, accepted record. The schema must be the integer 1: 1.0, "1" and
  // true are refused, so the JSON type counts and not just the value.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"fifth top-level key", [](Json& r) { r["extra"] = 1; }},
      {"missing key", [](Json& r) { r.erase("runtime_directory"); }},
      {"entry with a fourth key", [](Json& r) { r["files"][0]["mode"] = 420; }},
      {"schema 1.0", [](Json& r) { r["schema_version"] = 1.0; }},
      {"schema text", [](Json& r) { r["schema_version"] = "1"; }},
      {"schema true", [](Json& r) { r["schema_version"] = true; }},
      {"schema 2", [](Json& r) { r["schema_version"] = 2; }},
      {"other folder", [](Json& r) { r["runtime_directory"] = "GemmaRuntime"; }},
      {"three entries", [](Json& r) { r["files"].erase(3); }},
      {"five entries", [](Json& r) { r["files"].push_back(r["files"][0]); }},
      {"duplicate path", [](Json& r) { r["files"][1]["path"] = r["files"][0]["path"]; }},
      {"unknown path", [](Json& r) { r["files"][0]["path"] = "libmlx.dylib"; }},
      {"upper-case digest",
       [](Json& r) {
         std::string d = r["files"][0]["sha256"];
         // Raises only the first letter from a to f and then stops: in ASCII the cases lie 32
         // apart, so 'a' (97) becomes 'A' (65). One capital is enough for refusal, unlike in a
         // health proof, where either case is accepted.
         for (char& c : d) {
           if (c >= 'a' && c <= 'f') {
             c = static_cast<char>(c - 32);
             break;
           }
         }
         r["files"][0]["sha256"] = d;
       }},
      {"63-character digest",
       [](Json& r) {
         // Dropping the first of 64 digits leaves 63.
         r["files"][0]["sha256"] = r["files"][0]["sha256"].get<std::string>().substr(1);
       }},
      {"65-character digest",
       [](Json& r) { r["files"][0]["sha256"] = r["files"][0]["sha256"].get<std::string>() + "0"; }},
      {"size zero", [](Json& r) { r["files"][0]["size"] = 0; }},
      {"negative size", [](Json& r) { r["files"][0]["size"] = -5; }},
      {"size beyond 64 bits", [](Json& r) { r["files"][0]["size"] = 1e20; }},
      {"one byte more",
       [](Json& r) { r["files"][0]["size"] = r["files"][0]["size"].get<int>() + 1; }},
      {"other digest", [](Json& r) { r["files"][2]["sha256"] = std::string(64, '0'); }},
  };
  for (const auto& [name, edit] : edits) {
    ModernRuntime rt;
    // Proves the starting point good, so that the refusal below can come only from the edit.
    ASSERT_TRUE(rt.verify());
    edit(rt.record);
    rt.save();
    EXPECT_FALSE(rt.verify()) << name;
  }
  ModernRuntime rt;
  rt.save("[]");
  EXPECT_FALSE(rt.verify());
  rt.save("");
  EXPECT_FALSE(rt.verify());
}

TEST(RuntimeIntegrity, TheRecordIsCappedAt16KiB) {
  ModernRuntime rt;
  std::string text = json_dumps(rt.record);
  // JSON allows spaces after the value, so the padding changes the size and not the meaning.
  // Exactly the limit is accepted and one byte more is refused. The record must be shorter than
  // the limit, or the unsigned subtraction would wrap.
  rt.save(text + std::string(MAX_INTEGRITY_RECORD_BYTES - text.size(), ' '));
  EXPECT_TRUE(rt.verify());
  rt.save(text + std::string(MAX_INTEGRITY_RECORD_BYTES + 1 - text.size(), ' '));
  EXPECT_FALSE(rt.verify());
}

TEST(RuntimeIntegrity, RefusesLinksAndChangedBytes) {
  {
    ModernRuntime rt;  // a link to an identical file
    // The file moves out and a link takes its place, so reading through it still gives the
    // recorded bytes. Only a check for links can refuse this.
    const fs::path file = rt.folder / "web/index.html";
    fs::rename(file, rt.temp / "index.html");
    fs::create_symlink(rt.temp / "index.html", file);
    EXPECT_FALSE(rt.verify());
  }
  {
    ModernRuntime rt;  // a linked folder on the way
    // Here the file itself is an ordinary one and the link is a folder above it, so looking at the
    // last path component alone would miss it.
    fs::rename(rt.folder / "web", rt.temp / "web");
    fs::create_directory_symlink(rt.temp / "web", rt.folder / "web");
    EXPECT_FALSE(rt.verify());
  }
  {
    ModernRuntime rt;  // same size, one byte changed
    std::string content = testing::readFile(rt.folder / "libllama.so");
    // The content starts with "bytes", so this turns 'b' into 'B'. The length stays the same and
    // only the digest can tell.
    content[0] = 'B';
    writeFile(rt.folder / "libllama.so", content);
    EXPECT_FALSE(rt.verify());
  }
  {
    ModernRuntime rt;  // the record itself a link
    // The record's text is unchanged too, so it is refused for being reached through a link.
    const fs::path record = rt.resources / RUNTIME_INTEGRITY_RECORD;
    fs::rename(record, rt.temp / "record.json");
    fs::create_symlink(rt.temp / "record.json", record);
    EXPECT_FALSE(rt.verify());
  }
  {
    ModernRuntime rt;
    fs::remove(rt.folder / "KestraneBackend");
    EXPECT_FALSE(rt.verify());
  }
}

}  // namespace
}  // namespace kestrane
