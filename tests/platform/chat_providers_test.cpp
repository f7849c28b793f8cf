/*
 * Checks the Ollama chat model, the embeddings client and the images client against a FakeProvider
 * that records each request and answers with scripted or raw replies. Each test inspects the body
 * and headers sent and the parsed result. The tests cover streamed NDJSON chunks, vectors put back
 * in input order, and refusal of malformed or failed replies.
 */
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_provider.h"
#include "platform/chat/embeddings.h"
#include "platform/chat/images.h"
#include "platform/chat/ollama_chat.h"

using lumora::json;
using lumora::fakes::ChatScript;
using lumora::fakes::FakeProvider;
using lumora::fakes::FakeToolCall;
using lumora::fakes::RawReply;
using namespace lumora::chat;

namespace {

// Uses the fake's root URL, since the chat path /api/chat sits outside the /v1 prefix that
// base_url carries. num_ctx and model_options end up inside the request's options object.
OllamaChatModel ollama_for(const FakeProvider& fake) {
    OllamaOptions o;
    o.model = "qwen2.5:7b";
    o.base_url = fake.root_url();
    o.num_ctx = 4096;
    o.model_options = {{"thinking_mode", "none"}};
    return OllamaChatModel(o);
}

EmbeddingsClient embedder_for(const FakeProvider& fake) {
    EmbeddingOptions o;
    o.api_key = "k";
    o.base_url = fake.base_url();
    o.retry_base_delay_ms = 1;
    return EmbeddingsClient(o);
}

}  // namespace

TEST(ChatOllama, InvokeSendsOptionsAndNoKey) {
    FakeProvider fake;
    fake.push_chat(ChatScript::text("本地回复"));
    CallOptions call;
    call.temperature = 0.5;
    EXPECT_EQ(ollama_for(fake).invoke({Message::user("hi")}, call).content, "本地回复");
    const auto req = fake.requests_to("/api/chat").at(0);
    EXPECT_EQ(req.json["stream"], false);
    // num_ctx, the model_options entries and the call's temperature are merged into one options
    // object. invoke sends stream false.
    EXPECT_EQ(req.json["options"],
              json({{"num_ctx", 4096}, {"thinking_mode", "none"}, {"temperature", 0.5}}));
    EXPECT_FALSE(req.has_header("authorization"));
    // Default options point at a local server on port 11434.
    EXPECT_EQ(OllamaChatModel(OllamaOptions{}).endpoint(), "http://127.0.0.1:11434/api/chat");
}

TEST(ChatOllama, StreamsNdjsonWithThinkingAndToolCalls) {
    FakeProvider fake;
    ChatScript s = ChatScript::tools({FakeToolCall{"", "list_files", R"({"path": "."})"}}, "好的");
    s.reasoning = "想一想";
    fake.push_chat(s);
    std::string text, thinking;
    std::vector<ToolCallFragment> frags;
    // The bare {name} tool is sent wrapped as a function entry, as the last check shows.
    auto model = ollama_for(fake).bind_tools(json::array({json{{"name", "list_files"}}}));
    const ChatReply r = model->stream({Message::user("q")}, [&](const ChatChunk& c) {
        text += c.text;
        thinking += c.reasoning;
        frags.insert(frags.end(), c.tool_calls.begin(), c.tool_calls.end());
    });
    EXPECT_EQ(text, "好的");
    EXPECT_EQ(r.content, "好的");
    EXPECT_EQ(thinking, "想一想");
    ASSERT_EQ(r.tool_calls.size(), 1u);
    EXPECT_EQ(r.tool_calls[0].args, json({{"path", "."}}));
    EXPECT_FALSE(r.tool_calls[0].id.empty());  // Ollama gives none; the agent needs one
    ASSERT_EQ(frags.size(), 1u);
    // The fragment handed to the receiver already carries the generated id, so streamed and final
    // calls agree.
    EXPECT_EQ(frags[0].id, r.tool_calls[0].id);
    EXPECT_EQ(fake.requests().at(0).json["tools"][0]["function"]["name"], "list_files");
}

TEST(ChatOllama, ErrorsAndCutStreamsFail) {
    FakeProvider fake;
    fake.push_chat(ChatScript::error(404, "model \"x\" not found"));
    try {
        ollama_for(fake).invoke({Message::user("q")});
        FAIL();
    } catch (const ProviderError& e) {
        // The server's error text is kept in the exception message.
        EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos) << e.what();
    }
    ChatScript cut = ChatScript::text("一段会被切断的较长回复内容");
    cut.fault = lumora::fakes::Fault::CutHalfway;
    fake.push_chat(cut);
    // A cut stream fails even when no receiver is given.
    EXPECT_THROW(ollama_for(fake).stream({Message::user("q")}, nullptr), ProviderError);
}

TEST(Embeddings, VectorsComeBackInInputOrder) {
    FakeProvider fake;  // lists the vectors in reverse order
    const std::vector<std::string> texts = {"第一", "second", "третий"};
    // The client reorders the vectors by each item's index.
    const auto vectors = embedder_for(fake).embed(texts);
    ASSERT_EQ(vectors.size(), 3u);
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(vectors[i], FakeProvider::embedding_for(texts[i], 1024)) << i;
    const auto req = fake.requests_to("/v1/embeddings").at(0);
    // With no model or size set, the request names text-embedding-v3 with 1024 dimensions.
    EXPECT_EQ(req.json["model"], "text-embedding-v3");
    EXPECT_EQ(req.json["dimensions"], 1024);
    EXPECT_EQ(req.json["input"], json(texts));
    EXPECT_EQ(req.header("authorization"), "Bearer k");
    // Empty input returns an empty result without sending a request, as the count of one confirms.
    EXPECT_TRUE(embedder_for(fake).embed({}).empty());
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(Embeddings, MalformedRepliesAreErrors) {
    const char* bodies[] = {
        R"({"data":[{"index":0,"embedding":[1,2]}]})",                              // one vector short
        R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})",    // duplicate index
        R"({"data":[{"index":5,"embedding":[1]},{"index":1,"embedding":[2]}]})",    // index out of range
        R"({"data":[{"index":0,"embedding":["x"]},{"index":1,"embedding":[2]}]})",  // not numbers
        R"({"object":"list"})",                                                     // no data
    };
    // A fresh fake serves each body. Every one of these replies to a two-text request is refused.
    for (const char* body : bodies) {
        FakeProvider fake;
        RawReply r;
        r.body = body;
        fake.push_reply("/v1/embeddings", r);
        EXPECT_THROW(embedder_for(fake).embed({"a", "b"}), ProviderError) << body;
    }
}

TEST(Images, RequestCarriesSizeFormatAndWatermark) {
    FakeProvider fake;
    ImagesClient client("ark-key", fake.base_url());
    ImageRequest req;
    req.model = "doubao-seedream-4-5-251128";
    req.prompt = "一只猫";
    const ImageResult result = client.generate(req);
    ASSERT_EQ(result.urls.size(), 1u);
    EXPECT_EQ(result.urls[0], fake.root_url() + "/images/fake-1.png");
    EXPECT_TRUE(result.raw.contains("data"));
    const auto sent = fake.requests_to("/v1/images/generations").at(0);
    // Only model and prompt were set, so size 2K, the url response format and watermark off are
    // the defaults sent.
    EXPECT_EQ(sent.json, json({{"model", "doubao-seedream-4-5-251128"},
                               {"prompt", "一只猫"},
                               {"size", "2K"},
                               {"response_format", "url"},
                               {"watermark", false}}));
    EXPECT_EQ(sent.header("authorization"), "Bearer ark-key");
}
