#include "platform/sqlite_db.h"

#include <sqlite3.h>

namespace lumora::sqlite {
namespace {

// A null connection occurs only when SQLite could not allocate one; the code is then 0.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw Error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
                db ? sqlite3_extended_errcode(db) : 0);
}

}  // namespace

bool Error::corrupt() const {
    // Extended codes keep the primary code in the low byte, so every variant of SQLITE_CORRUPT
    // also counts.
    const int primary = code_ & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// When prepare fails the constructor throws, so the destructor does not run for this object.
Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        fail(db, "SQLite prepare failed");
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may end before step.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail(db_, "SQLite bind failed");
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "SQLite bind failed");
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_, "SQLite bind failed");
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    if (sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_, "SQLite bind failed");
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "SQLite bind failed");
    return *this;
}

// Any other code, such as SQLITE_BUSY after the timeout or a constraint failure, throws; the
// statement then needs reset before it is run again.
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "SQLite step failed");
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // reset alone keeps earlier bindings; clearing them sets every parameter to NULL, so a reused
    // statement carries no values from its last run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // A NULL column gives an empty string, the same as empty text; is_null tells the two apart.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// The pointer stays valid only until the next step, reset or destruction of the statement.
const void* Statement::blob(int column) const {
    return sqlite3_column_blob(stmt_, column);
}

std::size_t Statement::bytes(int column) const {
    return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
}

Database::Database(const std::string& path) {
    const int rc = sqlite3_open_v2(
        path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may return a handle even when opening fails; it holds the message and must still
        // be closed.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error("cannot open database " + path + ": " + msg, code);
    }
    try {
        // A lock held by another connection is waited on for up to 5000 ms before SQLITE_BUSY is
        // reported.
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Database::~Database() {
    sqlite3_close(db_);
}

void Database::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // SQLite's own message is preferred; sqlite3_free does nothing when err is null.
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw Error("SQLite: " + msg, sqlite3_extended_errcode(db_));
    }
}

std::int64_t Database::changes() const {
    return sqlite3_changes(db_);
}

std::int64_t Database::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

Transaction::Transaction(Database& db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so a clash with another writer fails here,
    // after the busy timeout, and not halfway through the work.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        // Errors are swallowed because a destructor may run during unwinding from another
        // exception.
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // done_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still tries
    // ROLLBACK.
    done_ = true;
}

}  // namespace lumora::sqlite
