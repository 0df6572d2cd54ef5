#include "protocol/packet.h"

#include <algorithm>
#include <cstring>

namespace vorndb::protocol {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the bytes there are
// ill-formed; `bad_len` then receives the length of the maximal ill-formed subsequence (>= 1).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t& bad_len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool in_range = i + k < text.size() && byte(i + k) >= (k == 1 ? lo : 0x80) &&
                          byte(i + k) <= (k == 1 ? hi : 0xBF);
    if (!in_range) {
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

void append_row_line(std::string& out, std::span<const Value> values) {
  bool first = true;
  for (const Value& v : values) {
    if (!first) out += ", ";
    first = false;
    out += v.to_string();
  }
  out += '\n';
}

}  // namespace

std::array<std::uint8_t, kHeaderBytes> encode_header(std::uint8_t packet_type,
                                                     std::size_t payload_size) {
  const auto n = static_cast<std::uint32_t>(payload_size);  // modulo 2^32 by definition
  return {packet_type, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::string encode_frame(std::uint8_t packet_type, std::string_view payload) {
  const auto header = encode_header(packet_type, payload.size());
  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(payload);
  return out;
}

Result<FrameHeader> parse_header(std::span<const std::uint8_t, kHeaderBytes> header) {
  FrameHeader h;
  h.packet_type = header[0];
  h.payload_size = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                   (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  if (h.payload_size > kMaxPayloadBytes) {
    return Error{ErrorCode::kCorruption, std::string(kPacketTooLarge)};
  }
  return h;
}

DecodeOutcome decode_frame(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kHeaderBytes) return NeedMoreBytes{kHeaderBytes};
  const auto header = parse_header(buffer.first<kHeaderBytes>());
  if (!header) {
    const std::uint32_t declared = (std::uint32_t{buffer[1]} << 24) |
                                   (std::uint32_t{buffer[2]} << 16) |
                                   (std::uint32_t{buffer[3]} << 8) | std::uint32_t{buffer[4]};
    return FrameTooLarge{declared};
  }
  const std::size_t total = kHeaderBytes + header->payload_size;
  if (buffer.size() < total) return NeedMoreBytes{total};
  DecodedFrame frame;
  frame.packet.packet_type = header->packet_type;
  frame.packet.payload.assign(reinterpret_cast<const char*>(buffer.data()) + kHeaderBytes,
                              header->payload_size);
  frame.consumed = total;
  return frame;
}

std::span<std::uint8_t> FrameReader::next() {
  if (state_ == State::kHeader) return header_;
  // kPayload: grow by the next piece (at least one byte is still to come).
  const std::size_t step = std::min<std::size_t>(declared_ - arrived_,
                                                 std::max(kFirstPayloadStep, arrived_));
  if (packet_.payload.size() == arrived_) packet_.payload.resize(arrived_ + step);
  return {reinterpret_cast<std::uint8_t*>(packet_.payload.data()) + arrived_,
          packet_.payload.size() - arrived_};
}

void FrameReader::filled() {
  if (state_ == State::kHeader) {
    const auto header = parse_header(header_);
    if (!header) {
      state_ = State::kBadHeader;
      return;
    }
    packet_.packet_type = header->packet_type;
    declared_ = header->payload_size;
    if (declared_ > limit_) {
      state_ = State::kTooLarge;
    } else {
      state_ = declared_ == 0 ? State::kDone : State::kPayload;
    }
    return;
  }
  arrived_ = packet_.payload.size();
  if (arrived_ == declared_) state_ = State::kDone;
}

DecodeOutcome decode_frame(std::string_view buffer) {
  return decode_frame(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest well-formed run in one piece.
    const std::size_t run_start = i;
    std::size_t bad_len = 0;
    std::size_t len = 0;
    while (i < bytes.size() && (len = utf8_sequence_length(bytes, i, bad_len)) != 0) i += len;
    out.append(bytes.substr(run_start, i - run_start));
    if (i < bytes.size()) {
      out.append(kReplacement);
      i += bad_len;
    }
  }
  return out;
}

std::string encode_login(std::string_view user, std::string_view password,
                         std::string_view signature) {
  std::string out;
  out.reserve(user.size() + password.size() + signature.size() + 2);
  out.append(user);
  out += '\0';
  out.append(password);
  out += '\0';
  out.append(signature);
  return out;
}

std::optional<LoginRequest> parse_login(std::string_view payload) {
  const std::string text = decode_utf8_lossy(payload);
  const std::size_t first = text.find('\0');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t second = text.find('\0', first + 1);
  if (second == std::string::npos) return std::nullopt;
  LoginRequest req;
  req.user = text.substr(0, first);
  req.password = text.substr(first + 1, second - first - 1);
  req.signature = text.substr(second + 1);
  return req;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
          if (c < 0x20) {
            append_hex_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t bad_len = 0;
    const std::size_t len = utf8_sequence_length(text, i, bad_len);
    if (len == 0) {
      out.append(kReplacement);
      i += bad_len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

JsonTableWriter::JsonTableWriter() : out_("{\"data\":[") {}

void JsonTableWriter::add_row(std::span<const Value> values) {
  if (!first_row_) out_ += ',';
  first_row_ = false;
  out_ += '[';
  bool first = true;
  for (const Value& v : values) {
    if (!first) out_ += ',';
    first = false;
    append_json_string(out_, v.to_string());
  }
  out_ += ']';
}

std::string JsonTableWriter::finish(std::span<const std::string> headers) && {
  out_ += "],\"headers\":[";
  bool first = true;
  for (const std::string& h : headers) {
    if (!first) out_ += ',';
    first = false;
    append_json_string(out_, h);
  }
  out_ += "],\"type\":\"table\"}";
  return std::move(out_);
}

void RowLinesWriter::add_row(std::span<const Value> values) { append_row_line(out_, values); }

Packet encode_message_result(std::string_view message) {
  return Packet{kResultMessage, std::string(message)};
}

Packet encode_rows_result(std::span<const Row> rows) {
  RowLinesWriter w;
  for (const Row& r : rows) w.add_row(r.values);
  return Packet{kResultData, std::move(w).finish()};
}

Packet encode_table_result(std::span<const std::string> headers, std::span<const Row> rows) {
  JsonTableWriter w;
  for (const Row& r : rows) w.add_row(r.values);
  return Packet{kResultData, std::move(w).finish(headers)};
}

Packet encode_table_result(std::span<const std::string> headers,
                           std::span<const std::vector<Value>> rows) {
  JsonTableWriter w;
  for (const auto& r : rows) w.add_row(r);
  return Packet{kResultData, std::move(w).finish(headers)};
}

}  // namespace vorndb::protocol
