// What the vision services answer: the picture host's reply to an upload (any status, any
// body) gives either a URL or a failure text, never both; a layout-parsing reply and an images
// reply parse to a text and to URLs without throwing, whatever their shape.
#include "fuzz_support.h"
#include "layer4ai/ocr_subagent.h"
#include "platform/chat/images.h"
#include "platform/json_file.h"
#include "platform/text_util.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silence_logging();
    if (size < 1) return 0;
    // The first byte picks the status of the upload reply; the rest is the body of all three.
    static const long statuses[] = {200, 201, 400, 404, 413, 500, 502, 0};
    const long status = statuses[data[0] % 8];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    const ai::UploadOutcome upload = ai::read_upload_reply(status, body);
    FUZZ_CHECK(upload.url.has_value() == upload.error.empty());
    if (upload.url) FUZZ_CHECK(status == 200 && !upload.url->empty());
    if (!upload.url) (void)text::sanitize_utf8(upload.error);

    const auto parsed = jsonfile::parse(text::sanitize_utf8(body));
    if (!parsed) return 0;
    const std::string recognised = ai::read_layout_parsing_text(*parsed);
    (void)text::code_point_count(recognised);
    const chat::ImageResult images = chat::read_image_reply(*parsed);
    for (const auto& url : images.urls) (void)url.size();
    FUZZ_CHECK(images.raw == *parsed);
    return 0;
}
