#pragma once
// Plumbing shared by the provider clients: JSON requests with the key as a bearer token,
// and failures turned into ProviderError texts.
#include <string>

#include "platform/chat/chat_model.h"
#include "platform/http/http.h"

namespace lumora::chat::detail {

struct Endpoint {
    std::string url;
    std::string api_key;  // no Authorization header when empty
    int timeout_s = 60;
    int max_retries = 2;
    long retry_base_delay_ms = 500;
};

std::string join_url(const std::string& base, const std::string& path);
// "host[:port]" of a URL, without credentials.
std::string host_of(const std::string& url);

http::Request json_request(const Endpoint& endpoint, const json& body, bool event_stream);

// The provider's own error message when the body carries one ({"error": {"message": ...}},
// {"error": "..."} or {"message": ...}), else empty.
std::string provider_message(const std::string& body);
// The "code" and "type" of a provider's error object (lower case, joined by a space), or "".
std::string error_code_of(const json& error);

[[noreturn]] void throw_failure(const http::Response& response, const http::Request& request);

// Sends the request and parses a JSON object reply; throws ProviderError on any failure,
// including a 2xx reply that carries an error object.
json call_json(const http::Request& request);

}  // namespace lumora::chat::detail
