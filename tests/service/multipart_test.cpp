/*
 * Checks the streaming multipart parser and the extraction of the boundary from a Content-Type
 * value. Bodies are built with part() and END, cut into pieces by parse_cut(), and the handler
 * calls are gathered into an Outcome that is compared with the expected one. The central rule is
 * that the outcome must not depend on where the pieces end, so each body in the table is parsed
 * whole, cut in two at every offset, and byte by byte. Separate tests cover how content is handed
 * on and how a refusing handler stops the parser.
 */
#include "multipart.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

namespace dara {
namespace {

const std::string B = "BOUNDARY";

// has_filename tells filename="" from no filename at all: in the first body case, "other" has an
// empty filename and "note" has none, though both store an empty string.
struct Part {
  std::string name;
  std::string filename;
  bool has_filename = false;
  std::string content_type;
  std::string content;
  bool operator==(const Part&) const = default;
};

// ok says that no feed() failed, complete that the parser reached the closing delimiter. A body
// that merely breaks off is therefore ok but not complete, while a malformed one is neither.
struct Outcome {
  bool ok = true;
  bool complete = false;
  std::vector<Part> parts;
  bool operator==(const Outcome&) const = default;
};

// Strings go through PrintToString so that CR, LF and other control bytes appear as escapes in a
// failure message.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "ok=" << o.ok << " complete=" << o.complete << " parts:";
  for (const Part& p : o.parts) {
    out << " {name=" << testing::PrintToString(p.name)
        << (p.has_filename ? " filename=" + testing::PrintToString(p.filename) : "")
        << " type=" << testing::PrintToString(p.content_type)
        << " content=" << testing::PrintToString(p.content) << "}";
  }
  return out;
}

// Feeds `body` cut at the given offsets (ascending) and records what the parser reports.
Outcome parse_cut(const std::string& body, const std::vector<std::size_t>& cuts) {
  // A new parser for each call, so no held bytes or failure carry over from one way of cutting to
  // the next.
  MultipartParser parser(B);
  Outcome outcome;
  const auto on_part = [&](const PartHeaders& h) {
    outcome.parts.push_back({h.name, h.filename, h.has_filename, h.content_type, ""});
    return true;
  };
  const auto on_data = [&](const char* data, std::size_t size) {
    // Content must never come before its part's headers. EXPECT does not end the function, so the
    // check below is still needed to keep back() off an empty vector.
    EXPECT_FALSE(outcome.parts.empty());
    EXPECT_GT(size, 0u);
    if (!outcome.parts.empty()) outcome.parts.back().content.append(data, size);
    return true;
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // feed() stands before the && so that it runs even after an earlier failure. A parser that
    // reported parts again after failing would then change the outcome and be noticed.
    outcome.ok = parser.feed(body.data() + from, cut - from, on_part, on_data) && outcome.ok;
    from = cut;
  }
  // Feeds what follows the last cut: the whole body when there are no cuts, and zero bytes when
  // the cut is at the very end.
  outcome.ok = parser.feed(body.data() + from, body.size() - from, on_part, on_data) && outcome.ok;
  outcome.complete = parser.complete();
  return outcome;
}

// Each header line brings its own CRLF, so the one added after them forms the empty line that
// closes the section. The CRLF after the content belongs to the next delimiter and must not be
// reported as content.
std::string part(const std::string& headers, const std::string& content) {
  return "--" + B + "\r\n" + headers + "\r\n" + content + "\r\n";
}
// Has to stay below B, because objects at namespace scope in one file are initialised in the order
// of their definitions.
const std::string END = "--" + B + "--";

std::string binary_content() {
  // Random bytes rich in CR, LF and '-' so that delimiter look-alikes fall on every offset.
  std::mt19937 random(7);
  // The length is given because the text contains a NUL, which would otherwise end it. The letters
  // R and Y are absent, so the random part can never contain the full boundary by chance.
  const std::string alphabet("\r\n-\r\r-BOUNDAx\0\xff", 15);
  std::string content;
  for (int i = 0; i < 600; ++i) content += alphabet[random() % alphabet.size()];
  // Ends in an almost complete delimiter and a CR, directly before the CRLF of the real delimiter.
  // The function is called for both the body and the expected content, so the fixed seed is needed
  // to make the two equal.
  return content + "\r\n--BOUNDAR\r";
}

// Header lines for part "a" whose section, closing empty line included, has `size` bytes.
std::string headers_of_size(std::size_t size) {
  // The 4 subtracted below is the CRLF after the padding and the CRLF of the empty line, which
  // part() adds. The disposition line takes 42 bytes and the pad name 7, so size - 53 letters are
  // filled in. A size under 53 would wrap around to a huge count.
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n";
  const std::string pad_name = "X-Pad: ";
  return disposition + pad_name +
         std::string(size - disposition.size() - pad_name.size() - 4, 'p') + "\r\n";
}

// The label also becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores.
struct BodyCase {
  const char* label;
  std::string body;
  Outcome expected;
};

// GoogleTest finds this by argument lookup and prints the label where it would otherwise dump the
// whole parameter.
void PrintTo(const BodyCase& c, std::ostream* out) {
  *out << c.label;
}

class MultipartBody : public testing::TestWithParam<BodyCase> {};

TEST_P(MultipartBody, GivesTheSamePartsWhereverTheChunksEnd) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(parse_cut(c.body, {}), c.expected) << "in one piece";
  // Both ends are included, so an empty first piece and an empty last one are tried as well.
  // ASSERT stops at the first bad offset; otherwise one fault could be reported hundreds of times.
  for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
    ASSERT_EQ(parse_cut(c.body, {cut}), c.expected) << "cut at " << cut;
  }
  std::vector<std::size_t> every_byte;
  // Starts at 1 so that no piece is empty. A body of n bytes gets n - 1 cuts, and parse_cut()
  // feeds the last byte after its loop.
  for (std::size_t at = 1; at < c.body.size(); ++at) every_byte.push_back(at);
  EXPECT_EQ(parse_cut(c.body, every_byte), c.expected) << "byte by byte";
}

// Expected where the failure comes before any part is reported. A body that fails later lists what
// came first, as "junk_after_boundary" does with part "a".
const Outcome malformed{false, false, {}};

INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartBody,
    testing::Values(
        BodyCase{"several_parts",
                 part("Content-Disposition: form-data; name=\"note\"\r\n", "hello") +
                     part("Content-Disposition: form-data; name=\"map\"; filename=\"Song.zip\"\r\n"
                          "Content-Type: application/zip\r\n",
                          "PK\x03\x04 zip bytes") +
                     part("Content-Disposition: form-data; name=\"other\"; filename=\"\"\r\n"
                          "Content-Type: application/octet-stream\r\n",
                          "") +
                     END + "\r\n",
                 {true,
                  true,
                  {{"note", "", false, "", "hello"},
                   {"map", "Song.zip", true, "application/zip", "PK\x03\x04 zip bytes"},
                   {"other", "", true, "application/octet-stream", ""}}}},
        BodyCase{"escaped_quotes_and_verbatim_backslashes",
                 part("Content-Disposition: form-data; name=\"a\\\"b\"; "
                      "filename=\"C:\\maps\\x\\\\y.zip\"\r\n",
                      "x") +
                     END,
                 {true, true, {{"a\"b", "C:\\maps\\x\\y.zip", true, "", "x"}}}},
        BodyCase{"tokens_and_any_case",
                 part("content-disposition:FORM-DATA;NAME=map ; FileName=s.zip;"
                      "filename*=UTF-8''other.zip\r\n"
                      "CONTENT-TYPE:  application/zip  \r\n"
                      "X-Extra: ignored\r\n",
                      "z") +
                     END,
                 {true, true, {{"map", "s.zip", true, "application/zip", "z"}}}},
        BodyCase{"delimiter_look_alikes_in_content",
                 part("Content-Disposition: form-data; name=\"f\"\r\n",
                      "\r\n--BOUNDAR\r\n--BOUNDARx--BOUNDARY\r\n-\r\n--\r\r\n--BOUNDAR") +
                     END,
                 {true,
                  true,
                  {{"f", "", false, "",
                    "\r\n--BOUNDAR\r\n--BOUNDARx--BOUNDARY\r\n-\r\n--\r\r\n--BOUNDAR"}}}},
        BodyCase{"binary_content",
                 part("Content-Disposition: form-data; name=\"bin\"\r\n", binary_content()) + END,
                 {true, true, {{"bin", "", false, "", binary_content()}}}},
        BodyCase{"empty_parts_back_to_back",
                 part("Content-Disposition: form-data; name=\"a\"\r\n", "") +
                     part("Content-Disposition: form-data; name=\"b\"\r\n", "") + END,
                 {true, true, {{"a", "", false, "", ""}, {"b", "", false, "", ""}}}},
        BodyCase{"preamble_padding_and_epilogue",
                 "preamble --BOUNDARY\r\nline\r\n--BOUNDAR\r\n--" + B + " \t\r\n" +
                     "Content-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--" + B +
                     "-- \r\nepilogue\r\n--" + B + "\r\nnot a part",
                 {true, true, {{"a", "", false, "", "A"}}}},
        BodyCase{"delimiter_right_at_the_start_after_crlf",
                 "\r\n" + part("Content-Disposition: form-data; name=\"a\"\r\n", "A") + END,
                 {true, true, {{"a", "", false, "", "A"}}}},
        BodyCase{"no_closing_delimiter",
                 part("Content-Disposition: form-data; name=\"a\"\r\n", "A") +
                     part("Content-Disposition: form-data; name=\"b\"\r\n", "B\r"),
                 // The body's last bytes could still begin a delimiter, so they stay held.
                 {true, false, {{"a", "", false, "", "A"}, {"b", "", false, "", "B\r"}}}},
        BodyCase{"body_ends_inside_content",
                 part("Content-Disposition: form-data; name=\"a\"\r\n", "A") + "--" + B +
                     "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nhalf a file",
                 {true, false, {{"a", "", false, "", "A"}, {"b", "", false, "", "half a file"}}}},
        BodyCase{"only_a_preamble", "no delimiter here\r\n--BOUNDARX", {true, false, {}}},
        BodyCase{"empty_header_section", part("", "x") + END, malformed},
        BodyCase{"no_content_disposition", part("Content-Type: text/plain\r\n", "x") + END,
                 malformed},
        BodyCase{"header_without_colon",
                 part("Content-Disposition: form-data; name=\"a\"\r\nbroken\r\n", "x") + END,
                 malformed},
        BodyCase{"folded_header",
                 part("Content-Disposition: form-data;\r\n name=\"a\"\r\n", "x") + END, malformed},
        BodyCase{"space_before_colon", part("Content-Disposition : form-data; name=a\r\n", "x"),
                 malformed},
        BodyCase{"not_form_data", part("Content-Disposition: attachment; name=\"a\"\r\n", "x"),
                 malformed},
        BodyCase{"no_name", part("Content-Disposition: form-data; filename=\"a.zip\"\r\n", "x"),
                 malformed},
        BodyCase{"unterminated_quote",
                 part("Content-Disposition: form-data; name=\"a; filename=b\r\n", "x"), malformed},
        BodyCase{"junk_after_value", part("Content-Disposition: form-data; name=\"a\" b\r\n", "x"),
                 malformed},
        BodyCase{"two_dispositions",
                 part("Content-Disposition: form-data; name=\"a\"\r\n"
                      "Content-Disposition: form-data; name=\"map\"\r\n",
                      "x"),
                 malformed},
        BodyCase{"junk_after_boundary",
                 part("Content-Disposition: form-data; name=\"a\"\r\n", "A") + "--" + B + "X\r\n",
                 {false, false, {{"a", "", false, "", "A"}}}},
        BodyCase{"single_dash_after_boundary", "--" + B + "-\r\n", malformed},
        BodyCase{"bare_cr_after_boundary", "--" + B + "\rX", malformed},
        BodyCase{"header_section_at_the_limit",
                 part(headers_of_size(MultipartParser::kMaxHeaderBytes), "A") + END,
                 {true, true, {{"a", "", false, "", "A"}}}},
        BodyCase{"header_section_too_long",
                 part(headers_of_size(MultipartParser::kMaxHeaderBytes + 1), "A") + END,
                 malformed}),
    [](const testing::TestParamInfo<BodyCase>& param_info) {
      return std::string(param_info.param.label);
    });

TEST(MultipartParser, HandsOnAChunksContentInOnePiece) {
  // The CR appended to this content stands right before the delimiter's own CRLF. It could look
  // like the start of a delimiter, yet it must arrive together with the rest and not as a second
  // piece.
  const std::string content(100000, 'c');
  const std::string body =
      part("Content-Disposition: form-data; name=\"a\"\r\n", content + "\r") + END;
  MultipartParser parser(B);
  std::vector<std::size_t> pieces;
  EXPECT_TRUE(parser.feed(
      body.data(), body.size(), [](const PartHeaders&) { return true; },
      [&](const char*, std::size_t size) {
        pieces.push_back(size);
        return true;
      }));
  EXPECT_TRUE(parser.complete());
  // The braces make a vector of one element, 100001, not a vector of that many zeros.
  EXPECT_EQ(pieces, std::vector<std::size_t>{content.size() + 1});
}

TEST(MultipartParser, StopsForGoodWhenAHandlerRefuses) {
  const std::string body = part("Content-Disposition: form-data; name=\"a\"\r\n", "AAAA") +
                           part("Content-Disposition: form-data; name=\"b\"\r\n", "BBBB") + END;
  // In {1, -1, 2} the first part passes and the headers of the second are refused, so two parts
  // are seen. In {-1, 0, 1} the headers of the first part pass and its content is refused, so the
  // second is never announced.
  struct Refusal {
    int refusing_part;  // the part whose headers are refused, or -1
    int refusing_data;  // the part whose content is refused, or -1
    int parts_seen;
  };
  for (const Refusal r : {Refusal{0, -1, 1}, Refusal{1, -1, 2}, Refusal{-1, 0, 1}}) {
    MultipartParser parser(B);
    int parts = 0;
    int data_calls = 0;
    // The increment happens whatever the result, so a refused part is counted too; on_data
    // therefore finds the current part's index as parts - 1.
    const auto on_part = [&](const PartHeaders&) { return parts++ != r.refusing_part; };
    const auto on_data = [&](const char*, std::size_t) {
      ++data_calls;
      return parts - 1 != r.refusing_data;
    };
    // The body has 136 bytes and its second part starts at 62, so at 68 that part's headers are
    // still incomplete. Refusing them falls into the second feed(), refusing the first part's
    // headers into the first, after which && skips the second.
    const std::size_t half = body.size() / 2;
    EXPECT_FALSE(parser.feed(body.data(), half, on_part, on_data) &&
                 parser.feed(body.data() + half, body.size() - half, on_part, on_data));
    const int calls_at_refusal = parts + data_calls;
    // The whole valid body is offered again from its start: a parser that had reset itself after
    // the refusal would accept it and call the handlers.
    EXPECT_FALSE(parser.feed(body.data(), body.size(), on_part, on_data));
    EXPECT_FALSE(parser.complete());
    EXPECT_EQ(parts, r.parts_seen);
    EXPECT_EQ(parts + data_calls, calls_at_refusal) << "handlers called after the refusal";
  }
}

// nullopt stands for a Content-Type that yields no usable boundary, whether it is another type,
// lacks the parameter or has a malformed value.
struct BoundaryCase {
  std::string content_type;
  std::optional<std::string> expected;
};

void PrintTo(const BoundaryCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.content_type);
}

class MultipartBoundary : public testing::TestWithParam<BoundaryCase> {};

TEST_P(MultipartBoundary, IsTakenFromTheContentType) {
  EXPECT_EQ(multipart_boundary(GetParam().content_type), GetParam().expected)
      << GetParam().content_type;
}

// The longest boundary accepted; the table also tries it with one more letter, which must be
// refused.
const std::string seventy(70, 'b');

// Names match in any case, and the first of two boundaries wins. Quotes permit inner spaces and
// characters such as ":" and "=", but not "@" or a space at the end; without quotes, "a b" is
// refused. "form-data-x" guards against matching the type by its prefix alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartBoundary,
    testing::Values(
        BoundaryCase{"multipart/form-data; boundary=xyz", "xyz"},
        BoundaryCase{"Multipart/Form-Data;BOUNDARY=xyz", "xyz"},
        BoundaryCase{"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
                     "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        BoundaryCase{"multipart/form-data; boundary=\"a b:c=d?\"", "a b:c=d?"},
        BoundaryCase{" multipart/form-data ; charset=utf-8; boundary = xyz ;", "xyz"},
        BoundaryCase{"multipart/form-data; boundary=first; boundary=second", "first"},
        BoundaryCase{"multipart/form-data; boundary=" + seventy, seventy},
        BoundaryCase{"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
        BoundaryCase{"multipart/form-data", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=\"\"", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=\"ends with space \"", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=\"a@b\"", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=\"unterminated", std::nullopt},
        BoundaryCase{"multipart/form-data; boundary=a b", std::nullopt},
        BoundaryCase{"multipart/mixed; boundary=xyz", std::nullopt},
        BoundaryCase{"multipart/form-data-x; boundary=xyz", std::nullopt},
        BoundaryCase{"application/x-www-form-urlencoded", std::nullopt},
        BoundaryCase{"", std::nullopt}));

}  // namespace
}  // namespace dara
