#include "bin/cli/terminal.h"

#include <fcntl.h>
#include <histedit.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vorndb::shell {

std::string Painter::paint(std::string_view text, std::string_view params) const {
  if (!enabled_) return std::string(text);
  std::string out;
  out.reserve(text.size() + params.size() + 7);
  out.append("\x1b[").append(params).append("m").append(text).append("\x1b[0m");
  return out;
}

namespace {

bool is_set(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

bool colour_enabled(const ColourEnvironment& env) {
  if (is_set(env.clicolor_force) && std::strcmp(env.clicolor_force, "0") != 0) return true;
  if (is_set(env.no_color)) return false;
  if (env.clicolor != nullptr && std::strcmp(env.clicolor, "0") == 0) return false;
  return env.stdout_is_terminal;
}

std::optional<std::size_t> terminal_width(int fd) {
  if (::isatty(fd) != 1) return std::nullopt;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

std::optional<std::string> StreamLineSource::read_line(std::string_view prompt) {
  out_ << prompt;
  out_.flush();
  std::string line;
  if (!std::getline(in_, line)) return std::nullopt;
  return line;
}

std::string default_history_path() {
  const char* home = std::getenv("HOME");
  if (!is_set(home)) return {};
  std::string path(home);
  if (path.back() != '/') path.push_back('/');
  return path + ".vorndb_history";
}

bool HistoryFilter::keep(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool secret = in_secret_statement_ || lower.find("password") != std::string::npos;
  std::string_view rest = line;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back())) != 0) {
    rest.remove_suffix(1);
  }
  in_secret_statement_ = secret && !rest.ends_with(';');
  return !secret;
}

struct EditLineSource::State {
  EditLine* el = nullptr;
  History* hist = nullptr;
  HistEvent event{};
  std::string prompt;  // the current prompt, escape sequences enclosed in '\1'
  std::string history_path;
  HistoryFilter filter;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (el != nullptr) el_end(el);  // restores the terminal settings
    if (hist != nullptr) history_end(hist);
  }

  // Rewrites the history file: a fresh mode-0600 file beside it, renamed over it once complete.
  void save_history() {
    if (history_path.empty()) return;
    std::string tmp = history_path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return;
    FILE* fp = ::fdopen(fd, "w");
    if (fp == nullptr) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return;
    }
    bool ok = history(hist, &event, H_SAVE_FP, fp) >= 0;
    ok = std::fflush(fp) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = std::fclose(fp) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), history_path.c_str()) != 0) ::unlink(tmp.c_str());
  }

  // Drops what the filter refuses from a loaded history (a file written before the filter
  // existed may hold password statements) and rewrites the file when anything was dropped.
  void purge_history() {
    std::vector<std::string> lines;  // oldest first
    for (int rc = history(hist, &event, H_LAST); rc >= 0; rc = history(hist, &event, H_PREV)) {
      lines.emplace_back(event.str);
    }
    HistoryFilter purge;
    std::vector<std::string> kept;
    for (std::string& line : lines) {
      std::string text = line;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (purge.keep(text)) kept.push_back(std::move(line));
    }
    if (kept.size() == lines.size()) return;
    history(hist, &event, H_CLEAR);
    for (const std::string& line : kept) history(hist, &event, H_ENTER, line.c_str());
    save_history();
  }
};

namespace {

char* prompt_callback(EditLine* el) {
  static char empty[] = "";
  void* data = nullptr;
  if (el_get(el, EL_CLIENTDATA, &data) != 0 || data == nullptr) return empty;
  return static_cast<std::string*>(data)->data();
}

// libedit counts every byte of the prompt as a column unless it is enclosed in the marker
// character: enclose each "ESC [ ... m" sequence. libedit prints an enclosed sequence together
// with the character after it, so a reset at the very end would never be printed (and the typed
// text would take the prompt's style): it is moved in front of the prompt's trailing spaces.
std::string mark_escape_sequences(std::string_view prompt) {
  constexpr std::string_view kReset = "\x1b[0m";
  std::string moved;
  if (prompt.ends_with(kReset)) {
    std::string_view body = prompt.substr(0, prompt.size() - kReset.size());
    std::size_t text_end = body.find_last_not_of(' ') + 1;
    if (text_end < body.size()) {
      moved.append(body.substr(0, text_end)).append(kReset).append(body.substr(text_end));
      prompt = moved;
    }
  }
  std::string out;
  out.reserve(prompt.size() + 8);
  std::size_t i = 0;
  while (i < prompt.size()) {
    if (prompt[i] == '\x1b') {
      std::size_t end = prompt.find('m', i);
      if (end == std::string_view::npos) end = prompt.size() - 1;
      out.push_back('\1');
      out.append(prompt.substr(i, end - i + 1));
      out.push_back('\1');
      i = end + 1;
    } else {
      out.push_back(prompt[i++]);
    }
  }
  return out;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

EditLineSource::EditLineSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
EditLineSource::~EditLineSource() = default;

std::unique_ptr<EditLineSource> EditLineSource::open(std::string history_path) {
  auto st = std::make_unique<State>();
  st->history_path = std::move(history_path);
  st->el = el_init("vorndb_cli", stdin, stdout, stderr);
  st->hist = history_init();
  if (st->el == nullptr || st->hist == nullptr) return nullptr;
  history(st->hist, &st->event, H_SETSIZE, 1000);
  history(st->hist, &st->event, H_SETUNIQUE, 1);
  if (!st->history_path.empty()) {
    history(st->hist, &st->event, H_LOAD, st->history_path.c_str());  // none yet is fine
    st->purge_history();
  }
  // The callback sees only the EditLine, so the prompt text is handed over as client data.
  el_set(st->el, EL_CLIENTDATA, static_cast<void*>(&st->prompt));
  el_set(st->el, EL_PROMPT_ESC, prompt_callback, '\1');
  el_set(st->el, EL_EDITOR, "emacs");
  el_set(st->el, EL_SIGNAL, 1);
  el_set(st->el, EL_HIST, history, st->hist);
  el_source(st->el, nullptr);
  return std::unique_ptr<EditLineSource>(new EditLineSource(std::move(st)));
}

std::optional<std::string> EditLineSource::read_line(std::string_view prompt) {
  state_->prompt = mark_escape_sequences(prompt);
  int count = 0;
  const char* line = el_gets(state_->el, &count);
  if (line == nullptr || count <= 0) {
    // Leave the terminal on a fresh line after Ctrl-D.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return std::nullopt;
  }
  std::string text(line, static_cast<std::size_t>(count));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (state_->filter.keep(text) && !blank(text)) {
    history(state_->hist, &state_->event, H_ENTER, text.c_str());
    state_->save_history();
  }
  return text;
}

}  // namespace vorndb::shell
