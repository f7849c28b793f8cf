// Long-term memory and the knowledge domains: saving what the user asks to be remembered,
// searching the knowledge notes and writing them. The knowledge domains are the agent
// runtime's, handed in when the catalogue is built.
#include <QString>

#include "layer4ai/agent_interfaces.h"
#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"

namespace lumora::ai {

using namespace tools;

namespace handlers {

// Provides the memory and knowledge tools: save_to_memory goes through the memory provider factory
// for the given user, and the three knowledge handlers work on a KnowledgeDomains object passed in
// as a raw pointer. Every handler wraps its work in try and turns any std::exception, including a
// missing module, into a failure string with its own prefix. The registration function captures
// the user id and a shared_ptr to the domains in the tool lambdas, so both live as long as those
// lambdas.
std::string save_to_memory(const std::string& user_id, const std::string& content) {
    try {
        const auto factory = memory_provider_factory();
        if (!factory) throw std::runtime_error("长期记忆模块不可用");
        const auto memory = factory(user_id);
        if (!memory) throw std::runtime_error("长期记忆模块不可用");
        // The note is stored as a two-turn exchange: the user's content, then an assistant
        // acknowledgement that echoes it.
        const json messages =
            json::array({json{{"role", "user"}, {"content", content}},
                         json{{"role", "assistant"}, {"content", "好的，我已记住：" + content}}});
        const json result =
            memory->add_memory(messages, json{{"user_marked", true}}, "persistent", "user_marked");
        // Only an object with a non-null error key counts as a failure; any other result,
        // including null or an array, is taken as success.
        if (result.is_object() && result.contains("error") && !result["error"].is_null())
            throw std::runtime_error(py_str(result["error"]));
        return "已保存到长期记忆：" + content;
    } catch (const std::exception& e) {
        return std::string("保存记忆失败: ") + e.what();
    }
}

namespace {
// Turns a missing domains object into an exception, so each caller reports it through its own
// catch and prefix.
KnowledgeDomains& present(KnowledgeDomains* knowledge) {
    if (!knowledge) throw std::runtime_error("知识域模块不可用");
    return *knowledge;
}
}  // namespace

std::string search_knowledge_domain(KnowledgeDomains* knowledge, const std::string& query,
                                    const std::string& domain) {
    try {
        // 3 is passed as the search's second argument; each hit becomes a '[domain/filename]
        // title' line, its content cut at 500 with '...', and a blank separator line.
        const auto hits = present(knowledge).search(query, 3, domain);
        if (hits.empty()) return "未在知识库中找到相关内容。";
        std::vector<std::string> lines;
        for (const auto& h : hits) {
            lines.push_back("[" + h.domain + "/" + h.filename + "] " + h.title);
            lines.push_back(cut(h.content, 500, "..."));
            lines.push_back("");
        }
        return join(lines, "\n");
    } catch (const std::exception& e) {
        return std::string("知识域检索失败: ") + e.what();
    }
}

std::string write_knowledge_note(KnowledgeDomains* knowledge, const std::string& filename,
                                 const std::string& content) {
    try {
        return present(knowledge).write_note(filename, content);
    } catch (const std::exception& e) {
        return std::string("写入知识笔记失败: ") + e.what();
    }
}

std::string list_knowledge_notes(KnowledgeDomains* knowledge) {
    try {
        const auto notes = present(knowledge).list_notes();
        if (notes.empty()) return "ai_notes/ 目录下暂无笔记。";
        std::vector<std::string> lines = {"共 " + std::to_string(notes.size()) + " 个笔记:"};
        for (const auto& n : notes)
            lines.push_back("- " + n.filename + "  (" + QString::number(n.size_kb, 'f', 1).toStdString() +
                            "KB, " + n.modified + ")");
        return join(lines, "\n");
    } catch (const std::exception& e) {
        return std::string("列出知识笔记失败: ") + e.what();
    }
}

}  // namespace handlers

namespace tools {

void register_memory_knowledge_tools(AIControlLayer& layer, const std::string& user_id,
                                     std::shared_ptr<KnowledgeDomains> knowledge) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    // The id is copied and captured by value, so the lambda does not depend on the caller's string
    // staying alive.
    const std::string user = user_id;
    add("save_to_memory", C::MEMORY, {{"content", prop("string", "要记住的内容")}}, {"content"},
        "保存信息到长期记忆。功能边界：持久化存储。约束：仅用户明确要求时调用。异常：存储失败返回错误。",
        {"记住我喜欢喝美式咖啡"},
        [user](const json& a) { return handlers::save_to_memory(user, str(a, "content")); });
    add("search_knowledge_domain", C::SEARCH,
        {{"query", prop("string", "检索内容")}, {"domain", prop("string", "限定的知识域（空为全部）", "")}},
        {"query"},
        "在知识库中语义搜索。功能边界：技术文档、命令行、编程技巧等。约束：可限定知识域。异常：无结果返回空"
        "。",
        {"查一下git回滚的方法"}, [knowledge](const json& a) {
            // get() may pass null; present() turns that into the module-unavailable message.
            return handlers::search_knowledge_domain(knowledge.get(), str(a, "query"), str(a, "domain"));
        });
    add("write_knowledge_note", C::FILE,
        {{"filename", prop("string", "笔记文件名（.md结尾）")}, {"content", prop("string", "Markdown内容")}},
        {"filename", "content"},
        "写入Markdown笔记到知识库。功能边界：创建或更新.md文件。约束：文件名必须."
        "md结尾。异常：同名覆盖原文件。",
        {"把这段总结写成笔记"}, [knowledge](const json& a) {
            return handlers::write_knowledge_note(knowledge.get(), str(a, "filename"), str(a, "content"));
        });
    add("list_knowledge_notes", C::FILE, json::object(), {},
        "列出知识笔记文件。功能边界：查看文件名、大小、时间。约束：无参数。异常：无笔记时返回空列表。",
        {"我有哪些笔记"},
        [knowledge](const json&) { return handlers::list_knowledge_notes(knowledge.get()); });
}

}  // namespace tools

}  // namespace lumora::ai
