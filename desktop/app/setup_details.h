#pragma once

// The text the Details alert shows for a saved setup record.

#include <string>

#include "desktop/installer/setup_diagnostics.h"

namespace kestrane {

// One labelled line per field, byte counts in the file style; the "Saved downloads:" line is
// always there, followed by one line per payload of which bytes were saved ("none" when no
// bytes were).
std::string setupDetailsText(const KSSetupDiagnosticRecord& record);

}  // namespace kestrane
