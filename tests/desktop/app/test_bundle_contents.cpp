/*
 * Tests that a copied app bundle is accepted only when its entries, bytes, link targets and
 * execute bits equal those of the running one, and that the app's move into its folder gives up
 * otherwise. makeRunnableBundle() builds the source, copyOf() copies it with the app's own copy
 * function, and DIFFERENCES lists changes to a copy. That one table drives both the direct
 * comparison and the complete move. A bundle also has to be whole itself before it may judge its
 * copies. The last test lets the move run out of disk space and reads the resulting screen.
 */
#include "desktop/app/bundle_contents.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/app/app_relocator.h"
#include "tests/desktop/app/app_fixture.h"
#include "tests/support/private_mounts.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::BUNDLE_ID;
using testing::TempDir;
using testing::writeFile;

// A bundle shaped like the built one: a startable runtime with its page, and a link that
// stays inside.
fs::path makeRunnableBundle(const fs::path& folder) {
  const fs::path app = testing::makeAppBundle(folder, fs::path("/bin/true"));
  const fs::path web = app / "Contents/Resources/GemmaRuntime/web";
  writeFile(web / "index.html", "<!doctype html><title>Kestrane</title>\n");
  writeFile(web / "vendor/marked.js", "export const marked = 1;\n");
  // The target is relative to the link's own folder, so it leads to the copy's page after a copy
  // and not back to the source.
  fs::create_symlink("index.html", web / "start.html");
  return app;
}

// Copies `source` as the app's own move does.
fs::path copyOf(const fs::path& source, const fs::path& folder) {
  // Only the parent folder is made here; the bundle folder itself is left for defaultCopyItem() to
  // create.
  fs::create_directories(folder);
  defaultCopyItem(source, folder / "Kestrane.app");
  return folder / "Kestrane.app";
}

void flipLastByte(const fs::path& file) {
  std::string bytes = testing::readFile(file);
  // Flips a single bit and keeps the length, so only a comparison of contents can notice. In
  // index.html the final line feed, 0x0a, becomes '*', 0x2a. The file must not be empty, since
  // back() needs a last byte.
  bytes.back() ^= 0x20;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void replaceWithLink(const fs::path& entry, const std::string& target) {
  // create_symlink() fails when the name exists, so the old entry has to go first.
  fs::remove(entry);
  fs::create_symlink(target, entry);
}

using Change = std::function<void(const fs::path& copy)>;

// Each way a copy can differ from the bundle that runs.
const std::vector<std::pair<const char*, Change>> DIFFERENCES = {
    {"a tampered byte",
     [](const fs::path& c) { flipLastByte(c / "Contents/Resources/GemmaRuntime/web/index.html"); }},
    {"a missing file",
     [](const fs::path& c) {
       fs::remove(c / "Contents/Resources/GemmaRuntime/web/vendor/marked.js");
     }},
    {"an extra file",
     [](const fs::path& c) { writeFile(c / "Contents/Resources/extra.txt", "x"); }},
    {"an extra link",
     [](const fs::path& c) { fs::create_symlink("Info.plist", c / "Contents/Info-link.plist"); }},
    {"a link with another target",
     [](const fs::path& c) {
       // The new target exists inside the bundle, so nothing but the link's target gives the
       // change away.
       replaceWithLink(c / "Contents/Resources/GemmaRuntime/web/start.html", "vendor/marked.js");
     }},
    {"a link leaving the bundle",
     [](const fs::path& c) {
       // Five steps up from the web folder pass GemmaRuntime, Resources, Contents and Kestrane.app
       // and end in the folder that holds the bundle.
       replaceWithLink(c / "Contents/Resources/GemmaRuntime/web/start.html",
                       "../../../../../outside.html");
     }},
    {"a file that became a link",
     [](const fs::path& c) {
       // From Contents/Resources this leads to Contents/Info.plist, still inside the bundle; the
       // change from file to link has to be noticed all the same.
       replaceWithLink(c / "Contents/Resources/runtime-abi.txt", "../Info.plist");
     }},
    {"a file that gained an execute bit",
     [](const fs::path& c) {
       // The contents stay as they were, so here and in the next case only the permission bits can
       // tell the copy from its source.
       fs::permissions(c / "Contents/Resources/runtime-abi.txt", fs::perms::owner_exec,
                       fs::perm_options::add);
     }},
    {"a backend that lost its execute bits",
     [](const fs::path& c) {
       fs::permissions(c / "Contents/Resources/GemmaRuntime/KestraneBackend",
                       fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                       fs::perm_options::remove);
     }},
};

TEST(BundleContents, ACopyMatchesOnlyWhenEveryEntryAndByteIsTheSame) {
  TempDir temp;
  const fs::path source = makeRunnableBundle(temp / "Downloads");
  // Read once, before any copy exists; each later call compares a folder on disk with this one
  // listing. Entries are keyed by their path inside the bundle, and a link records its target as
  // text.
  auto own = BundleContents::read(source);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->listing.at("Contents/Resources/GemmaRuntime/web/start.html").target, "index.html");
  EXPECT_TRUE(own->matches(copyOf(source, temp / "same")));
  EXPECT_TRUE(own->matches(source));
  int n = 0;
  for (const auto& [name, change] : DIFFERENCES) {
    // The counter gives each case a fresh copy in its own folder, so changes do not add up and a
    // mismatch belongs to the named case alone.
    const fs::path copy = copyOf(source, temp / ("case" + std::to_string(n++)));
    change(copy);
    EXPECT_FALSE(own->matches(copy)) << name;
  }
  // A bundle that is not there is an ordinary mismatch, not an exception.
  EXPECT_FALSE(own->matches(temp / "nothing/Kestrane.app"));
}

TEST(BundleContents, OnlyAWholeRunnableBundleCanCheckItsCopies) {
  TempDir temp;
  const fs::path good = makeRunnableBundle(temp / "good");
  BundleContentsCheck own(good);
  auto validator = makeRunningAppBundleValidator(BUNDLE_ID, own);
  ASSERT_TRUE(validator);
  const fs::path copy = copyOf(good, temp / "copy");
  EXPECT_EQ(validator->copyStatus(copy), KSApplicationCopyStatus::valid(copy));
  // The same validator has just accepted this very path, so refusing it now shows that the copy is
  // read again on each call.
  flipLastByte(copy / "Contents/MacOS/Kestrane");
  EXPECT_EQ(validator->copyStatus(copy),
            KSApplicationCopyStatus::invalid(copy, COPY_NOT_AUTHENTIC));

  // Bundles that cannot vouch for a copy: one has no runtime to start, one holds a link to a place
  // outside it, and one holds a pipe, which is neither file, folder nor link.
  const std::vector<std::pair<const char*, Change>> broken = {
      {"no runtime",
       [](const fs::path& app) { fs::remove_all(app / "Contents/Resources/GemmaRuntime"); }},
      {"a link leaving the bundle",
       [](const fs::path& app) {
         fs::create_symlink("/etc/hostname", app / "Contents/Resources/hostname");
       }},
      {"a pipe inside",
       [](const fs::path& app) { ASSERT_EQ(::mkfifo((app / "Contents/pipe").c_str(), 0600), 0); }},
  };
  int n = 0;
  for (const auto& [name, change] : broken) {
    const fs::path app = makeRunnableBundle(temp / ("broken" + std::to_string(n++)));
    change(app);
    // Built after the change, so the check meets the bundle already broken and offers no
    // validator.
    BundleContentsCheck check(app);
    EXPECT_FALSE(check.ownRequirementValidator()) << name;
  }
}

// The move itself with the app's own check: a copy that is not exactly the running bundle is
// never published, and the user is asked to move the app by hand.
struct OwnFilesRelocation {
  // Members are initialised in the order they are declared: the destination needs the applications
  // folder, the check needs the source, and the relocator needs all of them. Reordering them would
  // hand over members not yet built.
  TempDir temp;
  fs::path source = makeRunnableBundle(temp / "Downloads");
  fs::path applications = temp / "lib/kestrane";
  fs::path destination = applications / "Kestrane.app";
  BundleContentsCheck check{source};
  // The validator is dereferenced untested, which holds only because makeRunnableBundle() yields a
  // bundle that passes its own check.
  KSAppRelocator relocator{source, destination, *makeRunningAppBundleValidator(BUNDLE_ID, check),
                           defaultCopyItem, "~/.local/lib/kestrane"};

  OwnFilesRelocation() { fs::create_directories(applications); }
  // The manual screen's message, or "published".
  std::string outcome() {
    try {
      relocator.relocate();
    } catch (const KSAppRelocationError& error) {
      return manualMoveScreen(error.what(), relocator.place).message;
    }
    return "published";
  }
  // Looks at the whole folder, so a leftover temporary copy counts as well as a published app.
  bool nothingLeft() { return fs::is_empty(applications); }
};

TEST(Relocation, ACopyThatDiffersEndsOnTheManualScreenAndLeavesNothing) {
  const std::string refused =
      "The copied app could not be verified: The temporary copy was incomplete or its files "
      "differed from the running Kestrane. No existing app was overwritten. Move Kestrane.app "
      "into ~/.local/lib/kestrane in your file manager, then open that copy.";
  for (const auto& [name, change] : DIFFERENCES) {
    OwnFilesRelocation r;
    // Makes a true copy and then damages it, so the relocator's check afterwards meets a finished
    // but differing bundle. The init-capture is needed because C++17 does not let a lambda capture
    // a structured binding by name.
    r.relocator.copyItem = [change = change](const fs::path& from, const fs::path& to) {
      defaultCopyItem(from, to);
      change(to);
    };
    EXPECT_EQ(r.outcome(), refused) << name;
    EXPECT_TRUE(r.nothingLeft()) << name;
  }
  OwnFilesRelocation good;
  EXPECT_EQ(good.outcome(), "published");
  EXPECT_EQ(good.relocator.validator.copyStatus(good.destination),
            KSApplicationCopyStatus::valid(good.destination));
}

TEST(Relocation, AFullDiskEndsOnTheManualScreenAndLeavesNothing) {
  testing::AppWorld world{fs::path("/bin/true")};
  const fs::path downloads = world.paths.home / "Downloads";
  fs::create_directories(downloads);
  // The bundle's whole parent folder moves, so the app starts from Downloads and not from the
  // applications folder. The path in world.paths has to follow, since the check and the controller
  // both use it.
  fs::rename(world.bundle.parent_path(), downloads / "unpacked");
  world.paths.bundle = AppBundle{downloads / "unpacked/Kestrane.app"};
  fs::create_directories(world.paths.applicationsFolder);
  BundleContentsCheck check(world.paths.bundle.url);
  // A copy of about 40 KiB into 16 KiB.
  auto result = testing::runWithPrivateTmpfs({world.paths.applicationsFolder}, 16 << 10, [&] {
    // Made in the forked child, which has none of the parent's threads.
    testing::FakeMainThread main;
    testing::FakeScreens screens;
    testing::FakeWorkspace workspace;
    AppController controller(AppServices{screens, main, workspace, check}, world.paths);
    main.call([&] { controller.presentRelocationPrompt(); });
    const auto prompt = screens.waitForOutcome();
    // Guards buttons[0] below: a screen without buttons ends the run with text that the parent's
    // expectations then report.
    if (prompt.screen.buttons.empty()) return "no prompt: " + prompt.message;
    main.call([&] { controller.performAction(prompt.screen.buttons[0].action); });
    // Outcomes arrive in order, so this one has to be taken off first or the next call would
    // return the progress screen.
    screens.waitForOutcome();  // the progress screen
    const auto manual = screens.waitForOutcome();
    // Results go back as text because a failed expectation in a forked child would not reach the
    // parent's test. The '|' lets the parent separate the message from the details.
    std::string outcome = manual.message + "|" + manual.screen.details;
    if (!fs::is_empty(world.paths.applicationsFolder)) outcome += "; something left behind";
    main.stop();
    return outcome;
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  // The screen says why in words; the system's own text is in its details.
  EXPECT_EQ(result.text.rfind("Kestrane could not copy itself to ~/.local/lib/kestrane, because "
                              "there is not enough free space there. No existing app was "
                              "overwritten.",
                              0),
            0u)
      << result.text;
  // Without a '|' find() gives npos, npos + 1 wraps to 0 and the whole text is kept, so the next
  // check fails and prints it.
  const std::string details = result.text.substr(result.text.find('|') + 1);
  // rfind() from position 0 can match only at the very start, so a result of 0 means the text
  // begins with these words.
  EXPECT_EQ(details.rfind("Kestrane could not be copied to ~/.local/lib/kestrane: ", 0), 0u)
      << result.text;
  EXPECT_NE(details.find("No space left on device"), std::string::npos) << result.text;
}

}  // namespace
}  // namespace kestrane
