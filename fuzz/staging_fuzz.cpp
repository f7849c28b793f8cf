// The staging file as a user's editor or a torn write may leave it: after the store rewrites
// it (deleting one record of its own), every record reads back unchanged but for that one,
// and every line that was not a record is still there byte for byte.
#include <QFile>
#include <set>

#include "fuzz_support.h"
#include "storage/storage.h"

using namespace lumora;

namespace {
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::data_home();
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    storage::Storage store;
    write(store.staging_path(), input);
    if (!store.add_text_log("fuzz marker")) return 0;
    const std::vector<storage::TXTLog> before = store.list_text_log();
    FUZZ_CHECK(!before.empty() && before.back().text == "fuzz marker");
    const std::string marker = before.back().id;
    FUZZ_CHECK(store.mark_delete(marker));

    const std::vector<storage::TXTLog> after = storage::Storage().list_text_log();
    FUZZ_CHECK(after.size() == before.size(), "record count changed");
    for (size_t i = 0; i < after.size(); ++i) {
        FUZZ_CHECK(after[i].id == before[i].id && after[i].text == before[i].text &&
                   after[i].title == before[i].title && after[i].tag == before[i].tag &&
                   after[i].create_time == before[i].create_time);
        if (after[i].id == marker)
            FUZZ_CHECK(after[i].is_deleted);
        else
            FUZZ_CHECK(after[i].is_deleted == before[i].is_deleted &&
                       after[i].update_time == before[i].update_time);
    }

    // Lines that were not records survive byte for byte.
    std::set<QByteArray> written;
    for (const QByteArray& line : read(store.staging_path()).split('\n')) written.insert(line);
    std::set<std::string> ids;
    for (const auto& r : before) ids.insert(r.id);
    for (const QByteArray& line : input.split('\n')) {
        if (line.trimmed().isEmpty() || written.count(line)) continue;
        const auto parsed = jsonfile::parse(line.toStdString());
        const auto record = parsed ? storage::TXTLog::from_json(*parsed) : std::nullopt;
        FUZZ_CHECK(record && ids.count(record->id), "a kept line was altered or lost: " + line.toStdString());
    }
    QFile::remove(store.staging_path());
    return 0;
}
