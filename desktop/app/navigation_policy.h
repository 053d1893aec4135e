#pragma once

// What the chat web view does with a navigation: stay on the local backend, hand the
// address to the user's browser or mail program, or drop it. A pure function of the address
// and the backend's port, so the same rules hold for links, scripts and new windows.

#include <optional>
#include <string>

namespace kestrane {

enum class NavigationDecision {
  allow,        // stays in the web view
  cancel,       // dropped; nothing is opened
  openOutside,  // dropped here and opened in the default application
};

// `uri`: the request's address, none when the request has none. `selectedPort`: the port of
// the verified backend. Only the scheme is compared without regard to case.
NavigationDecision decideNavigation(const std::optional<std::string>& uri,
                                    std::optional<int> selectedPort);

}  // namespace kestrane
