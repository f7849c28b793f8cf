#pragma once
// The vector store's SQLite tables: the collections, their points, the journal of changed ids
// and the meta values (the database's identity and its change counter).
#include <cstdint>
#include <string>

#include "platform/sqlite_db.h"
#include "platform/vectorstore/vector_store.h"

namespace lumora::vectorstore {

struct VectorStore::Db {
    // Opens the database, creating the tables and bringing an older store's up to date.
    explicit Db(const std::string& path);
    // A meta value ("instance", "counter"); empty or 0 when there is none.
    std::string text(const char* key);
    std::int64_t integer(const char* key);

    sqlite::Database db;
};

namespace detail {

std::string hex(const std::string& bytes);

}  // namespace detail

}  // namespace lumora::vectorstore
