#pragma once
// The paper a page asks to be printed on, read from the size of its CSS @page rule. The window's
// web engine lays a page out on the printer's default paper and margins whatever the page says,
// so the shell hands the engine the page's own paper itself.

#include <optional>
#include <string>
#include <string_view>

namespace kuv::app {

struct PrintPaper {
  // The paper's name among the toolkit's standard sizes ("iso_a4", "na_letter"…), empty for a
  // size given by its lengths.
  std::string standard_name;
  double width_mm = 0;
  double height_mm = 0;
  bool landscape = false;
};

// The paper of a CSS page size as the engine hands it back ("a4 portrait", "210mm 297mm",
// "letter landscape"). A page without a size of its own ("", "auto", an orientation alone) or
// with one that cannot be read prints on the printer's default paper: std::nullopt.
std::optional<PrintPaper> paper_of_page_size(std::string_view css_size);

}  // namespace kuv::app
