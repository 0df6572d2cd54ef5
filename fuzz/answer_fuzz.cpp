// Fuzz target: what the C++ driver reads from a server in the structured exchange. The first
// byte picks the answer type (0x04, 0x05, 0x06 or another), the rest is the payload.
// Invariants checked on every input:
// - decode_answer never fails other than with a Server error (type 0x04 only) or a Protocol
//   error;
// - a decoded table has as many cells in every row as it has columns, and every text in it
//   (names, types, cells) is valid UTF-8;
// - a Server error carries the code and text the payload holds, both valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "types/record.h"
#include "vornlink/vornlink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t type = static_cast<std::uint8_t>(0x04 + data[0] % 4);
  const std::string_view payload = vorndb::fuzz::as_text(data + 1, size - 1);
  auto answer = vornlink::decode_answer(type, payload);
  if (!answer.ok()) {
    const auto& e = answer.error();
    if (e.kind() == vornlink::VornDBError::Kind::kServer) {
      FUZZ_CHECK(type == 0x04, "a server error from an answer that is not an error");
      FUZZ_CHECK(vorndb::is_valid_utf8(e.code()) && vorndb::is_valid_utf8(e.text()),
                 "error code or text is not valid UTF-8");
    } else {
      FUZZ_CHECK(e.kind() == vornlink::VornDBError::Kind::kProtocol, "unexpected error kind");
    }
    return 0;
  }
  FUZZ_CHECK(type == 0x05 || type == 0x06, "an answer decoded from an unknown type");
  for (const auto& c : answer->columns) {
    FUZZ_CHECK(vorndb::is_valid_utf8(c.name) && vorndb::is_valid_utf8(c.type),
               "column name or type is not valid UTF-8");
  }
  for (const auto& row : answer->rows) {
    FUZZ_CHECK(row.size() == answer->columns.size(), "a row of another width than the table");
    for (const auto& cell : row) {
      if (const std::string* text = cell.as_text()) {
        FUZZ_CHECK(vorndb::is_valid_utf8(*text), "a text cell is not valid UTF-8");
      }
    }
  }
  FUZZ_CHECK(vorndb::is_valid_utf8(answer->message), "the message is not valid UTF-8");
  return 0;
}
