// Level filter of the server log, built from the `logging.level` text.
//
// Grammar: a comma-separated list of directives, each either a bare level (the default for all
// targets) or target=level. Level names are trace, debug, info, warn, error and off, in any case;
// spaces around items are ignored; empty items are skipped but at least one directive is needed.
// A target is letters, digits, "_" and "::". A directive for target T applies to T and to every
// target below it ("vorndb" covers "vorndb::sql::engine"); the longest matching target wins, a
// later directive for the same target replaces an earlier one. Without a bare level, targets no
// directive covers are off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_control.h"
#include "types/result.h"

namespace vorndb::logging {

class LogFilter {
 public:
  // The filter of the text, or an error naming the first directive that does not parse.
  static Result<LogFilter> parse(std::string_view text);
  // parse(text), or the filter "info" when the text does not parse.
  static LogFilter parse_or_info(std::string_view text);

  bool allows(Level level, std::string_view target) const;

  // The most verbose level any target may emit; nullopt when everything is off. Lets callers
  // reject events cheaply before looking at targets.
  std::optional<Level> most_verbose() const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> min_level;  // nullopt: off
  };

  std::optional<Level> default_level_;  // for targets no directive covers; nullopt: off
  std::vector<Directive> directives_;   // longest target first
};

}  // namespace vorndb::logging
