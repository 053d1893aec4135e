#include "backend/webanswer/evidence_dates.h"

namespace kestrane {

const Regex DATE_WITH_YEAR_RE(
    R"(\b(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|)"
    R"(sep(?:t|tember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\.?\s+(\d{1,2})(?:,\s*((?:19|20)\d{2}))?)",
    RX_IGNORECASE);

const Regex NUMERIC_DATE_RE(R"(\b\d{1,2}/\d{1,2}(?:/\d{2,4})?\b)");

const Regex DATE_OR_VALUE_RE(
    R"(\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?\s+\d{1,2}\b|)"
    R"(\b\d{1,2}/\d{1,2}(?:/\d{2,4})?\b|\b(?:19|20)\d{2}\b|\$\s?\d+(?:\.\d+)?|\b\d+(?:\.\d+)?\s?%)",
    RX_IGNORECASE);

}  // namespace kestrane
