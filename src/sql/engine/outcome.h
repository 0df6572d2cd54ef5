// What a statement's message says: success or failure, and for a failure its error code, for a
// data change the number of rows it changed. The structured exchange sends these; the text
// exchange sends the message alone.
//
// The engine words every outcome as a message text; the texts are stable (clients of the text
// exchange read them), so this one table reads them back, and its tests pin every family. A text
// no rule names is a failure with code 42000: an unknown text is never reported as success.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorndb::sql {

struct MessageOutcome {
  // Empty for success; otherwise a code of vornlink/wire.h (kCode*).
  std::string_view error_code;
  // For INSERT, UPDATE and DELETE that succeeded: the rows they changed.
  std::optional<std::uint64_t> rows_affected;

  bool failed() const { return !error_code.empty(); }
};

MessageOutcome classify_message(std::string_view text);

}  // namespace vorndb::sql
