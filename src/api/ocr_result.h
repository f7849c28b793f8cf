#pragma once
// Text recognised in a picture, as the OCR provider answers it.
#include <optional>
#include <string>

namespace lumora::ai {

struct OcrResult {
    bool success = false;
    std::string text;
    std::optional<std::string> raw_response;
    std::optional<std::string> error;
};

}  // namespace lumora::ai
