#include "protocol/packet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace vorndb::protocol {
namespace {

void append_row_line(std::string& out, std::span<const Value> values) {
  bool first = true;
  for (const Value& v : values) {
    if (!first) out += ", ";
    first = false;
    v.append_text_form(out);
  }
  out += '\n';
}

// The kept texts of take_reply_buffer and give_back_reply_buffer.
struct KeptReplies {
  std::mutex mu;                     // guards texts and bytes
  std::vector<std::string> texts;    // each empty, of capacity >= kKeptReplyMin
  std::size_t bytes = 0;             // their capacities in all, <= kKeptReplyBytes
};

KeptReplies& kept_replies() {
  static KeptReplies kept;
  return kept;
}

// Rows [0, n) written by `write(out, begin, end)`, which puts a comma before every row but the
// first of all: a result of many rows is written in two halves on two threads, the second half
// into a text of its own (room for about `row_bytes` a row) that is appended to the first,
// which gives the same bytes as one pass. When no thread can be started, this thread writes it
// all.
template <typename Write>
void write_rows(std::string& out, std::size_t n, std::size_t row_bytes, const Write& write) {
  constexpr std::size_t kSplitRows = 16384;  // below this a thread costs more than it saves
  if (n < kSplitRows) {
    write(out, 0, n);
    return;
  }
  const std::size_t mid = n / 2;
  std::string tail = take_reply_buffer((n - mid) * row_bytes);
  std::exception_ptr failure;
  std::thread helper;
  try {
    helper = std::thread([&] {
      try {
        write(tail, mid, n);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::exception&) {  // no thread (std::system_error) or no memory for one
    give_back_reply_buffer(std::move(tail));
    write(out, 0, n);
    return;
  }
  try {
    write(out, 0, mid);
  } catch (...) {
    helper.join();
    throw;
  }
  helper.join();
  if (failure) std::rethrow_exception(failure);
  out += tail;
  give_back_reply_buffer(std::move(tail));
}

// One cell of the JSON table: the value's text form as a JSON string.
void append_table_cell(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      vornlink::wire::append_json_string(out, v.as_text());
      return;
    case Value::Kind::kTimestamp:
    case Value::Kind::kUuid:
      vornlink::wire::append_json_string(out, v.to_string());
      return;
    default:
      // Numbers, booleans and NULL are written in characters JSON takes as they are.
      out += '"';
      v.append_text_form(out);
      out += '"';
      return;
  }
}

// Rows [0, n) as JSON arrays joined by commas (see write_rows), row r of `width(r)` cells, each
// written by `append(into, cell(r, c))`.
template <typename WidthOf, typename CellAt, typename Append>
void write_json_rows(std::string& out, std::size_t n, std::size_t row_bytes, const WidthOf& width,
                     const CellAt& cell, const Append& append) {
  write_rows(out, n, row_bytes, [&](std::string& into, std::size_t begin, std::size_t end) {
    into.reserve(into.size() + (end - begin) * row_bytes);
    for (std::size_t r = begin; r < end; ++r) {
      if (r > 0) into += ',';
      into += '[';
      const std::size_t cells = width(r);
      for (std::size_t c = 0; c < cells; ++c) {
        if (c > 0) into += ',';
        append(into, cell(r, c));
      }
      into += ']';
    }
  });
}

// {"data":[[...],...],"headers":[...],"type":"table"} of `n` rows, row r of `width(r)` cells
// given by `cell(r, c)`.
template <typename WidthOf, typename CellAt>
std::string json_table(std::span<const std::string> headers, std::size_t n, const WidthOf& width,
                       const CellAt& cell) {
  // Room for cells of a number's size, so that a large result is written into one block
  // instead of being copied through ever larger ones.
  constexpr std::size_t kCellBytes = 12;
  const std::size_t row_bytes = (n == 0 ? 0 : width(0)) * kCellBytes + 3;
  std::string out = take_reply_buffer(n * row_bytes + 64);
  out += "{\"data\":[";
  write_json_rows(out, n, row_bytes, width, cell, append_table_cell);
  out += "],\"headers\":[";
  bool first = true;
  for (const std::string& h : headers) {
    if (!first) out += ',';
    first = false;
    vornlink::wire::append_json_string(out, h);
  }
  out += "],\"type\":\"table\"}";
  return out;
}

}  // namespace

std::string take_reply_buffer(std::size_t want) {
  std::string out;
  if (want >= kKeptReplyMin / 2) {
    KeptReplies& kept = kept_replies();
    std::lock_guard lock(kept.mu);
    // The smallest kept text that holds `want` bytes.
    auto best = kept.texts.end();
    for (auto it = kept.texts.begin(); it != kept.texts.end(); ++it) {
      if (it->capacity() >= want && (best == kept.texts.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != kept.texts.end()) {
      out = std::move(*best);
      kept.texts.erase(best);
      kept.bytes -= out.capacity();
    }
  }
  out.reserve(want);
  return out;
}

void give_back_reply_buffer(std::string&& buffer) noexcept {
  const std::size_t size = buffer.capacity();
  if (size < kKeptReplyMin) return;
  std::string text = std::move(buffer);
  text.clear();
  KeptReplies& kept = kept_replies();
  std::lock_guard lock(kept.mu);
  // Made before the lock, `text` is freed after it is released.
  if (kept.bytes + size > kKeptReplyBytes) return;
  try {
    kept.texts.push_back(std::move(text));
  } catch (const std::bad_alloc&) {
    return;  // not kept: `text` still holds it
  }
  kept.bytes += size;
}

Result<FrameHeader> parse_header(std::span<const std::uint8_t, kHeaderBytes> header) {
  FrameHeader h;
  h.packet_type = header[0];
  h.payload_size = vornlink::wire::declared_length(header.data());
  if (h.payload_size > kMaxPayloadBytes) {
    return Error{ErrorCode::kCorruption, std::string(kPacketTooLarge)};
  }
  return h;
}

DecodeOutcome decode_frame(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kHeaderBytes) return NeedMoreBytes{kHeaderBytes};
  const auto header = parse_header(buffer.first<kHeaderBytes>());
  if (!header) {
    return FrameTooLarge{vornlink::wire::declared_length(buffer.data())};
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
  return Packet{kResultData, json_table(
                                 headers, rows.size(),
                                 [&](std::size_t r) { return rows[r].values.size(); },
                                 [&](std::size_t r, std::size_t c) -> const Value& {
                                   return rows[r].values[c];
                                 })};
}

Packet encode_table_result(std::span<const std::string> headers,
                           std::span<const std::vector<Value>> rows) {
  return Packet{kResultData, json_table(
                                 headers, rows.size(), [&](std::size_t r) { return rows[r].size(); },
                                 [&](std::size_t r, std::size_t c) -> const Value& {
                                   return rows[r][c];
                                 })};
}

Packet encode_table_columns(std::span<const std::string> headers,
                            std::span<const ResultColumn> columns) {
  const std::size_t n = columns.empty() ? 0 : columns.front().size();
  return Packet{kResultData, json_table(
                                 headers, n, [&](std::size_t) { return columns.size(); },
                                 [&](std::size_t r, std::size_t c) { return columns[c].at(r); })};
}

namespace {

namespace wire = vornlink::wire;

RequestRefusal malformed(std::string why) {
  return RequestRefusal{wire::kCodeProtocol, "Error: Malformed request: " + std::move(why)};
}

}  // namespace

namespace {

// Reads a 0x21 request as nlohmann's parser meets its parts, without building a document: the
// request is one object of known members, so anything deeper than "params" is refused where it
// starts. Memory is the request's own values, never a tree of the client's making (an array of
// arrays ten million deep would otherwise cost tens of bytes of heap per byte sent).
class RequestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  StructuredRequest request;
  std::optional<RequestRefusal> refusal;
  bool have_sql = false;

  bool null() override { return scalar(Value::null()); }
  bool boolean(bool v) override { return scalar(Value::from_bool(v)); }
  bool number_integer(number_integer_t v) override {
    if (v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max()) {
      return scalar(Value::from_int(static_cast<std::int32_t>(v)));
    }
    return scalar(Value::from_double(static_cast<double>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return scalar(Value::from_int(static_cast<std::int32_t>(v)));
    }
    return scalar(Value::from_double(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Value::from_double(v));
  }
  bool string(string_t& v) override {
    if (place_ == Place::kSqlValue) {
      request.sql = std::move(v);
      have_sql = true;
      place_ = Place::kTop;
      return true;
    }
    return scalar(Value::from_text(std::move(v)));
  }
  bool binary(binary_t&) override { return refuse(malformed("binary values are not JSON.")); }

  bool start_object(std::size_t) override {
    if (place_ == Place::kOutside) {
      place_ = Place::kTop;
      return true;
    }
    return nested();
  }
  bool key(string_t& k) override {
    if (k == "sql") {
      place_ = Place::kSqlValue;
    } else if (k == "params") {
      if (seen_params_) return refuse(malformed("the member \"params\" appears twice."));
      seen_params_ = true;
      place_ = Place::kParamsValue;
    } else {
      return refuse(malformed("unknown member \"" + k + "\"."));
    }
    return true;
  }
  bool end_object() override {
    place_ = Place::kDone;
    return true;
  }
  bool start_array(std::size_t) override {
    if (place_ == Place::kParamsValue) {
      place_ = Place::kParams;
      return true;
    }
    return nested();
  }
  bool end_array() override {
    place_ = Place::kTop;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // The grammar and the encoding (an unpaired surrogate escape, a byte that is not UTF-8),
    // and a number beyond a double. The text quoted in it is the client's own.
    std::string why = e.what();
    if (const std::size_t at = why.find("] "); why.starts_with("[json.exception.") &&
                                               at != std::string::npos) {
      why.erase(0, at + 2);
    }
    return refuse(malformed("the payload is not a JSON text in UTF-8: " + why));
  }

 private:
  // Where the next value goes.
  enum class Place { kOutside, kTop, kSqlValue, kParamsValue, kParams, kDone };

  bool refuse(RequestRefusal r) {
    if (!refusal) refusal = std::move(r);
    return false;
  }
  // A scalar value: a parameter, or a member's value of the wrong kind.
  bool scalar(Value v) {
    switch (place_) {
      case Place::kParams:
        if (request.params.size() >= kMaxParameters) {
          return refuse(RequestRefusal{wire::kCodeTooMany,
                                       "Error: A statement takes at most " +
                                           std::to_string(kMaxParameters) + " parameters."});
        }
        request.params.push_back(std::move(v));
        return true;
      case Place::kSqlValue: return refuse(malformed("\"sql\" must be a string."));
      case Place::kParamsValue: return refuse(malformed("\"params\" must be an array."));
      default: return refuse(malformed("the payload must be a JSON object."));
    }
  }
  // An array or object where only a scalar, or nothing, may stand.
  bool nested() {
    switch (place_) {
      case Place::kParams:
        return refuse(RequestRefusal{wire::kCodeBadParameter,
                                     "Error: Parameter $" + std::to_string(request.params.size() + 1) +
                                         " is not a value: a parameter is null, true, false, a "
                                         "number or a string."});
      case Place::kSqlValue: return refuse(malformed("\"sql\" must be a string."));
      case Place::kParamsValue: return refuse(malformed("\"params\" must be an array."));
      default: return refuse(malformed("the payload must be a JSON object."));
    }
  }

  Place place_ = Place::kOutside;
  bool seen_params_ = false;
};

}  // namespace

std::variant<StructuredRequest, RequestRefusal> parse_structured_request(std::string_view payload) {
  RequestReader reader;
  const bool whole = nlohmann::json::sax_parse(payload, &reader);
  if (reader.refusal) return std::move(*reader.refusal);
  if (!whole) return malformed("the payload is not a JSON text in UTF-8.");
  if (!reader.have_sql) return malformed("the member \"sql\" is missing.");
  return std::move(reader.request);
}

Packet encode_error(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  append_json_string(out, code);
  out += ",\"message\":";
  append_json_string(out, message);
  out += '}';
  return Packet{kResultError, std::move(out)};
}

Packet encode_completion(std::string_view message, std::optional<std::uint64_t> rows_affected) {
  std::string out = "{\"message\":";
  append_json_string(out, message);
  out += ",\"rows_affected\":";
  out += rows_affected ? std::to_string(*rows_affected) : std::string("null");
  out += '}';
  return Packet{kResultCompletion, std::move(out)};
}

std::string_view column_type_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kInt: return wire::kTypeInt;
    case Value::Kind::kFloat: return wire::kTypeFloat;
    case Value::Kind::kDouble: return wire::kTypeDouble;
    case Value::Kind::kBool: return wire::kTypeBool;
    case Value::Kind::kText: return wire::kTypeText;
    case Value::Kind::kTimestamp: return wire::kTypeTimestamp;
    case Value::Kind::kUuid: return wire::kTypeUuid;
    case Value::Kind::kNull: break;
  }
  return wire::kTypeUnknown;
}

namespace {

// A float as a JSON number (the shortest round-trip text, never an exponent), or the string
// "NaN", "Infinity" or "-Infinity" where JSON has no number.
template <typename F>
void append_json_float(std::string& out, F v, const Value& value) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    value.append_text_form(out);
  }
}

}  // namespace

void append_json_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kInt: value.append_text_form(out); return;
    case Value::Kind::kFloat: append_json_float(out, value.as_float(), value); return;
    case Value::Kind::kDouble: append_json_float(out, value.as_double(), value); return;
    case Value::Kind::kBool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::kText: append_json_string(out, value.as_text()); return;
    case Value::Kind::kTimestamp: append_json_string(out, value.as_timestamp().column_text()); return;
    case Value::Kind::kUuid: append_json_string(out, value.as_uuid()); return;
  }
}

namespace {

// {"columns":[...],"rows":[...]} of `n` rows, row r of `width(r)` cells given by `cell(r, c)`.
template <typename WidthOf, typename CellAt>
std::string typed_table(std::span<const std::string> headers, std::span<const Value::Kind> kinds,
                        std::size_t n, const WidthOf& width, const CellAt& cell) {
  constexpr std::size_t kCellBytes = 10;  // a number's size and its comma
  const std::size_t row_bytes = (n == 0 ? 0 : width(0)) * kCellBytes + 3;
  std::string out = take_reply_buffer(n * row_bytes + 64 * (headers.size() + 1));
  out += "{\"columns\":[";
  for (std::size_t c = 0; c < headers.size(); ++c) {
    Value::Kind kind = c < kinds.size() ? kinds[c] : Value::Kind::kNull;
    for (std::size_t r = 0; kind == Value::Kind::kNull && r < n; ++r) {
      if (c < width(r)) kind = cell(r, c).kind();
    }
    if (c > 0) out += ',';
    out += "{\"name\":";
    append_json_string(out, headers[c]);
    out += ",\"type\":";
    append_json_string(out, column_type_name(kind));
    out += '}';
  }
  out += "],\"rows\":[";
  write_json_rows(out, n, row_bytes, width, cell, append_json_value);
  out += "]}";
  return out;
}

}  // namespace

Packet encode_typed_table(std::span<const std::string> headers,
                          std::span<const Value::Kind> kinds,
                          std::span<const std::vector<Value>> rows) {
  return Packet{kResultTable, typed_table(
                                  headers, kinds, rows.size(),
                                  [&](std::size_t r) { return rows[r].size(); },
                                  [&](std::size_t r, std::size_t c) -> const Value& {
                                    return rows[r][c];
                                  })};
}

Packet encode_typed_columns(std::span<const std::string> headers,
                            std::span<const Value::Kind> kinds,
                            std::span<const ResultColumn> columns) {
  const std::size_t n = columns.empty() ? 0 : columns.front().size();
  return Packet{kResultTable, typed_table(
                                  headers, kinds, n, [&](std::size_t) { return columns.size(); },
                                  [&](std::size_t r, std::size_t c) { return columns[c].at(r); })};
}

}  // namespace vorndb::protocol
