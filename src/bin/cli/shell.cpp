#include "bin/cli/shell.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "bin/cli/table_renderer.h"

namespace vorndb::shell {
namespace {

bool is_white_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point at text[i] and its length; invalid bytes decode as -1 with length 1.
std::pair<std::int32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  std::int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the upper-case form of `text` begins with "SOURCE".
bool begins_with_source(std::string_view text) {
  constexpr std::string_view kWord = "SOURCE";
  std::size_t i = 0;
  for (char want : kWord) {
    if (i >= text.size()) return false;
    auto [cp, n] = decode_at(text, i);
    if (cp < 0 || utf8proc_toupper(cp) != want) return false;
    i += n;
  }
  return true;
}

std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, n] = decode_at(text, i);
    if (!is_white_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

bool is_comment(std::string_view trimmed_line) { return trimmed_line.starts_with("--"); }

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string errno_text(int err) {
  std::array<char, 256> buf{};
  return strerror_r(err, buf.data(), buf.size());
}

// The whole file, or the system's description of why it cannot be read.
bool read_file(const std::string& path, std::string& contents, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  std::array<char, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      contents.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno_text(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

std::string cell_text(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty()) {
    // Step back to the first byte of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, n] = decode_at(text, start);
    if (start + n != text.size()) {
      // Not a well-formed last code point: only its final byte is examined (never white space).
      break;
    }
    if (!is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

Shell::Shell(LineSource& input, std::ostream& out, std::ostream& err, QueryFunction query,
             ShellOptions options)
    : input_(input),
      out_(out),
      err_(err),
      query_(std::move(query)),
      options_(std::move(options)),
      painter_(options_.colour) {}

std::ostream& Shell::error_stream() {
  out_.flush();
  return err_;
}

bool Shell::run() {
  for (;;) {
    std::string prompt = buffer_.empty() ? painter_.paint("vorndb> ", sgr::kBoldBrightGreen)
                                         : painter_.paint("    -> ", sgr::kBoldGreen);
    std::optional<std::string> line = input_.read_line(prompt);
    if (!line) {
      buffer_.clear();
      out_.flush();
      return false;
    }
    if (!handle_line(*line)) return true;
  }
}

bool Shell::handle_line(std::string_view raw) {
  std::string_view line = trim(raw);
  if (line.empty()) return true;
  if (iequals_ascii(line, "exit")) {
    out_ << "Bye!\n";
    out_.flush();
    buffer_.clear();
    return false;
  }
  if (is_comment(line)) return true;
  buffer_.append(line);
  buffer_.push_back(' ');
  if (!line.ends_with(';')) return true;

  std::string_view collected = trim(buffer_);
  while (!collected.empty() && collected.back() == ';') collected.remove_suffix(1);
  std::string statement(collected);
  buffer_.clear();
  if (begins_with_source(statement)) {
    run_script(statement);
  } else {
    execute_query(statement);
  }
  return true;
}

void Shell::run_script(std::string_view statement) {
  std::size_t space = statement.find(' ');
  if (space == std::string_view::npos) {
    error_stream() << painter_.paint("Usage: SOURCE 'path/to/file.sql';", sgr::kYellow) << "\n";
    return;
  }
  std::string path(trim_char(trim_char(trim(statement.substr(space + 1)), '\''), '"'));
  out_ << painter_.paint("Reading script:", sgr::kBlue) << " " << path << "\n";
  std::string text;
  std::string error;
  if (!read_file(path, text, error)) {
    error_stream() << painter_.paint("Failed to read file:", sgr::kRed) << " " << error << "\n";
    return;
  }
  for (std::string_view piece : split(text, ';')) {
    std::string joined;
    for (std::string_view raw_line : split(piece, '\n')) {
      std::string_view line = trim(raw_line);  // also drops the CR of a CR LF line break
      if (line.empty() || is_comment(line)) continue;
      joined.append(line);
      joined.push_back(' ');
    }
    std::string statement_text(trim(joined));
    if (statement_text.empty()) continue;
    out_ << painter_.paint("Running: " + statement_text, sgr::kGrey) << "\n";
    execute_query(statement_text);
  }
  out_ << painter_.paint("Script execution finished.", sgr::kBlue) << "\n";
}

void Shell::execute_query(std::string_view text) {
  text = trim(text);
  if (text.empty()) return;
  std::string joined;
  bool first = true;
  for (std::string_view piece : split(text, '\n')) {
    if (is_comment(trim_start(piece))) continue;
    if (!first) joined.push_back(' ');
    joined.append(piece);
    first = false;
  }
  std::string sql(trim(joined));
  if (sql.empty()) return;

  vornlink::Result<std::string> answer = query_(sql);
  if (!answer) {
    error_stream() << painter_.paint("ERROR:", sgr::kBoldRed) << " " << answer.error().to_string()
                   << "\n";
    return;
  }
  print_answer(*answer);
}

void Shell::print_answer(const std::string& answer) {
  if (answer.empty()) return;
  // Only an object can be a table, so other texts skip the JSON parser.
  if (trim_start(answer).starts_with('{')) {
    nlohmann::json doc = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      auto headers = doc.find("headers");
      auto data = doc.find("data");
      if (headers != doc.end() && headers->is_array() && data != doc.end() && data->is_array()) {
        if (data->empty()) {
          out_ << painter_.paint("Empty set", sgr::kYellow) << "\n";
          return;
        }
        std::vector<std::string> header_cells;
        for (const auto& h : *headers) header_cells.push_back(cell_text(h));
        std::vector<std::vector<std::string>> rows;
        for (const auto& d : *data) {
          if (!d.is_array()) continue;
          std::vector<std::string> row;
          for (const auto& v : d) row.push_back(cell_text(v));
          rows.push_back(std::move(row));
        }
        TableOptions table_options;
        table_options.colour = options_.colour;
        if (options_.width) table_options.max_width = options_.width();
        out_ << render_table(header_cells, rows, table_options) << "\n";
        std::size_t n = data->size();
        out_ << painter_.paint(std::to_string(n), sgr::kBold) << " " << (n == 1 ? "row" : "rows")
             << " in set\n";
        return;
      }
    }
  }
  out_ << painter_.paint(answer, sgr::kGreen) << "\n";
}

ConnectionParams connection_params(const std::function<const char*(const char*)>& getenv) {
  ConnectionParams params;
  const char* password = getenv("VORNDB_PASSWORD");
  params.password = password != nullptr ? password : "";
  const char* ca_file = getenv("VORNDB_CA_FILE");
  params.ca_file = ca_file != nullptr ? ca_file : "certs/server.crt";
  // A server on another port (tests run several side by side): VORNDB_PORT, when it is a
  // valid port number; anything else keeps the default.
  if (const char* port = getenv("VORNDB_PORT"); port != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(port, &end, 10);
    if (end != port && *end == '\0' && value > 0 && value < 65536) {
      params.port = static_cast<std::uint16_t>(value);
    }
  }
  return params;
}

void write_banner(std::ostream& out, const Painter& painter) {
  const std::string separator = painter.paint(std::string(50, '-'), sgr::kBrightBlue);
  out << "\x1b[2J\x1b[1;1H";
  out << separator << "\n";
  out << "  " << painter.paint("VornDB CLI", sgr::kBoldCyan) << " v12.5\n";
  out << "  Powered by vornlink\n";
  out << "  Type 'help' for commands or 'exit' to quit.\n";
  out << separator << "\n";
}

void write_connecting(std::ostream& out, const ConnectionParams& params) {
  out << "Connecting to " << params.host << ":" << params.port << " as " << params.user << "... ";
  out.flush();
}

void write_connected(std::ostream& out, const Painter& painter) {
  out << painter.paint("Success!", sgr::kBoldGreen) << "\n";
  out << "✓ Connected via TLS 1.3\n\n";
}

void write_connection_failed(std::ostream& err, const Painter& painter,
                             const vornlink::VornDBError& error) {
  err << "\n"
      << painter.paint("Connection Failed:", sgr::kBoldRed) << " " << error.to_string() << "\n";
}

}  // namespace vorndb::shell
