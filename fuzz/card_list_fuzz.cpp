// The card list as a user or a crash may leave it: what the store reads it writes back so that
// it reads the same; an unreadable list is kept aside byte for byte before anything replaces
// it.
#include <QDir>
#include <QFile>

#include "fuzz_support.h"
#include "storage/storage.h"

using namespace lumora;

namespace {
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
bool same(const std::vector<storage::KnowledgeCard>& a, const std::vector<storage::KnowledgeCard>& b,
          const std::string& except) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id == except) continue;
        if (a[i].to_json() != b[i].to_json()) return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString home = fuzzing::data_home();
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QDir base(home + QStringLiteral("/knowledge_files"));
    base.removeRecursively();
    base.mkpath(QStringLiteral("."));
    const QString cards = base.filePath(QString::fromUtf8("知识库元信息.json"));
    {
        QFile f(cards);
        if (!f.open(QIODevice::WriteOnly)) return 0;
        f.write(input);
    }
    storage::Storage store;
    const std::vector<storage::KnowledgeCard> before = store.list_all_knowledge_cards();
    const auto added = store.add_knowledge_card("fuzz content", "text", "fuzz", "tag");
    if (!added) return 0;

    const std::vector<storage::KnowledgeCard> after = storage::Storage().list_all_knowledge_cards();
    FUZZ_CHECK(after.size() == before.size() + 1, "cards lost or invented");
    FUZZ_CHECK(same(before, std::vector<storage::KnowledgeCard>(after.begin(), after.end() - 1), ""),
               "a card changed through a rewrite");
    FUZZ_CHECK(after.back().id == *added);

    // When the list was not read as it stood, its old bytes are kept aside.
    if (before.empty() && !input.trimmed().isEmpty() && input.trimmed() != "[]") {
        bool kept = false;
        for (const QString& name : base.entryList(QDir::Files))
            if (name.contains(QStringLiteral(".corrupt-")) && read(base.filePath(name)) == input) kept = true;
        FUZZ_CHECK(kept, "an unreadable card list was replaced without a copy");
    }
    return 0;
}
