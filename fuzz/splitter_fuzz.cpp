// Fuzz target: the shell's statement splitter against the server's lexer (splitter_check.h).
// Every input is fed to the splitter line by line, as the shell reads it. Line ends are LF with
// an optional CR, which the shell drops; the lexer sees the text with those CRs removed and a
// final line break, as the shell feeds it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bin/cli/splitter_check.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorndb;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  shell::StatementSplitter splitter;
  std::vector<shell::SplitStatement> cut;
  std::string normalized;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? input.size() - start
                                                                             : nl - start);
    for (shell::SplitStatement& s : splitter.feed_line(line)) cut.push_back(std::move(s));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    normalized.append(line).push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (auto last = splitter.finish()) cut.push_back(std::move(*last));

  const shell::TokenGroups want = shell::lexer_statements(normalized);
  const shell::TokenGroups got = shell::splitter_statements(cut);
  FUZZ_CHECK(got.size() == want.size(), "the splitter cut another number of statements");
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i] == want[i], "a statement tokenizes differently after the cut");
  }
  FUZZ_CHECK(shell::open_comment_refuses_like_the_lexer(normalized, cut),
             "a statement ended by an open block comment would run");
  return 0;
}
