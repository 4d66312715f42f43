#include "KesRegistryStore.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KesKnownFolders.h"
#include "KesUnicode.h"

namespace kes {

namespace {

constexpr int kSchemaVersion = 1;
// No single value may exceed the largest binary read by much; rows and statements are
// bounded by the same figure.
constexpr int kSqliteLengthLimit = 32 * 1024 * 1024;

const char* const kStatementText[] = {
    // StmtGetValue: typeof() and length() read the record header only, so an oversized
    // or malformed value is refused without loading it.
    "SELECT type, typeof(data), length(data), "
    "CASE WHEN typeof(data) = 'blob' AND length(data) <= ?3 THEN data END "
    "FROM RegValue WHERE key = ?1 AND name = ?2",
    // StmtKeyExists
    "SELECT 1 FROM RegKey WHERE path = ?1",
    // StmtInsertKey
    "INSERT OR IGNORE INTO RegKey(path, parent, name) VALUES(?1, ?2, ?3)",
    // StmtUpsertValue: the value keeps the spelling of its name as first written.
    "INSERT INTO RegValue(key, name, displayName, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data",
    // StmtDeleteValue
    "DELETE FROM RegValue WHERE key = ?1 AND name = ?2",
    // StmtBegin
    "BEGIN IMMEDIATE",
    // StmtCommit
    "COMMIT",
    // StmtRollback
    "ROLLBACK",
    // StmtListSubkeys
    "SELECT name FROM RegKey WHERE parent = ?1 AND path <> '' ORDER BY path LIMIT ?2",
    // StmtListValues
    "SELECT displayName FROM RegValue WHERE key = ?1 ORDER BY name LIMIT ?2",
    // StmtHasSubkeys
    "SELECT 1 FROM RegKey WHERE parent = ?1 AND path <> '' LIMIT 1",
    // StmtDeleteKeyValues
    "DELETE FROM RegValue WHERE key = ?1",
    // StmtDeleteKeyRow
    "DELETE FROM RegKey WHERE path = ?1",
    // StmtDeleteTreeValues: every key below ?1 starts with ?1 and a backslash, and
    // ']' is the character after the backslash.
    "DELETE FROM RegValue WHERE key >= ?1 || '\\' AND key < ?1 || ']'",
    // StmtDeleteTreeKeys
    "DELETE FROM RegKey WHERE path >= ?1 || '\\' AND path < ?1 || ']'",
};
static_assert(sizeof(kStatementText) / sizeof(kStatementText[0]) == 15);

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS RegKey("
    "  path TEXT NOT NULL PRIMARY KEY,"
    "  parent TEXT NOT NULL,"
    "  name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS RegKeyParent ON RegKey(parent);"
    "CREATE TABLE IF NOT EXISTS RegValue("
    "  key TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  displayName TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name));"
    "INSERT OR IGNORE INTO RegKey(path, parent, name) VALUES('', '', '');"
    "PRAGMA user_version = 1;";

// Bumped in the child after fork(): the parent's connection must not be used there.
std::atomic<uint64_t> forkGeneration{1};

void onForkChild() {
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// A validated key path: the folded and the original components, UTF-8.
struct KeyPath {
  std::vector<std::string> folded;
  std::vector<std::string> names;
  // Folded full paths of every level, the key itself last; "" is the root.
  std::vector<std::string> levels;

  const std::string& full() const {
    static const std::string root;
    return levels.empty() ? root : levels.back();
  }
};

std::string foldToUtf8(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& ch : folded) {
    ch = unicode::toLower(ch);
  }
  return unicode::utf16ToUtf8(folded);
}

// A null or empty path is the root; one trailing backslash is allowed. A leading
// backslash, an empty component, an over-long component or too deep a path is refused.
bool parseKeyPath(const char16_t* path, KeyPath& out) {
  if (path == nullptr || *path == 0) {
    return true;
  }
  std::u16string_view rest(path);
  if (rest.front() == u'\\') {
    return false;
  }
  if (rest.back() == u'\\') {
    rest.remove_suffix(1);
  }
  while (true) {
    const size_t cut = rest.find(u'\\');
    const std::u16string_view part = rest.substr(0, cut);
    if (part.empty() || part.size() > static_cast<size_t>(regUtil::kMaxKeyNameChars) ||
        out.names.size() >= static_cast<size_t>(regUtil::kMaxKeyDepth)) {
      return false;
    }
    out.names.push_back(unicode::utf16ToUtf8(part));
    out.folded.push_back(foldToUtf8(part));
    out.levels.push_back(out.levels.empty() ? out.folded.back()
                                            : out.levels.back() + '\\' + out.folded.back());
    if (cut == std::u16string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  return true;
}

bool parseValueName(const char16_t* name, std::string& folded, std::string& display) {
  const std::u16string_view text = name == nullptr ? std::u16string_view() : name;
  if (text.size() > static_cast<size_t>(regUtil::kMaxValueNameChars)) {
    return false;
  }
  folded = foldToUtf8(text);
  display = unicode::utf16ToUtf8(text);
  return true;
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Resets a statement when it goes out of scope, so its read lock is released at once.
class StatementScope {
 public:
  explicit StatementScope(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementScope() {
    if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  sqlite3_stmt* statement_;
};

std::string defaultHivePath(KesRegHive hive) {
  if (hive == KesRegHiveLocalMachine) {
    return "/etc/quillon/registry.db";
  }
  KesString folder = folderUtil::userConfigFolder();
  return std::string(folder.UTF8String()) + "/registry.db";
}

std::string hivePath(KesRegHive hive) {
  const char* variable =
      hive == KesRegHiveLocalMachine ? "QUILLON_MACHINE_HIVE" : "QUILLON_USER_HIVE";
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != 0) {
    return value;
  }
  return defaultHivePath(hive);
}

}  // namespace

// One write transaction: BEGIN IMMEDIATE takes the write lock at once (waiting for it
// under the busy time-out), so two writers never deadlock upgrading read locks.
struct KesRegistryStore::Transaction {
  explicit Transaction(KesRegistryStore& store) : store_(store) {}
  ~Transaction() {
    if (open_) {
      sqlite3_stmt* rollback = store_.Prepare(StmtRollback);
      if (rollback != nullptr) {
        sqlite3_step(rollback);
        sqlite3_reset(rollback);
      }
    }
  }
  KesRegStatus Begin() {
    sqlite3_stmt* begin = store_.Prepare(StmtBegin);
    if (begin == nullptr) {
      return KesRegStatusStoreError;
    }
    const int rc = sqlite3_step(begin);
    sqlite3_reset(begin);
    if (rc != SQLITE_DONE) {
      return store_.StatusOf(rc);
    }
    open_ = true;
    return KesRegStatusOk;
  }
  KesRegStatus Commit() {
    sqlite3_stmt* commit = store_.Prepare(StmtCommit);
    if (commit == nullptr) {
      return KesRegStatusStoreError;
    }
    const int rc = sqlite3_step(commit);
    sqlite3_reset(commit);
    if (rc != SQLITE_DONE) {
      return store_.StatusOf(rc);
    }
    open_ = false;
    return KesRegStatusOk;
  }

  KesRegistryStore& store_;
  bool open_ = false;
};

KesRegistryStore* KesRegistryStore::ForHive(KesRegHive hive) {
  static KesRegistryStore* const user = [] {
    pthread_atfork(nullptr, nullptr, onForkChild);
    return new KesRegistryStore(KesRegHiveCurrentUser);
  }();
  static KesRegistryStore* const machine = new KesRegistryStore(KesRegHiveLocalMachine);
  switch (hive) {
    case KesRegHiveCurrentUser:
      return user;
    case KesRegHiveLocalMachine:
      return machine;
  }
  return nullptr;
}

KesRegistryStore::~KesRegistryStore() {
  Close();
}

std::string KesRegistryStore::FilePath() const {
  return hivePath(hive_);
}

KesRegStatus KesRegistryStore::StatusOf(int sqliteCode) const {
  switch (sqliteCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return KesRegStatusOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return KesRegStatusBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return KesRegStatusAccessDenied;
    case SQLITE_TOOBIG:
      return KesRegStatusTooLarge;
    default:
      return KesRegStatusStoreError;
  }
}

void KesRegistryStore::Close() {
  for (sqlite3_stmt*& statement : statements_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  path_.clear();
  readOnly_ = false;
  empty_ = false;
}

sqlite3_stmt* KesRegistryStore::Prepare(Statement statement) {
  sqlite3_stmt*& slot = statements_[statement];
  if (slot == nullptr &&
      sqlite3_prepare_v3(db_, kStatementText[statement], -1, SQLITE_PREPARE_PERSISTENT, &slot,
                         nullptr) != SQLITE_OK) {
    slot = nullptr;
  }
  return slot;
}

KesRegStatus KesRegistryStore::Open(Access access) {
  const std::string path = hivePath(hive_);
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (db_ != nullptr && generation != forkGeneration_) {
    // Inherited from the parent: its locks and caches belong to the parent's process,
    // so the connection is abandoned, not closed.
    db_ = nullptr;
    for (sqlite3_stmt*& statement : statements_) {
      statement = nullptr;
    }
  }
  if (db_ != nullptr && path == path_) {
    if (access == AccessWrite && readOnly_) {
      return KesRegStatusAccessDenied;
    }
    if (empty_) {
      // Someone may have created the tables since.
      Close();
    } else {
      return KesRegStatusOk;
    }
  }
  Close();
  forkGeneration_ = generation;
  return OpenDatabase(path, access);
}

KesRegStatus KesRegistryStore::OpenDatabase(const std::string& path, Access access) {
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  if (!exists) {
    if (errno != ENOENT) {
      return errno == EACCES ? KesRegStatusAccessDenied : KesRegStatusStoreError;
    }
    if (access == AccessRead) {
      return KesRegStatusKeyNotFound;
    }
    // The user's hive is private; the machine's is readable by everyone.
    const mode_t fileMode = hive_ == KesRegHiveCurrentUser ? 0600 : 0644;
    const mode_t folderMode = hive_ == KesRegHiveCurrentUser ? 0700 : 0755;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      folderUtil::createFolderPath(KesString(path.substr(0, slash).c_str(), KesStringEncodingUTF8),
                                   folderMode);
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
    if (fd >= 0) {
      fchmod(fd, fileMode);
      close(fd);
    } else if (errno != EEXIST) {
      return errno == EACCES || errno == EROFS || errno == EPERM ? KesRegStatusAccessDenied
                                                                 : KesRegStatusStoreError;
    }
  }

  int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return access == AccessWrite ? KesRegStatusAccessDenied : KesRegStatusStoreError;
    }
    readOnly_ = true;
  } else {
    // A read-write open succeeds on a file we may not write when the folder lets
    // SQLite fall back silently; ask the connection itself.
    readOnly_ = sqlite3_db_readonly(db_, "main") == 1;
  }
  path_ = path;

  sqlite3_extended_result_codes(db_, 1);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kSqliteLengthLimit);
  sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, 1 << 20);
  sqlite3_busy_timeout(db_, kBusyWaitMs);
  sqlite3_exec(db_, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);

  const KesRegStatus status = PrepareSchema();
  if (status != KesRegStatusOk) {
    Close();
    return status;
  }
  if (access == AccessWrite && readOnly_) {
    return KesRegStatusAccessDenied;
  }
  return KesRegStatusOk;
}

KesRegStatus KesRegistryStore::PrepareSchema() {
  auto readVersion = [this](int& version) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(statement);
      if (rc == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(statement);
    return rc;
  };
  int version = 0;
  int rc = readVersion(version);
  if (rc != SQLITE_OK) {
    // Not a database, or held by a writer beyond the wait.
    return StatusOf(rc) == KesRegStatusBusy ? KesRegStatusBusy : KesRegStatusStoreError;
  }
  if (version == kSchemaVersion) {
    return KesRegStatusOk;
  }
  if (version != 0) {
    return KesRegStatusStoreError;
  }
  if (readOnly_) {
    empty_ = true;
    return KesRegStatusOk;
  }
  Transaction transaction(*this);
  KesRegStatus status = transaction.Begin();
  if (status != KesRegStatusOk) {
    return status;
  }
  // Another process may have created the tables while we waited for the lock.
  rc = readVersion(version);
  if (rc != SQLITE_OK) {
    return StatusOf(rc);
  }
  if (version == 0) {
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return StatusOf(rc);
    }
  } else if (version != kSchemaVersion) {
    return KesRegStatusStoreError;
  }
  return transaction.Commit();
}

KesRegStatus KesRegistryStore::EnsureKeyPath(const std::vector<std::string>& folded,
                                             const std::vector<std::string>& names) {
  sqlite3_stmt* insert = Prepare(StmtInsertKey);
  if (insert == nullptr) {
    return KesRegStatusStoreError;
  }
  std::string parent;
  std::string path;
  for (size_t i = 0; i < folded.size(); ++i) {
    path = i == 0 ? folded[0] : parent + '\\' + folded[i];
    StatementScope scope(insert);
    bindText(insert, 1, path);
    bindText(insert, 2, parent);
    bindText(insert, 3, names[i]);
    const int rc = sqlite3_step(insert);
    if (rc != SQLITE_DONE) {
      return StatusOf(rc);
    }
    parent = path;
  }
  return KesRegStatusOk;
}

KesRegStatus KesRegistryStore::CreateKey(const char16_t* path) {
  KeyPath key;
  if (!parseKeyPath(path, key)) {
    return KesRegStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> guard(lock_);
  KesRegStatus status = Open(AccessWrite);
  if (status != KesRegStatusOk) {
    return status;
  }
  Transaction transaction(*this);
  if ((status = transaction.Begin()) != KesRegStatusOk ||
      (status = EnsureKeyPath(key.folded, key.names)) != KesRegStatusOk) {
    return status;
  }
  return transaction.Commit();
}

KesRegStatus KesRegistryStore::KeyExists(const char16_t* path) {
  KeyPath key;
  if (!parseKeyPath(path, key)) {
    return KesRegStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> guard(lock_);
  const KesRegStatus status = Open(AccessRead);
  if (status != KesRegStatusOk) {
    return status;
  }
  if (empty_) {
    return KesRegStatusKeyNotFound;
  }
  sqlite3_stmt* statement = Prepare(StmtKeyExists);
  if (statement == nullptr) {
    return KesRegStatusStoreError;
  }
  StatementScope scope(statement);
  bindText(statement, 1, key.full());
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    return KesRegStatusOk;
  }
  return rc == SQLITE_DONE ? KesRegStatusKeyNotFound : StatusOf(rc);
}

KesRegStatus KesRegistryStore::SetValue(const char16_t* path,
                                        const char16_t* name,
                                        uint32_t type,
                                        const void* data,
                                        size_t size) {
  KeyPath key;
  std::string folded;
  std::string display;
  if (!parseKeyPath(path, key) || !parseValueName(name, folded, display) ||
      size > static_cast<size_t>(regUtil::kMaxBinaryBytes)) {
    return KesRegStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> guard(lock_);
  KesRegStatus status = Open(AccessWrite);
  if (status != KesRegStatusOk) {
    return status;
  }
  sqlite3_stmt* upsert = Prepare(StmtUpsertValue);
  if (upsert == nullptr) {
    return KesRegStatusStoreError;
  }
  Transaction transaction(*this);
  if ((status = transaction.Begin()) != KesRegStatusOk ||
      (status = EnsureKeyPath(key.folded, key.names)) != KesRegStatusOk) {
    return status;
  }
  {
    StatementScope scope(upsert);
    static const unsigned char kNoBytes = 0;
    bindText(upsert, 1, key.full());
    bindText(upsert, 2, folded);
    bindText(upsert, 3, display);
    sqlite3_bind_int64(upsert, 4, type);
    // A null pointer would bind SQL NULL; an empty value is an empty blob.
    sqlite3_bind_blob(upsert, 5, size == 0 ? &kNoBytes : data, static_cast<int>(size),
                      SQLITE_STATIC);
    const int rc = sqlite3_step(upsert);
    if (rc != SQLITE_DONE) {
      return StatusOf(rc);
    }
  }
  return transaction.Commit();
}

KesRegStatus KesRegistryStore::DeleteValue(const char16_t* path, const char16_t* name) {
  KeyPath key;
  std::string folded;
  std::string display;
  if (!parseKeyPath(path, key) || !parseValueName(name, folded, display)) {
    return KesRegStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> guard(lock_);
  KesRegStatus status = Open(AccessWrite);
  if (status != KesRegStatusOk) {
    return status == KesRegStatusKeyNotFound ? KesRegStatusValueNotFound : status;
  }
  sqlite3_stmt* remove = Prepare(StmtDeleteValue);
  if (remove == nullptr) {
    return KesRegStatusStoreError;
  }
  StatementScope scope(remove);
  bindText(remove, 1, key.full());
  bindText(remove, 2, folded);
  const int rc = sqlite3_step(remove);
  if (rc != SQLITE_DONE) {
    return StatusOf(rc);
  }
  return sqlite3_changes(db_) == 1 ? KesRegStatusOk : KesRegStatusValueNotFound;
}

KesRegStatus KesRegistryStore::DeleteKey(const char16_t* path, KesRegDelete mode) {
  KeyPath key;
  if (!parseKeyPath(path, key)) {
    return KesRegStatusInvalidArgument;
  }
  if (key.levels.empty()) {
    return KesRegStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> guard(lock_);
  KesRegStatus status = Open(AccessWrite);
  if (status != KesRegStatusOk) {
    return status;
  }
  Transaction transaction(*this);
  if ((status = transaction.Begin()) != KesRegStatusOk) {
    return status;
  }
  auto run = [&](Statement which, int& result) {
    sqlite3_stmt* statement = Prepare(which);
    if (statement == nullptr) {
      return KesRegStatusStoreError;
    }
    StatementScope scope(statement);
    bindText(statement, 1, key.full());
    result = sqlite3_step(statement);
    return result == SQLITE_ROW || result == SQLITE_DONE ? KesRegStatusOk : StatusOf(result);
  };
  int rc = 0;
  if ((status = run(StmtKeyExists, rc)) != KesRegStatusOk) {
    return status;
  }
  if (rc != SQLITE_ROW) {
    return KesRegStatusKeyNotFound;
  }
  if (mode == KesRegDeleteTree) {
    if ((status = run(StmtDeleteTreeValues, rc)) != KesRegStatusOk ||
        (status = run(StmtDeleteTreeKeys, rc)) != KesRegStatusOk) {
      return status;
    }
  } else {
    if ((status = run(StmtHasSubkeys, rc)) != KesRegStatusOk) {
      return status;
    }
    if (rc == SQLITE_ROW) {
      return KesRegStatusKeyHasSubkeys;
    }
  }
  if ((status = run(StmtDeleteKeyValues, rc)) != KesRegStatusOk ||
      (status = run(StmtDeleteKeyRow, rc)) != KesRegStatusOk) {
    return status;
  }
  return transaction.Commit();
}

KesRegStatus KesRegistryStore::GetValue(const char16_t* path,
                                        const char16_t* name,
                                        uint32_t maxBytes,
                                        uint32_t& type,
                                        std::string& data) {
  KeyPath key;
  std::string folded;
  std::string display;
  if (!parseKeyPath(path, key) || !parseValueName(name, folded, display)) {
    return KesRegStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> guard(lock_);
  KesRegStatus status = Open(AccessRead);
  if (status != KesRegStatusOk) {
    return status;
  }
  if (empty_) {
    return KesRegStatusKeyNotFound;
  }
  sqlite3_stmt* statement = Prepare(StmtGetValue);
  if (statement == nullptr) {
    return KesRegStatusStoreError;
  }
  StatementScope scope(statement);
  bindText(statement, 1, key.full());
  bindText(statement, 2, folded);
  sqlite3_bind_int64(statement, 3, maxBytes);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) {
    // Values only exist under existing keys, so the key needs a look of its own.
    sqlite3_reset(statement);
    sqlite3_stmt* exists = Prepare(StmtKeyExists);
    if (exists == nullptr) {
      return KesRegStatusStoreError;
    }
    StatementScope existsScope(exists);
    bindText(exists, 1, key.full());
    const int found = sqlite3_step(exists);
    if (found == SQLITE_ROW) {
      return KesRegStatusValueNotFound;
    }
    return found == SQLITE_DONE ? KesRegStatusKeyNotFound : StatusOf(found);
  }
  if (rc != SQLITE_ROW) {
    return StatusOf(rc);
  }
  const int64_t storedType = sqlite3_column_int64(statement, 0);
  const unsigned char* kind = sqlite3_column_text(statement, 1);
  const int64_t length = sqlite3_column_int64(statement, 2);
  if (kind == nullptr || std::string_view(reinterpret_cast<const char*>(kind)) != "blob" ||
      storedType < 0 || storedType > UINT32_MAX) {
    return KesRegStatusStoreError;
  }
  type = static_cast<uint32_t>(storedType);
  if (length > static_cast<int64_t>(maxBytes)) {
    return KesRegStatusTooLarge;
  }
  const void* bytes = sqlite3_column_blob(statement, 3);
  const int size = sqlite3_column_bytes(statement, 3);
  if (size != length || (bytes == nullptr && size != 0)) {
    return KesRegStatusStoreError;
  }
  data.assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
  return KesRegStatusOk;
}

KesRegStatus KesRegistryStore::List(const char16_t* path,
                                    std::vector<std::u16string>& subkeys,
                                    std::vector<std::u16string>& valueNames) {
  KeyPath key;
  if (!parseKeyPath(path, key)) {
    return KesRegStatusInvalidArgument;
  }
  std::lock_guard<std::mutex> guard(lock_);
  KesRegStatus status = Open(AccessRead);
  if (status != KesRegStatusOk) {
    return status;
  }
  if (empty_) {
    return KesRegStatusKeyNotFound;
  }
  auto collect = [&](Statement which, std::vector<std::u16string>& out) {
    sqlite3_stmt* statement = Prepare(which);
    if (statement == nullptr) {
      return KesRegStatusStoreError;
    }
    StatementScope scope(statement);
    bindText(statement, 1, key.full());
    sqlite3_bind_int(statement, 2, kMaxListedNames);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      const int size = sqlite3_column_bytes(statement, 0);
      std::u16string name;
      if (text != nullptr) {
        unicode::utf8ToUtf16(std::string_view(text, static_cast<size_t>(size)), name);
      }
      out.push_back(std::move(name));
    }
    return rc == SQLITE_DONE ? KesRegStatusOk : StatusOf(rc);
  };
  // The check and both lists in one read transaction, so they describe one state.
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return StatusOf(sqlite3_errcode(db_));
  }
  sqlite3_stmt* exists = Prepare(StmtKeyExists);
  if (exists == nullptr) {
    status = KesRegStatusStoreError;
  } else {
    StatementScope scope(exists);
    bindText(exists, 1, key.full());
    const int rc = sqlite3_step(exists);
    status = rc == SQLITE_ROW ? KesRegStatusOk
                              : (rc == SQLITE_DONE ? KesRegStatusKeyNotFound : StatusOf(rc));
  }
  if (status == KesRegStatusOk) {
    status = collect(StmtListSubkeys, subkeys);
  }
  if (status == KesRegStatusOk) {
    status = collect(StmtListValues, valueNames);
  }
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return status;
}

}  // namespace kes
