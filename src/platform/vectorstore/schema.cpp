/*
 * Creates the store's tables on open and upgrades an older collections table with the created and
 * journal_floor columns. It seeds the meta rows with a random instance identity and a zero change
 * counter, and reads meta values back. hex renders bytes as lowercase hexadecimal and is used both
 * for the identity and for graph file names.
 */
#include "platform/vectorstore/schema.h"

#include <random>

namespace lumora::vectorstore {

namespace detail {

// Each byte becomes two lowercase digits, high nibble first. For example, byte 0x3A becomes "3a",
// and empty input gives an empty string.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

}  // namespace detail

using detail::hex;

VectorStore::Db::Db(const std::string& path) : db(path) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS collections(name TEXT PRIMARY KEY, dimension INTEGER NOT NULL, "
        "distance TEXT NOT NULL DEFAULT 'cosine');"
        "CREATE TABLE IF NOT EXISTS points(collection TEXT NOT NULL, id TEXT NOT NULL, vector BLOB NOT "
        "NULL, "
        "payload TEXT NOT NULL, UNIQUE(collection, id));"
        "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);"
        "CREATE TABLE IF NOT EXISTS journal(seq INTEGER NOT NULL, collection TEXT NOT NULL, id TEXT NOT "
        "NULL);"
        "CREATE INDEX IF NOT EXISTS journal_order ON journal(collection, seq);");
    // Stores from before saved graphs: their collections predate the counter.
    sqlite::Statement has(db.handle(),
                          "SELECT 1 FROM pragma_table_info('collections') WHERE name = 'created'");
    // An older table without created gets both columns with default 0.
    if (!has.step())
        db.exec(
            "ALTER TABLE collections ADD COLUMN created INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE collections ADD COLUMN journal_floor INTEGER NOT NULL DEFAULT 0;");
    std::random_device rd;
    std::string identity;
    for (int i = 0; i < 16; ++i) identity += static_cast<char>(rd() & 0xff);
    // OR IGNORE keeps the identity chosen when the database was first created. Later opens discard
    // the freshly drawn value.
    sqlite::Statement(db.handle(), "INSERT OR IGNORE INTO meta(key, value) VALUES('instance', ?)")
        .bind(1, hex(identity))
        .run();
    sqlite::Statement(db.handle(), "INSERT OR IGNORE INTO meta(key, value) VALUES('counter', 0)").run();
}

std::string VectorStore::Db::text(const char* key) {
    sqlite::Statement st(db.handle(), "SELECT value FROM meta WHERE key = ?");
    st.bind(1, std::string_view(key));
    // A missing key yields an empty string. integer likewise yields 0.
    return st.step() ? st.text(0) : std::string();
}

std::int64_t VectorStore::Db::integer(const char* key) {
    sqlite::Statement st(db.handle(), "SELECT value FROM meta WHERE key = ?");
    st.bind(1, std::string_view(key));
    return st.step() ? st.integer(0) : 0;
}

}  // namespace lumora::vectorstore
