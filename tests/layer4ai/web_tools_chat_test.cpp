// The web tools through a chat turn: the loopback model calls them (several in one reply, as
// the graph runs them side by side), the control layer's web navigation opens pages in the
// default browser (recorded here) and keeps favourites and templates in web_data/.
#include <gtest/gtest.h>

#include <QDir>

#include "fakes/fake_provider.h"
#include "layer4ai/conversation_buffer.h"
#include "layer4ai/llm_agent.h"
#include "layer4ai/llm_control.h"
#include "layer4ai/llm_service.h"
#include "platform/env_table.h"
#include "support/test_support.h"
#include "utilities/web_turnto.h"

using namespace lumora;
using namespace lumora::ai;
using fakes::ChatScript;
using fakes::FakeToolCall;

// The custom provider is pointed at the fake server through the environment, and the URL opener is
// swapped for one that records each URL, so no browser opens.
TEST(WebToolsChat, NavigateSearchAndFavouritesThroughTheAgent) {
    fakes::FakeProvider fake;
    env::set("LLM_PROVIDER", "custom");
    env::set("LLM_MODEL", "fake-model");
    env::set("CUSTOM_API_KEY", "sk-test");
    env::set("CUSTOM_BASE_URL", fake.base_url());
    // Location lookups go to the fake as well; the address is set back at the end.
    LLMService::set_tencent_location_base_url(fake.root_url());

    // The mutex guards the list because the tool calls of one reply run side by side and may open
    // URLs from several threads.
    std::mutex opened_mutex;
    std::vector<std::string> opened;
    web::set_url_opener([&](const std::string& url, bool, std::string*) {
        std::lock_guard<std::mutex> lock(opened_mutex);
        opened.push_back(url);
        return true;
    });
    register_web_navigator();

    // Four scripted replies answer the two chats in order. Each chat gets one reply with tool
    // calls, then its final text after the tool results, which makes the four requests counted
    // below.
    fake.push_chat(ChatScript::tools({
        FakeToolCall{"c1", "web_add_favorite",
                     R"({"name": "B站", "url": "https://www.bilibili.com", "group": "视频"})"},
        FakeToolCall{"c2", "web_add_favorite", R"({"name": "知乎", "url": "www.zhihu.com"})"},
        FakeToolCall{"c3", "web_add_search_template",
                     R"({"name": "京东", "url_template": "https://search.jd.com/Search?keyword={query}"})"},
    }));
    fake.push_chat(ChatScript::text("已经收藏好了。"));
    fake.push_chat(ChatScript::tools({
        FakeToolCall{"c4", "web_navigate", R"({"target": "B站"})"},
        FakeToolCall{"c5", "web_search_on_site", R"({"site": "京东", "query": "机械 键盘/红轴"})"},
        FakeToolCall{"c6", "web_list_favorites", R"({"group": "视频"})"},
        FakeToolCall{"c7", "web_search_on_site", R"({"site": "淘宝", "query": "x"})"},
    }));
    fake.push_chat(ChatScript::text("已打开。"));

    LumoGraphAgent::Options options;
    // The control layer is built from the agent's context and takes its user id from it.
    options.control_layer = [](const ControlLayerContext& c) -> std::shared_ptr<ControlLayerProvider> {
        AIControlLayer::Options o;
        o.user_id = c.user_id;
        return std::make_shared<AIControlLayer>(std::move(o));
    };
    auto agent = std::make_shared<LumoGraphAgent>(options);
    EXPECT_EQ(agent->chat("收藏B站和知乎，加一个京东搜索模板"), "已经收藏好了。");
    EXPECT_EQ(agent->chat("打开B站，在京东搜机械键盘"), "已打开。");

    const auto requests = fake.requests_to("/chat/completions");
    ASSERT_EQ(requests.size(), 4u);
    // Tool results are keyed by call id, so a result that is sent again in a later request lands
    // on the same key.
    std::map<std::string, std::string> results;
    for (const auto& r : requests)
        for (const auto& m : r.json["messages"])
            if (m["role"] == "tool")
                results[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
    EXPECT_EQ(results["c1"], "已收藏: [视频] B站 -> https://www.bilibili.com");
    EXPECT_EQ(results["c3"], "已添加搜索模板: [默认] 京东 -> https://search.jd.com/Search?keyword={query}");
    EXPECT_EQ(results["c4"], "已成功导航到: B站");
    EXPECT_EQ(results["c5"], "已在 [京东] 搜索: 机械 键盘/红轴");
    EXPECT_EQ(results["c6"], "收藏夹 (1 项)：\n  [视频] B站 - https://www.bilibili.com\n");
    // A site without a search template fails with text, and no page is opened for it.
    EXPECT_EQ(results["c7"], "搜索失败，未找到搜索模板 '淘宝'");

    // Sorted because the parallel calls may open pages in either order. The query is
    // percent-encoded as UTF-8, with the space as %20 and the slash as %2F.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{
                          "https://search.jd.com/"
                          "Search?keyword=%E6%9C%BA%E6%A2%B0%20%E9%94%AE%E7%9B%98%2F%E7%BA%A2%E8%BD%B4",
                          "https://www.bilibili.com"}));

    // Both favourites written in parallel reached the file.
    const json favs = json::parse(
        test::read_file(QDir(test::home()).filePath("web_data/web_turnto_favorites.json")).toStdString());
    EXPECT_EQ(favs.size(), 2u);

    // The agent goes first; then the process-wide navigator factory, the opener and the location
    // address are set back for later tests.
    agent.reset();
    set_web_navigator_factory(nullptr);
    web::set_url_opener(nullptr);
    LLMService::set_tencent_location_base_url("https://apis.map.qq.com");
}
