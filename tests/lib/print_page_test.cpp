/*
 * Feeds page size texts to paper_of_page_size and compares the paper that comes back, or its
 * absence, with a table.
 */
#include "lib/print_page.hpp"

#include <gtest/gtest.h>

namespace kuv::testing {
namespace {

using app::paper_of_page_size;
using app::PrintPaper;

TEST(PrintPageTest, PaperOfThePageSize) {
  struct Case {
    const char* size;
    std::optional<PrintPaper> expected;
  };
  // A landscape name keeps the upright width and height and only sets the flag: a5 stays 148 by
  // 210. A single length serves for both sides, so 10cm gives 100 by 100.
  const Case cases[] = {
      {"a4 portrait", PrintPaper{"iso_a4", 210, 297, false}},
      {"A4", PrintPaper{"iso_a4", 210, 297, false}},
      {"landscape a5", PrintPaper{"iso_a5", 148, 210, true}},
      {"letter", PrintPaper{"na_letter", 215.9, 279.4, false}},
      {"210mm 297mm", PrintPaper{"", 210, 297, false}},
      {"8.5in 11in", PrintPaper{"", 215.9, 279.4, false}},
      {"10cm", PrintPaper{"", 100, 100, false}},
      // Nothing of the page's own: the printer's default paper.
      {"", std::nullopt},
      {"auto", std::nullopt},
      {"landscape", std::nullopt},
      {"a4 shiny", std::nullopt},
      {"-210mm 297mm", std::nullopt},
      {"210 297", std::nullopt},
      {"1mm 2mm 3mm", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<PrintPaper> paper = paper_of_page_size(c.size);
    // Ends the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(paper.has_value(), c.expected.has_value()) << c.size;
    if (!paper) continue;
    EXPECT_EQ(paper->standard_name, c.expected->standard_name) << c.size;
    // 8.5 in times 25.4 is 215.9 mm; the tolerance absorbs floating point rounding.
    EXPECT_NEAR(paper->width_mm, c.expected->width_mm, 0.01) << c.size;
    EXPECT_NEAR(paper->height_mm, c.expected->height_mm, 0.01) << c.size;
    EXPECT_EQ(paper->landscape, c.expected->landscape) << c.size;
  }
}

}  // namespace
}  // namespace kuv::testing
