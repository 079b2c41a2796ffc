/*
 * Lays out a zip archive in one pass: a local header and data for each member, then the central
 * directory, then the end record. The directory grows in a string of its own while the members are
 * written, because it must follow them all. Checksums, sizes and packed data are worked out from a
 * member's content unless the member overrides them, and overrides are written unchecked, so
 * contradictions reach the archive as intended.
 */
#include "zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace dara::test {
namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 1u << 3;
constexpr std::uint16_t FLAG_UTF8 = 1u << 11;
// 1980-01-01 00:00, the earliest time a zip entry can carry.
constexpr std::uint16_t DOS_TIME = 0;
// Years since 1980 start at bit 9, the month at bit 5 and the day at bit 0. Month and day count
// from 1, so the value is 33, not 0.
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;

// Zip fields are little-endian. Bits above the low 16 are dropped silently.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, which begins with "PK".
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib leave out its header and trailer, as zip members require.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete the
  // stream. The string is cut to the real length afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Comes before the check of rc, so the throw below leaves no zlib state behind.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::uint32_t crc32_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

ZipMember file(std::string name, std::string data) {
  ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.external_attributes = 0100644u << 16;
  return m;
}

// The name is stored as given, so the caller supplies the trailing slash. The attributes mark a
// folder twice, as Unix mode in the upper half and as the DOS directory bit 0x10.
ZipMember folder(std::string name) {
  ZipMember m;
  m.name = std::move(name);
  m.data.clear();
  m.external_attributes = (040755u << 16) | 0x10;
  return m;
}

ZipLayout build_zip_layout(const std::vector<ZipMember>& members) {
  ZipLayout layout;
  std::string& out = layout.bytes;
  std::string central;
  for (const ZipMember& m : members) {
    const std::string packed = m.packed.value_or(m.deflate ? raw_deflate(m.data) : m.data);
    // The method follows the deflate flag even when packed replaces the data, so garbage can be
    // labelled as deflated.
    const std::uint16_t method =
        m.method_override != 0xffff ? m.method_override : (m.deflate ? DEFLATED : STORED);
    const std::uint16_t flags =
        static_cast<std::uint16_t>((m.utf8_flag ? FLAG_UTF8 : 0) |
                                   (m.data_descriptor ? FLAG_DATA_DESCRIPTOR : 0) | m.extra_flags);
    const std::uint32_t crc = m.crc.value_or(crc32_of(m.data));
    // This is always the true count of bytes written, even where the content size is overridden.
    const auto packed_size = static_cast<std::uint32_t>(packed.size());
    const auto size = m.size.value_or(static_cast<std::uint32_t>(m.data.size()));
    const auto name_size = static_cast<std::uint16_t>(m.name.size());
    // Taken before the header is appended, since the directory must point at the header's first
    // byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    layout.local_header_offsets.push_back(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, DOS_TIME);
    put16(out, DOS_DATE);
    put32(out, m.data_descriptor ? 0 : crc);
    put32(out, m.data_descriptor ? 0 : packed_size);
    put32(out, m.data_descriptor ? 0 : size);
    put16(out, name_size);
    put16(out, 0);
    out += m.name;
    out += packed;
    if (m.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, packed_size);
      put32(out, size);
    }

    put32(central, 0x02014b50);
    put16(central, m.made_by);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, DOS_TIME);
    put16(central, DOS_DATE);
    put32(central, crc);
    put32(central, packed_size);
    put32(central, size);
    put16(central, name_size);
    put16(central, 0);  // extra field
    put16(central, 0);  // comment
    put16(central, 0);  // disk number
    put16(central, 0);  // internal attributes
    put32(central, m.external_attributes);
    put32(central, offset);
    central += m.name;
  }
  layout.central_directory_offset = out.size();
  out += central;
  // The end record gives the entry count twice, for this disk and in total, then the directory's
  // size and its offset, which was noted before the directory was appended.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(layout.central_directory_offset));
  put16(out, 0);
  return layout;
}

std::string build_zip(const std::vector<ZipMember>& members) {
  return build_zip_layout(members).bytes;
}

}  // namespace dara::test
