#include "desktop/app/app_location.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/app/app_relocator.h"
#include "tests/desktop/app/app_fixture.h"
#include "tests/desktop/app/desktop_entry_check.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/private_mounts.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::BUNDLE_ID;
using testing::infoPlistXml;
using testing::TempDir;
using testing::writeFile;
using Kind = KSApplicationCopyStatus::Kind;

// Each row pins one boundary between the rules. A folder called AppTranslocation is not enough by
// itself: below Downloads the result is downloads, and with "folders" after it instead of before
// it the result is elsewhere.
TEST(AppLocation, ClassesInOrderOfPrecedence) {
  const fs::path downloads = "/home/me/Downloads";
  const VolumeFacts root{fs::path("/"), false, false, false};
  const VolumeFacts readOnlyRemovable{fs::path("/mnt/stick"), true, true, true};
  const VolumeFacts readOnlyFixed{fs::path("/mnt/disk"), true, false, false};
  // An unknown read-only flag counts as a disk image under /media and /run/media. The USB volume
  // below, known to be writable, does not, although it is removable too.
  const VolumeFacts unknownFlags{fs::path("/media/me/KESTRANE"), std::nullopt, false, false};
  const VolumeFacts writableMedia{fs::path("/media/me/USB"), false, true, true};
  // The facts are passed in with the path, so no such volume has to be mounted. The /opt row shows
  // that the root volume is not taken for a disk image even when it is read-only and removable,
  // and DownloadsOld that folders are compared by whole names, not by leading characters.
  struct Case {
    const char* app;
    VolumeFacts facts;
    AppLocation expected;
  } cases[] = {
      {"/private/var/folders/xy/abc/T/AppTranslocation/ID/d/Kestrane.app", root,
       AppLocation::translocated},
      {"/home/me/Downloads/AppTranslocation/Kestrane.app", root, AppLocation::downloads},
      {"/var/AppTranslocation/folders/Kestrane.app", root, AppLocation::elsewhere},
      {"/media/me/KESTRANE/Kestrane.app", unknownFlags, AppLocation::diskImage},
      {"/run/media/me/KESTRANE/Kestrane.app", unknownFlags, AppLocation::diskImage},
      {"/media/me/USB/Kestrane.app", writableMedia, AppLocation::elsewhere},
      {"/mnt/stick/Kestrane.app", readOnlyRemovable, AppLocation::diskImage},
      {"/mnt/disk/Kestrane.app", readOnlyFixed, AppLocation::elsewhere},
      {"/opt/Kestrane.app", VolumeFacts{fs::path("/"), true, true, true}, AppLocation::elsewhere},
      {"/home/me/Downloads/Kestrane.app", root, AppLocation::downloads},
      {"/home/me/Downloads/sub/dir/Kestrane.app", root, AppLocation::downloads},
      {"/home/me/DownloadsOld/Kestrane.app", root, AppLocation::elsewhere},
      {"/home/me/.local/lib/kestrane/Kestrane.app", root, AppLocation::elsewhere},
      {"/home/me/Desktop/Kestrane.app", root, AppLocation::elsewhere},
  };
  for (const auto& c : cases) {
    // Comparing names instead of enum values makes a failed row print readable words.
    EXPECT_EQ(std::string(appLocationName(classifyAppLocation(c.app, downloads, c.facts))),
              appLocationName(c.expected))
        << c.app;
  }
  // Without a known download folder, a path classed as downloads in the table above falls through
  // to elsewhere.
  EXPECT_EQ(classifyAppLocation("/home/me/Downloads/Kestrane.app", std::nullopt, root),
            AppLocation::elsewhere);
}

TEST(AppLocation, TheRunningSystemsFactsAreRead) {
  TempDir temp;
  // These facts come from the machine running the test, so its temporary folder has to be on a
  // writable volume.
  const VolumeFacts facts = volumeFactsOf(temp.path());
  ASSERT_TRUE(facts.volume);
  EXPECT_EQ(facts.readOnly, false);
  EXPECT_EQ(facts.ejectable, facts.removable);
  // Neither a, b nor c exists, so resolving must cope with missing parts: "b/.." cancels out, "."
  // and the final slash drop away, and a/c remains. The expected side resolves the temporary
  // folder too, since that may itself be reached through a link.
  EXPECT_EQ(resolvedPath(temp.path() / "a/./b/../c/"), resolvedPath(temp.path()) / "a/c");
  fs::create_directory_symlink(temp.path(), temp / "link");
  // The link is followed even though x below it does not exist.
  EXPECT_EQ(resolvedPath(temp / "link/x"), resolvedPath(temp.path()) / "x");
  // The download folder is resolved before the comparison.
  EXPECT_EQ(classifyRunningAppLocation(temp / "Kestrane.app", temp / "Kestrane.app/.."),
            AppLocation::downloads);
}

// The validator's lambda holds this, so an instance must stay where it was built. The member order
// matters as well: checked has to outlive the validator that appends to it.
struct Folders {
  TempDir temp;
  std::vector<fs::path> checked;
  // Stands in for the signature check: a folder passes unless it contains Contents/unsigned.
  // Recording each folder lets a test tell whether the validator got as far as this check.
  KSApplicationBundleValidator validator{BUNDLE_ID, [this](const fs::path& folder) {
                                           checked.push_back(folder);
                                           return !fs::exists(folder / "Contents/unsigned");
                                         }};
};

// Each case spoils one thing in an otherwise valid copy and expects the matching reason. The file
// checks must refuse a copy before the signature check is asked about it.
TEST(CopyStatus, FileChecksComeBeforeTheSignature) {
  Folders f;
  const fs::path good = testing::makeAppBundle(f.temp / "good", std::nullopt);
  EXPECT_EQ(f.validator.copyStatus(good), KSApplicationCopyStatus::valid(good));
  EXPECT_EQ(f.validator.copyStatus(f.temp / "nothing"), KSApplicationCopyStatus::missing());

  using Setup = std::function<fs::path(const fs::path&)>;
  // A setup gets a folder of its own, builds the faulty copy in it and returns the path to judge.
  const std::vector<std::tuple<const char*, Setup, const char*>> cases = {
      {"link to a valid copy",
       [&](const fs::path& d) {
         fs::create_directories(d);
         // The target is the copy that has just passed, so the link itself is the only ground for
         // refusal.
         fs::create_directory_symlink(good, d / "Kestrane.app");
         return d / "Kestrane.app";
       },
       COPY_NOT_APP_FOLDER},
      {"plain file",
       [&](const fs::path& d) {
         writeFile(d / "Kestrane.app", "x");
         return d / "Kestrane.app";
       },
       COPY_NOT_APP_FOLDER},
      {"other identifier",
       [&](const fs::path& d) {
         auto app = testing::makeAppBundle(d, std::nullopt);
         writeFile(app / "Contents/Info.plist", infoPlistXml({{"CFBundleIdentifier", "org.other"},
                                                              {"CFBundleExecutable", "Kestrane"}}));
         return app;
       },
       COPY_NOT_KESTRANE},
      {"executable with a slash",
       [&](const fs::path& d) {
         auto app = testing::makeAppBundle(d, std::nullopt);
         // A name with a slash would lead out of Contents/MacOS. It is refused as not being
         // Kestrane, before the question whether the executable exists.
         writeFile(app / "Contents/Info.plist",
                   infoPlistXml(
                       {{"CFBundleIdentifier", BUNDLE_ID}, {"CFBundleExecutable", "../Kestrane"}}));
         return app;
       },
       COPY_NOT_KESTRANE},
      {"Info.plist over 1 MiB",
       [&](const fs::path& d) {
         auto app = testing::makeAppBundle(d, std::nullopt);
         std::string xml =
             infoPlistXml({{"CFBundleIdentifier", BUNDLE_ID}, {"CFBundleExecutable", "Kestrane"}});
         // Pads the file to one byte over the limit. If the XML took 400 bytes, 1048576 + 1 - 400
         // = 1048177 spaces would follow. White space after the root element leaves the XML well
         // formed, so only the size can cause the refusal.
         xml += std::string(MAX_INFO_PLIST_BYTES + 1 - xml.size(), ' ');
         writeFile(app / "Contents/Info.plist", xml);
         return app;
       },
       COPY_NOT_KESTRANE},
      {"empty Info.plist",
       [&](const fs::path& d) {
         auto app = testing::makeAppBundle(d, std::nullopt);
         writeFile(app / "Contents/Info.plist", "");
         return app;
       },
       COPY_NOT_KESTRANE},
      {"executable without execute bits",
       [&](const fs::path& d) {
         auto app = testing::makeAppBundle(d, std::nullopt);
         // The file is present and readable, with mode 0600, so this case rests on the execute
         // bits alone.
         fs::permissions(app / "Contents/MacOS/Kestrane",
                         fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         return app;
       },
       COPY_NO_EXECUTABLE},
      {"executable is a link",
       [&](const fs::path& d) {
         auto app = testing::makeAppBundle(d, std::nullopt);
         // The real program moves outside the bundle and a link takes its place. Following the
         // link would find a runnable file, so the check has to look at the link itself.
         fs::rename(app / "Contents/MacOS/Kestrane", d / "real");
         fs::create_symlink(d / "real", app / "Contents/MacOS/Kestrane");
         return app;
       },
       COPY_NO_EXECUTABLE},
      {"signature refused",
       [&](const fs::path& d) {
         auto app = testing::makeAppBundle(d, std::nullopt);
         // The marker leaves the bundle's structure intact, which makes this the one case that
         // reaches the signature check.
         writeFile(app / "Contents/unsigned", "");
         return app;
       },
       COPY_NOT_AUTHENTIC},
  };
  int n = 0;
  for (const auto& [name, setup, reason] : cases) {
    // Drops what earlier calls recorded, including the valid copy above, so that the list speaks
    // for this case alone.
    f.checked.clear();
    // The counter gives the cases separate folders, case0 to case8, so one setup cannot disturb
    // another.
    const fs::path folder = setup(f.temp / ("case" + std::to_string(n++)));
    EXPECT_EQ(f.validator.copyStatus(folder), KSApplicationCopyStatus::invalid(folder, reason))
        << name;
    // The std::string makes this compare the text and not two pointers. The signature case is left
    // out because its refusal can only come from the check having run.
    if (std::string(reason) != COPY_NOT_AUTHENTIC) {
      EXPECT_TRUE(f.checked.empty()) << name;
    }
  }
  // Exactly 1 MiB is still read.
  const fs::path big = testing::makeAppBundle(f.temp / "big", std::nullopt);
  std::string xml =
      infoPlistXml({{"CFBundleIdentifier", BUNDLE_ID}, {"CFBundleExecutable", "Kestrane"}});
  // The other side of the limit: the padding now ends exactly on it, and the copy must be
  // accepted.
  xml += std::string(MAX_INFO_PLIST_BYTES - xml.size(), ' ');
  writeFile(big / "Contents/Info.plist", xml);
  EXPECT_EQ(f.validator.copyStatus(big).kind, Kind::valid);
}

// A validator that could not check signatures would have to guess, so the factory returns an empty
// pointer when code signing offers no check. Callers must test the result before using it.
TEST(CopyStatus, ARunningAppThatCannotCheckItselfGetsNoValidator) {
  testing::FakeCodeSigning unchecked;
  EXPECT_FALSE(makeRunningAppBundleValidator(BUNDLE_ID, unchecked));
  testing::FakeCodeSigning checked;
  checked.validator = [](const fs::path&) { return true; };
  auto validator = makeRunningAppBundleValidator(BUNDLE_ID, checked);
  ASSERT_TRUE(validator);
  EXPECT_EQ(validator->expectedBundleIdentifier, BUNDLE_ID);
}

// The base class is built first, then the members in the order written: the relocator needs the
// validator from Folders and both paths, so it has to stay last.
struct Relocation : Folders {
  fs::path source = testing::makeAppBundle(temp / "Downloads", std::nullopt);
  fs::path applications = temp / "lib/kestrane";
  fs::path destination = applications / "Kestrane.app";
  KSAppRelocator relocator{source, destination, validator, defaultCopyItem};

  // The relocator does not create the destination's parent folder; without this line each
  // relocation would end with "The folder is unavailable."
  Relocation() { fs::create_directories(applications); }
  // Turns the outcome into text that can be compared. Only KSAppRelocationError is caught, so an
  // error of another type that escapes relocate() fails the test instead of passing for an
  // expected message.
  std::string failure() {
    try {
      relocator.relocate();
    } catch (const KSAppRelocationError& error) {
      return error.what();
    }
    return "no failure";
  }
  // Lists temporary copies still lying beside the destination; rfind with position 0 tests for the
  // prefix. The applications folder must exist, because directory_iterator throws otherwise.
  std::vector<fs::path> leftovers() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(applications)) {
      if (e.path().filename().string().rfind(".Kestrane-install-", 0) == 0)
        found.push_back(e.path());
    }
    return found;
  }
};

TEST(Relocate, CopiesVerifiesAndPublishes) {
  Relocation r;
  EXPECT_EQ(r.relocator.relocate(), r.destination);
  EXPECT_EQ(r.validator.copyStatus(r.destination).kind, Kind::valid);
  // Moving is really copying: the source stays where it was.
  EXPECT_TRUE(fs::exists(r.source));
  EXPECT_TRUE(r.leftovers().empty());
}

TEST(Relocate, AValidDestinationIsReturnedUncopiedAndAnInvalidOneIsLeftAlone) {
  Relocation r;
  // Puts a valid bundle exactly at the destination, as makeAppBundle adds Kestrane.app to the
  // folder it is given.
  testing::makeAppBundle(r.applications, std::nullopt);
  int copies = 0;
  // Copies nothing and only counts, so an unwanted copy would show up in the counter.
  r.relocator.copyItem = [&](const fs::path&, const fs::path&) { ++copies; };
  EXPECT_EQ(r.relocator.relocate(), r.destination);
  EXPECT_EQ(copies, 0);

  // The marker turns the same copy invalid. The validator's reason must come through as the error
  // text, and the marker must still be there afterwards, which shows that the item was not
  // replaced.
  writeFile(r.destination / "Contents/unsigned", "");
  EXPECT_EQ(r.failure(), COPY_NOT_AUTHENTIC);
  EXPECT_EQ(copies, 0);
  EXPECT_TRUE(fs::exists(r.destination / "Contents/unsigned"));
}

TEST(Relocate, AnItemCreatedDuringTheCopyIsNeverReplaced) {
  Relocation r;
  // Runs the real copy first and then creates the destination, which places the other item between
  // the check at the start and the publishing step.
  r.relocator.copyItem = [&](const fs::path& from, const fs::path& to) {
    defaultCopyItem(from, to);
    writeFile(r.destination / "theirs.txt", "someone else's");
  };
  // 17 is EEXIST on Linux: publishing has to fail on an existing item. The checks below show that
  // the temporary copy is gone and that nothing was merged into the other item.
  EXPECT_EQ(r.failure(), "Kestrane could not finish moving to " + r.applications.string() +
                             ": System error 17. No existing app was replaced.");
  EXPECT_TRUE(r.leftovers().empty());
  EXPECT_EQ(testing::readFile(r.destination / "theirs.txt"), "someone else's");
  EXPECT_FALSE(fs::exists(r.destination / "Contents"));
}

TEST(Relocate, FailuresBeforePublishingRemoveTheTemporaryCopy) {
  {
    Relocation r;
    // Throws only after the whole copy is on disk, so there is something to clean up.
    r.relocator.copyItem = [](const fs::path& from, const fs::path& to) {
      defaultCopyItem(from, to);
      throw std::runtime_error("disk full");
    };
    EXPECT_EQ(r.failure(),
              "Kestrane could not be copied to " + r.applications.string() + ": disk full");
    EXPECT_TRUE(r.leftovers().empty());
  }
  {
    Relocation r;  // a copy that loses its executable on the way
    // This copier reports success, so only the verification of the temporary copy can notice the
    // missing program.
    r.relocator.copyItem = [](const fs::path& from, const fs::path& to) {
      defaultCopyItem(from, to);
      fs::remove(to / "Contents/MacOS/Kestrane");
    };
    EXPECT_EQ(r.failure(),
              "The copied app could not be verified: The temporary copy was incomplete or its "
              "files differed from the running Kestrane.");
    EXPECT_TRUE(r.leftovers().empty());
    EXPECT_FALSE(fs::exists(r.destination));
  }
  {
    Relocation r;
    const std::string unavailable = "Kestrane could not be copied to " + r.applications.string() +
                                    ": The folder is unavailable.";
    // A missing applications folder is an error and is not created on the way. A link to a real
    // folder gets the same refusal, and the empty target shows that nothing was written through
    // it.
    fs::remove_all(r.applications);
    EXPECT_EQ(r.failure(), unavailable);
    fs::create_directories(r.temp / "elsewhere");
    fs::create_directory_symlink(r.temp / "elsewhere", r.applications);
    EXPECT_EQ(r.failure(), unavailable);
    EXPECT_TRUE(fs::is_empty(r.temp / "elsewhere"));
  }
  {
    Relocation r;
    // The source is looked up when relocate() runs, so changing it after construction takes
    // effect.
    r.relocator.sourceURL = r.temp / "gone/Kestrane.app";
    EXPECT_EQ(r.failure(), "The running Kestrane app could not be found.");
  }
}

// The manual screen says in words what went wrong; the system's own text is in its details.
TEST(Relocate, FailuresAreSaidInWordsWithTheSystemsTextInTheDetails) {
  // arrange prepares a fresh Relocation to fail in one way. summary is compared whole, once
  // {place} is filled in, while technical only has to occur somewhere in what().
  struct Case {
    const char* name;
    std::function<void(Relocation&)> arrange;
    std::string summary;  // after "Kestrane could not "
    std::string technical;
  };
  const Case cases[] = {
      {"the copy fails",
       [](Relocation& r) {
         r.relocator.copyItem = [](const fs::path&, const fs::path&) {
           throw std::runtime_error("Error splicing file: Input/output error");
         };
       },
       "copy itself to {place}.", "Input/output error"},
      {"the folder is a link",
       [](Relocation& r) {
         fs::remove_all(r.applications);
         fs::create_directories(r.temp / "elsewhere");
         fs::create_directory_symlink(r.temp / "elsewhere", r.applications);
       },
       "copy itself to {place}, because it is not a folder.", "The folder is unavailable."},
      {"the copy is taken by another",
       [](Relocation& r) {
         r.relocator.copyItem = [&r](const fs::path& from, const fs::path& to) {
           defaultCopyItem(from, to);
           // An empty folder is the sharpest test here: a plain POSIX rename of a folder would
           // replace it without complaint, so publishing must refuse existing targets explicitly.
           fs::create_directories(r.destination);
         };
       },
       "finish moving to {place}.", "System error 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relocation r;
    // place is the name shown to the user. It affects the wording only; the copy still goes to the
    // destination path.
    r.relocator.place = "~/apps";
    c.arrange(r);
    try {
      r.relocator.relocate();
      ADD_FAILURE() << "no failure";
    } catch (const KSAppRelocationError& error) {
      std::string summary = "Kestrane could not " + c.summary;
      // 7 is the length of "{place}". Each summary in the table contains it, which replace needs,
      // since it throws when the position is npos.
      summary.replace(summary.find("{place}"), 7, "~/apps");
      EXPECT_EQ(error.summary(), summary);
      EXPECT_NE(std::string(error.what()).find(c.technical), std::string::npos) << error.what();
    }
  }

  // A read-only folder refuses even root: the copy fails on its first folder.
  Relocation r;
  r.relocator.place = "~/apps";
  // The closure hands back a single string, so summary and details are joined with a bar and taken
  // apart again below.
  auto result = testing::runInPrivateMounts([&]() -> std::string {
    if (std::string refused = testing::bindOver(r.applications, r.applications, true);
        !refused.empty()) {
      return refused;
    }
    try {
      r.relocator.relocate();
    } catch (const KSAppRelocationError& error) {
      return error.summary() + "|" + error.what();
    }
    return "no failure";
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  // If there is no bar, find returns npos and the whole text is compared, so a "no failure" shows
  // up in full in the test's output.
  EXPECT_EQ(result.text.substr(0, result.text.find('|')),
            "Kestrane could not copy itself to ~/apps, because that folder is read-only.");
  EXPECT_NE(result.text.find("Read-only file system"), std::string::npos) << result.text;
}

// A bundle on read-only media: every folder of the source is 0555, and the copy is made by
// an ordinary user, whom those modes stop. The published copy keeps the source's modes; a
// copy refused after its folders took them is still removed whole.
TEST(Relocate, ReadOnlySourceFoldersAreCopiedByAnOrdinaryUser) {
  if (const std::string why = testing::cannotBecomeOrdinaryUser(); !why.empty())
    GTEST_SKIP() << why;
  // These six bits make 0555: read and search for everyone, write for nobody.
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec;
  // The order counts: the extra file is written while its folders still accept it, then the modes
  // are taken away, and last the whole temporary tree changes hands, including the folder that
  // receives the copy.
  auto readOnlySource = [&](Relocation& r) {
    writeFile(r.source / "Contents/Resources/Legal/notes.txt", "notes");
    testing::setFolderModes(r.source, readOnly);
    testing::giveToOrdinaryUser(r.temp.path());
  };
  {
    Relocation r;
    // Declared after r and therefore destroyed before it, so this has run by the time r's
    // temporary folder is cleaned up.
    testing::OwnerAccessOnExit restore{r.temp.path()};
    readOnlySource(r);
    // The closure collects problems as text, and an empty string means that none was found.
    EXPECT_EQ(testing::asOrdinaryUser([&]() -> std::string {
                const fs::path published = r.relocator.relocate();
                if (published != r.destination) return "published at " + published.string();
                std::string wrong;
                // Maps each source entry to its counterpart, for example
                // Contents/Resources/Legal/notes.txt below the source to the same path below the
                // destination. symlink_status reads the mode of the entry itself and does not
                // follow links.
                for (const auto& entry : fs::recursive_directory_iterator(r.source)) {
                  const fs::path copy = r.destination / entry.path().lexically_relative(r.source);
                  if (fs::symlink_status(copy).permissions() !=
                      fs::symlink_status(entry.path()).permissions()) {
                    wrong += copy.string() + " has another mode\n";
                  }
                }
                // The recursive iterator does not visit the folder it starts from, so the bundle's
                // own mode needs a check of its own.
                if (fs::status(r.destination).permissions() != readOnly) wrong += "bundle mode\n";
                if (!r.leftovers().empty()) wrong += "left behind\n";
                return wrong;
              }),
              "");
    EXPECT_EQ(r.validator.copyStatus(r.destination).kind, Kind::valid);
  }
  {
    Relocation r;
    testing::OwnerAccessOnExit restore{r.temp.path()};
    readOnlySource(r);
    // Changing a file's mode needs ownership, not a writable folder, so this works inside the 0555
    // copy and makes verification refuse it. Removing entries does need writable folders, so the
    // cleanup has to loosen the modes before it can delete.
    r.relocator.copyItem = [](const fs::path& from, const fs::path& to) {
      defaultCopyItem(from, to);
      fs::permissions(to / "Contents/MacOS/Kestrane",
                      fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    };
    EXPECT_EQ(testing::asOrdinaryUser([&] { return r.failure(); }),
              "The copied app could not be verified: The temporary copy was incomplete or its "
              "files differed from the running Kestrane.");
    EXPECT_TRUE(r.leftovers().empty());
    EXPECT_FALSE(fs::exists(r.destination));
  }
}

TEST(RelocationScreens, PromptVariantsAndTheManualFallbackNameTheRealFolder) {
  EXPECT_EQ(placeName("/home/me/.local/lib/kestrane", "/home/me"), "~/.local/lib/kestrane");
  EXPECT_EQ(placeName("/opt/kestrane", "/home/me"), "/opt/kestrane");
  // /home/meow starts with the same characters as /home/me but is a different folder, so it must
  // not be shortened.
  EXPECT_EQ(placeName("/home/meow/apps", "/home/me"), "/home/meow/apps");

  const std::string place = "~/.local/lib/kestrane";
  auto missing = relocationPromptScreen(KSApplicationCopyStatus::missing(), place);
  EXPECT_EQ(missing.title, "Move Kestrane to ~/.local/lib/kestrane");
  EXPECT_EQ(missing.message,
            "Kestrane needs to run from ~/.local/lib/kestrane before it can finish setup. It can "
            "copy itself there now and check every copied file; no existing app will be "
            "replaced.");
  ASSERT_EQ(missing.buttons.size(), 2u);
  EXPECT_EQ(missing.buttons[0], (ScreenButton{"Move to ~/.local/lib/kestrane and Open",
                                              ScreenAction::moveToApplicationsAndOpen, true}));
  EXPECT_EQ(missing.buttons[1], (ScreenButton{"Quit", ScreenAction::quit, false}));
  // With a valid copy in place there is nothing to move, so the first button opens that copy
  // instead.
  auto valid = relocationPromptScreen(KSApplicationCopyStatus::valid("/a"), place);
  EXPECT_EQ(valid.buttons[0].action, ScreenAction::openApplicationsCopy);
  auto invalid =
      relocationPromptScreen(KSApplicationCopyStatus::invalid("/a", COPY_NOT_AUTHENTIC), place);
  EXPECT_EQ(invalid.message,
            "An item named Kestrane.app is already in ~/.local/lib/kestrane, but it is not safe to "
            "open or replace automatically. The files of this Kestrane.app differ from those of "
            "the running Kestrane. Show that item in your file manager, remove or rename it if "
            "appropriate, then try again.");
  EXPECT_EQ(invalid.buttons[0].title, "Show Problem in File Manager");

  auto manual = manualMoveScreen("Reason.", place);
  EXPECT_EQ(manual.title, "Move Kestrane in Your File Manager");
  EXPECT_EQ(manual.message,
            "Reason. No existing app was overwritten. Move Kestrane.app into "
            "~/.local/lib/kestrane in your file manager, then open that copy.");
  ASSERT_EQ(manual.buttons.size(), 3u);
  EXPECT_EQ(manual.buttons[0].title, "Show Kestrane in File Manager");
  EXPECT_TRUE(manual.buttons[0].isDefault);
  EXPECT_EQ(manual.buttons[1].title, "Open ~/.local/lib/kestrane");
  EXPECT_EQ(manual.buttons[2].title, "Quit");
  // With technical details, a Details button before Quit shows them.
  auto detailed = manualMoveScreen("Reason.", place, "filesystem error: cannot create directory");
  // Details add a button and a text but leave the message as it was, so the system's wording stays
  // out of what the user reads first.
  EXPECT_EQ(detailed.message, manual.message);
  EXPECT_EQ(detailed.details, "filesystem error: cannot create directory");
  ASSERT_EQ(detailed.buttons.size(), 4u);
  EXPECT_EQ(detailed.buttons[2], (ScreenButton{"Details...", ScreenAction::showDetails, false}));
  EXPECT_EQ(detailed.buttons[3].title, "Quit");

  auto blocked = fileInTheWayScreen("~/.local/lib/kestrane", place);
  EXPECT_EQ(blocked.title, "Move Kestrane to ~/.local/lib/kestrane");
  EXPECT_EQ(blocked.message,
            "Kestrane needs to run from ~/.local/lib/kestrane, but ~/.local/lib/kestrane is a "
            "file, not a folder. Kestrane did not touch it. Show that file in your file "
            "manager, remove or rename it if appropriate, then try again.");
  EXPECT_EQ(blocked.buttons[0],
            (ScreenButton{"Show Problem in File Manager",
                          ScreenAction::revealInvalidApplicationsCopyAndQuit, true}));
}

// What stands where a folder on the way to the app copy belongs.
TEST(RelocationScreens, FileInTheWayFindsTheNearestItemThatIsNotAFolder) {
  // Only folders above the app copy count. The result is the item's own path, or nullopt when
  // nothing stands in the way, which includes folders that do not exist yet.
  TempDir temp;
  const fs::path destination = temp / "home/.local/lib/kestrane/Kestrane.app";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"nothing there yet", [] {}, std::nullopt},
      {"the folders exist", [&] { fs::create_directories(destination.parent_path()); },
       std::nullopt},
      {"the app's folder is a file",
       [&] {
         fs::create_directories(temp / "home/.local/lib");
         writeFile(temp / "home/.local/lib/kestrane", "notes");
       },
       temp / "home/.local/lib/kestrane"},
      {"a folder above it is a file",
       [&] {
         fs::create_directories(temp / "home/.local");
         writeFile(temp / "home/.local/lib", "notes");
       },
       temp / "home/.local/lib"},
      {"a link to a file",
       [&] {
         fs::create_directories(temp / "home/.local/lib");
         writeFile(temp / "notes", "notes");
         // The expected path is the link, not the notes file it leads to, since the link is what
         // occupies the folder's place.
         fs::create_symlink(temp / "notes", temp / "home/.local/lib/kestrane");
       },
       temp / "home/.local/lib/kestrane"},
      {"an app copy that is a file",
       [&] {
         fs::create_directories(destination.parent_path());
         // A file at the destination itself is not reported here; the validator handles that case,
         // as "plain file" in the copy status test shows.
         writeFile(destination, "not an app");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one destination, so each starts from an empty tree. notes lies outside home
    // and is removed separately; remove does not fail when it is absent.
    fs::remove_all(temp / "home");
    fs::remove(temp / "notes");
    c.arrange();
    EXPECT_EQ(fileInTheWay(destination), c.expected);
  }
}

// The controller's relocation path under a fake shell.
struct RelocatingApp {
  testing::FakeMainThread main;
  testing::FakeScreens screens;
  testing::FakeWorkspace workspace;
  testing::FakeCodeSigning codeSigning;
  testing::AppWorld world{std::nullopt};
  std::unique_ptr<AppController> controller;

  explicit RelocatingApp(bool signedApp) {
    // Set before the controller is built. This check accepts whatever folder it is given, so tests
    // can alter a copy without failing the signature step.
    if (signedApp) codeSigning.validator = [](const fs::path&) { return true; };
    controller = std::make_unique<AppController>(AppServices{screens, main, workspace, codeSigning},
                                                 world.paths);
  }
  ~RelocatingApp() {
    // The main thread stops before the controller goes, so that no task still using the controller
    // runs while it is being destroyed.
    main.stop();
    controller.reset();
  }
  // Presents the prompt on the fake main thread, then waits on the test's thread for the resulting
  // screen.
  testing::ScreenEvent prompt() {
    main.call([&] { controller->presentRelocationPrompt(); });
    return screens.waitForOutcome();
  }
};

TEST(RelocationFlow, ABundleThatCannotCheckItselfShowsTheManualScreen) {
  RelocatingApp app(false);
  auto screen = app.prompt();
  EXPECT_EQ(screen.title, "Move Kestrane in Your File Manager");
  EXPECT_EQ(screen.message.rfind(UNCHECKED_REASON, 0), 0u);
  // Asks for the move although the app cannot check itself. The controller must refuse again, now
  // with the reason for the action instead of the one for the prompt.
  app.main.call([&] { app.controller->performAction(ScreenAction::moveToApplicationsAndOpen); });
  EXPECT_EQ(app.screens.waitForOutcome().message.rfind(NO_VERIFICATION_REASON, 0), 0u);
}

TEST(RelocationFlow, MovesOpensTheCopyAndQuitsOnlyWhenTheNewInstanceRunsFromIt) {
  RelocatingApp app(true);
  auto screen = app.prompt();
  EXPECT_EQ(screen.screen.buttons[0].action, ScreenAction::moveToApplicationsAndOpen);
  // The copy "starts" as this test process: not another instance.
  app.workspace.opener = [](const fs::path&) {
    return OpenedApplication{::getpid(), std::nullopt};
  };
  app.main.call([&] { app.controller->performAction(ScreenAction::moveToApplicationsAndOpen); });
  // The action produces two screens in turn: first the progress screen, then the outcome. Both
  // have to be taken off in this order.
  EXPECT_EQ(app.screens.waitForOutcome().title, "Moving Kestrane to ~/.local/lib/kestrane");
  auto fallback = app.screens.waitForOutcome();
  EXPECT_EQ(fallback.message.rfind("The checked copy could not be opened at the expected location: "
                                   "The system did not start the requested app.",
                                   0),
            0u)
      << fallback.message;
  const fs::path copy = app.world.paths.pendingApplicationsURL();
  // Only opening failed: the checked copy and its menu entry stay in place.
  EXPECT_TRUE(fs::exists(copy / "Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(app.world.paths.desktopEntries / "kestrane.desktop"));

  // A real other process running the copy's executable counts as the new instance.
  fs::copy_file("/bin/cat", copy / "Contents/MacOS/Kestrane", fs::copy_options::overwrite_existing);
  // Close-on-exec keeps the pipe's write end out of the child. If cat held a writer of its own, it
  // would not see the end of its input and wait() below would hang.
  PipeEnds input = makeCloexecPipe();
  ChildProcessLaunch launch;
  launch.executable = (copy / "Contents/MacOS/Kestrane").string();
  launch.stdinFd = input.readEnd.get();
  ChildProcess instance(launch);
  input.readEnd.reset();
  // A process counts only if it runs the program of this very bundle and is not the current
  // process. The next two lines break one condition each.
  EXPECT_TRUE(isInstanceOfBundle(instance.pid(), ::getpid(), copy));
  EXPECT_FALSE(isInstanceOfBundle(instance.pid(), ::getpid(), app.world.bundle));
  EXPECT_FALSE(isInstanceOfBundle(::getpid(), ::getpid(), copy));
  app.workspace.opener = [&](const fs::path&) {
    return OpenedApplication{instance.pid(), std::nullopt};
  };
  app.main.call([&] { app.controller->performAction(ScreenAction::openApplicationsCopy); });
  bool terminated = false;
  app.main.call([] {});  // the open's completion was posted behind the action
  // The workspace's calls are read on the main thread, where the queue has by now passed the
  // completion. The last call must be terminate, as the old instance quits once the new one is
  // confirmed.
  app.main.call([&] {
    terminated = !app.workspace.calls.empty() && app.workspace.calls.back() == "terminate";
  });
  EXPECT_TRUE(terminated);
  // Closing the last writer ends cat's input, so it exits with status 0.
  input.writeEnd.reset();
  EXPECT_EQ(instance.wait(), 0);
}

TEST(RelocationFlow, ACopyThatChangedBeforeOpeningIsNotLaunched) {
  RelocatingApp app(true);
  const fs::path copy = testing::makeAppBundle(app.world.paths.applicationsFolder, std::nullopt);
  auto screen = app.prompt();
  EXPECT_EQ(screen.screen.buttons[0].action, ScreenAction::openApplicationsCopy);
  // The prompt has already offered to open this copy, so removing it now shows that the controller
  // checks again when the action is performed.
  fs::remove_all(copy);
  app.main.call([&] { app.controller->performAction(ScreenAction::openApplicationsCopy); });
  EXPECT_EQ(app.screens.waitForOutcome().message.rfind(
                "The copy in ~/.local/lib/kestrane changed before it could be opened. Kestrane did "
                "not launch it.",
                0),
            0u);
  // An empty list means that nothing was opened and that the app did not quit either.
  app.main.call([&] { EXPECT_TRUE(app.workspace.calls.empty()); });
}

// A file where the app folder belongs: the prompt names it, and showing the problem selects
// that file, never something below it.
TEST(RelocationFlow, AFileInPlaceOfTheAppFolderIsNamedAndShown) {
  RelocatingApp app(true);
  const fs::path blocking = app.world.paths.applicationsFolder;
  fs::remove_all(blocking);
  writeFile(blocking, "my notes");
  auto screen = app.prompt();
  EXPECT_EQ(screen.screen, fileInTheWayScreen("~/.local/lib/kestrane", "~/.local/lib/kestrane"));
  app.main.call(
      [&] { app.controller->performAction(ScreenAction::revealInvalidApplicationsCopyAndQuit); });
  app.main.call([&] {
    // The whole list is compared, so showing the file and then quitting must be the only calls to
    // the workspace.
    EXPECT_EQ(app.workspace.calls,
              (std::vector<std::string>{"reveal " + blocking.string(), "terminate"}));
  });
  EXPECT_EQ(testing::readFile(blocking), "my notes");
}

TEST(DesktopLauncher, WrittenOnceAndNeverReplaced) {
  TempDir temp;
  const fs::path app = testing::makeAppBundle(temp / "my apps", std::nullopt);
  ASSERT_TRUE(writeDesktopLauncher(temp / "applications", app));
  EXPECT_EQ(testing::desktopEntryString(temp / "applications/kestrane.desktop", "Icon"),
            (app / "Contents/Resources/Kestrane.svg").string());
  // Different contents make an overwrite visible; writing the same entry again would go unnoticed.
  writeFile(temp / "applications/kestrane.desktop", "mine");
  EXPECT_FALSE(writeDesktopLauncher(temp / "applications", app));
  EXPECT_EQ(testing::readFile(temp / "applications/kestrane.desktop"), "mine");
  // One item in the folder means that the refused second write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "applications"), fs::directory_iterator{}),
            1);
}

// Homes whose paths hold what the entry format reserves: the entry stays valid, GLib lists
// it, and starting it starts exactly the copy's program.
TEST(DesktopLauncher, QuotesWhatTheEntryFormatReserves) {
  // Between them these names hold percent signs, quotes, a dollar sign, backquotes, a backslash, a
  // semicolon, an ampersand, a tab and an equals sign. The last is special because the entry
  // format does not allow it in a program's path, so quoting alone does not help.
  for (const char* home : {"my 100% home", "it's %o here", "\"$HOME\" `x` back\\slash; a&b",
                           "tab\there", "HOME=elsewhere"}) {
    SCOPED_TRACE(home);
    TempDir temp;
    const fs::path app = testing::makeAppBundle(temp / home / ".local/lib/kestrane", std::nullopt);
    const fs::path program = app / "Contents/MacOS/Kestrane";
    const fs::path entry = temp / home / ".local/share/applications/kestrane.desktop";
    ASSERT_TRUE(writeDesktopLauncher(entry.parent_path(), app));
    EXPECT_EQ(testing::desktopEntryProblems(entry), "") << testing::readFile(entry);
    // Replaces the copy's program with one that reports how it was called. A single reported item
    // equal to the path proves that the path survived unchanged and that no extra argument was
    // added.
    testing::makeArgumentPrinter(program);
    EXPECT_EQ(testing::argumentsLaunchedBy(entry), std::vector<std::string>{program.string()})
        << testing::readFile(entry);
    EXPECT_EQ(testing::desktopEntryString(entry, "Icon"),
              (app / "Contents/Resources/Kestrane.svg").string());
  }
}

}  // namespace
}  // namespace kestrane
