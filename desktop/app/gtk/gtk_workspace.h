#pragma once

// The desktop's side of the app: the file manager, other app instances, links and quitting.

#include <gtk/gtk.h>

#include <string>

#include "desktop/app/shell_interfaces.h"

namespace kestrane {

class GtkWorkspace final : public Workspace {
 public:
  explicit GtkWorkspace(GtkApplication* application) : application_(application) {}

  // Asks the file manager (org.freedesktop.FileManager1.ShowItems) to select the item; when
  // none answers, opens the folder holding it in the desktop's application for folders.
  void revealInFileManager(const std::filesystem::path& item) override;
  // Opens the folder in the application for folders; what is not a folder is shown by
  // opening the folder that holds it instead.
  void openFolder(const std::filesystem::path& folder) override;
  void openApplication(const std::filesystem::path& bundle,
                       std::function<void(OpenedApplication)> done) override;
  void terminate() override;

  // Opens an address in the user's default application for it.
  static void openUri(const std::string& uri);

 private:
  GtkApplication* application_;
};

}  // namespace kestrane
