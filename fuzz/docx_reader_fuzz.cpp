// .docx archives and their document.xml handed to the agent's document tool: any bytes give
// paragraphs and tables or an error, never a crash. The input is tried both as a whole
// archive and as the XML part on its own, so the XML walk is reached without a valid zip.
#include <stdexcept>

#include "fuzz_support.h"
#include "layer4ai/llm_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumora::fuzzing::silence_logging();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (int as_xml = 0; as_xml < 2; ++as_xml) {
        try {
            const lumora::ai::WordContent doc =
                as_xml ? lumora::ai::parse_word_document_xml(bytes) : lumora::ai::read_docx(bytes);
            for (const auto& table : doc.tables)
                for (const auto& row : table) FUZZ_CHECK(row.size() <= size, "more cells than input bytes");
        } catch (const std::runtime_error&) {
            // Unreadable archives and XML are reported to the model as failure texts.
        }
    }
    return 0;
}
