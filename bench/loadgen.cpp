// vorndb_loadgen: runs one workload against one server (VornDB or PostgreSQL) with several
// client threads, each on its own connection, and reports throughput and latency as JSON.
//
//   vorndb_loadgen --target vorndb|postgres --port P --user U --password-file F [--ca CERT]
//                  [--host H] [--db D] --workload W1|W2|W3|W4sum|W4count|W5eq|W5order|W6|W7|W8
//                  [--threads N] [--rows N] [--batch N] [--table T] [--duration S | --ops N]
//                  [--warmup S] [--pg-sync on|off] [--vorndb-sync on|off]
//                  [--vorndb-exchange text|structured]
//                  [--server-pid PID] [--round N]
//                  [--json-append FILE] [--no-verify]
//   vorndb_loadgen ... --workload init            creates the database --db
//   vorndb_loadgen ... --workload exec --sql S    runs statements once (repeat --sql)
//   vorndb_loadgen report --in RUNS.jsonl --out SUMMARY.json [--meta key=value ...]
//   vorndb_loadgen log-records WAL_FILE           prints the records in a database's log file
//
// Measurement: every thread connects first; then all run `--warmup` seconds unrecorded, then
// the measured phase, timing each statement on its own (steady clock) into a per-thread vector.
// The vectors are merged for the median and 99th percentile. Throughput is statements (and rows
// returned or written) per second of the measured phase's wall time.
//
// Server memory (with --server-pid): the larger of the process's VmHWM, reset when the workload
// starts, and the peak of the summed PSS of the process and its descendants, sampled every
// 100 ms (PostgreSQL serves each connection from its own process; PSS shares its shared buffers
// fairly among them instead of counting them once per process).
//
// Every answer is checked against the generated data; any wrong answer or failed statement is
// an error, and the exit status is 1 when there was one.
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/wal.h"
#include "workloads.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The defaults apply when a flag is absent: one thread, ten measured seconds, no warm-up. When
// `ops` is set it replaces the duration as the stop condition, and a workload with its own fixed
// count overrides both. A server_pid of 0 turns memory sampling off, and an empty json_append
// turns the file output off.
struct Options {
  ConnectParams connect;
  std::string workload;
  std::vector<std::string> sql;
  int threads = 1;
  WorkloadOptions load;
  double duration_s = 10;
  std::optional<std::uint64_t> ops;
  double warmup_s = 0;
  int server_pid = 0;
  int round = 0;
  std::string json_append;
};

// Status 2 keeps a bad command line apart from status 1, a failed run. std::exit does not unwind
// the callers' locals, so call this only while no client or sampler thread is running, as the
// callers here do.
[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "vorndb_loadgen: " << text << "\n";
  std::exit(2);
}

// Only newlines and carriage returns at the end are dropped, so "abc \r\n" becomes "abc " and a
// trailing space stays part of the password.
std::string read_file_trimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) usage_error("cannot read '" + path + "'");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::uint64_t parse_count(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoull stops at the first character it cannot use, so comparing lengths rejects trailing text:
  // "10k" uses 2 of 3 characters. A conversion that throws leaves `used` at 0 and fails the same
  // test. Empty text would pass it, 0 against 0, and needs its own check.
  if (used != text.size() || text.empty()) usage_error(flag + " needs a whole number");
  return v;
}

// Works like parse_count() but accepts fractions such as "0.5". Zero is allowed, which is how a
// run without warm-up is written.
double parse_seconds(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || v < 0) usage_error(flag + " needs seconds >= 0");
  return v;
}

// Flags are read left to right, so a repeated flag replaces the earlier value, except --sql, which
// collects. The argument after a flag is taken as its value even if it starts with a dash.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Tested before the value lookup because this flag stands alone and may be the last argument.
    if (flag == "--no-verify") {
      o.load.verify = false;
      continue;
    }
    if (i + 1 >= argc) usage_error(flag + " needs a value");
    const std::string v = argv[++i];
    if (flag == "--target") {
      if (v == "vorndb") {
        o.connect.target = Target::kVornDB;
      } else if (v == "postgres") {
        o.connect.target = Target::kPostgres;
      } else {
        usage_error("--target is vorndb or postgres");
      }
    } else if (flag == "--host") {
      o.connect.host = v;
    } else if (flag == "--port") {
      const std::uint64_t port = parse_count(flag, v);
      if (port == 0 || port > 65535) usage_error("--port out of range");
      o.connect.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--user") {
      o.connect.user = v;
    } else if (flag == "--password-file") {
      o.connect.password = read_file_trimmed(v);
    } else if (flag == "--ca") {
      o.connect.ca_file = v;
    } else if (flag == "--db") {
      o.connect.database = v;
    } else if (flag == "--workload") {
      o.workload = v;
    } else if (flag == "--sql") {
      o.sql.push_back(v);
    } else if (flag == "--threads") {
      o.threads = static_cast<int>(parse_count(flag, v));
      if (o.threads < 1 || o.threads > 1024) usage_error("--threads out of range");
    } else if (flag == "--rows") {
      o.load.rows = parse_count(flag, v);
    } else if (flag == "--batch") {
      o.load.batch = parse_count(flag, v);
    } else if (flag == "--table") {
      o.load.table = v;
    } else if (flag == "--duration") {
      o.duration_s = parse_seconds(flag, v);
    } else if (flag == "--ops") {
      o.ops = parse_count(flag, v);
    } else if (flag == "--warmup") {
      o.warmup_s = parse_seconds(flag, v);
    } else if (flag == "--pg-sync") {
      if (v != "on" && v != "off") usage_error("--pg-sync is on or off");
      o.connect.pg_synchronous_commit = v == "on";
    } else if (flag == "--vorndb-exchange") {
      if (v != "text" && v != "structured") usage_error("--vorndb-exchange is text or structured");
      o.connect.vorndb_structured = v == "structured";
    } else if (flag == "--vorndb-sync") {
      if (v != "on" && v != "off") usage_error("--vorndb-sync is on or off");
      o.connect.vorndb_sync_commit = v == "on";
    } else if (flag == "--server-pid") {
      o.server_pid = static_cast<int>(parse_count(flag, v));
    } else if (flag == "--round") {
      o.round = static_cast<int>(parse_count(flag, v));
    } else if (flag == "--json-append") {
      o.json_append = v;
    } else {
      usage_error("unknown option " + flag);
    }
  }
  // The --port branch refuses 0, so finding it here means the flag was not given.
  if (o.connect.port == 0) usage_error("--port is required");
  if (o.workload.empty()) usage_error("--workload is required");
  if (o.connect.target == Target::kVornDB && o.connect.ca_file.empty()) {
    usage_error("--ca is required for vorndb");
  }
  return o;
}

// ---- Server memory ---------------------------------------------------------------------------

// A "Key:   1234 kB" field of a /proc file, in kB.
std::optional<std::uint64_t> proc_field_kb(const std::string& path, std::string_view key) {
  // A file that cannot be opened, for example because the process has exited, yields no lines and
  // so nullopt, which the callers turn into 0.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly: "Pss" matches "Pss:   812 kB" but not "Pss_Anon:".
    // strtoull then skips the padding and stops before the unit, giving 812.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

// `pid` and all its descendants (through every thread's children list).
std::vector<int> process_tree(int pid) {
  std::vector<int> out{pid};
  // `out` is both the result and the work queue: children found are appended and visited in a
  // later pass. The loop goes by index and rereads the size because push_back may move the
  // elements.
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(out[i]) + "/task";
    // With the error code, opening the directory of a process that has gone gives an empty range
    // instead of an exception, so that process simply adds no children.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "children");
      int child = 0;
      while (in >> child) out.push_back(child);
    }
  }
  return out;
}

// A process that exits between the listing and the reading, or whose smaps_rollup cannot be read,
// counts as 0, so the sum can come out low.
std::uint64_t tree_pss_kb(int pid) {
  std::uint64_t total = 0;
  for (int p : process_tree(pid)) {
    total += proc_field_kb("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss").value_or(0);
  }
  return total;
}

// Tracks the peak of tree_pss_kb() from a background thread. The order of use is construct, run
// the load, finish(), write(): write() reads the peak without a lock and relies on the join. With
// pid 0 no thread starts, and finish() and write() do nothing. Copying is deleted because the
// thread holds `this`.
class MemorySampler {
 public:
  explicit MemorySampler(int pid) : pid_(pid) {
    if (pid_ == 0) return;
    // Writing 5 resets the peak resident size; needs the right to the process (ours or root).
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    // Started in the constructor body, when all members are initialised, since the loop uses the
    // mutex, the condition variable and stop_ at once.
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        // Walking /proc can take a while, and finish() needs the mutex to set stop_, so the lock
        // is not held while sampling. It is taken again before the wait, whose predicate then sees
        // a stop set in the meantime.
        lock.unlock();
        sample();
        lock.lock();
        // The predicate ends the wait early on a stop, so finish() need not sit out the interval.
        // The 100 ms count from the end of a sample, so the real period is longer by the sampling
        // time.
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
      }
    });
  }
  // Covers exits that skip the explicit finish(), such as an exception: destroying a std::thread
  // that is still joinable would terminate the process.
  ~MemorySampler() { finish(); }
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  void finish() {
    // True for pid 0, where no thread was started, and for a second call, since a joined thread is
    // no longer joinable. This lets the destructor call finish() again.
    if (!thread_.joinable()) return;
    {
      // Setting stop_ under the mutex keeps the change from falling between the sampler's
      // predicate check and its going to sleep, where the notification would be lost.
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // One last reading catches growth since the final tick. It runs on the calling thread, which
    // the join above makes free of races.
    sample();
  }

  // VmHWM and VmRSS are read at the moment of this call, so the server must still be running. If
  // it has gone they are written as 0, while the sampled PSS peak survives.
  void write(json& out) const {
    if (pid_ == 0) return;
    const std::string status = "/proc/" + std::to_string(pid_) + "/status";
    const std::uint64_t hwm = proc_field_kb(status, "VmHWM").value_or(0);
    out["server_vmhwm_kb"] = hwm;
    out["server_rss_end_kb"] = proc_field_kb(status, "VmRSS").value_or(0);
    out["server_tree_pss_peak_kb"] = peak_pss_kb_;
    // The two figures cover each other's gaps: VmHWM sees spikes between samples but only in one
    // process, PSS sees the whole tree but only at the ticks. With 300000 and 450000 kB, 450000 is
    // reported.
    out["peak_rss_kb"] = std::max(hwm, peak_pss_kb_);
  }

 private:
  void sample() { peak_pss_kb_ = std::max(peak_pss_kb_, tree_pss_kb(pid_)); }

  const int pid_;
  std::mutex mu_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::uint64_t peak_pss_kb_ = 0;  // written by the sampler thread until finish() joins it
  std::thread thread_;
};

// ---- Running a workload ----------------------------------------------------------------------

struct ThreadStats {
  // One entry per measured statement, conflicts and a failing statement included, so its size
  // equals `ops`.
  std::vector<std::uint64_t> latency_ns;
  std::uint64_t ops = 0;
  // Counts only replies that were OK and passed their checks.
  std::uint64_t rows = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t errors = 0;
  Clock::time_point end;
};

// Shared by the client threads. It prints the first five messages and drops later ones, so a
// failure hitting all threads does not flood stderr. The error count of the run comes from
// ThreadStats, not from here.
class ErrorLog {
 public:
  void add(const std::string& text) {
    std::scoped_lock lock(mu_);
    if (shown_ < 5) std::cerr << "vorndb_loadgen: " << text << "\n";
    ++shown_;
  }

 private:
  std::mutex mu_;  // guards shown_ and the interleaving of lines on stderr
  int shown_ = 0;
};

// Checks one reply against the statement's expectations; the error text, or nullopt if right.
// A permitted conflict is counted in `stats`.
std::optional<std::string> check_reply(const Statement& st, const Reply& reply,
                                       ThreadStats& stats) {
  // Cuts a long statement to its first 120 bytes for messages. As a lambda it builds the string
  // only when there is an error to report.
  auto brief = [&] { return st.sql.size() > 120 ? st.sql.substr(0, 120) + "..." : st.sql; };
  // A permitted conflict skips the row and value checks. One that is not permitted falls through
  // to the next test and becomes an error with the reply's text.
  if (reply.kind == Reply::Kind::kConflict && st.conflict_allowed) {
    ++stats.conflicts;
    return std::nullopt;
  }
  if (reply.kind != Reply::Kind::kOk) return brief() + ": " + reply.text;
  if (st.expect_rows && reply.rows != *st.expect_rows) {
    return brief() + ": expected " + std::to_string(*st.expect_rows) + " rows, got " +
           std::to_string(reply.rows);
  }
  if (st.expect_scalar) {
    // An integer, or a number in floating-point form (VornDB's SUM is a Double); the expected
    // values stay below 2^53, so the double comparison is exact.
    char* end = nullptr;
    // The integer reading counts only if it uses up the whole text. For "1500000.0" strtoll stops
    // at the dot, so the double reading below decides, and it matches an expected 1500000. Empty
    // text matches neither.
    const long long as_int = std::strtoll(reply.text.c_str(), &end, 10);
    bool equal = !reply.text.empty() && *end == '\0' && as_int == *st.expect_scalar;
    if (!equal && !reply.text.empty()) {
      const double as_double = std::strtod(reply.text.c_str(), &end);
      equal = *end == '\0' && as_double == static_cast<double>(*st.expect_scalar);
    }
    if (!equal) {
      return brief() + ": expected " + std::to_string(*st.expect_scalar) + ", got '" +
             reply.text + "'";
    }
  }
  return std::nullopt;
}

// The vector must already be sorted in ascending order. The index is rounded to the nearest: for
// 200 samples and q = 0.99, 0.99 * 199 + 0.5 = 197.51, which truncates to index 197, the 198th
// smallest. An empty vector gives 0.
double percentile_ms(std::vector<std::uint64_t>& sorted_ns, double q) {
  if (sorted_ns.empty()) return 0;
  const auto index = static_cast<std::size_t>(q * static_cast<double>(sorted_ns.size() - 1) + 0.5);
  return static_cast<double>(sorted_ns[index]) / 1e6;
}

// These exact strings are compared in system_rank() and in the ratio search of report_main(), so a
// change here must be made there too. The plain name means synchronous commit is off.
std::string system_name(const ConnectParams& c) {
  if (c.target == Target::kVornDB) return c.vorndb_sync_commit ? "VornDB sync" : "VornDB";
  return c.pg_synchronous_commit ? "PostgreSQL sync" : "PostgreSQL";
}

// Writes one record per line, the form report_main() reads back. A failure to open or write only
// warns and leaves the exit status alone, since the callers have already printed the record to
// stdout.
void append_json_line(const std::string& path, const json& record) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << record.dump() << "\n";
  if (!out) std::cerr << "vorndb_loadgen: cannot append to '" << path << "'\n";
}

// Runs setup, then drives the client threads through connecting, warm-up and measurement, split by
// two barriers. The first error sets `failed`, which stops the other threads at their next loop
// check. An error in a client thread still produces a record, with its error count, before the
// function returns 1.
int run_workload(const Options& o) {
  const auto workload = make_workload(o.workload, o.load);
  if (!workload) usage_error("unknown workload " + o.workload);

  {
    std::string error;
    auto conn = open_connection(o.connect, error);
    if (!conn) {
      std::cerr << "vorndb_loadgen: connect: " << error << "\n";
      return 1;
    }
    // Setup finishes before the first client thread starts, so the threads find whatever it
    // creates in place. A failing setup statement ends the run without a record.
    for (const std::string& sql : workload->setup(o.connect.target)) {
      const Reply r = conn->query(sql, false);
      if (r.kind != Reply::Kind::kOk) {
        std::cerr << "vorndb_loadgen: setup '" << sql << "': " << r.text << "\n";
        return 1;
      }
    }
  }

  // A fixed amount of work (bulk load) has no warm-up: its statement numbers must start at 0.
  const std::optional<std::uint64_t> fixed = workload->fixed_ops();
  // The workload's own count wins over --ops. With neither, this stays empty and the threads stop
  // by `duration`.
  const std::optional<std::uint64_t> total_ops = fixed ? fixed : o.ops;
  const auto warmup = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(fixed ? 0.0 : o.warmup_s));
  const auto duration = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(o.duration_s));

  // Created after setup, so the peak reset and the sampling cover connecting, warm-up and
  // measurement, but not setup.
  MemorySampler memory(o.server_pid);
  std::atomic<std::uint64_t> seq{0};     // statement numbers (keys of inserted rows)
  std::atomic<std::uint64_t> issued{0};  // measured statements started, against total_ops
  std::atomic<bool> failed{false};
  Clock::time_point warm_start;
  Clock::time_point start;
  // A barrier's completion function runs once, after the last arrival and before a waiter is
  // released. Both time points are thus written without a race, and the threads share the same
  // values. std::barrier requires the function to be noexcept.
  std::barrier connected(o.threads, [&]() noexcept { warm_start = Clock::now(); });
  std::barrier warmed(o.threads, [&]() noexcept { start = Clock::now(); });
  // Sized here and not resized later, so each thread can keep a reference to its own element
  // without a lock.
  std::vector<ThreadStats> stats(static_cast<std::size_t>(o.threads));
  ErrorLog errors;

  auto body = [&](std::size_t index) {
    ThreadStats& my = stats[index];
    // Each thread gets its own stream, repeatable for the same index and round. Using index + 1
    // keeps thread 0 from being seeded with the bare round number.
    std::mt19937_64 rng(0x9e3779b97f4a7c15ULL * (index + 1) + static_cast<std::uint64_t>(o.round));
    std::string error;
    auto conn = open_connection(o.connect, error);
    if (!conn) {
      errors.add("connect: " + error);
      ++my.errors;
      // The thread goes on to both barriers even without a connection: they count o.threads
      // arrivals, and returning here would leave the others waiting forever.
      failed.store(true);
    }
    // A failed connect is stored before arriving, so past this point the threads all see it and
    // skip both loops.
    connected.arrive_and_wait();
    Statement st;
    // Takes the conflicts of the warm-up and is then thrown away. Warm-up errors go to `my`
    // instead, so they still fail the run.
    ThreadStats unrecorded;
    // With a fixed amount of work `warmup` is zero, so the condition is false at the first check
    // and no statement number is used up.
    while (conn && !failed.load() && Clock::now() - warm_start < warmup) {
      workload->next(seq.fetch_add(1), rng, st);
      const Reply reply = conn->query(st.sql, st.want_scalar);
      if (auto e = check_reply(st, reply, unrecorded)) {
        errors.add("warm-up: " + *e);
        ++my.errors;
        failed.store(true);
      }
    }
    // Waits for each thread's last warm-up statement, so none of them overlaps the measured phase.
    warmed.arrive_and_wait();
    while (conn && !failed.load()) {
      if (total_ops) {
        // Claims a slot before running. With a total of 100 and 4 threads, the values 0 to 99 are
        // handed out to run and 100 and up end a thread's loop, so exactly 100 statements start
        // unless an error stops the run.
        if (issued.fetch_add(1) >= *total_ops) break;
      } else if (Clock::now() - start >= duration) {
        break;
      }
      // Built before t0, so generating the statement stays out of its latency, though it does
      // count towards the elapsed time behind the throughput.
      workload->next(seq.fetch_add(1), rng, st);
      const Clock::time_point t0 = Clock::now();
      const Reply reply = conn->query(st.sql, st.want_scalar);
      const Clock::time_point t1 = Clock::now();
      my.latency_ns.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
      ++my.ops;
      if (auto e = check_reply(st, reply, my)) {
        errors.add(*e);
        ++my.errors;
        failed.store(true);
        break;
      }
      if (reply.kind == Reply::Kind::kOk) my.rows += reply.rows;
    }
    // Set on every way out of the loop and also without a connection, so the merge below finds a
    // real time in each element.
    my.end = Clock::now();
  };

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < stats.size(); ++i) threads.emplace_back(body, i);
  // The threads use this function's locals by reference, so they must be joined before it goes on
  // to read the results or returns.
  for (auto& t : threads) t.join();
  memory.finish();

  ThreadStats all;
  // The measured time ends with the slowest thread. With a duration of 10 s and a last reply at
  // 10.4 s, the rates are divided by 10.4.
  Clock::time_point end = start;
  for (ThreadStats& s : stats) {
    all.ops += s.ops;
    all.rows += s.rows;
    all.conflicts += s.conflicts;
    all.errors += s.errors;
    all.latency_ns.insert(all.latency_ns.end(), s.latency_ns.begin(), s.latency_ns.end());
    end = std::max(end, s.end);
  }
  // Both percentile_ms() and the maximum, taken from the last element, need this order.
  std::sort(all.latency_ns.begin(), all.latency_ns.end());
  const double elapsed_s = std::chrono::duration<double>(end - start).count();
  double sum_ms = 0;
  for (std::uint64_t ns : all.latency_ns) sum_ms += static_cast<double>(ns) / 1e6;

  // summarize() reads the rates, errors, conflicts and peak memory by these key names with 0 as
  // the default, so a key renamed only here would silently turn into zeros in the report.
  json record = {
      {"kind", "run"},
      {"system", system_name(o.connect)},
      {"target", std::string(target_name(o.connect.target))},
      {"workload", o.workload},
      {"threads", o.threads},
      {"round", o.round},
      {"table_rows", o.load.rows},
      {"ops", all.ops},
      {"rows", all.rows},
      {"conflicts", all.conflicts},
      {"errors", all.errors},
      {"elapsed_s", elapsed_s},
      {"ops_per_s", elapsed_s > 0 ? static_cast<double>(all.ops) / elapsed_s : 0.0},
      {"rows_per_s", elapsed_s > 0 ? static_cast<double>(all.rows) / elapsed_s : 0.0},
      {"latency_ms",
       {{"p50", percentile_ms(all.latency_ns, 0.50)},
        {"p99", percentile_ms(all.latency_ns, 0.99)},
        {"mean", all.latency_ns.empty() ? 0.0 : sum_ms / static_cast<double>(all.latency_ns.size())},
        {"max", all.latency_ns.empty() ? 0.0 : static_cast<double>(all.latency_ns.back()) / 1e6}}},
  };
  if (o.connect.target == Target::kPostgres) {
    record["pg_synchronous_commit"] = o.connect.pg_synchronous_commit ? "on" : "off";
  } else {
    record["sync_commit"] = o.connect.vorndb_sync_commit ? "on" : "off";
    record["exchange"] = o.connect.vorndb_structured ? "structured" : "text";
  }
  if (o.workload == "W3") record["batch"] = o.load.batch;
  memory.write(record);
  // The JSON goes to stdout and the readable line to stderr, so the output can be piped as it is.
  std::cout << record.dump() << std::endl;
  char line[256];
  std::snprintf(line, sizeof line,
                "  %-16s %-8s %2d thr: %10.0f ops/s %11.0f rows/s  p50 %8.3f ms  p99 %8.3f ms\n",
                system_name(o.connect).c_str(), o.workload.c_str(), o.threads,
                record["ops_per_s"].get<double>(), record["rows_per_s"].get<double>(),
                record["latency_ms"]["p50"].get<double>(), record["latency_ms"]["p99"].get<double>());
  std::cerr << line;
  append_json_line(o.json_append, record);
  if (all.errors > 0) return 1;
  // A run that measured nothing, for example with --ops 0, must not count as a success.
  if (all.ops == 0) {
    std::cerr << "vorndb_loadgen: no statement was run\n";
    return 1;
  }
  return 0;
}

// init: creates the database --db; exec: runs each --sql once on one connection.
int run_statements(const Options& o) {
  ConnectParams params = o.connect;
  std::vector<std::string> statements = o.sql;
  if (o.workload == "init") {
    if (params.database.empty()) usage_error("init needs --db");
    statements = {"CREATE DATABASE " + params.database};
    // The database does not exist yet, so the connection must not name it. `init` also replaces
    // any --sql statements given.
    params.database.clear();
  }
  std::string error;
  auto conn = open_connection(params, error);
  if (!conn) {
    std::cerr << "vorndb_loadgen: connect: " << error << "\n";
    return 1;
  }
  for (const std::string& sql : statements) {
    const Reply r = conn->query(sql, false);
    if (r.kind != Reply::Kind::kOk) {
      std::cerr << "vorndb_loadgen: '" << sql << "': " << r.text << "\n";
      return 1;
    }
  }
  return 0;
}

// ---- mem: one memory reading of a server ------------------------------------------------------

// vorndb_loadgen mem --pid P --system NAME --round N --phase before|after [--rows N]
//                    [--json-append FILE]
int mem_main(int argc, char** argv) {
  json record = {{"kind", "memory"}};
  int pid = 0;
  std::string append;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string v = argv[i + 1];
    if (flag == "--pid") {
      pid = static_cast<int>(parse_count(flag, v));
    } else if (flag == "--system") {
      record["system"] = v;
    } else if (flag == "--round") {
      record["round"] = parse_count(flag, v);
    } else if (flag == "--phase") {
      record["phase"] = v;
    } else if (flag == "--rows") {
      record["table_rows"] = parse_count(flag, v);
    } else if (flag == "--json-append") {
      append = v;
    } else {
      usage_error("mem: unknown option " + flag);
    }
  }
  if (pid == 0) usage_error("mem needs --pid");
  record["vmrss_kb"] =
      proc_field_kb("/proc/" + std::to_string(pid) + "/status", "VmRSS").value_or(0);
  // This is the figure resident_summary() works with; vmrss_kb covers the one process only.
  record["tree_pss_kb"] = tree_pss_kb(pid);
  std::cout << record.dump() << std::endl;
  append_json_line(append, record);
  return 0;
}

// ---- report: the table of a whole run --------------------------------------------------------

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test.
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  // On some architectures, ARM among them, /proc/cpuinfo has no "model name" line.
  return "unknown";
}

// Describes the machine on which the report is made, so make it on the machine that ran the
// benchmark.
json machine_facts() {
  // Zeroed so that the strings are empty if uname() fails.
  utsname u{};
  uname(&u);
  const auto mem_kb = proc_field_kb("/proc/meminfo", "MemTotal").value_or(0);
  return {{"nproc", std::thread::hardware_concurrency()},
          {"cpu_model", cpu_model()},
          {"memory_mb", mem_kb / 1024},
          {"kernel", std::string(u.sysname) + " " + u.release}};
}

// An unknown name gets the size of the list and so sorts after the known ones.
int workload_rank(const std::string& w) {
  const auto& names = workload_names();
  return static_cast<int>(std::find(names.begin(), names.end(), w) - names.begin());
}

// Puts each VornDB row directly before the PostgreSQL row of the same durability. "PostgreSQL
// sync" and unknown names share the last rank.
int system_rank(const std::string& s) {
  if (s == "VornDB") return 0;
  if (s == "PostgreSQL") return 1;
  if (s == "VornDB sync") return 2;
  return 3;
}

// An empty vector gives 0 instead of a division by zero.
double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// One row of the report's table. report_main() fills `runs` in the order of the input lines and
// pairs the runs of two systems by position.
struct Group {
  std::string workload;
  int threads = 0;
  std::string system;
  std::vector<json> runs;  // in round order
};

// Rates and percentiles are averaged over the rounds, so p99_ms is the mean of each run's p99, not
// the p99 of all latencies together. Peak memory is the largest seen; errors and conflicts are
// summed. Rounds of 900, 1000 and 1100 ops/s give mean 1000, min 900 and max 1100.
json summarize(const Group& g) {
  std::vector<double> ops, rows, p50, p99;
  std::uint64_t peak_kb = 0;
  std::uint64_t errors = 0;
  std::uint64_t conflicts = 0;
  for (const json& r : g.runs) {
    ops.push_back(r.value("ops_per_s", 0.0));
    rows.push_back(r.value("rows_per_s", 0.0));
    p50.push_back(r["latency_ms"].value("p50", 0.0));
    p99.push_back(r["latency_ms"].value("p99", 0.0));
    // Runs made without --server-pid have no such key and count as 0.
    peak_kb = std::max<std::uint64_t>(peak_kb, r.value("peak_rss_kb", std::uint64_t{0}));
    errors += r.value("errors", std::uint64_t{0});
    conflicts += r.value("conflicts", std::uint64_t{0});
  }
  return {{"workload", g.workload},
          {"threads", g.threads},
          {"system", g.system},
          {"rounds", g.runs.size()},
          {"ops_per_s", mean_of(ops)},
          {"ops_per_s_min", ops.empty() ? 0 : *std::min_element(ops.begin(), ops.end())},
          {"ops_per_s_max", ops.empty() ? 0 : *std::max_element(ops.begin(), ops.end())},
          {"rows_per_s", mean_of(rows)},
          {"p50_ms", mean_of(p50)},
          {"p99_ms", mean_of(p99)},
          {"peak_rss_mb", static_cast<double>(peak_kb) / 1024.0},
          {"errors", errors},
          {"conflicts", conflicts}};
}

// `format` must hold exactly one conversion, for a double. Results longer than 63 characters are
// cut.
std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Resident size of the loaded table: memory after loading, flushing and one full scan, less
// memory before the load, per system (mean over rounds).
json resident_summary(const std::vector<json>& memory_records) {
  // Maps system and round to the before and after readings, where 0 stands for a missing one.
  std::map<std::pair<std::string, std::uint64_t>, std::pair<double, double>> by_round;
  std::map<std::string, std::vector<double>> growth_kb;
  std::uint64_t rows = 0;
  for (const json& m : memory_records) {
    const auto key = std::make_pair(m.value("system", ""), m.value("round", std::uint64_t{0}));
    const double kb = static_cast<double>(m.value("tree_pss_kb", std::uint64_t{0}));
    if (m.value("phase", "") == "before") by_round[key].first = kb;
    if (m.value("phase", "") == "after") {
      by_round[key].second = kb;
      // The last "after" record with a row count sets it for the whole summary, so the systems
      // must have loaded the same number of rows to be comparable.
      rows = m.value("table_rows", rows);
    }
  }
  for (const auto& [key, kb] : by_round) {
    // Skips a round with only one of its readings, or with one that was recorded as 0.
    if (kb.first > 0 && kb.second > 0) growth_kb[key.first].push_back(kb.second - kb.first);
  }
  const RowGenerator gen(rows);
  std::uint64_t raw = 0;
  // The raw size is computed again from the generator, row by row, so this step takes longer the
  // larger the table.
  for (std::uint64_t id = 0; id < rows; ++id) raw += gen.raw_row_bytes(id);
  json out = {{"table_rows", rows}, {"raw_data_mb", static_cast<double>(raw) / 1048576.0}};
  for (const auto& [system, v] : growth_kb) {
    const double mb = mean_of(v) / 1024.0;
    // "systems" is created by this first assignment, so it is absent when no round was complete,
    // and report_main() tests for that. A growth of 150 MB over 100 MB of raw data gives times_raw
    // 1.5.
    out["systems"][system] = {{"resident_growth_mb", mb},
                              {"times_raw", raw > 0 ? mb * 1048576.0 / static_cast<double>(raw) : 0}};
  }
  return out;
}

// Returns 1 when a group has errors, even though the report itself was printed and written in
// full.
int report_main(int argc, char** argv) {
  std::string in_path;
  std::string out_path;
  // Starts as an object so that a report without --meta writes {} rather than null.
  json meta = json::object();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string v = argv[i + 1];
    if (flag == "--in") {
      in_path = v;
    } else if (flag == "--out") {
      out_path = v;
    } else if (flag == "--meta") {
      const auto eq = v.find('=');
      if (eq == std::string::npos) usage_error("--meta needs key=value");
      // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Values stay strings.
      meta[v.substr(0, eq)] = v.substr(eq + 1);
    } else {
      usage_error("report: unknown option " + flag);
    }
  }
  if (in_path.empty()) usage_error("report needs --in");
  std::ifstream in(in_path);
  if (!in) usage_error("cannot read '" + in_path + "'");

  std::vector<json> runs;
  std::vector<json> memory_records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The false turns parse exceptions off: a malformed line comes back as a discarded value, and
    // the message can name the input file.
    json record = json::parse(line, nullptr, false);
    if (record.is_discarded()) usage_error("unreadable line in '" + in_path + "'");
    // Whatever is not marked "memory" counts as a run, a record without "kind" included.
    if (record.value("kind", "") == "memory") {
      memory_records.push_back(std::move(record));
    } else {
      runs.push_back(std::move(record));
    }
  }

  std::vector<Group> groups;
  for (const json& r : runs) {
    const std::string w = r.value("workload", "");
    const int threads = r.value("threads", 0);
    const std::string system = r.value("system", "");
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.workload == w && g.threads == threads && g.system == system;
    });
    // insert() returns the position of the new group, which is needed because growing the vector
    // invalidates the old iterator.
    if (it == groups.end()) it = groups.insert(groups.end(), Group{w, threads, system, {}});
    // Copied, not moved, because `runs` is later written to the output document as well.
    it->runs.push_back(r);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    // The name follows the rank so that unknown workloads, which share one rank, stay apart. Rows
    // with the same workload and thread count end up next to each other.
    return std::tuple(workload_rank(a.workload), a.workload, a.threads, system_rank(a.system)) <
           std::tuple(workload_rank(b.workload), b.workload, b.threads, system_rank(b.system));
  });

  json summary = json::array();
  for (const Group& g : groups) {
    json s = summarize(g);
    if (!g.system.starts_with("VornDB")) {
      // A PostgreSQL row is set against VornDB in the same durability: "PostgreSQL sync"
      // (synchronous_commit on) against "VornDB sync" (storage.sync_commit on) when that ran.
      const auto find = [&](const std::string& name) {
        return std::find_if(groups.begin(), groups.end(), [&](const Group& o) {
          return o.workload == g.workload && o.threads == g.threads && o.system == name;
        });
      };
      // The plain group is the fallback for "PostgreSQL sync" when "VornDB sync" was not run. With
      // no partner at all the ratio keys are left out and the table's last column stays blank.
      auto vorn = find("VornDB");
      if (g.system == "PostgreSQL sync" && find("VornDB sync") != groups.end()) {
        vorn = find("VornDB sync");
      }
      if (vorn != groups.end()) {
        const json v = summarize(*vorn);
        const double pg = s["ops_per_s"].get<double>();
        // Above 1 means VornDB did more operations: 3000 against 2000 ops/s gives 1.5. A
        // PostgreSQL rate of 0 gives 0 instead of a division by zero.
        s["ratio_vorndb"] = pg > 0 ? v["ops_per_s"].get<double>() / pg : 0.0;
        json per_round = json::array();
        // Pairs runs by position up to the shorter list, so 3 runs against 2 give two ratios. Both
        // systems' lines must therefore be in the same round order in the input.
        for (std::size_t i = 0; i < std::min(vorn->runs.size(), g.runs.size()); ++i) {
          const double p = g.runs[i].value("ops_per_s", 0.0);
          per_round.push_back(p > 0 ? vorn->runs[i].value("ops_per_s", 0.0) / p : 0.0);
        }
        s["ratio_vorndb_per_round"] = per_round;
      }
    }
    summary.push_back(std::move(s));
  }

  std::ostringstream table;
  char head[256];
  std::snprintf(head, sizeof head, "%-8s %3s %-16s %11s %7s %11s %9s %9s %8s %s\n", "workload",
                "thr", "system", "ops/s", "spread", "rows/s", "p50 ms", "p99 ms", "peak MB",
                "VornDB/PG (per round)");
  table << head;
  for (const json& s : summary) {
    const double ops = s["ops_per_s"].get<double>();
    // The range between slowest and fastest round as a share of the mean: 900 and 1100 around 1000
    // give 20.0 percent.
    const double spread = ops > 0 ? (s["ops_per_s_max"].get<double>() -
                                     s["ops_per_s_min"].get<double>()) / ops * 100.0 : 0.0;
    std::string ratio;
    if (s.contains("ratio_vorndb")) {
      ratio = fmt("%.2f", s["ratio_vorndb"].get<double>()) + " (";
      std::string per_round;
      for (const json& r : s["ratio_vorndb_per_round"]) {
        if (!per_round.empty()) per_round += ' ';
        per_round += fmt("%.2f", r.get<double>());
      }
      ratio += per_round;
      ratio += ')';
    }
    char row[512];
    // The widths must match the header's. The spread takes %6.1f plus the percent sign, which
    // together fill the header's %7s.
    std::snprintf(row, sizeof row, "%-8s %3d %-16s %11.0f %6.1f%% %11.0f %9.3f %9.3f %8.0f %s%s\n",
                  s["workload"].get<std::string>().c_str(), s["threads"].get<int>(),
                  s["system"].get<std::string>().c_str(), ops, spread,
                  s["rows_per_s"].get<double>(), s["p50_ms"].get<double>(),
                  s["p99_ms"].get<double>(), s["peak_rss_mb"].get<double>(), ratio.c_str(),
                  s["errors"].get<std::uint64_t>() > 0 ? "  ERRORS" : "");
    table << row;
  }
  const json resident = resident_summary(memory_records);
  if (resident.contains("systems")) {
    table << "\nresident growth of the " << resident["table_rows"].get<std::uint64_t>()
          << "-row table t (raw data " << fmt("%.1f", resident["raw_data_mb"].get<double>())
          << " MB):";
    for (const auto& [system, v] : resident["systems"].items()) {
      table << "  " << system << " " << fmt("%.1f", v["resident_growth_mb"].get<double>())
            << " MB (" << fmt("%.2f", v["times_raw"].get<double>()) << "x raw)";
    }
    table << "\n";
  }
  const json machine = machine_facts();
  table << "machine: " << machine["nproc"].get<unsigned>() << " CPUs, "
        << machine["cpu_model"].get<std::string>() << ", " << machine["memory_mb"].get<std::uint64_t>()
        << " MB, " << machine["kernel"].get<std::string>() << "\n";
  // Printed before the file is written, so the table is seen even if that fails.
  std::cout << table.str();

  if (!out_path.empty()) {
    // Keeps the input records next to the derived figures, so the summary can be computed again
    // from this file alone.
    const json doc = {{"machine", machine}, {"settings", meta},   {"summary", summary},
                      {"resident", resident}, {"table", table.str()}, {"runs", runs},
                      {"memory", memory_records}};
    std::ofstream out(out_path);
    out << doc.dump(2) << "\n";
    // A failed open leaves the stream in a failed state, so this test covers it too.
    if (!out) {
      std::cerr << "vorndb_loadgen: cannot write '" << out_path << "'\n";
      return 1;
    }
  }
  for (const json& s : summary) {
    if (s["errors"].get<std::uint64_t>() > 0) return 1;
  }
  return 0;
}

// The report, mem and log-records modes have their own arguments and must be picked out before
// parse_options(), which would insist on --port and --workload.
int main_impl(int argc, char** argv) {
  // A server that goes away must become an error value, not a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string_view(argv[1]) == "report") return report_main(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "mem") return mem_main(argc, argv);
  if (argc == 3 && std::string_view(argv[1]) == "log-records") {
    // The log's file keeps its length when emptied: only its records tell.
    const vorndb::Result<std::uint64_t> records = vorndb::WAL::records_in(argv[2]);
    // Thrown so that main() prints it and returns 1, like other runtime failures.
    if (!records) throw std::runtime_error(records.error().message);
    std::cout << *records << "\n";
    return 0;
  }
  const Options o = parse_options(argc, argv);
  // These two run their statements once without measuring, and are not names that should reach
  // make_workload().
  if (o.workload == "init" || o.workload == "exec") return run_statements(o);
  return run_workload(o);
}

}  // namespace
}  // namespace bench

// Turns an exception on the main thread into a message and status 1. The handler does not reach
// the client and sampler threads, whose failures have to be passed on as values.
int main(int argc, char** argv) {
  try {
    return bench::main_impl(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vorndb_loadgen: " << e.what() << "\n";
    return 1;
  }
}
