#pragma once
// Looking at a screenshot as a user would, without reading its words: the background, the
// bands of text-like marks from top to bottom, and the row of buttons at the bottom. Used on
// the window as drawn in this process and on screenshots of the built app.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kestrane::testing {

// Rows holding marks that stand out from the background, with their horizontal extent.
struct MarkBand {
  int top = 0, bottom = 0;  // inclusive
  int left = 0, right = 0;  // inclusive
  int brightest = 0;        // the brightest channel in the band
  int strokes = 0;          // most runs of ink on one row: letters give many, a bar or icon few
  struct Group {
    int left, right, top;
  };
  std::vector<Group> groups;  // runs of marks split by gaps wider than a space
  int height() const { return bottom - top + 1; }
};

struct ScreenLook {
  int width = 0, height = 0;
  unsigned background = 0;  // 0xRRGGBB, the most common colour
  double backgroundShare = 0;
  int contentTop = 0;             // the first row under the menu bar
  std::vector<MarkBand> bands;    // below contentTop, top to bottom
  std::vector<bool> buttonFaces;  // per group of the lowest band: a face behind its label
};

namespace look_detail {
inline const guchar* pixelAt(GdkPixbuf* shot, int x, int y) {
  return gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
         x * gdk_pixbuf_get_n_channels(shot);
}
inline int brightness(const guchar* p) { return std::max({p[0], p[1], p[2]}); }
}  // namespace look_detail

// A gap between marks on one row wider than this parts two groups (buttons, not words).
inline constexpr int GROUP_GAP = 20;

inline ScreenLook lookAt(GdkPixbuf* shot) {
  using namespace look_detail;
  ScreenLook look;
  look.width = gdk_pixbuf_get_width(shot);
  look.height = gdk_pixbuf_get_height(shot);
  std::map<unsigned, long> colours;
  for (int y = 0; y < look.height; ++y) {
    for (int x = 0; x < look.width; ++x) {
      const guchar* p = pixelAt(shot, x, y);
      ++colours[(p[0] << 16) | (p[1] << 8) | p[2]];
    }
  }
  const auto most = std::max_element(colours.begin(), colours.end(),
                                     [](auto& a, auto& b) { return a.second < b.second; });
  look.background = most->first;
  look.backgroundShare = static_cast<double>(most->second) / (look.width * look.height);
  const int base = std::max({int(look.background >> 16), int((look.background >> 8) & 0xff),
                             int(look.background & 0xff)});
  auto isBackground = [&](const guchar* p) { return std::abs(brightness(p) - base) < 12; };
  // Marks stand out from the background (text, icons, bars, a coloured button); ink is as
  // light as text (a coloured button's face is not).
  auto isMark = [&](const guchar* p) { return brightness(p) > base + 90; };
  auto isInk = [&](const guchar* p) { return brightness(p) > std::min(base + 170, 230); };

  // A menu bar spans the top until the first row of plain background.
  bool plain = false;
  while (look.contentTop < look.height && !plain) {
    plain = true;
    for (int x = 0; x < look.width && plain; ++x) {
      plain = isBackground(pixelAt(shot, x, look.contentTop));
    }
    if (!plain) ++look.contentTop;
  }

  MarkBand band;
  bool open = false;
  std::vector<int> columns(look.width, 0);
  // columns[x]: 1 + the first row of the open band with a mark in column x, or 0.
  auto close = [&] {
    int start = -1, lastMark = -GROUP_GAP - 1, top = look.height;
    for (int x = 0; x < look.width; ++x) {
      if (!columns[x]) continue;
      if (x - lastMark > GROUP_GAP) {
        if (start >= 0) band.groups.push_back({start, lastMark, top});
        start = x;
        top = look.height;
      }
      lastMark = x;
      top = std::min(top, columns[x] - 1);
    }
    if (start >= 0) band.groups.push_back({start, lastMark, top});
    look.bands.push_back(band);
    std::fill(columns.begin(), columns.end(), 0);
    open = false;
  };
  for (int y = look.contentTop; y < look.height; ++y) {
    int strokes = 0, left = -1, right = -1, brightest = 0;
    bool inMark = false;
    for (int x = 0; x < look.width; ++x) {
      const guchar* p = pixelAt(shot, x, y);
      const bool mark = isMark(p);
      const bool ink = isInk(p);
      if (ink && !inMark) ++strokes;
      if (mark) {
        if (left < 0) left = x;
        right = x;
        brightest = std::max(brightest, brightness(p));
        if (!columns[x]) columns[x] = y + 1;
      }
      inMark = ink;
    }
    if (left < 0) {
      if (open) close();
      continue;
    }
    if (!open) {
      band = MarkBand{y, y, left, right, brightest, strokes, {}};
      open = true;
    }
    band.bottom = y;
    band.left = std::min(band.left, left);
    band.right = std::max(band.right, right);
    band.brightest = std::max(band.brightest, brightest);
    band.strokes = std::max(band.strokes, strokes);
  }
  if (open) close();

  // A button's face shows a few rows above its label, where plain background would be; a
  // coloured face is itself a mark from its top row.
  if (!look.bands.empty()) {
    const MarkBand& last = look.bands.back();
    for (const auto& group : last.groups) {
      int above = 0, top = 0;
      for (int x = group.left; x <= group.right; ++x) {
        above += group.top >= 3 && !isBackground(pixelAt(shot, x, group.top - 3));
        top += isMark(pixelAt(shot, x, std::min(group.top + 2, last.bottom)));
      }
      const int width = group.right - group.left + 1;
      look.buttonFaces.push_back(above * 10 >= width * 8 || top * 10 >= width * 8);
    }
  }
  return look;
}

// The bands as found, for a failure message.
inline std::string describe(const ScreenLook& look) {
  std::string text = std::to_string(look.width) + "x" + std::to_string(look.height) +
                     ", background share " + std::to_string(look.backgroundShare) + ", bands:";
  for (const MarkBand& band : look.bands) {
    text += " [rows " + std::to_string(band.top) + "-" + std::to_string(band.bottom) + " x " +
            std::to_string(band.left) + "-" + std::to_string(band.right) + " strokes " +
            std::to_string(band.strokes) + " groups " + std::to_string(band.groups.size()) +
            " brightest " + std::to_string(band.brightest) + "]";
  }
  return text;
}

// Text-like: a band of many short marks, not an icon, a bar or a line.
inline bool textLike(const MarkBand& band) { return band.strokes >= 4 && band.height() >= 6; }

// What keeps `shot` from reading as a screen with a title, more text under it and a bottom
// row of `buttons` buttons on black, nothing cut off at the window's edges; empty when
// nothing does. `onBlack`: a window screen (black, buttons with faces), not a dialog.
inline std::string screenProblems(GdkPixbuf* shot, std::size_t buttons, bool onBlack = true) {
  const ScreenLook look = lookAt(shot);
  std::string problems;
  auto problem = [&](const std::string& text) { problems += text + "; "; };
  if (onBlack && (look.background != 0 || look.backgroundShare < 0.5)) {
    problem("black is not the background");
  }
  if (look.backgroundShare > 0.99) problem("blank");
  std::vector<const MarkBand*> text;
  for (const MarkBand& band : look.bands) {
    if (textLike(band)) text.push_back(&band);
    if (band.left < 2 || band.right > look.width - 3 || band.bottom > look.height - 3) {
      problem("marks at the edge (rows " + std::to_string(band.top) + "-" +
              std::to_string(band.bottom) + ")");
    }
  }
  if (text.size() < 3) {
    problem("fewer than three lines of text (" + std::to_string(text.size()) + ")");
    return problems + describe(look);
  }
  // The title is the tallest text above the buttons, and there is more text under it.
  const MarkBand& row = look.bands.back();
  if (!textLike(row)) problem("the bottom row holds no text");
  const auto title = std::max_element(text.begin(), text.end() - 1,
                                      [](auto a, auto b) { return a->height() < b->height(); });
  if (title >= text.end() - 2) problem("no text between the title and the buttons");
  if ((*title)->brightest < 200) problem("the title is not light");
  if (row.groups.size() != buttons) {
    problem("the bottom row has " + std::to_string(row.groups.size()) + " groups, not " +
            std::to_string(buttons));
  }
  if (onBlack && std::count(look.buttonFaces.begin(), look.buttonFaces.end(), true) !=
                     static_cast<long>(look.buttonFaces.size())) {
    problem("a bottom label has no button face");
  }
  return problems.empty() ? problems : problems + describe(look);
}

}  // namespace kestrane::testing
