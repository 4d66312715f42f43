#include "KesRegistryStore.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>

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
    // StmtGetValue: length() reads the record header only, so an oversized value is
    // refused without loading it.
    "SELECT type, length(data), CASE WHEN length(data) <= ?3 THEN data END "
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

// Appends the case-folded UTF-8 form of |text|; plain ASCII, the common case, is
// folded byte by byte without any allocation of its own.
void appendFolded(std::u16string_view text, std::string& out) {
  bool ascii = true;
  for (char16_t ch : text) {
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char16_t ch : text) {
      out.push_back(static_cast<char>(ch >= u'A' && ch <= u'Z' ? ch + (u'a' - u'A') : ch));
    }
    return;
  }
  std::u16string folded(text);
  for (char16_t& ch : folded) {
    ch = unicode::toLower(ch);
  }
  out += unicode::utf16ToUtf8(folded);
}

// Walks the components of a key path: a null or empty path is the root; one trailing
// backslash is allowed. A leading backslash, an empty component, an over-long
// component or too deep a path is refused (false) before |visit| sees any component.
template <class Visit>
bool forEachComponent(const char16_t* path, Visit&& visit) {
  if (path == nullptr || *path == 0) {
    return true;
  }
  std::u16string_view all(path);
  if (all.front() == u'\\') {
    return false;
  }
  if (all.back() == u'\\') {
    all.remove_suffix(1);
  }
  // Validate first, so that no caller acts on half a path.
  size_t depth = 0;
  for (std::u16string_view rest = all;;) {
    const size_t cut = rest.find(u'\\');
    const size_t size = cut == std::u16string_view::npos ? rest.size() : cut;
    if (size == 0 || size > static_cast<size_t>(regUtil::kMaxKeyNameChars) ||
        ++depth > static_cast<size_t>(regUtil::kMaxKeyDepth)) {
      return false;
    }
    if (cut == std::u16string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  for (std::u16string_view rest = all;;) {
    const size_t cut = rest.find(u'\\');
    visit(rest.substr(0, cut));
    if (cut == std::u16string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  return true;
}

// The folded full path of a key, for lookups.
bool foldKeyPath(const char16_t* path, std::string& out) {
  out.clear();
  return forEachComponent(path, [&out](std::u16string_view part) {
    if (!out.empty()) {
      out.push_back('\\');
    }
    appendFolded(part, out);
  });
}

// The folded and the original components, for creating keys.
bool parseKeyPath(const char16_t* path, KeyPath& out) {
  return forEachComponent(path, [&out](std::u16string_view part) {
    out.names.push_back(unicode::utf16ToUtf8(part));
    std::string folded;
    appendFolded(part, folded);
    out.levels.push_back(out.levels.empty() ? folded : out.levels.back() + '\\' + folded);
    out.folded.push_back(std::move(folded));
  });
}

bool foldValueName(const char16_t* name, std::string& folded) {
  const std::u16string_view text = name == nullptr ? std::u16string_view() : name;
  if (text.size() > static_cast<size_t>(regUtil::kMaxValueNameChars)) {
    return false;
  }
  folded.clear();
  appendFolded(text, folded);
  return true;
}

bool parseValueName(const char16_t* name, std::string& folded, std::string& display) {
  if (!foldValueName(name, folded)) {
    return false;
  }
  display = unicode::utf16ToUtf8(name == nullptr ? std::u16string_view() : name);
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
      // Every use binds every parameter anew, so the bindings need no clearing.
      sqlite3_reset(statement_);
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

const char* overrideVariable(KesRegHive hive) {
  return hive == KesRegHiveLocalMachine ? "QUILLON_MACHINE_HIVE" : "QUILLON_USER_HIVE";
}

std::string hivePath(KesRegHive hive) {
  const char* value = std::getenv(overrideVariable(hive));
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

int KesRegistryStore::WaitWhileBusy(void*, int attempt) {
  // SQLite's own handler sleeps longer and longer, up to 100 ms a time, so a process
  // that writes in a loop takes the lock again and again while another one sleeps: the
  // sleeper starves. Short sleeps of random length keep every waiter in the race.
  thread_local uint64_t deadlineMs = 0;
  thread_local std::minstd_rand random(static_cast<unsigned>(getpid()));
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowMs = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  if (attempt == 0) {
    deadlineMs = nowMs + kBusyWaitMs;
  } else if (nowMs >= deadlineMs) {
    return 0;
  }
  const timespec pause{0, static_cast<long>(100000 + random() % 1900000)};
  nanosleep(&pause, nullptr);
  return 1;
}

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

KesRegistryStore::HiveSource KesRegistryStore::HiveSource::Capture(KesRegHive hive) {
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  HiveSource source;
  source.override = read(overrideVariable(hive));
  if (hive == KesRegHiveCurrentUser) {
    source.config = read("XDG_CONFIG_HOME");
    source.home = read("HOME");
  }
  return source;
}

bool KesRegistryStore::HiveSource::Matches(KesRegHive hive) const {
  auto same = [](const std::optional<std::string>& kept, const char* now) {
    return kept.has_value() == (now != nullptr) && (now == nullptr || *kept == now);
  };
  if (!same(override, std::getenv(overrideVariable(hive)))) {
    return false;
  }
  if ((override && !override->empty()) || hive != KesRegHiveCurrentUser) {
    return true;
  }
  return same(config, std::getenv("XDG_CONFIG_HOME")) && same(home, std::getenv("HOME"));
}

KesRegStatus KesRegistryStore::Open(Access access) {
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (db_ != nullptr && generation != forkGeneration_) {
    // Inherited from the parent: its locks and caches belong to the parent's process,
    // so the connection is abandoned, not closed.
    db_ = nullptr;
    for (sqlite3_stmt*& statement : statements_) {
      statement = nullptr;
    }
  }
  // The environment names the same file as when the connection was opened; checked
  // without building the path, as this runs at every call. A database that had no
  // tables is looked at again, as someone may have created them since.
  if (db_ != nullptr && !empty_ && source_.Matches(hive_)) {
    return access == AccessWrite && readOnly_ ? KesRegStatusAccessDenied : KesRegStatusOk;
  }
  Close();
  forkGeneration_ = generation;
  source_ = HiveSource::Capture(hive_);
  return OpenDatabase(hivePath(hive_), access);
}

KesRegStatus KesRegistryStore::OpenDatabase(const std::string& path, Access access) {
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  if (exists && hive_ == KesRegHiveCurrentUser && S_ISREG(info.st_mode) && info.st_size == 0 &&
      info.st_uid == geteuid() && (info.st_mode & 0077) != 0) {
    // An empty hive made by someone else's rules (a touch with the default umask) becomes
    // private before anything is stored in it.
    chmod(path.c_str(), 0600);
  }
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

  sqlite3_extended_result_codes(db_, 1);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kSqliteLengthLimit);
  sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, 1 << 20);
  sqlite3_busy_handler(db_, &KesRegistryStore::WaitWhileBusy, nullptr);
  sqlite3_exec(db_, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);
  // The write-ahead log: readers never wait for a writer, a commit costs one sync of
  // the log, and a writer killed in the middle of a transaction leaves frames that no
  // reader ever uses. The log and its index stay when the last connection closes, so
  // that a user who may only read the machine hive can still open it.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);

  const KesRegStatus status = PrepareSchema();
  if (status != KesRegStatusOk) {
    Close();
    return status;
  }
  if (!readOnly_ && !empty_) {
    // Stored in the file: the first writer switches, every later connection follows.
    // Should the switch wait out the busy time (another process reading in the old
    // mode), this connection simply keeps the rollback journal, which is as safe.
    sqlite3_exec(db_,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                 "PRAGMA journal_size_limit = 4194304",
                 nullptr, nullptr, nullptr);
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
  // Reads are the hot path: the folded texts reuse this thread's buffers.
  thread_local std::string keyText;
  thread_local std::string folded;
  if (!foldKeyPath(path, keyText) || !foldValueName(name, folded)) {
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
  bindText(statement, 1, keyText);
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
    bindText(exists, 1, keyText);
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
  const int64_t length = sqlite3_column_int64(statement, 1);
  if (storedType < 0 || storedType > UINT32_MAX) {
    return KesRegStatusStoreError;
  }
  type = static_cast<uint32_t>(storedType);
  const int kind = sqlite3_column_type(statement, 2);
  if (length > static_cast<int64_t>(maxBytes) && kind == SQLITE_NULL) {
    return KesRegStatusTooLarge;
  }
  // Only blobs are written; anything else was planted by another program.
  if (kind != SQLITE_BLOB) {
    return KesRegStatusStoreError;
  }
  const void* bytes = sqlite3_column_blob(statement, 2);
  const int size = sqlite3_column_bytes(statement, 2);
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
