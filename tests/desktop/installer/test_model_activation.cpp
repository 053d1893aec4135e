/*
 * Checks the last two steps of an installation, prepareForActivation and activateModelSet, against
 * real folders on disk. A case builds a small staging tree in a temporary folder, may add one
 * unusual entry, runs the step and compares the error text. The first and the last test also take
 * a snapshot of the whole tree before and after, so a refusal that moved, removed or rewrote
 * something shows up as a difference. The mount test works inside a callback that hands its
 * outcome back as text, which is checked outside.
 */
#include "desktop/installer/model_activation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "desktop/installer/installer_error.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every item below `root` with its kind and, for files, its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  // The iterator does not descend into linked folders by default, so a link adds one item and a
  // cycle of links cannot trap the walk.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // Links are tested first because is_directory and is_regular_file follow them: a link to a
    // folder would otherwise be recorded as a folder.
    if (entry.is_symlink()) {
      items[name] = "link";
    } else if (entry.is_directory()) {
      items[name] = "folder";
    } else if (entry.is_regular_file()) {
      // The prefix keeps contents apart from kinds: a file holding the word link is stored as
      // file:link, not as link.
      items[name] = "file:" + readFile(entry.path());
    } else {
      items[name] = "special";  // never opened: a pipe would block the reader
    }
  }
  return items;
}

// A staging folder as extraction leaves it: one flat folder per payload.
fs::path stagePayloads(const fs::path& models) {
  const fs::path staging = models / ".staging" / "6F1E0C1A-2B3C-4D5E-8F90-A1B2C3D4E5F6";
  writeText(staging / "target" / "model.gguf", "new target weights");
  writeText(staging / "target" / "README.md", "new target notes");
  writeText(staging / "drafter" / "model.gguf", "new drafter weights");
  return staging;
}

// An empty result means the folder was accepted. An error of another kind gets a prefix, so it
// cannot equal an expected text even when its description is right.
std::string preparationError(const fs::path& staging) {
  try {
    prepareForActivation(staging);
  } catch (const KSInstallerError& error) {
    return error.kind() == KSInstallerError::Kind::fileSystem
               ? error.description()
               : "wrong kind: " + error.description();
  }
  return "";
}

TEST(PrepareForActivation, AcceptsOnlyFoldersAndRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& staging)> plant;
    std::string error;
  };
  const Case cases[] = {
      {"folders and regular files", [](const fs::path&) {}, ""},
      {"an empty nested folder",
       [](const fs::path& s) { fs::create_directories(s / "target" / "empty" / "deeper"); }, ""},
      {"a link deep inside a payload",
       [](const fs::path& s) {
         fs::create_directories(s / "target" / "sub" / "deeper");
         // Seen from target/sub/deeper the link leads to target/model.gguf, a good file of the
         // same payload, so the refusal is for being a link and not for where it points.
         fs::create_symlink("../../model.gguf", s / "target" / "sub" / "deeper" / "link.gguf");
       },
       "Downloaded files changed before activation."},
      {"a link to a folder",
       [](const fs::path& s) { fs::create_directory_symlink(s / "target", s / "drafter" / "dir"); },
       "Downloaded files changed before activation."},
      {"a dangling link",
       [](const fs::path& s) { fs::create_symlink("/nonexistent/file", s / "target" / "gone"); },
       "Downloaded files changed before activation."},
      // A pipe nobody writes to would block a reader for ever: it must be refused unopened.
      {"a named pipe",
       [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "target" / "fifo").c_str(), 0600), 0); },
       "Downloaded files contain an unsupported entry."},
      {"a socket",
       [](const fs::path& s) {
         ASSERT_EQ(::mknod((s / "drafter" / "sock").c_str(), S_IFSOCK | 0600, 0), 0);
       },
       "Downloaded files contain an unsupported entry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const fs::path staging = stagePayloads(root / "Models");
    c.plant(staging);
    const auto before = snapshot(root.path());
    EXPECT_EQ(preparationError(staging), c.error);
    EXPECT_EQ(snapshot(root.path()), before);  // nothing moved or removed
  }
}

TEST(PrepareForActivation, RefusesAStagingFolderThatIsNotARealFolder) {
  testing::TempDir root;
  const fs::path staging = stagePayloads(root / "Models");
  // The link leads to a complete staging folder, which leaves the link itself as the only reason
  // to refuse it.
  const fs::path link = root / "staging-link";
  fs::create_directory_symlink(staging, link);
  EXPECT_EQ(preparationError(link), "Could not prepare downloaded files for activation.");
  EXPECT_EQ(preparationError(root / "missing"),
            "Could not prepare downloaded files for activation.");
}

// Sets on a file system of its own (a tmpfs mounted in a private namespace): no rename or
// swap can cross it, so activation fails at the switch and nothing changes, whether a
// previous set is there or not.
TEST(ActivateModelSet, SetsOnAnotherVolumeChangeNothing) {
  struct Case {
    const char* name;
    bool previousSet;
    std::string error;  // expected start of the description
  };
  const Case cases[] = {
      {"reinstall", true,
       "Could not atomically replace downloaded files: Model-set replacement paths are unsafe or "
       "cross-volume."},
      {"first install", false, "Could not activate downloaded files: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const fs::path models = root / "Models";
    const fs::path sets = models / "Sets";
    const fs::path manifests = root / "Manifests";
    const fs::path staging = stagePayloads(models);
    fs::create_directories(sets);
    writeText(manifests / "installed-models.json", "{\"previous\": true}\n");
    auto result = testing::runWithPrivateTmpfs({sets}, 1 << 20, [&]() -> std::string {
      const fs::path setFolder = sets / "gemma4-test-set-0123456789abcdef";
      // The earlier set is written in here because the mount hides whatever Sets held outside it.
      if (c.previousSet) {
        writeText(setFolder / "target" / "model.gguf", "old target weights");
        writeText(setFolder / "drafter" / "model.gguf", "old drafter weights");
      }
      const auto before = snapshot(root.path());
      std::string error = "activated";
      try {
        prepareForActivation(staging);
        activateModelSet(KSLoadedManifest{}, staging, setFolder, manifests,
                         [](KSActivationFaultPoint) {});
      } catch (const KSInstallerError& e) {
        error = e.description();
      } catch (const std::exception& e) {
        error = std::string("other error: ") + e.what();
      }
      // Neither expected text starts with this prefix, so a changed tree fails the test even if
      // the error itself is right.
      if (snapshot(root.path()) != before) return "changed: " + error;
      return error;
    });
    if (result.skipped) GTEST_SKIP() << result.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(result.text.rfind(c.error, 0), 0u) << result.text;
    // On a first install the description carries the system's own text for a cross-device error;
    // strerror supplies it, so the test does not fix its wording.
    if (!c.previousSet) {
      EXPECT_NE(result.text.find(std::strerror(EXDEV)), std::string::npos) << result.text;
    }
  }
}

}  // namespace
}  // namespace kestrane
