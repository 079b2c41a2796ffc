// The pure name rules of map intake, for both host kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "map_intake.h"

namespace dara::intake {
namespace {

using Components = std::vector<std::string>;

// The rows fix the order of the steps: bad UTF-8 is replaced, forbidden characters go, the ends
// lose spaces and full stops, the rest is cut to 255 bytes and trimmed once more, and an empty
// result becomes "CustomMap". With 254 letters and a two-byte character the cut would fall inside
// that character, so it goes whole and 254 bytes stay. With 253 letters, " ." fills the 255 bytes,
// and the second trim takes it off again.
TEST(CleanName, FollowsTheNameTable) {
  const struct {
    // A std::string can hold a NUL byte, which is why the row with \0 passes its length of 5. Its
    // literal is split because a hex escape swallows every hex digit after it, so "\x1f" followed
    // by "c" would be read as one escape.
    std::string input;
    std::string expected;
  } cases[] = {
      {"  My:Map?  ", "MyMap"},
      {"Map.:", "Map"},  // removal comes before trimming
      {". .x. .", "x"},
      {"$HOME", "HOME"},
      {"Song (Expert+)", "Song (Expert+)"},
      {"a\tb", "ab"},
      {"...", "CustomMap"},
      {"", "CustomMap"},
      {"a\\b/c:d*e?f\"g<h>i|j$k`l", "abcdefghijkl"},
      {std::string("a\0b\x1f"
                   "c",
                   5),
       "abc"},
      {"a\x7f"
       "b",
       "a\x7f"
       "b"},                                         // delete stays
      {"!'&;%+()[]{}#@~^=,", "!'&;%+()[]{}#@~^=,"},  // other punctuation stays
      {"Caf\xc3\xa9 \xe2\x99\xaa", "Caf\xc3\xa9 \xe2\x99\xaa"},
      {" . a . b . ", "a . b"},                    // inner spaces and full stops stay
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only U+0020 is trimmed, not U+00A0
      {"\t x \n", "x"},
      {":::", "CustomMap"},
      // Bytes that are not UTF-8 become U+FFFD, as they do in the JSON answer.
      {"Caf\xe9 \xff", "Caf\xef\xbf\xbd \xef\xbf\xbd"},
      // At most 255 bytes, cut at a character boundary, then trimmed again.
      {std::string(300, 'a'), std::string(255, 'a')},
      {std::string(254, 'a') + "\xc3\xa9x", std::string(254, 'a')},
      {std::string(253, 'a') + " .\xc3\xa9", std::string(253, 'a')},
      {"  " + std::string(255, 'b') + "  ", std::string(255, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.input), c.expected) << c.input;
}

// The results read as last component, then extension off, then cleaning. " .zip" loses its
// extension, and the single space left trims to nothing, hence "CustomMap". ".zip" has only a full
// stop before the extension, so it stays whole and cleaning makes it "zip".
TEST(RootMapName, FollowsTheFallbackTable) {
  const struct {
    std::string source;
    // The host is an argument, so both sets of rules are tested on whichever system runs the
    // suite.
    HostKind host;
    std::string expected;
  } cases[] = {
      {"My Song.zip", HostKind::posix, "My Song"},
      {"a.b.zip", HostKind::posix, "a.b"},
      {"Song.zip.zip", HostKind::posix, "Song.zip"},
      {".zip", HostKind::posix, "zip"},
      {" .zip", HostKind::posix, "CustomMap"},
      {"maps/Song.zip", HostKind::posix, "Song"},
      {"maps/Song.zip", HostKind::windows, "Song"},
      {"/tmp/clpush-x/map.zip", HostKind::posix, "map"},
      {"C:\\maps\\Song.zip", HostKind::windows, "Song"},
      {"C:\\maps\\Song.zip", HostKind::posix, "CmapsSong"},
      {"C:Song.zip", HostKind::windows, "Song"},
      {"Song.", HostKind::posix, "Song"},
      {"...zip", HostKind::posix, "zip"},
      {"dir/", HostKind::posix, "CustomMap"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root_map_name(c.source, c.host), c.expected)
        << c.source << (c.host == HostKind::windows ? " (windows)" : " (posix)");
  }
}

// Windows also splits at the backslash and after a drive's colon, so "C:" leaves nothing there,
// while on posix both are ordinary name characters.
TEST(LastComponent, SplitsOnTheHostsSeparators) {
  EXPECT_EQ(last_component("a/b\\c", HostKind::posix), "b\\c");
  EXPECT_EQ(last_component("a/b\\c", HostKind::windows), "c");
  EXPECT_EQ(last_component("C:", HostKind::windows), "");
  EXPECT_EQ(last_component("C:", HostKind::posix), "C:");
  EXPECT_EQ(last_component("plain", HostKind::windows), "plain");
}

// Only the last full stop and what follows it go, so "a..zip" keeps one. An empty extension counts
// too: "Song." becomes "Song".
TEST(WithoutLastExtension, NeedsSomethingBesideFullStopsBeforeTheLastOne) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"a.b.zip", "a.b"}, {"Song.", "Song"},  {".zip", ".zip"}, {"...zip", "...zip"},
      {"a..zip", "a."},   {"noext", "noext"}, {"", ""},         {".", "."},
      {"..a.", "..a"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_last_extension(c.name), c.expected) << c.name;
}

// A ".." is dropped, not resolved: "a/../Info.dat" stays below "a", and no name can climb out of
// the destination. An empty result means that the name leaves no path to write to.
TEST(MemberComponents, PosixDropsEmptyDotAndParentComponentsOnly) {
  const struct {
    std::string name;
    Components expected;
  } cases[] = {
      {"Song/Info.dat", {"Song", "Info.dat"}},
      {"/Info.dat", {"Info.dat"}},
      {"../Info.dat", {"Info.dat"}},
      {"a/../Info.dat", {"a", "Info.dat"}},
      {"../../x/./y//z/", {"x", "y", "z"}},
      {"..", {}},
      {"/", {}},
      {"", {}},
      {"./.", {}},
      {"C:\\maps\\a.txt", {"C:\\maps\\a.txt"}},
      {"..\\x", {"..\\x"}},
      {"a:b<c>d|e\"f?g*h", {"a:b<c>d|e\"f?g*h"}},
      {"trailing./...", {"trailing.", "..."}},
      {" /x ", {" ", "x "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_components(c.name, HostKind::posix), c.expected) << c.name;
  }
}

// A share prefix goes only when server and share are both there, so "\\server" alone stays as a
// component. A colon is a drive prefix only at the start; in "x/1:2" it becomes "_". Trailing full
// stops and spaces are stripped from each component, which makes "..." vanish.
TEST(MemberComponents, WindowsAlsoDropsPrefixesAndMapsReservedCharacters) {
  const struct {
    std::string name;
    Components expected;
  } cases[] = {
      {"Song\\Info.dat", {"Song", "Info.dat"}},
      {"C:\\maps\\a.txt", {"maps", "a.txt"}},
      {"C:a.txt", {"a.txt"}},
      {"c:/x", {"x"}},
      {"\\\\server\\share\\dir\\a.txt", {"dir", "a.txt"}},
      {"//server/share/a.txt", {"a.txt"}},
      {"\\\\server", {"server"}},
      {"..\\..\\Info.dat", {"Info.dat"}},
      {"a\\..\\Info.dat", {"a", "Info.dat"}},
      {"a<b:c>d|e\"f?g*h", {"a_b_c_d_e_f_g_h"}},
      {"x/1:2", {"x", "1_2"}},
      {"name./...", {"name"}},
      {"dots.../file..", {"dots", "file"}},
      {".. /x", {"x"}},  // would otherwise become ".." once Windows drops the space
      {"a . ./b", {"a", "b"}},
      {"\\", {}},
      {"C:", {}},
      {"C:..", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_components(c.name, HostKind::windows), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace dara::intake
