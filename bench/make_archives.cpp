// Writes the benchmark's map archives. The same arguments always give the same bytes: the
// content comes from a fixed seed and every member carries the same time stamp.
//   dara-bench-make-archives map SIZE_MIB stored|deflated OUT.zip
//       a root-layout map: info.dat, cover.jpg, song.egg (incompressible, like Ogg audio)
//       and five difficulty files of beatmap JSON; SIZE_MIB is the unpacked size
//   dara-bench-make-archives many MEMBERS OUT.zip
//       a one-level map with MEMBERS members in all, mostly small light-show files, deflated
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace {

// Builds one zip from generated content, in a shape that main picks from the first argument.
// write_map and write_many each seed one Random from SEED and their size argument, then hand
// generated strings to an ArchiveWriter member by member. Cover, song and difficulty files all
// draw from that one Random, so adding, resizing or reordering members can change the bytes of
// those after them. libzip compresses and writes at close(), so the whole unpacked content sits in
// memory until then.
constexpr std::uint64_t SEED = 0x5eed'da7a'0000'0001;
constexpr time_t MEMBER_TIME = 1700000000;  // fixed, so the archives are reproducible
constexpr std::size_t MIB = std::size_t{1} << 20;

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The step is odd, so the state passes through all 2^64 values before it repeats. The lines
    // below scramble a copy and leave the state alone.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, so below(4) is 0, 1, 2 or 3. n must be above zero.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

std::string random_bytes(Random& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random.next();
    // The last copy is cut to what is left: a size of 20 takes three draws and copies 8, 8 and 4
    // bytes.
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// Looks like a JPEG to anything that checks the first and last bytes; the rest is noise,
// as compressed image data is.
std::string cover_jpg(Random& random, std::size_t size) {
  std::string bytes = random_bytes(random, size);
  // The length is given because the text holds zero bytes; without it the view would end after the
  // first four.
  constexpr std::string_view head(
      "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  bytes.replace(0, head.size(), head);
  // The size must be at least 22, so that these two end bytes do not fall into the 20-byte header.
  bytes[size - 2] = '\xFF';
  bytes[size - 1] = '\xD9';
  return bytes;
}

std::string song_egg(Random& random, std::size_t size) {
  std::string bytes = random_bytes(random, size);
  // Overwrites the first four bytes instead of inserting, so the length stays at `size`.
  bytes.replace(0, 4, "OggS");
  return bytes;
}

// Beatmap JSON of about `size` bytes: notes, bombs, walls and light events on a beat grid.
std::string difficulty_dat(Random& random, std::size_t size) {
  std::string json = R"({"version":"3.2.0","bpmEvents":[],"rotationEvents":[],"colorNotes":[)";
  double beat = 4.0;
  char item[160];
  // Notes and the opening text take about 70 percent: for a size of 1000 the loop stops at the
  // first note that reaches 700 bytes.
  const std::size_t notes_end = size * 7 / 10;
  for (bool first = true; json.size() < notes_end; first = false) {
    // Steps run from 0.125 to 0.5, never zero, so beats strictly rise; three decimals print
    // eighths exactly.
    beat += 0.125 * (1 + random.below(4));
    std::snprintf(item, sizeof item, R"(%s{"b":%.3f,"x":%d,"y":%d,"a":0,"c":%d,"d":%d})",
                  first ? "" : ",", beat, random.below(4), random.below(3), random.below(2),
                  random.below(9));
    json += item;
  }
  json +=
      R"(],"bombNotes":[],"obstacles":[],"sliders":[],"burstSliders":[],"basicBeatmapEvents":[)";
  // Events restart the count, so the first lands between beats 0.25 and 2, before the earliest
  // possible note at 4.125.
  beat = 0.0;
  // The 64 bytes held back roughly cover the closing text, which makes `size` a target and not a
  // limit. A small size can get no events: at 200 the notes already reach 140, past the 136 where
  // this loop stops.
  for (bool first = true; json.size() + 64 < size; first = false) {
    beat += 0.25 * (1 + random.below(8));
    std::snprintf(item, sizeof item, R"(%s{"b":%.2f,"et":%d,"i":%d,"f":%.1f})", first ? "" : ",",
                  beat, random.below(5), random.below(8), 0.5 * random.below(3));
    json += item;
  }
  json += R"(],"colorBoostBeatmapEvents":[],"useNormalEventsAsCompatibleEvents":true})";
  return json;
}

constexpr const char* DIFFICULTIES[] = {"Easy", "Normal", "Hard", "Expert", "ExpertPlus"};

std::string info_dat() {
  std::string json = R"({"_version":"2.1.0","_songName":"Bench Song","_songSubName":"",)"
                     R"("_songAuthorName":"Bench Artist","_levelAuthorName":"Bench Mapper",)"
                     R"("_beatsPerMinute":128,"_shuffle":0,"_shufflePeriod":0.5,)"
                     R"("_previewStartTime":12,"_previewDuration":10,"_songFilename":"song.egg",)"
                     R"("_coverImageFilename":"cover.jpg","_environmentName":"DefaultEnvironment",)"
                     R"("_songTimeOffset":0,"_difficultyBeatmapSets":[{)"
                     R"("_beatmapCharacteristicName":"Standard","_difficultyBeatmaps":[)";
  // Ranks come out as 1, 3, 5, 7 and 9; a rank above 1 also tells that a comma is due.
  int rank = 1;
  for (const char* name : DIFFICULTIES) {
    if (rank > 1) json += ',';
    // write_map builds the same "Standard.dat" names for its members, so the two must change
    // together.
    json += R"({"_difficulty":")" + std::string(name) + R"(","_difficultyRank":)" +
            std::to_string(rank) + R"(,"_beatmapFilename":")" + name +
            R"(Standard.dat","_noteJumpMovementSpeed":16,"_noteJumpStartBeatOffset":0})";
    rank += 2;
  }
  json += "]}]}";
  return json;
}

// Holds the libzip handle and the members' bytes. Add everything first, then call close() once;
// without it no archive is written. A failure ends the process, so callers have no results to
// check.
class ArchiveWriter {
 public:
  ArchiveWriter(const char* path, bool deflate) : deflate_(deflate) {
    int error = 0;
    // ZIP_TRUNCATE drops what an existing file holds; otherwise a second run would add to the old
    // members.
    archive_ = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive_ == nullptr) fail("cannot create the archive");
  }

  // libzip reads the data at close time, so it is kept until then.
  void add_file(const std::string& name, std::string data) {
    // A deque does not move its elements when it grows at the end, so pointers already given to
    // libzip stay valid. A vector could relocate short strings together with their bytes.
    const std::string& kept = data_.emplace_back(std::move(data));
    // The final 0 tells libzip not to free the buffer, which belongs to data_.
    zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (source == nullptr) fail("cannot add a member");
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // libzip takes over the source only when the add succeeds; after a failure it is still ours
      // to free.
      zip_source_free(source);
      fail("cannot add a member");
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, at, deflate_ ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 deflate_ ? 6 : 0) != 0) {
      fail("cannot set the compression");
    }
    stamp(at);
  }

  void add_folder(const std::string& name) {
    const zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) fail("cannot add a folder");
    stamp(static_cast<zip_uint64_t>(index));
  }

  void close() {
    if (zip_close(archive_) != 0) fail("cannot write the archive");
    // A successful zip_close frees the handle. After a failed one it still exists, which lets
    // fail() read its error text.
    archive_ = nullptr;
  }

 private:
  void stamp(zip_uint64_t index) {
    // Without this libzip would stamp the current time, and two runs would differ.
    if (zip_file_set_mtime(archive_, index, MEMBER_TIME, 0) != 0) fail("cannot set the time");
  }

  [[noreturn]] void fail(const char* what) {
    // After a failed zip_open there is no handle to ask, so the libzip part stays empty.
    std::fprintf(stderr, "dara-bench-make-archives: %s: %s\n", what,
                 archive_ ? zip_strerror(archive_) : "");
    std::exit(1);
  }

  zip_t* archive_ = nullptr;
  bool deflate_;
  std::deque<std::string> data_;
};

void write_map(std::size_t size_mib, bool deflate, const char* out) {
  // The method is not mixed in, so stored and deflated maps of one size hold the same members.
  Random random(SEED ^ size_mib);
  const std::size_t total = size_mib * MIB;
  const std::size_t cover = 320 * 1024;
  const std::size_t audio = total * 6 / 10;
  // For 10 MiB, audio takes 6291456 bytes and the cover 327680, which leaves 773324 for each of
  // the five difficulties. The small info.dat is not counted.
  const std::size_t per_difficulty = (total - audio - cover) / std::size(DIFFICULTIES);

  ArchiveWriter zip(out, deflate);
  zip.add_file("info.dat", info_dat());
  zip.add_file("cover.jpg", cover_jpg(random, cover));
  zip.add_file("song.egg", song_egg(random, audio));
  for (const char* name : DIFFICULTIES) {
    zip.add_file(std::string(name) + "Standard.dat", difficulty_dat(random, per_difficulty));
  }
  zip.close();
}

void write_many(std::size_t members, const char* out) {
  constexpr std::size_t FOLDERS = 20;
  // Comes to 23. "lights/" gets no entry of its own, so it is not counted.
  const std::size_t fixed = 1 + FOLDERS + 2;  // top folder, light folders, info.dat, cover.jpg
  if (members <= fixed) {
    std::fprintf(stderr, "dara-bench-make-archives: need more than %zu members\n", fixed);
    std::exit(2);
  }
  Random random(SEED ^ members);
  const std::string top = "Many Notes/";
  ArchiveWriter zip(out, true);
  zip.add_folder(top);
  zip.add_file(top + "info.dat", info_dat());
  zip.add_file(top + "cover.jpg", cover_jpg(random, 48 * 1024));
  const std::size_t files = members - fixed;
  for (std::size_t folder = 0; folder < FOLDERS; ++folder) {
    const std::string dir = top + "lights/" + std::to_string(folder) + "/";
    zip.add_folder(dir);
    // Deals the file numbers out in turn: with 45 files, folder 0 gets 0, 20 and 40, and folder 5
    // gets 5 and 25. Numbers stay unique across folders, whose counts differ by at most one.
    for (std::size_t i = folder; i < files; i += FOLDERS) {
      const auto size = static_cast<std::size_t>(200 + random.below(3800));
      zip.add_file(dir + std::to_string(i) + ".dat", difficulty_dat(random, size));
    }
  }
  zip.close();
}

int usage() {
  std::fprintf(stderr,
               "usage: dara-bench-make-archives map SIZE_MIB stored|deflated OUT.zip\n"
               "       dara-bench-make-archives many MEMBERS OUT.zip\n");
  // Exit code 2 marks wrong arguments, as in write_many; ArchiveWriter failures exit with 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "map") == 0) {
    const std::string_view method = argv[3];
    // Checked before the writer opens OUT, so a mistyped method leaves an existing file alone.
    if (method != "stored" && method != "deflated") return usage();
    write_map(std::strtoull(argv[2], nullptr, 10), method == "deflated", argv[4]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "many") == 0) {
    write_many(std::strtoull(argv[2], nullptr, 10), argv[3]);
    return 0;
  }
  return usage();
}
