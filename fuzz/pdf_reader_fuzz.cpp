// PDF files handed to the agent's document tool: any bytes give page texts or an error,
// never a crash, and every page text is valid UTF-8.
#include <QString>
#include <stdexcept>

#include "fuzz_support.h"
#include "layer4ai/llm_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumora::fuzzing::silence_logging();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        for (const std::string& page : lumora::ai::pdf_page_texts(bytes)) {
            const QString text = QString::fromUtf8(page.data(), static_cast<int>(page.size()));
            FUZZ_CHECK(text.toUtf8().toStdString() == page, "page text is not UTF-8");
        }
    } catch (const std::runtime_error&) {
        // A damaged or encrypted file is reported to the model as a failure text.
    }
    return 0;
}
