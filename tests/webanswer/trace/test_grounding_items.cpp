/*
 * Checks how search results are turned into one numbered text block and how image results are
 * merged into a JSON list of rows. The text tests compare whole strings, so separators, omitted
 * parts and end trimming are all fixed exactly. The next_index of one call goes in as the start of
 * the next, which keeps source numbers running across queries. The merge tests flatten rows to
 * "image_url|thumbnail_url", so order, repeats and the limit show up in one comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/grounding_items.h"

namespace kestrane {
namespace {

TEST(FormatSearchResults, NumberedBlocksTrimmedAtTheEnds) {
  std::vector<SearchResult> results = {
      {"First", "https://a.example/", "Snip one", "Line 1\nLine 2  \n"},
      {"Second", "", "", ""},
  };
  GroundingItems items = format_search_results("opening hours", results, 1);
  EXPECT_EQ(
      items.text,
      "Grounding items for query: opening hours\n\n"
      "[1] First\nURL: https://a.example/\nSnippet: Snip one\nPage excerpt: Line 1\nLine 2  \n\n\n"
      "[2] Second\nURL:");
  EXPECT_EQ(items.next_index, 3);
}

TEST(FormatSearchResults, RunningNumbersAndNoResults) {
  std::vector<SearchResult> three = {{"a", "u", "", ""}, {"b", "u", "", ""}, {"c", "u", "", ""}};
  GroundingItems first = format_search_results("q1", three);
  // Numbering starts at 1 by default, so three results leave next_index at 4 and this single
  // result is printed as [4].
  GroundingItems second = format_search_results("q2", {{"d", "u", "s", ""}}, first.next_index);
  EXPECT_EQ(second.text, "Grounding items for query: q2\n\n[4] d\nURL: u\nSnippet: s");
  EXPECT_EQ(second.next_index, 5);

  // With no results the start number comes back unchanged, and the query keeps its outer spaces.
  GroundingItems none = format_search_results(" q ", {}, 7);
  EXPECT_EQ(none.text, "No grounding items found for query:  q ");
  EXPECT_EQ(none.next_index, 7);
}

TEST(ImageToDict, FiveKeysEvenWhenEmpty) {
  EXPECT_EQ(json_dumps(image_to_dict(SearchImage{})),
            R"({"title": "", "image_url": "", "thumbnail_url": "", "origin_url": "", )"
            R"("source": ""})");
}

TEST(MergeImageResults, IdentityLimitAndExistingRows) {
  auto image = [](std::string url, std::string thumb, std::string origin = "") {
    return SearchImage{"t", url, thumb, origin, "s"};
  };
  auto urls = [](const Json& rows) {
    std::vector<std::string> out;
    for (const Json& row : rows) {
      out.push_back(row.value("image_url", "") + "|" + row.value("thumbnail_url", ""));
    }
    return out;
  };
  // Same image_url, another thumbnail: a repeat. All three URLs empty: never added.
  Json merged = merge_image_results(
      Json::array(),
      {image("a", "t1"), image("a", "t2"), image("", "", ""), image("", "", "origin-only")});
  // The "|" row is the image that has only an origin_url: one non-empty URL of the three is enough
  // to be added.
  EXPECT_EQ(urls(merged), (std::vector<std::string>{"a|t1", "|"}));
  EXPECT_EQ(merged[1]["origin_url"], "origin-only");

  // A thumbnail equal to an existing row's image_url is a repeat.
  Json existing = Json::array({image_to_dict(image("x", "")), image_to_dict(image("x", ""))});
  Json with_repeat = merge_image_results(existing, {image("", "x"), image("y", "")});
  // The two equal "x" rows both stay, since repeats are looked for among the new images and not
  // within the existing rows.
  EXPECT_EQ(urls(with_repeat), (std::vector<std::string>{"x|", "x|", "y|"}));
  EXPECT_EQ(existing.size(), 2u);

  Json three = Json::array({image_to_dict(image("1", "")), image_to_dict(image("2", "")),
                            image_to_dict(image("3", ""))});
  std::vector<SearchImage> five = {image("4", ""), image("5", ""), image("6", ""), image("7", ""),
                                   image("8", "")};
  // The limit counts existing rows too: three are there, so a limit of 4 leaves space for one of
  // the five new images.
  EXPECT_EQ(urls(merge_image_results(three, five, 4)),
            (std::vector<std::string>{"1|", "2|", "3|", "4|"}));
  EXPECT_TRUE(merge_image_results(three, five, 0).empty());
  // A limit below the existing count cuts the existing rows as well.
  EXPECT_EQ(merge_image_results(three, five, 2).size(), 2u);
  // An existing value that is not an array counts as an empty list.
  EXPECT_EQ(merge_image_results("not a list", {image("z", "")}).size(), 1u);
}

}  // namespace
}  // namespace kestrane
