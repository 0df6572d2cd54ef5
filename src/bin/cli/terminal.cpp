#include "bin/cli/terminal.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cwchar>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sql/parser/lexer.h"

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

std::optional<std::size_t> terminal_height(int fd) {
  if (::isatty(fd) != 1) return std::nullopt;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return std::nullopt;
  return ws.ws_row;
}

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
// Self-pipe of SIGINT: the handler writes a byte, so that a wait that starts after the signal
// arrived still wakes up (a flag alone would be missed by a read that was not yet blocked).
int g_wake[2] = {-1, -1};

extern "C" void note_interrupt(int /*signo*/) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_wake[1] >= 0) {
    const char byte = 'i';
    (void)!::write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

void open_wake_pipe() {
  if (g_wake[0] >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_wake[0] = fds[0];
  g_wake[1] = fds[1];
}

// Waits until `fd` can be read (1), SIGINT arrives (0) or waiting fails (-1).
int wait_for_input(int fd) {
  for (;;) {
    if (g_interrupted != 0) return 0;
    pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    const int n = ::poll(fds, g_wake[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (g_wake[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
      char drain[16];
      while (::read(g_wake[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    if (fds[0].revents != 0) return 1;
  }
}

// SIGINT sets the flag while `active`, and is ignored otherwise (a statement on its way, a
// pager): a signal never breaks a socket read or ends the shell. No SA_RESTART, so that a read
// waiting for the keyboard returns.
struct sigaction catch_interrupts(bool active) {
  struct sigaction sa {};
  sa.sa_handler = active ? note_interrupt : SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction before {};
  ::sigaction(SIGINT, &sa, &before);
  return before;
}

}  // namespace

void install_interrupt_handler() {
  open_wake_pipe();
  catch_interrupts(false);
}

bool take_interrupt_signal() {
  const bool was = g_interrupted != 0;
  g_interrupted = 0;
  return was;
}

bool show_in_pager(std::string_view text) {
  const char* env = std::getenv("PAGER");
  std::string command = env != nullptr ? env : "less -FRX";
  if (command.find_first_not_of(" \t") == std::string::npos) return false;
  std::fflush(stdout);
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  // A pager that quits early closes the pipe: the rest is not wanted (SIGPIPE is ignored).
  std::fwrite(text.data(), 1, text.size(), pipe);
  const int status = ::pclose(pipe);
  // The shell could not find the command: show the text without it.
  return !(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

std::optional<std::string> read_password(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
  open_wake_pipe();
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  take_interrupt_signal();
  const struct sigaction before = catch_interrupts(true);
  std::optional<std::string> password;
  // Echo goes off before the prompt shows: what is typed after the prompt is never echoed, and
  // nothing typed after it is flushed away.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    std::string line;
    for (;;) {
      if (wait_for_input(STDIN_FILENO) != 1) break;  // Ctrl-C
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1 && c != '\n') {
        line.push_back(c);
        continue;
      }
      if (n == 1 || (n == 0 && !line.empty())) password = std::move(line);
      break;  // the end of the line or of the input
    }
    // TCSANOW: what was typed after the password's line stays for the shell to read.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  ::sigaction(SIGINT, &before, nullptr);  // a script's Ctrl-C stops it again
  std::fputs("\n", stderr);
  if (take_interrupt_signal()) return std::nullopt;
  return password;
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

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool mentions_password(std::string_view text) {
  return sql::to_upper_full(text).find("PASSWORD") != std::string::npos;
}

bool HistoryFilter::keep(std::string_view line) {
  const bool secret = in_secret_statement_ || mentions_password(line);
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
  Completer completer;
  bool interrupted = false;
  std::mbstate_t multibyte{};  // a character read part way (read_character)
  // What was typed while the terminal was in its own (canonical) mode, read out before the
  // switch to raw mode: bytes, and -1 for an end of input (Ctrl-D on an empty line).
  std::deque<int> typeahead;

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

EditLineSource::State* state_of(EditLine* el) {
  void* data = nullptr;
  if (el_get(el, EL_CLIENTDATA, &data) != 0) return nullptr;
  return static_cast<EditLineSource::State*>(data);
}

char* prompt_callback(EditLine* el) {
  static char empty[] = "";
  EditLineSource::State* st = state_of(el);
  return st == nullptr ? empty : st->prompt.data();
}


std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// libedit's character reader, replaced so that Ctrl-C ends a read however close to its start
// it comes: the wait covers the terminal and the wake pipe together. Returns 1 with a
// character, 0 at the end of the input, -1 (errno EINTR) on Ctrl-C or on a read error.
int read_character(EditLine* el, wchar_t* out) {
  EditLineSource::State* st = state_of(el);
  for (;;) {
    char byte = 0;
    if (g_interrupted == 0 && !st->typeahead.empty()) {
      const int next = st->typeahead.front();
      st->typeahead.pop_front();
      if (next < 0) return 0;
      byte = static_cast<char>(next);
    } else {
      const int ready = wait_for_input(STDIN_FILENO);
      if (ready == 0) {
        errno = EINTR;
        return -1;
      }
      if (ready < 0) return -1;
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
    }
    wchar_t wc = 0;
    const std::size_t used = std::mbrtowc(&wc, &byte, 1, &st->multibyte);
    if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of this character
    if (used == static_cast<std::size_t>(-1)) {
      st->multibyte = std::mbstate_t{};
      wc = 0xFFFD;  // an invalid byte reads as the replacement character
    }
    *out = wc;
    return 1;
  }
}

// Between two lines the terminal is in its own canonical mode, where the line discipline keeps
// what is typed ahead (during a statement, a pager) as lines, and a Ctrl-D on an empty line as
// an end-of-input mark with no byte of its own. Switching to raw mode would turn that mark into
// a NUL character, and the Ctrl-D would be lost, so whole lines and marks are read out first
// (poll says a canonical terminal is readable only when a line or a mark is complete). A line
// typed part way stays in the terminal and reads as bytes once it is raw.
void take_typeahead(std::deque<int>& into) {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0 || (mode.c_lflag & ICANON) == 0) return;
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, 0) != 1 || (fd.revents & POLLIN) == 0) return;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      into.push_back(-1);  // nothing after the end of the input is read
      return;
    }
    for (ssize_t i = 0; i < n; ++i) into.push_back(static_cast<unsigned char>(buf[i]));
  }
}

unsigned char complete_callback(EditLine* el, int /*ch*/) {
  EditLineSource::State* st = state_of(el);
  const LineInfo* info = el_line(el);
  if (st == nullptr || !st->completer || info == nullptr) return CC_ERROR;
  const std::string_view before(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
  std::size_t start = before.size();
  while (start > 0 && is_word_byte(before[start - 1])) --start;
  const std::string prefix(before.substr(start));
  const std::string line(info->buffer, static_cast<std::size_t>(info->lastchar - info->buffer));
  const std::vector<std::string> words = st->completer(prefix, line);
  if (words.empty()) return CC_REFRESH_BEEP;
  std::string common = words.front();
  for (const std::string& w : words) {
    std::size_t k = 0;
    while (k < common.size() && k < w.size() && common[k] == w[k]) ++k;
    common.resize(k);
  }
  // The common part ends on a whole character: two words may share only some of the bytes of
  // a character.
  while (!common.empty() && common.size() < words.front().size() &&
         (static_cast<unsigned char>(words.front()[common.size()]) & 0xC0) == 0x80) {
    common.pop_back();
  }
  if (words.size() == 1) common += ' ';
  if (common.size() >= prefix.size() && common != prefix) {
    el_deletestr(el, static_cast<int>(code_points(prefix)));
    el_insertstr(el, common.c_str());
    return CC_REFRESH;
  }
  // Several words and nothing more to put in: list them under the line.
  std::string list = "\n";
  const std::size_t width = terminal_width(STDOUT_FILENO).value_or(80);
  std::size_t used = 0;
  for (const std::string& w : words) {
    if (used > 0 && used + w.size() + 2 > width) {
      list += '\n';
      used = 0;
    }
    list += w;
    list += "  ";
    used += w.size() + 2;
  }
  list += '\n';
  std::fwrite(list.data(), 1, list.size(), stdout);
  std::fflush(stdout);
  return CC_REDISPLAY;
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

std::unique_ptr<EditLineSource> EditLineSource::open(std::string history_path,
                                                     Completer completer) {
  open_wake_pipe();
  auto st = std::make_unique<State>();
  st->history_path = std::move(history_path);
  st->completer = std::move(completer);
  st->el = el_init("vorndb_cli", stdin, stdout, stderr);
  st->hist = history_init();
  if (st->el == nullptr || st->hist == nullptr) return nullptr;
  history(st->hist, &st->event, H_SETSIZE, 1000);
  history(st->hist, &st->event, H_SETUNIQUE, 1);
  if (!st->history_path.empty()) {
    history(st->hist, &st->event, H_LOAD, st->history_path.c_str());  // none yet is fine
    st->purge_history();
  }
  // The callbacks see only the EditLine, so the state is handed over as client data.
  el_set(st->el, EL_CLIENTDATA, static_cast<void*>(st.get()));
  el_set(st->el, EL_PROMPT_ESC, prompt_callback, '\1');
  el_set(st->el, EL_EDITOR, "emacs");
  el_set(st->el, EL_SIGNAL, 1);
  el_set(st->el, EL_HIST, history, st->hist);
  el_set(st->el, EL_GETCFN, read_character);
  if (st->completer) {
    // The wide form: libedit keeps the pointers it is given, and its narrow form makes copies
    // that it never frees.
    el_wset(st->el, EL_ADDFN, L"vorndb-complete", L"Complete a keyword or name", complete_callback);
    el_set(st->el, EL_BIND, "^I", "vorndb-complete", nullptr);
  }
  el_source(st->el, nullptr);
  return std::unique_ptr<EditLineSource>(new EditLineSource(std::move(st)));
}

std::optional<std::string> EditLineSource::read_line(std::string_view prompt) {
  state_->prompt = mark_escape_sequences(prompt);
  state_->interrupted = false;
  int count = 0;
  take_interrupt_signal();
  catch_interrupts(true);
  // Raw mode before the prompt shows: a key pressed once the prompt is visible is read as the
  // editor's, never by the canonical line discipline (libedit would switch only afterwards).
  take_typeahead(state_->typeahead);
  el_set(state_->el, EL_PREP_TERM, 1);
  const char* line = el_gets(state_->el, &count);
  catch_interrupts(false);
  if (take_interrupt_signal()) {
    // Ctrl-C: the line is dropped and the next read starts on a fresh one.
    state_->interrupted = true;
    state_->typeahead.clear();  // the terminal drops what was typed ahead on Ctrl-C, so do we
    std::fputs("^C\n", stdout);
    std::fflush(stdout);
    return std::nullopt;
  }
  if (line == nullptr || count <= 0) {
    // Leave the terminal on a fresh line after Ctrl-D.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return std::nullopt;
  }
  std::string text(line, static_cast<std::size_t>(count));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool EditLineSource::take_interrupt() {
  const bool was = state_->interrupted;
  state_->interrupted = false;
  return was;
}

void EditLineSource::add_history(std::string_view entry) {
  std::string text(entry);
  if (blank(text) || !HistoryFilter().keep(text)) return;
  history(state_->hist, &state_->event, H_ENTER, text.c_str());
  state_->save_history();
}

}  // namespace vorndb::shell
