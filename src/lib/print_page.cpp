/*
 * Sorts the words of a page size into orientations, lengths and paper names, then builds one paper
 * from what was collected. A word that is none of the three makes the whole size unreadable. Names
 * and lengths are two separate ways to give a size, and mixing them is refused.
 */
#include "lib/print_page.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <sstream>
#include <utility>
#include <vector>

namespace kuv::app {

namespace {

struct NamedPaper {
  const char* css;
  const char* standard;
  double width_mm;
  double height_mm;
};

// The page sizes CSS names, in portrait, with the toolkit's names for them.
constexpr std::array<NamedPaper, 10> kNamedPapers{{
    {"a5", "iso_a5", 148, 210},
    {"a4", "iso_a4", 210, 297},
    {"a3", "iso_a3", 297, 420},
    {"b5", "iso_b5", 176, 250},
    {"b4", "iso_b4", 250, 353},
    {"jis-b5", "jis_b5", 182, 257},
    {"jis-b4", "jis_b4", 257, 364},
    {"letter", "na_letter", 215.9, 279.4},
    {"legal", "na_legal", 215.9, 355.6},
    {"ledger", "na_ledger", 279.4, 431.8},
}};

struct Unit {
  const char* name;
  double mm;
};
// CSS fixes the inch at 72 points and 96 pixels, so 96px gives 25.4 mm.
constexpr std::array<Unit, 5> kUnits{
    {{"mm", 1}, {"cm", 10}, {"in", 25.4}, {"pt", 25.4 / 72}, {"px", 25.4 / 96}}};

std::vector<std::string> words_of(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::istringstream in(lower);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A positive CSS length in millimetres ("210mm", "8.5in").
std::optional<double> length_mm(const std::string& word) {
  double value = 0;
  const char* end = word.data() + word.size();
  auto [rest, error] = std::from_chars(word.data(), end, value);
  // Zero and negative numbers are refused here. What follows the number must then be exactly a
  // known unit: "8.5in" gives 8.5 × 25.4 = 215.9, while a bare "210" has an empty unit and gives
  // nothing.
  if (error != std::errc() || value <= 0) return std::nullopt;
  const std::string_view unit(rest, static_cast<std::size_t>(end - rest));
  for (const Unit& known : kUnits) {
    if (unit == known.name) return value * known.mm;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PrintPaper> paper_of_page_size(std::string_view css_size) {
  std::optional<PrintPaper> paper;
  // Kept optional to tell a written "portrait" from no orientation at all: beside lengths, either
  // written word is refused.
  std::optional<bool> landscape;
  std::vector<double> lengths;
  for (const std::string& word : words_of(css_size)) {
    if (word == "portrait" || word == "landscape") {
      landscape = word == "landscape";
      continue;
    }
    if (std::optional<double> mm = length_mm(word)) {
      lengths.push_back(*mm);
      continue;
    }
    bool named = false;
    for (const NamedPaper& known : kNamedPapers) {
      if (word == known.css) {
        paper = PrintPaper{known.standard, known.width_mm, known.height_mm, false};
        named = true;
      }
    }
    if (!named) return std::nullopt;
  }
  if (!lengths.empty()) {
    // Lengths are the paper itself: its width, then its height (a square when only one).
    if (paper || landscape || lengths.size() > 2) return std::nullopt;
    const double width = lengths[0];
    const double height = lengths.size() == 2 ? lengths[1] : lengths[0];
    return PrintPaper{"", width, height, false};
  }
  // The sides are not swapped: "a4 landscape" stays 210 by 297 with the flag set. An orientation
  // alone leaves the paper empty.
  if (paper) paper->landscape = landscape.value_or(false);
  return paper;
}

}  // namespace kuv::app
