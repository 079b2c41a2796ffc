// A small zip writer that lays archives out byte by byte, so tests can build the odd and the
// hostile archives that ordinary zippers never write (raw name bytes, wrong CRCs, link
// attributes, data descriptors, traversal names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dara::test {

struct ZipMember {
  std::string name;  // raw name bytes as stored
  std::string data;  // uncompressed content
  bool deflate = false;
  bool utf8_flag = false;        // general-purpose bit 11
  bool data_descriptor = false;  // bit 3: sizes and CRC after the data, zeros in the local header
  std::uint32_t external_attributes = 0;
  std::uint16_t made_by = 0x031e;          // Unix, version 3.0
  std::optional<std::uint32_t> crc;        // stored CRC-32 in place of the right one
  std::optional<std::uint32_t> size;       // stated content size in place of the right one
  std::optional<std::string> packed;       // stored bytes in place of the (compressed) data
  std::uint16_t method_override = 0xffff;  // stored method id in place of the real one
  std::uint16_t extra_flags = 0;           // further general-purpose bits (bit 0: encrypted)
};

// Member helpers for the common cases.
ZipMember file(std::string name, std::string data = "x");
ZipMember folder(std::string name);

// Where the parts of a built archive lie, for tests that damage them.
struct ZipLayout {
  std::string bytes;
  std::vector<std::size_t> local_header_offsets;
  std::size_t central_directory_offset = 0;
};

ZipLayout build_zip_layout(const std::vector<ZipMember>& members);
std::string build_zip(const std::vector<ZipMember>& members);

std::uint32_t crc32_of(const std::string& data);
// Raw deflate data (no zlib header), as zip members hold it.
std::string raw_deflate(const std::string& data);

}  // namespace dara::test
