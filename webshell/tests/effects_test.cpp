// The panel outline and its PDF mask, checked byte for byte and through real PDF readers (qpdf,
// pdftoppm); and the camera-housing queries over described displays.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lumarel/testing/files.hpp"
#include "webshell/effects.hpp"

namespace webshell {
namespace {

constexpr const char* kPathWithCaret =
    "0 12.00 m\n"
    "0 532.00 l\n"
    "0 538.63 5.37 544.00 12.00 544.00 c\n"
    "177.00 544.00 l\n"
    "179.20 544.00 180.60 544.90 181.60 546.20 c\n"
    "187.40 554.80 l\n"
    "189.13 557.20 190.87 557.20 192.60 554.80 c\n"
    "198.40 546.20 l\n"
    "199.40 544.90 200.80 544.00 203.00 544.00 c\n"
    "368.00 544.00 l\n"
    "374.63 544.00 380.00 538.63 380.00 532.00 c\n"
    "380.00 12.00 l\n"
    "380.00 5.37 374.63 0 368.00 0 c\n"
    "12.00 0 l\n"
    "5.37 0 0 5.37 0 12.00 c\n"
    "h f\n";

std::string object_at(const std::string& doc, std::size_t offset) { return doc.substr(offset, 8); }

TEST(PanelMask, GoldenDocumentWithCaret) {
  const std::string path = path_text(panel_outline(380, 560, 190.0));
  EXPECT_EQ(path, kPathWithCaret);
  EXPECT_EQ(path.size(), 382u);
  const std::string doc = mask_document(380, 560, 190.0);
  EXPECT_EQ(doc.size(), 803u);
  EXPECT_EQ(doc.substr(0, 9), "%PDF-1.4\n");
  const std::size_t offsets[] = {9, 58, 115, 208};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(object_at(doc, offsets[i]), std::to_string(i + 1) + " 0 obj\n");
  EXPECT_NE(doc.find("/MediaBox [0 0 380.00 560.00]"), std::string::npos);
  EXPECT_NE(doc.find("<< /Length 382 >>\nstream\n" + path + "endstream\nendobj\n"), std::string::npos);
  EXPECT_EQ(doc.substr(640, 5), "xref\n");
  EXPECT_EQ(doc.substr(640),
            "xref\n0 5\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n"
            "0000000115 00000 n \n0000000208 00000 n \n"
            "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n640\n%%EOF\n");
}

TEST(PanelMask, SizesAndCaretPositions) {
  const struct {
    const char* name;
    double w, h;
    std::optional<double> caret;
    std::size_t path, doc, xref;
    const char* caret_line;  // the caret's left base (with the corner before it), when there is one
  } cases[] = {
      {"no caret", 380, 560, std::nullopt, 202, 623, 460, nullptr},
      // Nearer a side than 25 the top corner there rounds less, down to none; the caret's centre
      // stays 13 (half its width) from the side.
      {"caret left of 13 keeps its base at the side, its corner square", 380, 560, 5.0, 365, 786, 623,
       "\n0 544.00 l\n0 544.00 0.00 544.00 0.00 544.00 c\n0.00 544.00 l\n"},
      {"caret right of W-13 keeps its base at W-26, its corner square", 380, 560, 400.0, 382, 803, 640,
       "\n354.00 544.00 l\n"
       "356.20 544.00 357.60 544.90 358.60 546.20 c\n364.40 554.80 l\n366.13 557.20 367.87 557.20 369.60 "
       "554.80 c\n"
       "375.40 546.20 l\n376.40 544.90 377.80 544.00 380.00 544.00 c\n"
       "380.00 544.00 l\n380.00 544.00 380.00 544.00 380.00 544.00 c\n380.00 12.00 l\n"},
      {"caret 20 from the side rounds its corner by 7", 380, 560, 20.0, 367, 788, 625,
       "\n0 537.00 l\n0 540.87 3.13 544.00 7.00 544.00 c\n7.00 544.00 l\n"},
      // Twelve x values of the caret lose a digit.
      {"caret in range is centred on it", 380, 560, 100.0, 376, 797, 634, "\n87.00 544.00 l\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = path_text(panel_outline(c.w, c.h, c.caret));
    const std::string doc = mask_document(c.w, c.h, c.caret);
    EXPECT_EQ(path.size(), c.path);
    EXPECT_EQ(doc.size(), c.doc);
    EXPECT_EQ(doc.substr(c.xref, 5), "xref\n");
    EXPECT_NE(doc.find("startxref\n" + std::to_string(c.xref) + "\n"), std::string::npos);
    EXPECT_NE(doc.find("/MediaBox [0 0 380.00 560.00]"), std::string::npos);
    if (c.caret_line) {
      EXPECT_NE(path.find(c.caret_line), std::string::npos) << path;
    } else {
      // The top edge is at H and operation 10 follows operation 3.
      EXPECT_NE(path.find("0 554.63 5.37 560.00 12.00 560.00 c\n368.00 560.00 l\n"), std::string::npos)
          << path;
    }
  }
}

TEST(PanelMask, UnderTheMinimumNothingIsMade) {
  for (auto [w, h] : {std::pair{23.0, 560.0}, {380.0, 23.0}, {0.0, 0.0}, {-5.0, 100.0}}) {
    EXPECT_TRUE(panel_outline(w, h, 190.0).empty()) << w << "x" << h;
    EXPECT_EQ(mask_document(w, h, std::nullopt), "") << w << "x" << h;
  }
  EXPECT_FALSE(mask_document(24, 24, std::nullopt).empty());
}

TEST(PanelMask, NumbersIgnoreTheProcessLocale) {
  const std::string before = mask_document(380, 560, 190.0);
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  // scripts/setup installs this locale, whose decimal separator is a comma.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 12.0);
  EXPECT_STREQ(probe, "12,00");  // the locale really is in force
  const std::string under = mask_document(380, 560, 190.0);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(under, before);
}

// Runs a command line, returning its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {pclose(p), out};
}

struct Gray {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  int at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

// A binary PGM as pdftoppm writes it.
Gray read_pgm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int max = 0;
  Gray g;
  in >> magic >> g.width >> g.height >> max;
  in.get();
  g.pixels.resize(std::size_t(g.width) * g.height);
  in.read(reinterpret_cast<char*>(g.pixels.data()), std::streamsize(g.pixels.size()));
  return g;
}

TEST(PanelMask, RealReadersAcceptAndDrawIt) {
  const lumarel::testing::TempDir tmp("panel-mask");
  ASSERT_FALSE(tmp.path().empty());
  const std::filesystem::path dir = tmp.path();
  const struct {
    const char* name;
    std::optional<double> caret;
    int tip_x;               // where the caret's tip is, or the body's top edge without one
    bool beside_tip_filled;  // the body reaches the top row only without a caret
    bool corner_square;      // the body's top left pixel is filled: no rounded corner there
  } cases[] = {{"caret", 190.0, 190, false, false},
               {"caret at the left corner", 25.0, 25, false, false},
               {"caret held left, its corner square", 5.0, 13, false, true},
               {"caret held right", 400.0, 367, false, false},
               {"plain", std::nullopt, 190, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pdf = dir / (std::string(c.name) + ".pdf");
    std::ofstream(pdf, std::ios::binary) << mask_document(380, 560, c.caret);
    const auto [check, report] = run("qpdf --check '" + pdf.string() + "' 2>&1");
    EXPECT_EQ(check, 0) << report;
    const auto stem = dir / c.name;
    const auto [drawn, log] =
        run("pdftoppm -r 72 -gray -singlefile '" + pdf.string() + "' '" + stem.string() + "' 2>&1");
    ASSERT_EQ(drawn, 0) << log;
    const Gray g = read_pgm(stem.string() + ".pgm");
    ASSERT_EQ(g.width, 380);
    ASSERT_EQ(g.height, 560);
    EXPECT_GT(g.at(0, 0), 200) << "the rounded corner is empty";
    EXPECT_GT(g.at(379, 559), 200);
    EXPECT_LT(g.at(190, 280), 50) << "the body is filled";
    // Four rows under the top: inside the caret's tip; beside it, above the body's top edge.
    EXPECT_LT(g.at(c.tip_x, 4), 50);
    EXPECT_EQ(g.at(c.tip_x < 190 ? c.tip_x + 60 : c.tip_x - 60, 4) < 50, c.beside_tip_filled);
    EXPECT_EQ(g.at(0, c.caret ? 16 : 0) < 50, c.corner_square);
  }
}

// A 1512 x 982 point display at scale 2 with a 32-point housing band between x 662 and 850.
ScreenDescription notched(double x = 0, double y = 0) {
  return ScreenDescription{x, y, 1512, 982, 2.0, 32.0, 662.0, 662.0};
}

TEST(Notch, BehindTheHousing) {
  ScreenDescription plain{0, 0, 1920, 1080, 1.0, std::nullopt, std::nullopt, std::nullopt};
  ScreenDescription no_areas = notched();
  no_areas.left_area_width.reset();
  ScreenDescription no_inset = notched();
  no_inset.top_inset = 0.0;
  const struct {
    const char* name;
    std::vector<ScreenDescription> screens;
    std::array<double, 4> rect;  // physical, top-left origin
    bool behind;
  } cases[] = {
      {"no displays", {}, {1400, 0, 44, 44}, false},
      {"in the gap", {notched()}, {1400, 0, 44, 44}, true},
      {"overlapping the gap's left edge", {notched()}, {1300, 0, 44, 44}, true},
      {"wholly left of the gap", {notched()}, {1200, 0, 44, 44}, false},
      {"wholly right of the gap", {notched()}, {1710, 0, 44, 44}, false},
      {"centre below the inset band", {notched()}, {1400, 60, 44, 44}, false},
      {"a display without a top inset", {no_inset}, {1400, 0, 44, 44}, false},
      {"a system without the side areas", {no_areas}, {1400, 0, 44, 44}, false},
      {"a display without safe-area queries", {plain}, {900, 0, 44, 44}, false},
      // The notched display right of a plain primary of the same height.
      {"the second display's housing",
       {plain, notched(1920, 1080 - 982)},
       {(1920 + 700) * 2.0, 0, 44, 44},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(behind_notch(c.screens, c.rect), c.behind) << c.name;
}

TEST(Notch, MainScreen) {
  ScreenDescription flat = notched();
  flat.top_inset = 0.0;
  ScreenDescription old_system = notched();
  old_system.top_inset.reset();
  EXPECT_FALSE(main_screen_has_notch(std::nullopt));
  EXPECT_FALSE(main_screen_has_notch(old_system));
  EXPECT_FALSE(main_screen_has_notch(flat));
  EXPECT_TRUE(main_screen_has_notch(notched()));
}

}  // namespace
}  // namespace webshell
