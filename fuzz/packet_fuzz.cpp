// Fuzz target: the bytes a client sends first, as the server reads them: one frame, then the
// login payload of an AUTH_REQUEST; plus the lenient UTF-8 decoding of any payload.
// Invariants checked on every input:
// - decode_frame never reads past the buffer, asks for more bytes only when the frame is
//   incomplete, refuses exactly the declared lengths above the limit, and a decoded frame
//   encodes back to the bytes it came from;
// - decode_utf8_lossy gives valid UTF-8, keeps valid input unchanged and is idempotent;
// - a parsed login has valid UTF-8 fields, user and password without zero bytes, and encodes
//   back to the lossily decoded payload;
// - the server's stepwise reader, with the login limit and with the statement limit, decides
//   as decode_frame does, refuses a length above its limit after the header alone, takes no
//   byte past the frame, and never holds more payload storage than max(64 KiB, 2 x arrived).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "fuzz_util.h"
#include "protocol/packet.h"
#include "types/record.h"

namespace {

using namespace vorndb;
using namespace vorndb::protocol;

void check_lossy(std::string_view bytes) {
  const std::string decoded = decode_utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(decoded), "decode_utf8_lossy gave invalid UTF-8");
  if (is_valid_utf8(bytes)) FUZZ_CHECK(decoded == bytes, "valid UTF-8 was changed");
  FUZZ_CHECK(decode_utf8_lossy(decoded) == decoded, "decode_utf8_lossy is not idempotent");
}

void check_login(std::string_view payload) {
  const std::optional<LoginRequest> login = parse_login(payload);
  const std::string lossy = decode_utf8_lossy(payload);
  const std::size_t zeros = static_cast<std::size_t>(std::count(lossy.begin(), lossy.end(), '\0'));
  FUZZ_CHECK(login.has_value() == (zeros >= 2), "login accepted with fewer than two zero bytes, "
                                                "or refused with two");
  if (!login) return;
  FUZZ_CHECK(is_valid_utf8(login->user) && is_valid_utf8(login->password) &&
                 is_valid_utf8(login->signature),
             "login field is not valid UTF-8");
  FUZZ_CHECK(login->user.find('\0') == std::string::npos &&
                 login->password.find('\0') == std::string::npos,
             "user or password holds a zero byte");
  FUZZ_CHECK(encode_login(login->user, login->password, login->signature) == lossy,
             "login does not encode back to its payload");
}

// Feeds the input to a FrameReader in the pieces it asks for, as the server's read loop does.
void check_reader(std::span<const std::uint8_t> input, std::uint32_t limit) {
  using State = FrameReader::State;
  FrameReader reader(limit);
  std::size_t taken = 0;
  while (reader.state() == State::kHeader || reader.state() == State::kPayload) {
    const std::span<std::uint8_t> into = reader.next();
    FUZZ_CHECK(!into.empty(), "the reader asks for nothing");
    FUZZ_CHECK(reader.reserved() <= std::max(kFirstPayloadStep, 2 * reader.arrived()),
               "payload storage runs ahead of the bytes that arrived");
    if (input.size() - taken < into.size()) return;  // the client stops sending
    std::copy_n(input.data() + taken, into.size(), into.data());
    taken += into.size();
    reader.filled();
  }
  const DecodeOutcome whole = decode_frame(input);
  switch (reader.state()) {
    case State::kBadHeader:
      FUZZ_CHECK(std::holds_alternative<FrameTooLarge>(whole) && taken == kHeaderBytes,
                 "reader refused a header decode_frame accepts, or read past it");
      break;
    case State::kTooLarge:
      FUZZ_CHECK(reader.declared() > limit && taken == kHeaderBytes && reader.reserved() == 0,
                 "reader refused within its limit, read payload, or reserved storage");
      break;
    default: {
      FUZZ_CHECK(reader.declared() <= limit, "reader took a frame above its limit");
      const auto* frame = std::get_if<DecodedFrame>(&whole);
      FUZZ_CHECK(frame != nullptr && frame->consumed == taken &&
                     reader.take() == frame->packet,
                 "reader and decode_frame read different frames");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> buffer(data, size);
  const std::string_view text = fuzz::as_text(data, size);

  const DecodeOutcome outcome = decode_frame(buffer);
  FUZZ_CHECK(outcome.index() == decode_frame(text).index(), "span and text decode differently");
  if (const auto* more = std::get_if<NeedMoreBytes>(&outcome)) {
    FUZZ_CHECK(more->at_least > size, "asks for bytes it already has");
    if (size >= kHeaderBytes) {
      const auto header = parse_header(buffer.first<kHeaderBytes>());
      FUZZ_CHECK(header.ok() && more->at_least == kHeaderBytes + header->payload_size,
                 "needs a different length than the header declares");
    }
  } else if (const auto* big = std::get_if<FrameTooLarge>(&outcome)) {
    FUZZ_CHECK(big->declared_size > kMaxPayloadBytes, "refused a frame within the limit");
    FUZZ_CHECK(size >= kHeaderBytes, "refused a frame before reading its header");
    const auto header = parse_header(buffer.first<kHeaderBytes>());
    FUZZ_CHECK(!header.ok() && header.error().message == kPacketTooLarge,
               "parse_header accepts what decode_frame refuses");
  } else {
    const auto& frame = std::get<DecodedFrame>(outcome);
    FUZZ_CHECK(frame.consumed == kHeaderBytes + frame.packet.payload.size() && frame.consumed <= size,
               "consumed bytes do not match the frame");
    FUZZ_CHECK(encode_frame(frame.packet) == text.substr(0, frame.consumed),
               "decoded frame does not encode back to its bytes");
    // What the server does with its first packet.
    if (frame.packet.packet_type == kAuthRequest) check_login(frame.packet.payload);
    check_lossy(frame.packet.payload);
  }

  check_reader(buffer, kMaxLoginPayloadBytes);
  check_reader(buffer, kMaxPayloadBytes);
  check_login(text);
  check_lossy(text);
  return 0;
}
