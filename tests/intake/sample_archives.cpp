/*
 * Builds a fixed catalogue of zip archives, some sound, some odd and some damaged, and pairs each
 * with the folder and name, or the error code, that its extraction must give. Members start out
 * consistent, and then single fields are overridden so that an entry contradicts its content in
 * one chosen way. The zip builder turns them into bytes. The list is made once, on first use, and
 * callers share it read-only, either whole or one sample at a time by label.
 */
#include "sample_archives.h"

#include <stdexcept>

#include "zip_builder.h"

namespace dara::test {
namespace {

// The empty error is what marks success. The folder is given as it appears in the archive and the
// name as cleaned, so the two differ for a folder such as "My:Map? $x".
SampleArchive ok(std::string label, const std::vector<ZipMember>& members, std::string folder,
                 std::string name) {
  return {std::move(label), build_zip(members), "", std::move(folder), std::move(name)};
}

// Takes finished bytes instead of members because some failing inputs, such as the empty one and
// the plain text, are not built as zips at all.
SampleArchive fails(std::string label, std::string bytes, std::string error) {
  return {std::move(label), std::move(bytes), std::move(error), "", ""};
}

// Works on its own copy, so a shared member such as bad_crc keeps its stored form for other
// samples.
ZipMember deflated(ZipMember m) {
  m.deflate = true;
  return m;
}

std::vector<SampleArchive> make_samples() {
  const std::string song_data(3000, 'n');
  ZipMember bad_crc = file("Info.dat", "{\"_version\":\"2.0.0\"}");
  // Flipping one bit of the right checksum gives a value that is sure to be wrong, while the sizes
  // stay true. The checksum is then the only possible reason to refuse the member.
  bad_crc.crc = crc32_of(bad_crc.data) ^ 1u;
  ZipMember bad_crc_deflated = deflated(bad_crc);
  // Content that disagrees with its directory entry in other ways than the checksum.
  const auto with_size = [](ZipMember m, std::uint32_t size) {
    // Changes only the stated size. For "abc" with 4 stated, the packed size stays 3 and the
    // checksum stays that of "abc".
    m.size = size;
    return m;
  };
  const auto with_packed = [](ZipMember m, std::string packed) {
    // Replaces the stored bytes, while checksum and size are still worked out from the original
    // content.
    m.packed = std::move(packed);
    return m;
  };
  const ZipMember song = deflated(file("Info.dat", song_data));
  // Stored members this large are read in parts and checked by the intake, not by libzip.
  const std::string large_data(300 * 1024, 'L');
  ZipMember large_bad_crc = file("Info.dat", large_data);
  large_bad_crc.crc = crc32_of(large_data) ^ 1u;
  std::string large_last_byte_damaged = large_data;
  // The damage sits in the very last byte, so a check that skipped the final part of a member read
  // piece by piece would miss it.
  large_last_byte_damaged.back() = 'M';
  // Traditional encryption puts a 12-byte header before the data, which the filler stands in for.
  // Checksum and sizes match these bytes, so only the flag can get the member refused.
  ZipMember encrypted = file("Info.dat", std::string(12, '\x5a') + "cipher");
  encrypted.extra_flags = 1;  // bit 0: traditional encryption
  ZipMember unknown_method = file("Info.dat", "data");
  unknown_method.method_override = 17;  // a method id that no reader implements
  ZipMember link = file("Info.dat", "/etc/passwd");
  // The upper 16 bits hold the Unix mode, here a symbolic link with permissions 0777. The sample
  // must still extract, with this member counting as the map's Info.dat.
  link.external_attributes = 0120777u << 16;
  ZipMember streamed = deflated(file("Song/Info.dat", "{\"_songName\":\"Streamed\"}"));
  // The local header then states no sizes, so a reader has to take them from the directory or the
  // descriptor. Using two such members puts one descriptor between them.
  streamed.data_descriptor = true;
  ZipMember streamed_audio = deflated(file("Song/song.egg", song_data));
  streamed_audio.data_descriptor = true;
  ZipMember utf8 = file("Caf\xc3\xa9/Info.dat");
  utf8.utf8_flag = true;
  // The byte 0xff never occurs in UTF-8, so the flag set below promises something that the name
  // does not keep.
  ZipMember broken_utf8 = file("Caf\xff/Info.dat");
  broken_utf8.utf8_flag = true;

  // A root Info.dat in any letter case wins over folders; otherwise the first folder by code point
  // that directly holds one is the map. "B" (0x42) therefore comes before "a" (0x61) although "a"
  // is stored first. Two levels down is too deep and gives "no_info". Any damaged member spoils
  // the whole archive, even beside a good Info.dat.
  return {
      ok("root_beside_subfolder",
         {file("Info.dat"), file("song.egg", song_data), folder("Extra/"), file("Extra/Info.dat")},
         "", "Upload"),
      ok("root_upper_case", {file("INFO.DAT"), file("Easy.dat")}, "", "Upload"),
      ok("root_deflated",
         {deflated(file("Info.dat", "{\"_songName\":\"Deflated\"}")),
          deflated(file("song.egg", song_data))},
         "", "Upload"),
      fails("info_is_folder", build_zip({folder("Info.dat/"), file("Info.dat/x")}), "no_info"),
      fails("info_two_deep", build_zip({file("x/y/Info.dat")}), "no_info"),
      ok("upper_before_lower", {file("a/Info.dat"), file("B/info.dat")}, "B", "B"),
      // Code-point order: U+00E9 comes after "z", which a signed byte compare would reverse.
      ok("non_ascii_after_ascii", {file("\xc3\xa9/Info.dat"), file("z/Info.dat")}, "z", "z"),
      ok("first_folder_without_info", {file("A/readme.txt"), file("B/Info.dat")}, "B", "B"),
      ok("readme_and_song", {file("readme.txt"), file("Song/Info.dat")}, "Song", "Song"),
      ok("folder_keeps_extension", {file("Song.Remix/Info.dat")}, "Song.Remix", "Song.Remix"),
      ok("leading_slash", {file("/Info.dat")}, "", "Upload"),
      ok("leading_parent", {file("../Info.dat")}, "", "Upload"),
      ok("inner_parent", {file("a/../Info.dat")}, "a", "a"),
      ok("hostile_names",
         {file("Info.dat"), file(".."), file("/"), file(""), file("../../escaped.txt"),
          file("a/./b//c.txt"), folder("../"), file("C:\\win.txt"),
          file("\\\\server\\share\\unc.txt")},
         "", "Upload"),
      ok("name_needs_cleaning", {file("My:Map? $x/Info.dat")}, "My:Map? $x", "MyMap x"),
      ok("symlink_attributes", {link}, "", "Upload"),
      ok("data_descriptor", {streamed, streamed_audio}, "Song", "Song"),
      ok("cp437_name", {file("Caf\x82/Info.dat")}, "Caf\xc3\xa9", "Caf\xc3\xa9"),
      ok("utf8_flag", {utf8}, "Caf\xc3\xa9", "Caf\xc3\xa9"),
      // The same bytes without bit 11 are code page 437: U+251C U+2310.
      ok("utf8_bytes_without_flag", {file("Caf\xc3\xa9/Info.dat")}, "Caf\xe2\x94\x9c\xe2\x8c\x90",
         "Caf\xe2\x94\x9c\xe2\x8c\x90"),
      ok("duplicate_member",
         {file("Info.dat", "first, longer content"), file("Info.dat", "second")}, "", "Upload"),
      fails("empty_archive", build_zip({}), "no_info"),
      fails("folders_only", build_zip({folder("a/"), folder("a/b/"), folder("c/")}), "no_info"),
      fails("only_skipped_member", build_zip({file("..", "nowhere")}), "no_info"),
      fails("zero_bytes", "", "bad_zip"),
      fails("not_a_zip", "This is a plain text file, not an archive.\n", "bad_zip"),
      fails("crc_mismatch", build_zip({file("Song/a.txt"), bad_crc}), "bad_zip"),
      fails("crc_mismatch_deflated", build_zip({bad_crc_deflated}), "bad_zip"),
      fails("crc_mismatch_large_stored", build_zip({large_bad_crc}), "bad_zip"),
      fails("large_stored_last_byte_damaged",
            build_zip({with_packed(file("Info.dat", large_data), large_last_byte_damaged)}),
            "bad_zip"),
      fails("stored_shorter_than_stated", build_zip({with_size(file("Info.dat", "abc"), 4)}),
            "bad_zip"),
      fails("stored_longer_than_stated", build_zip({with_size(file("Info.dat", "abcd"), 3)}),
            "bad_zip"),
      fails("deflated_longer_than_stated", build_zip({with_size(song, 2999)}), "bad_zip"),
      fails("deflated_shorter_than_stated", build_zip({with_size(song, 3001)}), "bad_zip"),
      fails("deflate_stream_cut_short",
            build_zip({with_packed(song, raw_deflate(song_data).substr(0, 8))}), "bad_zip"),
      fails("deflate_stream_garbage", build_zip({with_packed(song, std::string(64, '\xff'))}),
            "bad_zip"),
      fails("crc_mismatch_skipped_member",
            build_zip({file("Info.dat"),
                       [&] {
                         // A copy of the damaged member under a name that extraction skips: its
                         // checksum must be verified even though nothing is written for it.
                         ZipMember m = bad_crc;
                         m.name = "..";
                         return m;
                       }()}),
            "bad_zip"),
      fails("utf8_flag_on_invalid_name", build_zip({broken_utf8}), "bad_zip"),
      fails("encrypted_member", build_zip({encrypted}), "bad_zip"),
      fails("unknown_method", build_zip({unknown_method}), "bad_zip"),
      fails("file_where_folder_goes", build_zip({file("Song"), file("Song/Info.dat")}), "bad_zip"),
      fails("folder_where_file_goes", build_zip({file("Song/Info.dat"), file("Song")}), "bad_zip"),
      fails("folder_entry_on_file", build_zip({file("Info.dat"), folder("Info.dat/")}), "bad_zip"),
      fails("name_too_long", build_zip({file("Info.dat"), file(std::string(300, 'n'))}), "bad_zip"),
  };
}

}  // namespace

const std::vector<SampleArchive>& sample_archives() {
  // Initialised on the first call, which the language makes thread-safe. References into the list
  // stay valid until the program ends.
  static const std::vector<SampleArchive> samples = make_samples();
  return samples;
}

// Returns the first match, so labels have to be unique. A misspelt label throws instead of quietly
// testing an empty archive.
const SampleArchive& sample(const std::string& label) {
  for (const SampleArchive& s : sample_archives()) {
    if (s.label == label) return s;
  }
  throw std::out_of_range("no sample archive " + label);
}

}  // namespace dara::test
