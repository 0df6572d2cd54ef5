/*
 * Gives engine tests a real SQLEngine on a temporary directory, with helpers that parse and
 * execute SQL and unpack the result. The constructor opens the engine; crash and restart close it
 * in different ways on the same data directory, so tests can look at what survives. The helpers go
 * through run(), and a result of the wrong kind is recorded as a test failure while the test
 * continues.
 */
#include "sql/engine/test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <variant>

#include "sql/parser/parser.h"

namespace vorndb::sql::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorndb-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ChaChaKey test_key() {
  ChaChaKey key{};
  // The key is the same on each call (bytes 1, 8, 15 and so on), so a reopened engine gets the key
  // its files were written with.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

EngineFixture::EngineFixture() : data_dir_(dir_.path() + "/data") {
  admin_.user = "admin";
  open_engine();
}

EngineFixture::~EngineFixture() {
  if (engine_) engine_->shutdown();
}

void EngineFixture::open_engine() {
  system_catalog_ = std::make_shared<SystemCatalog>(data_dir_, std::string("admin-test-pw"));
  system_catalog_mu_ = std::make_shared<std::mutex>();
  EngineOptions options;
  options.data_dir = data_dir_;
  options.encryption_key = test_key();
  // With no background flusher, rows move to column files only at an explicit flush or a flushing
  // shutdown, so tests control the timing.
  options.start_flusher = false;
  options.log_error = [mu = errors_mu_, errors = errors_](std::string_view text) {
    std::scoped_lock lock(*mu);
    errors->emplace_back(text);
  };
  auto opened = SQLEngine::open(system_catalog_, system_catalog_mu_, options);
  if (!opened) {
    ADD_FAILURE() << "the engine does not open: " << opened.error().message;
    std::abort();
  }
  engine_ = std::move(*opened);
}

std::vector<std::string> EngineFixture::logged_errors() const {
  std::scoped_lock lock(*errors_mu_);
  return *errors_;
}

// Leaves engine_ null: open_engine() must run before the next statement.
void EngineFixture::crash_engine() {
  // Drops the logs' unwritten buffers and skips the final flush, as a killed process would.
  engine_->shutdown(false);
  engine_.reset();
}

void EngineFixture::restart_engine() {
  engine_->shutdown();
  // The old engine is destroyed before the new one opens, so two never share the directory.
  engine_.reset();
  open_engine();
}

ExecResult EngineFixture::run(std::string_view sql) { return run(sql, admin_); }

ExecResult EngineFixture::run(std::string_view sql, Session& session) {
  Parser parser(sql);
  auto parsed = parser.parse();
  // A parse error becomes an ordinary message, with the opening that classify_message maps to the
  // syntax code.
  if (!parsed) return message("Syntax Err: " + parsed.error().message);
  return engine_->execute(std::move(parsed).value(), session);
}

std::string EngineFixture::message_of(std::string_view sql) { return message_of(sql, admin_); }

std::string EngineFixture::message_of(std::string_view sql, Session& session) {
  ExecResult r = run(sql, session);
  if (const auto* m = std::get_if<MessageResult>(&r)) return m->text;
  ADD_FAILURE() << "expected a message from: " << sql;
  return {};
}

TableResult EngineFixture::table_of(std::string_view sql) { return table_of(sql, admin_); }

TableResult EngineFixture::table_of(std::string_view sql, Session& session) {
  ExecResult r = run(sql, session);
  if (auto* t = std::get_if<TableResult>(&r)) return std::move(*t);
  if (const auto* m = std::get_if<MessageResult>(&r)) {
    ADD_FAILURE() << "expected a table from: " << sql << " got message: " << m->text;
  } else {
    ADD_FAILURE() << "expected a table from: " << sql;
  }
  return {};
}

std::vector<std::vector<std::string>> EngineFixture::rows_of(std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  for (const ResultRow& row : table_of(sql).rows) {
    std::vector<std::string> texts;
    for (const Value& v : row) texts.push_back(v.to_string());
    out.push_back(std::move(texts));
  }
  return out;
}

// The check runs twice on the same data, so it must be repeatable: an INSERT with a fixed primary
// key would hit a duplicate on the second pass.
void EngineFixture::in_memory_and_flushed(const std::function<void()>& check) {
  {
    SCOPED_TRACE("rows in memory");
    check();
  }
  engine().flush_once();
  {
    SCOPED_TRACE("rows in column files");
    check();
  }
}

}  // namespace vorndb::sql::testing
