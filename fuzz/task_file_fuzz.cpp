// The task file as anyone may leave it: loading cleans it or moves it aside, and the list it
// writes loads back as the same list.
#include <QDir>
#include <QFile>

#include "fuzz_support.h"
#include "storage/task_file.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString home = fuzzing::data_home();
    QDir dir(home + QStringLiteral("/time4days"));
    dir.removeRecursively();
    dir.mkpath(QStringLiteral("."));
    const QString path = dir.filePath(QStringLiteral("task.txt"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return 0;
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const tasks::LoadResult first = tasks::TaskFile(path).load_and_clean();
    if (first.corrupt) FUZZ_CHECK(QFile::exists(first.backup_file));
    const QByteArray written = tasks::TaskFile::serialize(first.records);
    const tasks::LoadResult second = tasks::TaskFile(path).load_and_clean();
    FUZZ_CHECK(!second.corrupt, "the cleaned file does not load");
    FUZZ_CHECK(tasks::TaskFile::serialize(second.records) == written, "a second load changed the list");
    return 0;
}
