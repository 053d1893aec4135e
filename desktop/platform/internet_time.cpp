#include "desktop/platform/internet_time.h"

#include "backend/common/iso_datetime.h"
#include "backend/common/regex.h"

namespace kestrane {

bool isInternetDateTime(std::string_view text) {
  static const Regex FORM(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:Z|[+-][0-9]{2}:[0-9]{2}))");
  // The form is checked here; the shared reader refuses impossible dates and times.
  return FORM.fullmatch(text).has_value() && parse_iso_datetime(text).has_value();
}

}  // namespace kestrane
