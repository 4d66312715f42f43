// KesRegistryStore: the registry hives kept in SQLite databases, the platform side
// of regUtil (a Windows build would put the system registry behind the same calls).
//
// One store per hive holds one connection, opened on first use and reopened when the
// hive's file path changes (the environment variables of KesRegUtil.h) or in a child
// after fork(), where the parent's connection must not be used. Readers and writers
// of several processes share a database through SQLite's locks: every write is one
// IMMEDIATE transaction, and a locked database is waited for up to kBusyWaitMs in
// short random steps, so that no process starves while another writes in a loop. The
// database runs with a write-ahead log that is synced at every commit: a writer that
// dies in the middle of its transaction leaves the old value, readers never see part
// of a transaction and never block writers. The log ("-wal") and its index ("-shm")
// persist beside the database with its mode, so readers without write access (the
// machine hive for users other than root) can open it.
//
// Layout: table RegKey(path, parent, name) with one row per key, the root included,
// where path and parent are the case-folded backslash paths ("" for the root) and name
// is the last component as first created; table RegValue(key, name, displayName, type,
// data) with the folded key path, the folded and the original value name, the type
// number and the raw bytes.
//
// The database is not trusted further than its file permissions: defensive mode is on,
// triggers and views are off, and sizes are checked before data is loaded.
//
// Thread: any; each store serialises its calls with its own lock.

#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KesRegUtil.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kes {

class KesRegistryStore {
 public:
  static constexpr int kBusyWaitMs = 10000;
  // Listing limit per kind, so a damaged hive cannot exhaust memory.
  static constexpr int kMaxListedNames = 65536;

  // The store of |hive|, or null for a value that is no hive.
  static KesRegistryStore* ForHive(KesRegHive hive);

  KesRegStatus CreateKey(const char16_t* path);
  KesRegStatus KeyExists(const char16_t* path);
  // Creates the key path when missing.
  KesRegStatus SetValue(const char16_t* path,
                        const char16_t* name,
                        uint32_t type,
                        const void* data,
                        size_t size);
  KesRegStatus DeleteValue(const char16_t* path, const char16_t* name);
  KesRegStatus DeleteKey(const char16_t* path, KesRegDelete mode);
  // The type and bytes of a value; KesRegStatusTooLarge without loading the bytes
  // when they exceed |maxBytes|.
  KesRegStatus GetValue(const char16_t* path,
                        const char16_t* name,
                        uint32_t maxBytes,
                        uint32_t& type,
                        std::string& data);
  KesRegStatus List(const char16_t* path,
                    std::vector<std::u16string>& subkeys,
                    std::vector<std::u16string>& valueNames);

  // The database file the next call uses (UTF-8).
  std::string FilePath() const;

  ~KesRegistryStore();

 private:
  enum Access {
    AccessRead,
    AccessWrite,
  };
  enum Statement {
    StmtGetValue,
    StmtKeyExists,
    StmtInsertKey,
    StmtUpsertValue,
    StmtDeleteValue,
    StmtBegin,
    StmtCommit,
    StmtRollback,
    StmtListSubkeys,
    StmtListValues,
    StmtHasSubkeys,
    StmtDeleteKeyValues,
    StmtDeleteKeyRow,
    StmtDeleteTreeValues,
    StmtDeleteTreeKeys,
    StmtCount,
  };
  struct Transaction;
  // The environment a connection's file was chosen from.
  struct HiveSource {
    std::optional<std::string> override;
    std::optional<std::string> config;
    std::optional<std::string> home;
    static HiveSource Capture(KesRegHive hive);
    bool Matches(KesRegHive hive) const;
  };

  explicit KesRegistryStore(KesRegHive hive) : hive_(hive) {}

  // Opens or reuses the connection; a read of a hive whose file does not exist yet
  // reports KesRegStatusKeyNotFound without creating it.
  KesRegStatus Open(Access access);
  void Close();
  KesRegStatus OpenDatabase(const std::string& path, Access access);
  KesRegStatus PrepareSchema();
  sqlite3_stmt* Prepare(Statement statement);
  KesRegStatus EnsureKeyPath(const std::vector<std::string>& folded,
                             const std::vector<std::string>& names);
  KesRegStatus StatusOf(int sqliteCode) const;
  // The busy handler: waits up to kBusyWaitMs in short random steps.
  static int WaitWhileBusy(void* unused, int attempt);

  const KesRegHive hive_;
  std::mutex lock_;
  sqlite3* db_ = nullptr;
  HiveSource source_;
  uint64_t forkGeneration_ = 0;
  bool readOnly_ = false;
  // A read-only database without tables yet: every key is missing.
  bool empty_ = false;
  sqlite3_stmt* statements_[StmtCount] = {};
};

}  // namespace kes
