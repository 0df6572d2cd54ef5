/*
 * Pins the exact bytes of the wire protocol by comparing each encoder's output with a hand-written
 * literal, and each decoder's outcome with the expected variant, state or refusal. Most tests walk
 * a table of cases under SCOPED_TRACE, so a failure names its case. Frames are checked first, both
 * as whole buffers and through the stepwise reader, then text and login decoding, then the result
 * encoders, where typed columns must match the bytes of the same cells given as rows. ASSERT
 * macros guard the accesses that depend on them, such as std::get on an outcome; EXPECT is used
 * where the case can usefully go on.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace vorndb::protocol {
namespace {

using namespace std::string_literals;

// Takes integers rather than a string literal so that zero bytes count as data; a plain C string
// would end at the first one.
std::string bytes_of(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (unsigned b : bytes) out += static_cast<char>(b);
  return out;
}

// Builds a header with no body behind it, which lets a test declare a size such as 4 GiB without
// allocating it.
std::string header_of(std::uint8_t type, std::size_t size) {
  const auto h = encode_header(type, size);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// The lengths are picked so that a wrong byte order shows: 300 is 0x012C, giving 0x01 then 0x2C,
// and 0x010203 puts a different value in each of the three low length bytes.
TEST(PacketFrame, EncodesTypeBigEndianLengthAndPayload) {
  struct Case {
    std::uint8_t type;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {kAuthOk, "OK", bytes_of({0x11, 0, 0, 0, 2}) + "OK"},
      {kQuery, "", bytes_of({0x20, 0, 0, 0, 0})},
      {kResultData, std::string(300, 'x'), bytes_of({0x03, 0, 0, 0x01, 0x2C}) + std::string(300, 'x')},
      {kResultMessage, std::string(0x010203, 'y'),
       bytes_of({0x02, 0, 0x01, 0x02, 0x03}) + std::string(0x010203, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    EXPECT_EQ(encode_frame(c.type, c.payload), c.want);
    // The Packet overload must give the same bytes as the one taking type and payload apart.
    EXPECT_EQ(encode_frame(Packet{c.type, c.payload}), c.want);
  }
}

TEST(PacketFrame, WriterTakesLengthModuloTwoToThe32) {
  // 2^32 + 5 leaves 5 once the upper bits are dropped. The writer enforces no limit of its own, so
  // a caller must keep payloads in range. The shift needs a 64-bit size_t.
  EXPECT_EQ(header_of(kResultData, (std::size_t{1} << 32) + 5), bytes_of({0x03, 0, 0, 0, 5}));
  EXPECT_EQ(header_of(kResultData, 0xFFFFFFFFu), bytes_of({0x03, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(PacketFrame, HeaderAcceptsUpToTenMebibytes) {
  struct Case {
    std::uint32_t size;
    bool accepted;
  };
  // 10 MiB is 10 x 1,048,576 = 10,485,760, so the table has the last accepted size and the first
  // refused one side by side. 0x7FFFFFFF and 0xFFFFFFFF would catch a length handled as a signed
  // number.
  const Case cases[] = {
      {0, true}, {1, true}, {10'485'759, true}, {10'485'760, true},
      {10'485'761, false}, {0x7FFFFFFF, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto raw = encode_header(kQuery, c.size);
    const auto h = parse_header(raw);
    // Must be an ASSERT: the branches below read either the value or the error, and only the
    // matching one exists.
    ASSERT_EQ(h.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(h->packet_type, kQuery);
      EXPECT_EQ(h->payload_size, c.size);
    } else {
      EXPECT_EQ(h.error().message, "Packet too large");
      EXPECT_EQ(h.error().code, ErrorCode::kCorruption);
    }
  }
}

TEST(PacketFrame, DecodeAsksForMoreUntilTheWholeFrameIsThere) {
  const std::string frame = encode_frame(kQuery, "SELECT 1");
  // Stops one short of the full size, so each prefix is incomplete, the empty one included.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    const auto out = decode_frame(std::string_view(frame).substr(0, n));
    ASSERT_TRUE(std::holds_alternative<NeedMoreBytes>(out));
    // The frame has 5 + 8 = 13 bytes. With 4 bytes present the length is still unknown and the
    // answer is 5; with 5 present the length can be read and the answer becomes 13.
    EXPECT_EQ(std::get<NeedMoreBytes>(out).at_least, n < kHeaderBytes ? kHeaderBytes : frame.size());
  }
  const auto out = decode_frame(frame);
  ASSERT_TRUE(std::holds_alternative<DecodedFrame>(out));
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(std::get<DecodedFrame>(out).packet, (Packet{kQuery, "SELECT 1"}));
  EXPECT_EQ(std::get<DecodedFrame>(out).consumed, frame.size());
}

TEST(PacketFrame, DecodeTakesOneFrameAtATimeFromAStream) {
  // The empty payload in the middle checks that a frame of only five bytes is consumed exactly.
  // The last packet starts with a zero byte, kept by the s suffix, and holds 0xFF, so the payload
  // must pass through as raw bytes.
  const std::vector<Packet> sent = {
      {kAuthRequest, encode_login("admin", "pw", "sig")},
      {kQuery, ""},
      {0x7F, "\0\x01\xFF"s},
  };
  std::string stream;
  for (const Packet& p : sent) stream += encode_frame(p);
  std::vector<Packet> got;
  std::string_view rest = stream;
  while (!rest.empty()) {
    auto out = decode_frame(rest);
    ASSERT_TRUE(std::holds_alternative<DecodedFrame>(out));
    auto& frame = std::get<DecodedFrame>(out);
    got.push_back(frame.packet);
    // The next frame starts where this one ended, so consumed has to cover header and payload. A
    // value of zero would make the loop endless, and one beyond the rest would break the
    // precondition of remove_prefix.
    rest.remove_prefix(frame.consumed);
  }
  EXPECT_EQ(got, sent);
}

TEST(PacketFrame, DecodeRefusesOversizedFrameFromItsHeaderAlone) {
  // Only the header is present: the body of an oversized frame is never waited for.
  const auto out = decode_frame(header_of(kQuery, 10'485'761));
  ASSERT_TRUE(std::holds_alternative<FrameTooLarge>(out));
  EXPECT_EQ(std::get<FrameTooLarge>(out).declared_size, 10'485'761u);

  // One byte less is acceptable, so the answer turns into a request for the whole frame: 5 +
  // 10,485,760 = 10,485,765 bytes.
  const auto at_limit = decode_frame(header_of(kQuery, 10'485'760));
  ASSERT_TRUE(std::holds_alternative<NeedMoreBytes>(at_limit));
  EXPECT_EQ(std::get<NeedMoreBytes>(at_limit).at_least, kHeaderBytes + 10'485'760);
}

TEST(PacketFrame, DecodesFrameOfExactlyTheLimit) {
  const std::string payload(kMaxPayloadBytes, 'z');
  // The encoded frame is a temporary that is gone after this statement; the outcome stays usable
  // because its Packet owns a copy of the payload.
  const auto out = decode_frame(encode_frame(kQuery, payload));
  ASSERT_TRUE(std::holds_alternative<DecodedFrame>(out));
  EXPECT_EQ(std::get<DecodedFrame>(out).packet.payload.size(), kMaxPayloadBytes);
}

// Feeds `bytes` to a reader in the pieces it asks for; stops when it is done, refuses, or the
// bytes run out. Returns the pieces it asked for and how many bytes it took.
struct Fed {
  // Includes a piece that was asked for but could not be filled, so the sum may be larger than
  // taken.
  std::vector<std::size_t> pieces;
  std::size_t taken = 0;
};
Fed feed(FrameReader& reader, std::string_view bytes) {
  Fed fed;
  using State = FrameReader::State;
  // next() may be called only in these two states; the other three end the exchange.
  while (reader.state() == State::kHeader || reader.state() == State::kPayload) {
    const std::span<std::uint8_t> into = reader.next();
    fed.pieces.push_back(into.size());
    // A short piece is left unfilled and filled() is not called, so the reader stays in its state
    // as if waiting for the stream. The subtraction cannot wrap, because taken grows only by
    // amounts that passed this check.
    if (bytes.size() - fed.taken < into.size()) break;
    std::memcpy(into.data(), bytes.data() + fed.taken, into.size());
    fed.taken += into.size();
    // Without this call next() would return the same span again and the following bytes would
    // overwrite these.
    reader.filled();
  }
  return fed;
}

TEST(PacketFrameReader, DecidesFromTheHeaderAloneAndReadsWhatFits) {
  using State = FrameReader::State;
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::uint32_t declared;
    State state;  // after the header and whatever payload fits
  };
  // Two limits are in play. 4097 is legal for the protocol but above the login limit, giving
  // kTooLarge; 10,485,761 breaks both limits and must report kBadHeader, so the protocol's limit
  // takes precedence.
  const Case cases[] = {
      {"empty payload", kMaxLoginPayloadBytes, 0, State::kDone},
      {"login at its limit", kMaxLoginPayloadBytes, 4096, State::kDone},
      {"login one byte over", kMaxLoginPayloadBytes, 4097, State::kTooLarge},
      {"login declaring 10 MiB", kMaxLoginPayloadBytes, 10'485'760, State::kTooLarge},
      {"over every limit", kMaxLoginPayloadBytes, 10'485'761, State::kBadHeader},
      {"over every limit, statement reader", kMaxPayloadBytes, 0xFFFFFFFF, State::kBadHeader},
      {"statement at the limit", kMaxPayloadBytes, 10'485'760, State::kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sizes the protocol forbids get no body, which avoids building 4 GiB for 0xFFFFFFFF. The
    // refused 4097 and 10 MiB logins do get one, so taking only the header there shows that the
    // waiting body was left alone.
    const std::string payload(c.declared <= kMaxPayloadBytes ? c.declared : 0, 'p');
    const std::string bytes = header_of(kQuery, c.declared) + payload;
    FrameReader reader(c.limit);
    const Fed fed = feed(reader, bytes);
    EXPECT_EQ(reader.state(), c.state);
    if (c.state == State::kDone) {
      EXPECT_EQ(fed.taken, bytes.size());
      EXPECT_EQ(reader.take(), (Packet{kQuery, payload}));
    } else {
      // Refused with the header read and nothing reserved for the payload.
      EXPECT_EQ(fed.taken, kHeaderBytes);
      EXPECT_EQ(reader.reserved(), 0u);
    }
  }
}

TEST(PacketFrameReader, PayloadStorageGrowsOnlyAsBytesArrive) {
  // 1 MiB in pieces of 64 KiB, 64 KiB, 128 KiB, 256 KiB, 512 KiB: each at most what arrived.
  const std::string payload(1 << 20, 'q');
  const std::string bytes = encode_frame(kQuery, payload);
  FrameReader reader(kMaxPayloadBytes);
  const Fed fed = feed(reader, bytes);
  ASSERT_EQ(reader.state(), FrameReader::State::kDone);
  // After the first 64 KiB each piece may equal what has arrived, so the total doubles: 64, 128,
  // 256, 512, then 1024 KiB. The leading entry is the five-byte header.
  EXPECT_EQ(fed.pieces, (std::vector<std::size_t>{kHeaderBytes, 64 << 10, 64 << 10, 128 << 10,
                                                   256 << 10, 512 << 10}));
  EXPECT_EQ(reader.take().payload, payload);

  // A client that declares 10 MiB and sends 100 KiB: the reader holds 128 KiB and waits.
  FrameReader held(kMaxPayloadBytes);
  const std::string cut = encode_frame(kQuery, std::string(kMaxPayloadBytes, 'r'))
                              .substr(0, kHeaderBytes + 100 * 1024);
  // The first 64 KiB piece is filled; the second also asks for 64 KiB, but only 100 - 64 = 36 KiB
  // are left, so feed stops there.
  feed(held, cut);
  EXPECT_EQ(held.state(), FrameReader::State::kPayload);
  // Counts completed pieces only: the 36 KiB that did not fill a piece are not included.
  EXPECT_EQ(held.arrived(), 64u << 10);
  EXPECT_EQ(held.reserved(), 128u << 10);
}

// One replacement covers the longest prefix that could still have become a valid character. E2 82
// is such a prefix, hence one; C0 can never start a character and E0 cannot be followed by 80, so
// there each byte is replaced on its own.
TEST(PacketText, DecodesUtf8Leniently) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  };
  // The literals such as "a\x80" "b" are split because a hex escape would otherwise swallow the
  // following letter as another digit.
  const Case cases[] = {
      {"", ""},
      {"SELECT * FROM t", "SELECT * FROM t"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"},
      {"a\0b"s, "a\0b"s},
      {"\xFF", fffd},
      {"a\x80" "b", "a" + fffd + "b"},
      {"\xE2\x82" "A", fffd + "A"},                   // cut-short sequence: one replacement
      {"x\xE2\x82", "x" + fffd},                      // cut short by the end of the text
      {"\xC0\xAF", fffd + fffd},                      // overlong lead byte
      {"\xE0\x80\x80", fffd + fffd + fffd},           // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},           // surrogate
      {"\xF0\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},
      {"\xF5\xC3\xA9", fffd + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(decode_utf8_lossy(c.in), c.want);
  }
}

// Only the first two zero bytes separate fields, so a zero in the password ends it early: u, p, q,
// sig gives the password p and the signature q, zero, sig. Empty fields are valid, while a single
// separator gives nullopt.
TEST(PacketLogin, SplitsAtTheFirstTwoZeroBytes) {
  struct Case {
    std::string payload;
    std::optional<LoginRequest> want;
  };
  const Case cases[] = {
      {"admin\0secret\0vorndb-rust-driver-v1"s,
       LoginRequest{"admin", "secret", "vorndb-rust-driver-v1"}},
      {"\0\0"s, LoginRequest{"", "", ""}},
      {"u\0p\0sig\0"s, LoginRequest{"u", "p", "sig\0"s}},        // trailing zero stays
      {"u\0p\0q\0sig"s, LoginRequest{"u", "p", "q\0sig"s}},      // zero in the password shifts
      {"u\xFF\0p\0s"s, LoginRequest{"u\xEF\xBF\xBD", "p", "s"}},  // decoded leniently
      {"admin\0secret"s, std::nullopt},
      {"adminsecret"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    EXPECT_EQ(parse_login(c.payload), c.want);
  }
}

TEST(PacketLogin, EncodesFieldsJoinedByZeroBytes) {
  EXPECT_EQ(encode_login("admin", "pw", "vorndb-rust-driver-v1"),
            "admin\0pw\0vorndb-rust-driver-v1"s);
  // The round trip holds for a user and password without zero bytes; one inside either would move
  // the split.
  const auto back = parse_login(encode_login("a", "b", "c"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (LoginRequest{"a", "b", "c"}));
}

TEST(PacketJson, EscapesStringsExactly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f\x0b\x1b"s, R"("\u0001\u001f\u000b\u001b")"},
      {"\0"s, R"("\u0000")"},
      {"a/b", R"("a/b")"},
      {"\x7F", "\"\x7F\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},  // never emits invalid UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The three leading arguments are the same for every row; the expected texts depend on the cell
// values alone.
Row make_row(std::vector<Value> values) { return Row(1, 1, 0, std::move(values)); }

// In this form a null cell and the text "NULL" look the same to the client, since every cell is a
// string. The typed table further down keeps them apart.
TEST(PacketResult, TableIsCompactJsonWithMembersInOrder) {
  const std::vector<std::string> headers = {"Database"};
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<Row> rows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one row", headers, {make_row({Value::from_text("system")})},
       R"({"data":[["system"]],"headers":["Database"],"type":"table"})"},
      {"no rows", headers, {}, R"({"data":[],"headers":["Database"],"type":"table"})"},
      {"no headers", {}, {}, R"({"data":[],"headers":[],"type":"table"})"},
      {"every cell a string",
       {"id", "name", "ok", "score"},
       {make_row({Value::from_int(1), Value::from_text("a\"b"), Value::from_bool(true),
                  Value::from_double(2.5)}),
        make_row({Value::from_int(-2), Value::null(), Value::from_bool(false), Value::null()})},
       R"({"data":[["1","a\"b","true","2.5"],["-2","NULL","false","NULL"]],)"
       R"("headers":["id","name","ok","score"],"type":"table"})"},
      {"escaped header", {"a\nb", "\xC3\xA9/"}, {make_row({Value::from_text("x\\y"), Value::from_text("\t")})},
       R"({"data":[["x\\y","\t"]],"headers":["a\nb",")" "\xC3\xA9" R"(/"],"type":"table"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packet p = encode_table_result(c.headers, c.rows);
    EXPECT_EQ(p.packet_type, kResultData);
    EXPECT_EQ(p.payload, c.want);
  }
  // The lengths confirm that there is no whitespace or trailing line feed: the cell ["system"]
  // takes 10 bytes, which is the difference between 59 and 49.
  EXPECT_EQ(encode_table_result(headers, std::vector<Row>{make_row({Value::from_text("system")})})
                .payload.size(),
            59u);
  EXPECT_EQ(encode_table_result(headers, std::vector<Row>{}).payload.size(), 49u);
}

TEST(PacketResult, TableFromValueListsMatchesTableFromRows) {
  const std::vector<std::string> headers = {"a", "b"};
  const std::vector<std::vector<Value>> values = {{Value::from_int(1), Value::from_text("x")},
                                                  {Value::from_int(2), Value::null()}};
  std::vector<Row> rows;
  // Copies each list, because the originals are encoded as well just below.
  for (const auto& v : values) rows.push_back(make_row(v));
  EXPECT_EQ(encode_table_result(headers, values), encode_table_result(headers, rows));
}

// Typed columns give the bytes the same cells give as rows, in both answers, for results small
// and large enough to be written in two halves; a column of only NULLs stays of unknown type.
TEST(PacketResult, ColumnsGiveTheBytesOfTheSameRows) {
  const std::vector<std::string> headers = {"k", "n", "s", "none"};
  // kNull means that the statement does not know the type, so the answer must find it in the cells
  // of n, s and none.
  const std::vector<Value::Kind> kinds = {Value::Kind::kInt, Value::Kind::kNull,
                                          Value::Kind::kNull, Value::Kind::kNull};
  // Covers no rows, a few rows, two neighbouring counts around 2^14, and an odd count that cannot
  // be cut into equal halves.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3},
                                   std::size_t{16383}, std::size_t{16384}, std::size_t{40001}}) {
    SCOPED_TRACE(count);
    // The kind a column was built with must not leak into the typed answer: none is built as a
    // double column yet is reported as "NULL", and so are n and s when there are no rows.
    std::vector<ResultColumn> columns = {ResultColumn(Value::Kind::kInt),
                                         ResultColumn(Value::Kind::kInt),
                                         ResultColumn(Value::Kind::kDouble),
                                         ResultColumn(Value::Kind::kDouble)};
    std::vector<std::vector<Value>> rows;
    // The nulls fall on different rows per column. Row 0 of s is null, so its type is found only
    // at row 1, and with a single row it stays "NULL". Column n alternates the longest 32-bit text
    // with short ones, so cell widths vary.
    for (std::size_t r = 0; r < count; ++r) {
      const auto i = static_cast<std::int32_t>(r);
      std::vector<Value> row = {
          r % 7 == 3 ? Value::null() : Value::from_int(i - 20000),
          Value::from_int(i % 2 == 0 ? std::numeric_limits<std::int32_t>::min() : i),
          r % 5 == 0 ? Value::null() : Value::from_double(static_cast<double>(i) / 3 - 1e6),
          Value::null()};
      // A null is accepted whatever the column's kind. This has to come before the row is moved
      // away.
      for (std::size_t c = 0; c < row.size(); ++c) ASSERT_TRUE(columns[c].push(row[c]));
      rows.push_back(std::move(row));
    }
    const Packet table = encode_table_columns(headers, columns);
    EXPECT_EQ(table, encode_table_result(headers, rows));
    // Every row once, in order, across the two halves.
    const auto data = nlohmann::json::parse(table.payload).at("data");
    // Stops here on a wrong count, so that the loop below does not index past the end of the
    // array.
    ASSERT_EQ(data.size(), count);
    for (std::size_t r = 0; r < count; ++r) {
      // The non-null values of the first column are all different, so a lost, repeated or swapped
      // row shows up as a mismatch.
      ASSERT_EQ(data[r].at(0).get<std::string>(), rows[r][0].to_string()) << r;
    }
    EXPECT_EQ(encode_typed_columns(headers, kinds, columns), encode_typed_table(headers, kinds, rows));
  }
  // A cell of another kind is refused and leaves the column as it was.
  ResultColumn ints(Value::Kind::kInt);
  EXPECT_TRUE(ints.push(Value::from_int(1)));
  // push does not convert: neither a double nor a text that spells a number enters an integer
  // column.
  EXPECT_FALSE(ints.push(Value::from_double(1.5)));
  EXPECT_FALSE(ints.push(Value::from_text("2")));
  EXPECT_EQ(ints.size(), 1u);
}

// Nothing is escaped in this form, so a line feed inside a text looks like the end of a row. A row
// without cells still gives its own empty line.
TEST(PacketResult, RowsAreLinesOfCommaSeparatedTexts) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two rows",
       {make_row({Value::from_int(1), Value::from_text("a")}),
        make_row({Value::from_int(2), Value::from_text("b")})},
       "1, a\n2, b\n"},
      {"no rows", {}, ""},
      {"null and empty row", {make_row({Value::null()}), make_row({})}, "NULL\n\n"},
      {"text kept as is", {make_row({Value::from_text("q\"\n")})}, "q\"\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packet p = encode_rows_result(c.rows);
    EXPECT_EQ(p.packet_type, kResultData);
    EXPECT_EQ(p.payload, c.want);
  }
}

TEST(PacketResult, MessageTravelsUnchanged) {
  const std::string text = "Syntax Err: unexpected \"x\"\n\xC3\xA9";
  EXPECT_EQ(encode_message_result(text), (Packet{kResultMessage, text}));
  // The message is 25 characters long, which is the last byte of the header.
  EXPECT_EQ(encode_frame(encode_message_result("Query OK. 1 row affected.")),
            bytes_of({0x02, 0, 0, 0, 25}) + "Query OK. 1 row affected.");
}

// ---- Structured exchange ----------------------------------------------------------------------

TEST(StructuredRequest, ParamsBecomeTypedValues) {
  auto parsed = parse_structured_request(
      R"({"sql":"SELECT $1","params":[null,true,false,7,-2147483648,2147483647,2147483648,)"
      R"(-2147483649,18446744073709551615,2.5,-0.0,1e300,"it's \"q\"","","caf\u00e9"]})");
  ASSERT_TRUE(std::holds_alternative<StructuredRequest>(parsed));
  const auto& req = std::get<StructuredRequest>(parsed);
  EXPECT_EQ(req.sql, "SELECT $1");
  // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
  // int. 18446744073709551615 is 2^64 - 1, which a double can hold only rounded, to 2^64.
  const std::vector<Value> want = {
      Value::null(),          Value::from_bool(true),        Value::from_bool(false),
      Value::from_int(7),     Value::from_int(-2147483647 - 1), Value::from_int(2147483647),
      Value::from_double(2147483648.0),  // beyond 32 bits: a DOUBLE, as the literal would be
      Value::from_double(-2147483649.0), Value::from_double(18446744073709551615.0),
      Value::from_double(2.5), Value::from_double(-0.0), Value::from_double(1e300),
      Value::from_text("it's \"q\""), Value::from_text(""), Value::from_text("caf\xC3\xA9"),
  };
  EXPECT_EQ(req.params, want);
}

TEST(StructuredRequest, ParamsMayBeLeftOut) {
  auto parsed = parse_structured_request(R"({"sql":"SHOW DATABASES"})");
  ASSERT_TRUE(std::holds_alternative<StructuredRequest>(parsed));
  // Leaving the member out gives the same result as an empty array.
  EXPECT_TRUE(std::get<StructuredRequest>(parsed).params.empty());
}

TEST(StructuredRequest, MalformedRequestsAreRefusedWithTheirCode) {
  struct Case {
    std::string name;
    std::string payload;
    std::string code;
    std::string message_part;
  };
  // Brackets that match but nest 200,000 deep. The refusal has to come from the outermost value
  // not being an object; a parser recursing once per level could run out of stack here.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // One value to start with and 65,535 added by the loop make 65,536, one above kMaxParameters.
  std::string many = R"({"sql":"x","params":[0)";
  for (int i = 1; i < 65536; ++i) many += ",0";
  many += "]}";
  // Invalid UTF-8 is refused here, whereas the login replaces it. Parameters are numbered from 1
  // in messages, so [1,[2]] blames $2, and a nested array is blamed on the parameter that holds
  // it.
  const std::vector<Case> cases = {
      {"empty", "", "08P01", "not a JSON text"},
      {"not JSON", "SELECT 1", "08P01", "not a JSON text"},
      {"cut short", R"({"sql":"SELECT 1")", "08P01", "not a JSON text"},
      {"invalid UTF-8 in a string", "{\"sql\":\"\xFF\"}", "08P01", "not a JSON text"},
      {"trailing text", R"({"sql":"SELECT 1"} x)", "08P01", "not a JSON text"},
      {"number beyond a double", R"({"sql":"x","params":[1e400]})", "08P01", "not a JSON text"},
      {"lone surrogate escape", R"({"sql":"x","params":["\ud800"]})", "08P01", "surrogate"},
      {"an array", R"(["SELECT 1"])", "08P01", "must be a JSON object"},
      {"deeply nested", deep, "08P01", "must be a JSON object"},
      {"no sql", R"({"params":[]})", "08P01", "\"sql\" is missing"},
      {"sql not a string", R"({"sql":1})", "08P01", "\"sql\" must be a string"},
      {"params not an array", R"({"sql":"x","params":{}})", "08P01", "\"params\" must be"},
      {"unknown member", R"({"sql":"x","param":[]})", "08P01", "unknown member \"param\""},
      {"array parameter", R"({"sql":"x","params":[1,[2]]})", "22023", "Parameter $2"},
      {"object parameter", R"({"sql":"x","params":[{}]})", "22023", "Parameter $1"},
      {"params twice", R"({"sql":"x","params":[1],"params":[2]})", "08P01", "appears twice"},
      {"sql an array", R"({"sql":["x"]})", "08P01", "\"sql\" must be a string"},
      {"deep params", R"({"sql":"x","params":[1,[[[[]]]]]})", "22023", "Parameter $2"},
      {"too many values", many, "54000", "at most 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_structured_request(c.payload);
    ASSERT_TRUE(std::holds_alternative<RequestRefusal>(parsed));
    const auto& refusal = std::get<RequestRefusal>(parsed);
    EXPECT_EQ(refusal.code, c.code);
    // Only a characteristic part is compared, so the rest of the wording may change; the code and
    // the "Error: " prefix may not.
    EXPECT_NE(refusal.message.find(c.message_part), std::string::npos) << refusal.message;
    EXPECT_TRUE(refusal.message.starts_with("Error: ")) << refusal.message;
  }
}

TEST(StructuredAnswer, ErrorAndCompletionAreCompactJson) {
  EXPECT_EQ(encode_error("23505", "Duplicate PK: 'a\"\\'"),
            (Packet{kResultError, R"({"code":"23505","message":"Duplicate PK: 'a\"\\'"})"}));
  EXPECT_EQ(encode_completion("Inserted 2 rows", 2),
            (Packet{kResultCompletion, R"({"message":"Inserted 2 rows","rows_affected":2})"}));
  // No count travels as null, which a client can tell from a count of 0.
  EXPECT_EQ(encode_completion("Database changed to 'd'.", std::nullopt),
            (Packet{kResultCompletion,
                    R"({"message":"Database changed to 'd'.","rows_affected":null})"}));
}

TEST(StructuredAnswer, EveryKindHasItsJsonForm) {
  struct Case {
    Value value;
    std::string json;
    std::string type;
  };
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no NaN or infinity, so those travel as strings. A float is written in its own
  // precision, 1.1 and not the longer digits of its double value. 1e21 is spelled out without an
  // exponent, and a fraction of 120,000,000 ns prints as .120 while 1 ns needs all nine digits.
  const std::vector<Case> cases = {
      {Value::null(), "null", "NULL"},
      {Value::from_int(-2147483647 - 1), "-2147483648", "INT"},
      {Value::from_float(1.1f), "1.1", "FLOAT"},
      {Value::from_float(nan_f), "\"NaN\"", "FLOAT"},
      {Value::from_double(0.1), "0.1", "DOUBLE"},
      {Value::from_double(-0.0), "-0", "DOUBLE"},
      {Value::from_double(1e21), "1000000000000000000000", "DOUBLE"},
      {Value::from_double(inf), "\"Infinity\"", "DOUBLE"},
      {Value::from_double(-inf), "\"-Infinity\"", "DOUBLE"},
      {Value::from_bool(true), "true", "BOOL"},
      {Value::from_text("NULL"), "\"NULL\"", "TEXT"},
      {Value::from_text("a\"b\\c\n"), R"("a\"b\\c\n")", "TEXT"},
      {Value::from_timestamp(*Timestamp::from_fields(2024, 2, 29, 23, 59, 58, 120'000'000)),
       "\"2024-02-29 23:59:58.120\"", "TIMESTAMP"},
      {Value::from_timestamp(*Timestamp::from_fields(-1, 1, 1, 0, 0, 0, 1)),
       "\"-0001-01-01 00:00:00.000000001\"", "TIMESTAMP"},
      {Value::from_uuid("123e4567-e89b-12d3-a456-426614174000"),
       "\"123e4567-e89b-12d3-a456-426614174000\"", "UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    append_json_value(out, c.value);
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(column_type_name(c.value.kind()), c.type);
  }
}

TEST(StructuredAnswer, TableTypesComeFromTheStatementThenFromTheValues) {
  const std::vector<std::string> headers = {"id", "note", "sum", "none"};
  // The statement knows the first two; the third is told by its first non-null value; the
  // fourth holds only NULL and stays unknown.
  const std::vector<Value::Kind> kinds = {Value::Kind::kInt, Value::Kind::kText,
                                          Value::Kind::kNull, Value::Kind::kNull};
  // The sum column is null in the first row, so its type has to come from 2.5 in the second. The
  // text "NULL" must stay a quoted string beside the real nulls.
  const std::vector<std::vector<Value>> rows = {
      {Value::from_int(1), Value::null(), Value::null(), Value::null()},
      {Value::from_int(2), Value::from_text("NULL"), Value::from_double(2.5), Value::null()},
  };
  EXPECT_EQ(encode_typed_table(headers, kinds, rows).payload,
            R"({"columns":[{"name":"id","type":"INT"},{"name":"note","type":"TEXT"},)"
            R"({"name":"sum","type":"DOUBLE"},{"name":"none","type":"NULL"}],)"
            R"("rows":[[1,null,null,null],[2,"NULL",2.5,null]]})");
  // No rows: the known types still travel.
  EXPECT_EQ(encode_typed_table(headers, kinds, {}).payload,
            R"({"columns":[{"name":"id","type":"INT"},{"name":"note","type":"TEXT"},)"
            R"({"name":"sum","type":"NULL"},{"name":"none","type":"NULL"}],"rows":[]})");
  EXPECT_EQ(encode_typed_table(headers, kinds, {}).packet_type, kResultTable);
}

}  // namespace
}  // namespace vorndb::protocol
