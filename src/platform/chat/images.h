#pragma once
// OpenAI-compatible image generation (POST {base}/images/generations).
#include <string>
#include <vector>

#include "platform/chat/chat_model.h"

namespace lumora::chat {

struct ImageRequest {
    std::string model;
    std::string prompt;
    std::string size = "2K";
    std::string response_format = "url";
    bool watermark = false;
    json extra_body = json::object();  // further top-level members
};

struct ImageResult {
    std::vector<std::string> urls;  // in the order the server lists them
    json raw;                       // the whole reply
};

// The images of a reply ({"data": [{"url": ...}, ...]}); anything else holds none.
ImageResult read_image_reply(json raw);

class ImagesClient {
  public:
    ImagesClient(std::string api_key, std::string base_url, int timeout_s = 120, int max_retries = 2);

    // Throws ProviderError on failure.
    ImageResult generate(const ImageRequest& request, const std::atomic<bool>* cancel = nullptr) const;

  private:
    std::string api_key_, base_url_;
    int timeout_s_, max_retries_;
};

}  // namespace lumora::chat
