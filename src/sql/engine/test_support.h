// Test fixture for engine tests: an engine over a fresh temporary data directory, with the
// flusher driven by hand, and helpers that parse and run SQL text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sql/engine/engine.h"

namespace vorndb::sql::testing {

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The 32-byte key every engine test uses.
ChaChaKey test_key();

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture();
  ~EngineFixture() override;

  // (Re)creates the engine over data_dir() (flusher not started), as a fresh process would.
  void open_engine();
  // Destroys the engine without a final flush or log sync, as a killed process would leave it
  // (apart from what the log's buffer already wrote).
  void crash_engine();
  // Stops the engine cleanly (final flush), then opens it again.
  void restart_engine();

  // Parses and executes `sql` in `session` (default: the admin session).
  ExecResult run(std::string_view sql);
  ExecResult run(std::string_view sql, Session& session);
  // The message text of a MessageResult; fails the test for other kinds.
  std::string message_of(std::string_view sql);
  std::string message_of(std::string_view sql, Session& session);
  // The table of a TableResult; fails the test for other kinds.
  TableResult table_of(std::string_view sql);
  TableResult table_of(std::string_view sql, Session& session);
  // Rows of a TableResult as text (Value::to_string), one vector per row.
  std::vector<std::vector<std::string>> rows_of(std::string_view sql);
  // Runs `check` with the tables' rows in the memory table, then again once the flusher has
  // moved them to the column files.
  void in_memory_and_flushed(const std::function<void()>& check);

  const std::string& data_dir() const { return data_dir_; }
  // Every message the engine's flusher reported through EngineOptions::log_error, in order.
  std::vector<std::string> logged_errors() const;
  SQLEngine& engine() { return *engine_; }
  Session& admin() { return admin_; }

 private:
  TempDir dir_;
  std::string data_dir_;
  std::shared_ptr<SystemCatalog> system_catalog_;
  std::shared_ptr<std::mutex> system_catalog_mu_;
  std::unique_ptr<SQLEngine> engine_;
  Session admin_;
  std::shared_ptr<std::mutex> errors_mu_ = std::make_shared<std::mutex>();  // guards errors_
  std::shared_ptr<std::vector<std::string>> errors_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace vorndb::sql::testing
