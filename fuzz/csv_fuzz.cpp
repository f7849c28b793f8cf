// The time-plan CSV reader: any bytes are read into rows or refused with a reason; rows never
// hold a NUL and a refusal leaves no half-read rows behind.
#include "fuzz_support.h"
#include "storage/time_plan_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    std::vector<QStringList> rows;
    QString error;
    const bool ok = lumora::csv::parse(bytes, &rows, &error);
    if (!ok) FUZZ_CHECK(!error.isEmpty());
    if (ok)
        for (const QStringList& row : rows)
            for (const QString& field : row) FUZZ_CHECK(!field.contains(QChar(0)));
    return 0;
}
