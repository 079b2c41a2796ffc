// The bridge's pure rules: the state from a device listing, output decoding, the command table
// and where the shipped tool lies.
#include <gtest/gtest.h>

#include "adb_bridge.h"

namespace dara::bridge {
namespace {

// The state the listing gives when no device is requested and no model is known.
std::string listing_state(const char* listing) {
  // Runs the parser and the choice together, with no models and no requested serial, so the result
  // depends on the listing text alone.
  return std::string(wire_code(choose_device(parse_listing(listing), {}, std::nullopt).state));
}

// One ready device anywhere in the listing makes the state "ok". Without one the first listed
// device decides, so "offline" followed by "unauthorized" gives "offline".
TEST(StateFromListing, FirstListedDeviceDecidesUnlessOneIsReady) {
  struct Case {
    const char* listing;
    const char* state;
  };
  // The state must match exactly and in lower case: "Device", "devices" and "UNAUTHORIZED" all end
  // up as "offline", as does a serial with no state at all. "no" alone is "offline" too, while the
  // longer "no permissions" text has a state of its own. Spaces separate fields as well as tabs
  // do, and extra fields after the state are ignored, as the line with "usb:1-1" shows.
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
      {"List of devices attached\n1WMHH000000000\tno permissions (missing udev rules? user is in "
       "the plugdev group); see [http://developer.android.com/tools/device.html]\n",
       "no_permission"},
      {"List of devices attached\n1WMHH000000000\tno\n", "offline"},
      {"List of devices attached\n1WMHH000000000\n", "offline"},
      // A device that is not ready beside a ready one does not hide it.
      {"List of devices attached\n1WMHH000000000   \n2ABCD\tdevice\n", "ok"},
      {"List of devices attached\n1WMHH\tunauthorized\n2ABCD\tdevice\n", "ok"},
      {"List of devices attached\n1WMHH\toffline\n2ABCD\tunauthorized\n", "offline"},
      {"List of devices attached\n1WMHH\tdevice\n2ABCD\tunauthorized\n", "ok"},
      // Carriage returns, alone or before line feeds, break lines as line feeds do.
      {"List of devices attached\r1WMHH000000000\tdevice\r\r", "ok"},
      {"List of devices attached\r\n\r\n1WMHH\tunauthorized\r\n", "unauthorized"},
      {"List of devices attached\r1WMHH000000000\r", "offline"},
      {"1WMHH000000000\tdevice\r", "none"},
  };
  // The left side is a std::string, so this compares the text and not two pointers.
  for (const Case& c : cases)
    EXPECT_EQ(listing_state(c.listing), c.state) << "listing: " << c.listing;
}

// Each device keeps its place in the listing, on which the choice of the first listed device
// depends. Line endings and separators are mixed on purpose. D4's state contains spaces and still
// counts as one state, and E5 without a state is kept as offline instead of being dropped.
TEST(ParseListing, ReadsEveryDeviceLine) {
  EXPECT_EQ(parse_listing("List of devices attached\r\nA1\tdevice\r\nB2\tunauthorized\r\n"
                          "C3 offline\nD4\tno permissions (udev)\nE5\n"),
            (std::vector<ListedDevice>{{"A1", DeviceState::ok},
                                       {"B2", DeviceState::unauthorized},
                                       {"C3", DeviceState::offline},
                                       {"D4", DeviceState::no_permission},
                                       {"E5", DeviceState::offline}}));
}

// The choice goes through these steps: the requested serial if it is ready, then the only ready
// headset, then the only ready device of any kind. Several candidates left over give "several"
// without a serial. If nothing is ready, the first listed device supplies the state, again without
// a serial.
TEST(ChooseDevice, PrefersTheRequestThenTheOneQuest) {
  const std::vector<ListedDevice> phone_and_quest = {{"PHONE", DeviceState::ok},
                                                     {"QUEST", DeviceState::ok}};
  const std::vector<ListedDevice> two_quests = {{"Q1", DeviceState::ok}, {"Q2", DeviceState::ok}};
  // Three different Quest models are used, so a headset is recognised by more than one exact name.
  // The serial PIXEL is left out of the map, and a device with no known model does not count as a
  // headset.
  const std::map<std::string, std::string> models = {
      {"PHONE", "Pixel 7"}, {"QUEST", "Quest 3"}, {"Q1", "Quest 2"}, {"Q2", "Quest Pro"}};
  struct Case {
    const char* label;
    std::vector<ListedDevice> devices;
    std::optional<std::string> requested;
    DeviceChoice choice;
  };
  // A request that cannot be met is dropped and the choice goes on as if none had been made.
  // "GONE" beside one headset gives QUEST, but beside two headsets it gives "several". Asking for
  // the unauthorized QUEST likewise ends at the ready PHONE, and asking for Q2 when nothing is
  // ready still reports the state of the first device.
  const Case cases[] = {
      {"a phone beside the headset", phone_and_quest, std::nullopt, {DeviceState::ok, "QUEST"}},
      {"the phone asked for", phone_and_quest, "PHONE", {DeviceState::ok, "PHONE"}},
      {"two headsets", two_quests, std::nullopt, {DeviceState::several, std::nullopt}},
      {"one of two headsets asked for", two_quests, "Q2", {DeviceState::ok, "Q2"}},
      {"a serial no longer listed", two_quests, "GONE", {DeviceState::several, std::nullopt}},
      {"a serial no longer listed, one headset",
       phone_and_quest,
       "GONE",
       {DeviceState::ok, "QUEST"}},
      {"two phones",
       {{"PHONE", DeviceState::ok}, {"PIXEL", DeviceState::ok}},
       std::nullopt,
       {DeviceState::several, std::nullopt}},
      {"one ready device whatever its model",
       {{"PHONE", DeviceState::ok}},
       std::nullopt,
       {DeviceState::ok, "PHONE"}},
      {"an unauthorized headset asked for beside a ready phone",
       {{"QUEST", DeviceState::unauthorized}, {"PHONE", DeviceState::ok}},
       "QUEST",
       {DeviceState::ok, "PHONE"}},
      {"nothing ready: the first listed decides",
       {{"QUEST", DeviceState::no_permission}, {"Q2", DeviceState::unauthorized}},
       "Q2",
       {DeviceState::no_permission, std::nullopt}},
      {"no device", {}, "QUEST", {DeviceState::none, std::nullopt}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_device(c.devices, models, c.requested), c.choice) << c.label;
  // Models only help to choose among several ready devices. Two ready ones need them, while one
  // ready beside one offline does not, which saves a query to the device.
  EXPECT_TRUE(needs_models(phone_and_quest));
  EXPECT_FALSE(needs_models({{"Q1", DeviceState::ok}, {"Q2", DeviceState::offline}}));
}

// The texts are those the real adb 1.0.41 prints for each failure.
TEST(CopyFailureReason, ReadsTheToolsOwnWords) {
  struct Case {
    const char* error;
    const char* reason;
  };
  // The reason is picked from phrases within the message. The word "device" alone proves nothing,
  // since "No space left on device" means full storage and not a lost connection. A read-only file
  // system and a denied permission share one reason. A local file that cannot be read matches no
  // known phrase and stays "other", as does a message without details.
  const Case cases[] = {
      {"adb: error: failed to copy 'Song' to '/sdcard/x/Song/song.egg': remote No space left on "
       "device",
       "storage_full"},
      {"adb: error: failed to copy 'Song' to '/sdcard/x/Song': remote Read-only file system",
       "permission"},
      {"adb: error: failed to copy 'Song' to '/sdcard/x/Song': remote Permission denied",
       "permission"},
      {"adb: error: failed to get feature set: device offline", "disconnected"},
      {"adb: error: failed to get feature set: no devices/emulators found", "disconnected"},
      {"adb: error: failed to get feature set: device '1WMHH' not found", "disconnected"},
      {"adb: error: failed to read copy response", "disconnected"},
      {"adb: error: failed to copy 'Song/a' to '/sdcard/x': couldn't read from device",
       "disconnected"},
      {"adb: error: cannot stat 'Song': Input/output error", "other"},
      {"adb push failed", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(copy_failure_reason(c.error), c.reason) << c.error;
}

// A carriage return with a line feed becomes one line feed, and a carriage return alone becomes
// one too. Everything else passes through byte for byte.
TEST(DecodeOutput, NormalisesLineEndingsOfValidUtf8) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // In "a\r\r\nb\n\r" the first return stands alone, the next pairs with its line feed, and the
  // last follows a line feed without forming a pair, which gives "a\n\nb\n\n". The NUL case needs
  // an explicit length of 8, because a plain literal would end at the NUL. The last case has
  // sequences of two, three and four bytes and closes with U+10FFFF, the highest code point there
  // is.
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

// Decoding is all or nothing: "ok" followed by a stray byte yields no text at all, not the
// readable part. Callers can therefore treat any result they get as complete.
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

// Pins the exact arguments and time limits, so a change to any command has to be made here as
// well.
TEST(CommandTable, HoldsEveryCommandLineSentToTheTool) {
  using std::chrono::seconds;
  struct Case {
    CommandLine line;
    std::vector<std::string> args;
    seconds timeout;
  };
  // Each argument is an entry of its own, so the quotes in the song's folder name need no
  // escaping. The probe is a single argument because the device's shell has to read it as one
  // command, and its "yes" is the text that the folder search looks for. The push copies a whole
  // folder and gets 300 seconds, the short queries 20.
  const Case cases[] = {
      {commands::devices(), {"devices"}, seconds(20)},
      {commands::model("1WMHH"),
       {"-s", "1WMHH", "shell", "getprop", "ro.product.model"},
       seconds(20)},
      {commands::probe("1WMHH", QUEST_PATHS[0]),
       {"-s", "1WMHH", "shell",
        R"([ -d "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels" ] && echo yes)"},
       seconds(20)},
      {commands::probe("1WMHH", QUEST_PATHS[1]),
       {"-s", "1WMHH", "shell",
        R"([ -d "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongLoader/CustomLevels" ] && echo yes)"},
       seconds(20)},
      {commands::push("1WMHH", "/tmp/clpush-x/push/Song \"Name\"", QUEST_PATHS[0]),
       {"-s", "1WMHH", "push", "/tmp/clpush-x/push/Song \"Name\"", QUEST_PATHS[0]},
       seconds(300)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line.args, c.args);
    EXPECT_EQ(c.line.timeout, c.timeout) << c.args.front();
  }
}

// The flag alone decides between "adb" and "adb.exe", not the system the test runs on, so both
// names can be checked on any host.
TEST(ShippedAdbPath, LiesInBinUnderTheBaseWithTheHostsFileName) {
  EXPECT_EQ(shipped_adb_path("/opt/dara", false), std::filesystem::path("/opt/dara/bin/adb"));
  EXPECT_EQ(shipped_adb_path("/opt/dara", true), std::filesystem::path("/opt/dara/bin/adb.exe"));
}

}  // namespace
}  // namespace dara::bridge
