// The bridge's pure rules: the state from a device listing, output decoding, the command table
// and where the shipped tool lies.
#include <gtest/gtest.h>

#include "adb_bridge.h"

namespace dara::bridge {
namespace {

TEST(StateFromListing, FirstListedDeviceDecides) {
  struct Case {
    const char* listing;
    const char* state;
  };
  const Case cases[] = {
      {"", "none"},
      {" \n\t\n  \r\n", "none"},
      {"List of devices attached\n", "none"},
      {"List of devices attached\n\n\n", "none"},
      {"List of devices attached\n   \n\t\n", "none"},
      // The first line is dropped whatever it holds, even a device.
      {"1WMHH000000000\tdevice\n", "none"},
      {"1WMHH000000000\tdevice\n2ABCD\tunauthorized\n", "unauthorized"},
      {"List of devices attached\n1WMHH000000000\tdevice\n\n", "ok"},
      {"List of devices attached\n\n  \n1WMHH000000000\tdevice\n", "ok"},
      {"List of devices attached\n  1WMHH  device  usb:1-1 product:eureka model:Quest_3\n", "ok"},
      {"List of devices attached\n1WMHH000000000\tunauthorized\n", "unauthorized"},
      {"List of devices attached\n1WMHH000000000\toffline\n", "offline"},
      {"List of devices attached\n1WMHH000000000\tDevice\n", "offline"},
      {"List of devices attached\n1WMHH000000000\tdevices\n", "offline"},
      {"List of devices attached\n1WMHH000000000\tUNAUTHORIZED\n", "offline"},
      {"List of devices attached\n1WMHH000000000\tno permissions (missing udev rules?)\n",
       "offline"},
      {"List of devices attached\n1WMHH000000000\n", "offline"},
      {"List of devices attached\n1WMHH000000000   \n2ABCD\tdevice\n", "offline"},
      {"List of devices attached\n1WMHH\tunauthorized\n2ABCD\tdevice\n", "unauthorized"},
      {"List of devices attached\n1WMHH\tdevice\n2ABCD\tunauthorized\n", "ok"},
      // Carriage returns, alone or before line feeds, break lines as line feeds do.
      {"List of devices attached\r1WMHH000000000\tdevice\r\r", "ok"},
      {"List of devices attached\r\n\r\n1WMHH\tunauthorized\r\n", "unauthorized"},
      {"List of devices attached\r1WMHH000000000\r", "offline"},
      {"1WMHH000000000\tdevice\r", "none"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wire_code(state_from_listing(c.listing)), c.state) << "listing: " << c.listing;
}

TEST(DecodeOutput, NormalisesLineEndingsOfValidUtf8) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\nb\n"},
      {"a\r\r\nb\n\r", "a\n\nb\n\n"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_output(c.raw), c.text) << c.raw;
}

TEST(DecodeOutput, RefusesBytesThatAreNotUtf8) {
  const char* const cases[] = {
      "\xFF",              // never a UTF-8 byte
      "ok\x80",            // continuation without a lead
      "\xC3",              // cut short at the end
      "\xE2\x82 x",        // cut short before other text
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte out of range
      "\xE2\x28\xA1",      // second byte no continuation
  };
  for (const char* raw : cases) EXPECT_EQ(decode_output(raw), std::nullopt) << raw;
}

TEST(CommandTable, HoldsEveryCommandLineSentToTheTool) {
  using std::chrono::seconds;
  struct Case {
    CommandLine line;
    std::vector<std::string> args;
    seconds timeout;
  };
  const Case cases[] = {
      {commands::devices(), {"devices"}, seconds(20)},
      {commands::model(), {"shell", "getprop", "ro.product.model"}, seconds(20)},
      {commands::probe(QUEST_PATHS[0]),
       {"shell",
        R"([ -d "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels" ] && echo yes)"},
       seconds(20)},
      {commands::probe(QUEST_PATHS[1]),
       {"shell",
        R"([ -d "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongLoader/CustomLevels" ] && echo yes)"},
       seconds(20)},
      {commands::push("/tmp/clpush-x/push/Song \"Name\"", QUEST_PATHS[0]),
       {"push", "/tmp/clpush-x/push/Song \"Name\"", QUEST_PATHS[0]},
       seconds(300)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line.args, c.args);
    EXPECT_EQ(c.line.timeout, c.timeout) << c.args.front();
  }
}

TEST(ShippedAdbPath, LiesInBinUnderTheBaseWithTheHostsFileName) {
  EXPECT_EQ(shipped_adb_path("/opt/dara", false), std::filesystem::path("/opt/dara/bin/adb"));
  EXPECT_EQ(shipped_adb_path("/opt/dara", true), std::filesystem::path("/opt/dara/bin/adb.exe"));
}

}  // namespace
}  // namespace dara::bridge
