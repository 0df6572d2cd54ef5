// Write-ahead log of one database: file "wal.log" in the database directory.
// File, format 4 (written by this build):
//   file header      "VORNWAL4" (8 bytes), u64 little-endian generation (random, never 0)
//   records, each:   u32 little-endian N, the body length in bytes (1 <= N < 2^31)
//                    u32 little-endian CRC-32 (types/crc32.h) of: the generation (u64 LE), N
//                    (u32 LE), then the nonce, ciphertext and tag below
//                    12 bytes nonce
//                    N bytes, the body sealed with ChaCha20-Poly1305 under the storage key
//                    "vorndb log v1" (security/keys.h); associated data: the generation
//                    (u64 LE) and N (u32 LE), so a record only opens in the file generation
//                    it was written for
//                    16 bytes tag
//   then anything:   zeros the writer laid down ahead of its records (see Preallocation), or
//                    records of an earlier generation or of a crashed writer
// Nonces: 8 bytes drawn from the secure generator when a log object is opened (and again
// after 2^32 records), then a u32 LE counter: a nonce repeats only if two log objects ever
// drew the same 64 random bits, below 2^-30 for a million of them. Records copied into a
// rewritten file keep their nonce and are never sealed again.
// The log ends at the first record with N == 0, N beyond the end of the file, or a CRC that
// does not match: so a record cut short by a crash, and every record of an earlier generation,
// ends it. Two things a crash cannot leave are damage: a record whose CRC matches but which
// does not authenticate, and a record that fails its CRC while a whole record of the same
// generation follows it (a crash cuts only the last record short). The log then ends before
// that record, no byte of it is replayed, and the writer keeps a copy of the file as found
// ("wal.log.damaged-<unix seconds>", 0600) and reports the damage naming the file, before it
// rewrites the log (below). A record whose body does not decode (but authenticates) is
// skipped.
// Format 3 (earlier builds; read, never written): header "VORNWAL3", the same generation; each
// record is N, the CRC-32 of generation, N and the body, then the body in clear.
// Format 2 (earlier builds; read, never written): no file header; each record is u64
// big-endian N, then the body; the log ends at N == 0 or N beyond the end of the file. The
// writer converts a file of format 2 or 3 to format 4 when it opens it (below).
// Record body (every format): record encoding (little-endian) of (table name: string, Row):
//                    row_id, created_tx, deleted_tx (u64 each), values (sequence of Value)
// Data records name their table:
//   insert     deleted_tx == 0, the row's values          (log_insert)
//   deletion   deleted_tx == the deleting transaction (never 0), no values   (log_delete)
//              created_tx 0 for a plain deletion; created_tx == deleted_tx when the record is
//              the first of an update pair: the insert record of the new version follows it
//              directly (log_update). Replay hands such a deletion over only together with
//              that insert record, so a crash can never keep the deletion of a row's old
//              version without its new one.
// Control records have an empty table name (no table has one), no values, deleted_tx 0:
//   segment    row_id 1, created_tx = the record format version (2). Written before the first
//              record a WAL object appends (one per process and database, and again after a
//              RESTORE swapped the file or after the file was emptied), so the transaction
//              ids that follow it are those of one process: ids start again at each start.
//   commit     row_id 2, created_tx = a transaction whose data records precede it in the same
//              segment (log_commit)
// A data record belongs to its transaction: deleted_tx for a deletion, created_tx for an insert.
// Every statement is one transaction. Replay hands over the data records before the first
// segment record (a log written before segments existed), and after it exactly those of
// transactions whose commit record is in their segment (and of transaction 0): a crash keeps a
// statement whole or drops it whole, wherever it cuts the file.
//
// Opening the writer: a format-4 file that ends after its last valid record, or holds only
// zeros after it (its preallocated room, up to four steps), is appended to. Any other file
// (an earlier format, a torn record, stale records, damage, more room) is rewritten first, as "wal.log.tmp"
// synced and renamed over the log (directory synced), holding just its valid records under a
// new generation. So records appended later are never hidden behind an unreadable tail, and no
// stale record of the same generation can ever follow them.
//
// Preallocation: the writer writes its records at its own offset (pwrite) and keeps zeros
// written ahead of them, 256 KiB at a time. A sync of records that overwrite those zeros changes
// no file size or block map, so fdatasync writes the data alone: this is what makes a durable
// commit cheap. Emptying the log (truncate) writes a new file header with a new generation and
// syncs it, instead of cutting the file: every record in the file fails its CRC from then on,
// and the zeros stay for the next records.
//
// Invariant kept with the memory table: a record is appended inside the critical section of
// the table it changes, so once a record is in the log its change is visible in memory.
//
// Positions: end_position() gives a logical byte position that only grows. Bytes removed from
// the front of the file (truncate, truncate_through) keep their positions, so a position taken
// before a truncation never names a later record.
//
// Thread-safety: every member function is safe to call concurrently; all take one mutex (a leaf
// lock: nothing else is locked while it is held). replay() runs its handler without that lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "security/keys.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb {

class RecordSealer;

class WAL {
 public:
  static constexpr std::size_t kBufferBytes = 1 << 20;               // 1 MiB append buffer
  static constexpr std::uint64_t kDefaultCompactBytes = 4ULL << 20;  // see truncate_through

  // Called once per record by replay(): inserts carry deleted_tx 0, deletions deleted_tx != 0.
  using Handler = std::function<void(const std::string& table, const Row& row)>;
  // The record format, carried by segment records.
  static constexpr std::uint64_t kFormatVersion = 2;
  // The file format this build writes (see the top of this file).
  static constexpr std::uint64_t kFileFormat = 4;
  // Called with a line for the server's error log: damage found in the file.
  using Report = std::function<void(std::string_view line)>;
  static constexpr std::size_t kFileHeaderBytes = 16;
  // Zeros are written ahead of the records in steps of this many bytes.
  static constexpr std::uint64_t kPreallocateBytes = 256 << 10;

  // Opens the log of the database directory `dir` (created with its parents) and its writer,
  // creating an empty file when there is none. `key`: the storage key of log records.
  // Gives the error of creating the directory or opening the file. `compact_threshold_bytes`:
  // see truncate_through. `report` gets a line for each damaged file found (standard error
  // when not given).
  static Result<std::unique_ptr<WAL>> open(const std::string& dir, const security::Key& key,
                                           std::uint64_t compact_threshold_bytes =
                                               kDefaultCompactBytes,
                                           Report report = {});
  // The records in the log file `path` (any format; 0 for a missing or empty file), without
  // opening a writer or changing the file, and without the key: records are counted by their
  // frames and CRCs, not authenticated. For tests and tools that watch a log from outside.
  static Result<std::uint64_t> records_in(const std::string& path);
  // Writes out the buffer (failure ignored) and closes the file.
  ~WAL();
  // Drops the buffered records and closes the file without writing them: what a killed
  // process leaves behind. Used by crash tests; the log accepts no appends until reopened.
  void abandon();
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;

  const std::string& path() const { return path_; }

  // Opens the file for appending (creating it, bits 0666 before the umask) unless already open.
  Status open_writer();

  // Appends an insert record of `row` to the buffer. The record always carries deleted_tx 0,
  // whatever the row's stamp. Not synced: it reaches the file when the buffer fills or at
  // fsync(). On failure nothing of this record is in the log.
  Status log_insert(std::string_view table, const Row& row);
  // Appends a deletion record: row `row_id` of `table` deleted by `tx` (must not be 0).
  Status log_delete(std::string_view table, std::uint64_t row_id, std::uint64_t tx);
  // Appends, as one unit, the deletion record of row `old_row_id` by `tx` (not 0) flagged as the
  // first of an update pair, and the insert record of `new_row`, the version replacing it. On
  // failure neither record is in the log.
  Status log_update(std::string_view table, std::uint64_t old_row_id, const Row& new_row,
                    std::uint64_t tx);

  // Starts a new segment at the next append: for a file whose content another process wrote
  // (after RESTORE), whose transaction ids may repeat ours.
  void new_segment();

  // Appends the commit record of transaction `tx` when `tx` appended data records to this log
  // since its last commit record, and gives the log's end position just after it; otherwise
  // does nothing and gives 0. Called once a statement's changes are all logged, before its
  // transaction commits. Not synced (see sync_through). On failure the records of `tx` stay
  // uncommitted in the log (a crash drops them).
  Result<std::uint64_t> log_commit(std::uint64_t tx);

  // Makes every record before `position` (a value from end_position() or log_commit) durable:
  // writes out the buffer and syncs the file (fdatasync; the first sync of an object also
  // syncs the directory, so a new file's entry survives power loss). Group commit: one caller
  // at a time syncs, with the log's lock released, while others append; callers arriving
  // meanwhile wait for it and are done when it covered their position, else one of them syncs
  // next, for all of them at once. Before it syncs, that caller gathers: when the last sync
  // served more than one committer (its group and those that arrived while it ran), it waits
  // until as many are waiting again, or at most one sync's duration (capped at kMaxGather), so
  // that committers just answered by the last sync join this one instead of forming a group of
  // their own; a lone committer never waits. A failure is given to the syncing caller; each waiter then
  // tries again itself, so no one is told "durable" without a sync that covered them. Once a
  // sync of the file has failed, every later call that needs a sync fails too (the kernel may
  // have dropped what that sync should have written), until a rewrite replaces the file.
  Status sync_through(std::uint64_t position);

  // sync_through(end_position()), opening the writer when it is closed. A failed write keeps
  // the unwritten bytes buffered for the next attempt.
  Status fsync();

  // Empties the log: a new file header with a new generation, synced (the file keeps its
  // length; see Preallocation). When the header cannot be written the writer is closed and the
  // next use reopens the file as it is; when only the sync after it fails, the records may be
  // gone from the file and no later sync can promise anything until the file is replaced
  // (callers empty the log only once its records are durable elsewhere).
  Status truncate();

  // Called once every record before `position` (a value from end_position()) is durable
  // elsewhere. When nothing was appended after `position` the log is emptied. Otherwise, when
  // at least the compaction threshold of bytes lies before `position`, the records after it are
  // copied to "wal.log.tmp", synced and renamed over "wal.log" (directory synced); else nothing
  // happens. Records appended concurrently are never lost. On failure the log is unchanged.
  Status truncate_through(std::uint64_t position);

  // Called when every record before `position` is durable elsewhere except the records of the
  // tables in `keep` (whose flush failed). When the records of other tables before `position`
  // add up to at least the compaction threshold (with `force`: when there is any), the file is
  // rewritten ("wal.log.tmp", synced, renamed, directory synced) holding the kept tables'
  // records before `position`, in order, then every record after it; else nothing happens.
  // Records after `position` keep their positions; the kept ones stay before it. Records
  // appended concurrently are never lost. On failure the log is unchanged. Lets one failing
  // table hold back only its own records.
  Status retain_through(std::uint64_t position, const std::set<std::string>& keep,
                        bool force = false);

  // Logical end of the log: the position just after the last appended record.
  std::uint64_t end_position();
  // Records in the log (file and buffer) since it was last emptied.
  std::uint64_t record_count();

  // Writes out and closes the writer, hands every readable data record of the file that counts
  // (see the format above) to `handler` in order, the records of transactions without a commit
  // record to `dropped` (when given), and reopens the writer. Gives the error of opening,
  // reading or reopening the file: records after a read error were not handed over, so callers
  // must not use the replayed state as the whole log (the writer may stay closed until the
  // next append). A missing file replays as empty.
  Status replay(const Handler& handler, const Handler& dropped = {});

 private:
  // Touches no file: open() does.
  WAL(const std::string& dir, const security::Key& key, std::uint64_t compact_threshold_bytes,
      Report report);
  Status open_writer_locked();
  void close_writer_locked();
  Status write_out_locked();
  Status truncate_locked();
  // Closes a descriptor the writer no longer uses, or, while a sync runs on it with the lock
  // released, leaves it to that sync to close.
  void release_fd_locked(int fd);
  // Encodes one sealed record at the end of the buffer; gives its size in bytes. On failure
  // nothing is added.
  Result<std::size_t> encode_locked(std::string_view table, std::uint64_t row_id,
                                    std::uint64_t created_tx, std::uint64_t deleted_tx,
                                    const std::vector<Value>* values);
  // Writes out a full buffer after `records` records of `bytes` bytes were encoded; when none
  // of them reached the file, takes them back and gives the error.
  Status settle_append_locked(std::size_t bytes, std::uint64_t records);
  // Takes back the `format` bytes start_file_locked just encoded and gives `error` (of a record
  // that could not be encoded).
  Status take_back_locked(std::size_t format, Error error);
  // Keeps a copy of the file as found and reports `damage` (see the format above).
  void keep_damaged_copy_locked(const std::string& damage);
  Status append_locked(std::string_view table, std::uint64_t row_id, std::uint64_t created_tx,
                       std::uint64_t deleted_tx, const std::vector<Value>* values);
  // Encodes a segment record first when this object has not started one, or the file is empty,
  // and the file header before it when the file has none yet; gives their size (0 when none was
  // written). On failure nothing is added.
  Result<std::size_t> start_file_locked();
  // Writes zeros from allocated_ to the next step of kPreallocateBytes past `end` (see
  // Preallocation). A failure only leaves less preallocated.
  void preallocate_locked(std::uint64_t end);
  Status rewrite_tail_locked(std::uint64_t from);
  // Makes `bytes` the whole file (written to "wal.log.tmp", synced, renamed over the log,
  // directory synced) and reopens the writer; `removed` bytes count as cut from the front.
  Status replace_file_locked(const std::vector<std::uint8_t>& bytes, std::uint64_t removed);

  const std::string dir_;
  const std::string path_;
  const security::Key key_;
  const std::uint64_t compact_threshold_bytes_;
  const Report report_;

  std::mutex mu_;  // guards every member below
  std::unique_ptr<RecordSealer> sealer_;  // seals the writer's records (set by open())
  int fd_ = -1;    // the writer: open for reading and writing, or -1 while absent
  std::vector<std::uint8_t> buffer_;  // whole records not yet written (a partly written one may
                                      // have its tail here after a short write)
  std::uint64_t file_bytes_ = 0;      // bytes of the log in the file while the writer is open
                                      // (header and records): the offset of the next write
  std::uint64_t allocated_ = 0;       // bytes in the file (file_bytes_ and the zeros after it)
  std::uint64_t generation_ = 0;      // the generation of the file the writer has open
  std::uint64_t base_ = 0;            // logical position of the file's first byte
  std::uint64_t records_ = 0;
  bool segment_started_ = false;      // a segment record of this object is in the log
  std::set<std::uint64_t> uncommitted_;  // transactions with data records but no commit yet
  // Every position before it is on the storage device.
  std::atomic<std::uint64_t> synced_{0};
  bool dir_synced_ = false;           // the directory entry of the file is on the device
  std::uint64_t dir_generation_ = 0;  // counts renames of the file (each needs a dir sync)
  // Set when a sync of the current file failed: every later sync_through beyond synced_ fails
  // with it (a retried sync could succeed without writing what the failed one lost).
  std::optional<std::string> sync_failure_;
  bool syncing_ = false;              // a sync_through call is syncing with mu_ released
  // Gathering before a sync (see sync_through): callers in sync_through whose position is not
  // yet durable; how many of them arrived while the current sync ran; how many committers the
  // last sync served (its group and those arrivals); how long it took; whether a caller is
  // gathering now (the others then wait as they do for a running sync).
  std::size_t committers_ = 0;
  std::size_t arrived_while_syncing_ = 0;
  std::size_t expected_group_ = 1;
  std::chrono::steady_clock::duration last_sync_{};
  bool gathering_ = false;
  // Signalled when the committers a gathering caller waits for are all there.
  std::condition_variable gathered_;
  std::vector<int> retired_fds_;      // descriptors to close once that sync ends
  // Signalled when a sync ends; callers waiting for the one under way wait on it (with mu_).
  std::condition_variable sync_ended_;
};

}  // namespace vorndb
