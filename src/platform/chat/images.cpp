/*
 * Requests generated images from an OpenAI-compatible endpoint and collects the URLs of the reply.
 * generate builds the body from an ImageRequest, sends it through the shared JSON helpers and
 * passes the parsed reply to read_image_reply. read_image_reply keeps the whole reply and picks
 * out each string "url" under "data".
 */
#include "platform/chat/images.h"

#include "platform/chat/provider_http.h"

namespace lumora::chat {

ImagesClient::ImagesClient(std::string api_key, std::string base_url, int timeout_s, int max_retries)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      timeout_s_(timeout_s),
      max_retries_(max_retries) {}

ImageResult ImagesClient::generate(const ImageRequest& request, const std::atomic<bool>* cancel) const {
    if (base_url_.empty()) throw ProviderError("No image endpoint configured");
    json body = json::object();
    body["model"] = request.model;
    body["prompt"] = request.prompt;
    body["size"] = request.size;
    body["response_format"] = request.response_format;
    body["watermark"] = request.watermark;
    // extra_body is merged last, so its members replace the fixed ones of the same name, model or
    // size included.
    if (request.extra_body.is_object())
        for (const auto& [k, v] : request.extra_body.items()) body[k] = v;
    // The retry base delay is fixed at 500 ms for images.
    detail::Endpoint ep{detail::join_url(base_url_, "/images/generations"), api_key_, timeout_s_,
                        max_retries_, 500};
    http::Request req = detail::json_request(ep, body, false);
    req.cancel = cancel;
    return read_image_reply(detail::call_json(req));
}

ImageResult read_image_reply(json raw) {
    ImageResult result;
    result.raw = std::move(raw);
    // A reply that is not an object is kept in raw and yields no URLs. Items lacking a string
    // "url" are skipped.
    if (!result.raw.is_object()) return result;
    const auto data = result.raw.find("data");
    if (data != result.raw.end() && data->is_array()) {
        for (const auto& item : *data) {
            if (item.is_object() && item.contains("url") && item["url"].is_string())
                result.urls.push_back(item["url"].get<std::string>());
        }
    }
    return result;
}

}  // namespace lumora::chat
