/*
 * Sends texts to an embeddings endpoint in a single request and turns the reply into one float
 * vector per text, in input order. embed builds the body for either API, calls the shared JSON
 * request helpers and hands the reply to parse_embeddings. parse_embeddings reads Ollama's plain
 * list or OpenAI's indexed data list. Every reply shape it does not expect ends in ProviderError,
 * never in a short or padded result.
 */
#include "platform/chat/embeddings.h"

#include <cmath>
#include <limits>

#include "platform/chat/provider_http.h"

namespace lumora::chat {

namespace {

// Converts one JSON array to floats, rejecting any non-number and any value whose magnitude float
// cannot hold.
std::vector<float> numbers(const json& vector) {
    std::vector<float> v;
    v.reserve(vector.size());
    for (const auto& x : vector) {
        if (!x.is_number()) throw ProviderError("Embeddings reply with a non-numeric vector");
        const double d = x.get<double>();
        // The negated comparison also rejects NaN, because every comparison with NaN is false.
        if (!(std::fabs(d) <= std::numeric_limits<float>::max()))
            throw ProviderError("Embeddings reply with a value out of range");
        v.push_back(static_cast<float>(d));
    }
    return v;
}

// {"embeddings": [[...], ...]} in input order.
std::vector<std::vector<float>> ollama_vectors(const json& reply, std::size_t count) {
    const auto list = reply.find("embeddings");
    if (list == reply.end() || !list->is_array()) throw ProviderError("Embeddings reply without embeddings");
    // Ollama gives no indices, so the count alone guards against a short or long list.
    if (list->size() != count) {
        throw ProviderError("Embeddings reply holds " + std::to_string(list->size()) + " vectors for " +
                            std::to_string(count) + " texts");
    }
    std::vector<std::vector<float>> out;
    out.reserve(count);
    for (const auto& item : *list) {
        if (!item.is_array()) throw ProviderError("Embeddings reply without a vector");
        out.push_back(numbers(item));
    }
    return out;
}

}  // namespace

// For the OpenAI form, each item lands at its own "index", so [{"index":1,...},{"index":0,...}]
// for two texts fills out[1] and then out[0].
std::vector<std::vector<float>> parse_embeddings(const json& reply, std::size_t count, bool ollama) {
    if (ollama) return ollama_vectors(reply, count);
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_array()) throw ProviderError("Embeddings reply without data");
    std::vector<std::vector<float>> out(count);
    std::vector<bool> seen(count, false);
    std::size_t position = 0;
    for (const auto& item : *data) {
        // An item without an index, or with one that is not a non-negative integer, takes its
        // position in the list instead.
        const std::size_t index = item.contains("index") && item["index"].is_number_unsigned()
                                      ? item["index"].get<std::size_t>()
                                      : position;
        ++position;
        // A duplicate index, or one past the last text, is rejected before it can overwrite a
        // vector or go out of range.
        if (index >= count || seen[index]) throw ProviderError("Embeddings reply with a bad index");
        const auto emb = item.find("embedding");
        if (emb == item.end() || !emb->is_array()) throw ProviderError("Embeddings reply without a vector");
        out[index] = numbers(*emb);
        seen[index] = true;
    }
    // position counts every item. A missing vector therefore shows up here, and an extra item has
    // already failed the index check.
    if (position != count) {
        throw ProviderError("Embeddings reply holds " + std::to_string(position) + " vectors for " +
                            std::to_string(count) + " texts");
    }
    return out;
}

EmbeddingsClient::EmbeddingsClient(EmbeddingOptions options) : options_(std::move(options)) {}

std::vector<std::vector<float>> EmbeddingsClient::embed(const std::vector<std::string>& texts,
                                                        const std::atomic<bool>* cancel) const {
    // An empty input returns at once, before the endpoint is checked and with no request sent.
    if (texts.empty()) return {};
    if (options_.base_url.empty()) throw ProviderError("No embeddings endpoint configured");
    const bool ollama = options_.api == "ollama";
    json body = json::object();
    body["model"] = options_.model;
    body["input"] = texts;
    // Ollama's body is just model and input; dimensions go out only when positive, and floats are
    // asked for explicitly.
    if (!ollama) {
        if (options_.dimensions > 0) body["dimensions"] = options_.dimensions;
        body["encoding_format"] = "float";
    }
    detail::Endpoint ep{detail::join_url(options_.base_url, ollama ? "/api/embed" : "/embeddings"),
                        options_.api_key, options_.timeout_s, options_.max_retries,
                        options_.retry_base_delay_ms};
    http::Request req = detail::json_request(ep, body, false);
    req.cancel = cancel;
    const json reply = detail::call_json(req);
    return parse_embeddings(reply, texts.size(), ollama);
}

}  // namespace lumora::chat
