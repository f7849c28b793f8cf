// The task file as anyone may leave it: loading cleans it or moves it aside, and the list it
// writes loads back as the same list.
#include <QDir>
#include <QFile>

#include "fuzz_support.h"
#include "storage/task_file.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString home = fuzzing::data_home();
    const QString path = home + QStringLiteral("/time4days/task.txt");
    if (!fuzzing::write_fresh(path, data, size)) return 0;
    const tasks::LoadResult first = tasks::TaskFile(path).load_and_clean();
    if (first.corrupt) FUZZ_CHECK(QFile::exists(first.backup_file));
    const QByteArray written = tasks::TaskFile::serialize(first.records);
    const tasks::LoadResult second = tasks::TaskFile(path).load_and_clean();
    FUZZ_CHECK(!second.corrupt, "the cleaned file does not load");
    FUZZ_CHECK(tasks::TaskFile::serialize(second.records) == written, "a second load changed the list");
    return 0;
}
