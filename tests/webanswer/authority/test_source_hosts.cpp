/*
 * Checks the string rules that turn a URL into a host, a host into its main label, and a
 * capitalised name into initials that can be matched to that label. The host rules come first
 * because the later checks rest on them: a URL that yields no host cannot count as a government or
 * education address. The initialism tests combine the three inputs, a request, a URL and a title,
 * and the last test looks at the name groups taken from the request.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/webanswer/source_hosts.h"

namespace kestrane {
namespace {

TEST(UrlHost, TakesTheHostOfTheNetworkLocation) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://user:pw@News.Example.COM:8443/a?b#c", "news.example.com"},
      {"example.com/path", ""},
      {"http://[::1]:8080/x", "::1"},
      {"http://[::1/x", ""},
      {"http://a@b@Host.example/", "host.example"},
      {"", ""},
      // Where a strict URL parser disagrees: no scheme, leading blank, bad port, an
      // escape in the host and an empty host.
      {"//example.com/x", "example.com"},
      {" http://lead.example/", "lead.example"},
      {"http://host:99999/p", "host"},
      {"http://ex%41mple.com/", "ex%41mple.com"},
      {"http:///path", ""},
      {"http://\xC3\x89"
       "COLE.example/",
       "\xC3\xA9"
       "cole.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(UrlHost, GovernmentAndEducationSuffixes) {
  EXPECT_TRUE(is_likely_primary_record_url("https://www.IRS.GOV/forms"));
  EXPECT_TRUE(is_likely_primary_record_url("http://cs.example.edu"));
  EXPECT_FALSE(is_likely_primary_record_url("https://www.gov.uk/"));
  EXPECT_FALSE(is_likely_primary_record_url("irs.gov/forms"));
}

// A two-letter last label after a short one is taken as a two-part suffix: "shop.co.uk" gives
// "shop" and "local.news.uk" gives "local", while "sub.example.de" gives "example". The label is
// also stemmed, hence "citynew" from "citynews.com".
TEST(RegistrableDomainLabel, ByTheLengthsOfTheLastTwoLabels) {
  struct Case {
    const char* host;
    const char* label;
  } cases[] = {
      {"www.example.com", "example"},
      {"shop.co.uk", "shop"},
      {"www.gov.uk", "www"},
      {"example.io", "example"},
      {"sub.example.de", "example"},
      {"a.bc.de", "a"},
      {"localhost", "localhost"},
      {"", ""},
      {"citynews.com", "citynew"},
      {"local.news.uk", "local"},
      {"my-site.org", "site"},
      {"example.com.", "example"},
      {"192.168.0.1", "0"},
      {"WWW.Example.COM", "example"},
      {"caf\xC3\xA9.example.com", "example"},
  };
  for (const auto& c : cases) EXPECT_EQ(registrable_domain_label(c.host), c.label) << c.host;
}

// A small word such as "of" cuts a name, so "Board of Valley Schools" leaves a run of two, which
// is too short. "NVWA Valley Water Authority" leaves the initials "vwa", not "nvwa". The nine-word
// name is refused although its nine initials equal the label.
TEST(InitialismDomainMatch, NeedsThreeTitleCasedWordsNamedInTheTitle) {
  const std::string request = "Who runs the Northern Valley Water Authority now?";
  const std::string title = "Board - Northern Valley Water Authority";
  struct Case {
    std::string request;
    const char* url;
    std::string title;
    bool match;
  } cases[] = {
      {request, "https://www.nvwa.org/board", title, true},
      {request, "https://nvwa.org", "Northern Water Authority", false},
      {request, "https://nvw.org", title, false},
      {"Regional Transit Services Agency fares", "https://rtsa.gov/",
       "Regional Transit Services Agency", true},
      {"Board of Valley Schools calendar", "https://bvs.org", "Board of Valley Schools", false},
      {"Valley Schools calendar", "https://vs.org", "Valley Schools", false},
      {"The NVWA Northern Valley Water Authority", "https://nvwa.org", title, true},
      {"NVWA Valley Water Authority", "https://nvwa.org", title, false},
      {"Alpha Beta Gamma Delta Epsilon Zeta Eta Theta Iota", "https://abgdezeti.org",
       "Alpha Beta Gamma Delta Epsilon Zeta Eta Theta Iota", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_entity_initialism_domain_match(c.request, c.url, c.title), c.match)
        << c.request << " / " << c.url;
  }
}

TEST(InitialismDomainMatch, NameGroupsAreCleanedStemmedThenLowered) {
  const std::vector<NameGroup> expected = {{"regional", "transit", "service", "agency"}};
  // "Northern Valley" before the capitals is a run of only two words and is dropped; the three
  // words after them form the group.
  EXPECT_EQ(request_name_groups("Regional Transit Services Agency"), expected);
  // An all-capital word is not title-cased: it ends a run.
  EXPECT_EQ(request_name_groups("Northern Valley NVWA Water Authority Board"),
            (std::vector<NameGroup>{{"water", "authority", "board"}}));
  EXPECT_TRUE(request_name_groups("Board of Valley Schools").empty());
  // The suffix rule is case-sensitive, so a suffix in capitals stays.
  EXPECT_EQ(request_name_groups("Big CitieS Bureau Office"),
            (std::vector<NameGroup>{{"big", "cities", "bureau", "office"}}));
}

}  // namespace
}  // namespace kestrane
