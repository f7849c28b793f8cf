#pragma once
// A thin RAII layer over SQLite for the embedded stores (vector points, memory history).
// Every failure throws sqlite::Error with SQLite's message; no SQL text with user data in it
// is ever built, values are always bound.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace lumora::sqlite {

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
    // SQLite's extended result code (0 when the failure is not SQLite's own).
    int code() const { return code_; }
    // The file is not a database or is damaged.
    bool corrupt() const;

  private:
    int code_;
};

class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind_blob(int index, const void* data, std::size_t size);
    Statement& bind_null(int index);

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs a statement that yields no rows.
    void run();
    void reset();

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    bool is_null(int column) const;
    const void* blob(int column) const;
    std::size_t bytes(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
  public:
    // Opens (creating) the file in WAL mode with full synchronous commits, so a committed
    // transaction survives both a killed process and a power cut.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(const std::string& sql);
    sqlite3* handle() const { return db_; }
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;

  private:
    sqlite3* db_ = nullptr;
};

// Rolls back unless committed.
class Transaction {
  public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();

  private:
    Database& db_;
    bool done_ = false;
};

}  // namespace lumora::sqlite
