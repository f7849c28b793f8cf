// Documents: the text of PDF and Word files, a few pages at a time.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "layer4ai/tools/tool_families.h"
#include "layer4ai/tools/tool_support.h"

namespace lumora::ai {

using namespace tools;

namespace fs = std::filesystem;

namespace handlers {

// Extracts readable text from PDF and .docx files for the model and registers the two tools that
// expose it. Both handlers run in the same order: guard_path, a regular-file check on the guarded
// path, a case-insensitive extension check, then parsing inside a try so that a parser exception
// becomes a failure string instead of escaping. analyze_pdf returns a window of at most five pages
// from a zero-based start page; analyze_word returns non-blank paragraphs followed by tables. Both
// outputs pass through cut at 3000 with a trailing notice.
std::string analyze_pdf(const std::string& file_path, int page) {
    const GuardedPath g = guard_path(file_path);
    if (!g.allowed) return g.error;
    std::error_code ec;
    // The message names the caller's path, not the guarded one; with the error_code overload a
    // failed stat does not throw and simply reads as a missing file.
    if (!fs::is_regular_file(fs::u8path(g.path), ec)) return "文件不存在: " + file_path;
    if (!ends_with_ci(g.path, ".pdf")) return "此工具仅支持 .pdf 文件";
    try {
        const std::vector<std::string> pages = pdf_page_texts(read_all(g.path));
        if (pages.empty()) return "PDF 文件无内容";
        const int total = static_cast<int>(pages.size());
        // Negative pages clamp to 0. With 12 pages and page=10, taken = min(5, 12-10) = 2 and the
        // header reads pages 11-12.
        const int start = std::max(0, page);
        const int taken = std::max(0, std::min(5, total - start));
        std::vector<std::string> lines = {"PDF 共 " + std::to_string(total) + " 页，当前显示第 " +
                                          std::to_string(start + 1) + "-" + std::to_string(start + taken) +
                                          " 页:\n"};
        for (int i = start; i < start + taken; ++i) {
            const std::string text = trim(pages[static_cast<std::size_t>(i)]);
            // Blank pages get no section of their own but are still counted in the header's range.
            if (!text.empty()) lines.push_back("--- 第 " + std::to_string(i + 1) + " 页 ---\n" + text);
        }
        return cut(join(lines, "\n"), 3000, "\n... (内容已截断，可用 page 参数查看后续页)");
    } catch (const std::exception& e) {
        return std::string("读取 PDF 失败: ") + e.what();
    }
}

// Builds a body block of joined paragraphs, then one block per table with cells joined by ' | '
// and rows by newlines.
std::string analyze_word(const std::string& file_path) {
    const GuardedPath g = guard_path(file_path);
    if (!g.allowed) return g.error;
    std::error_code ec;
    if (!fs::is_regular_file(fs::u8path(g.path), ec)) return "文件不存在: " + file_path;
    if (!ends_with_ci(g.path, ".docx")) return "此工具仅支持 .docx 文件";
    try {
        const WordContent doc = read_docx(read_all(g.path));
        std::vector<std::string> parts;
        std::vector<std::string> paras;
        for (const auto& p : doc.paragraphs)
            if (!trim(p).empty()) paras.push_back(trim(p));
        if (!paras.empty()) parts.push_back("【正文内容】\n" + join(paras, "\n"));
        // n counts every table, even ones dropped as empty, so labels keep their position in the
        // document: if table 1 is blank, the next one is still labelled 表格 2.
        int n = 0;
        for (const auto& table : doc.tables) {
            ++n;
            std::vector<std::string> rows;
            for (const auto& row : table) {
                std::vector<std::string> cells;
                for (const auto& c : row)
                    if (!trim(c).empty()) cells.push_back(trim(c));
                if (!cells.empty()) rows.push_back(join(cells, " | "));
            }
            if (!rows.empty()) parts.push_back("【表格 " + std::to_string(n) + "】\n" + join(rows, "\n"));
        }
        // Reached when no paragraph and no table cell has any text, such as a blank or image-only
        // document.
        if (parts.empty()) return "Word 文档无有效文本内容（可能是空白文档或纯图片）";
        return cut(join(parts, "\n\n"), 3000, "\n... (内容已截断)");
    } catch (const std::exception& e) {
        return std::string("读取 Word 文件失败: ") + e.what();
    }
}

}  // namespace handlers

namespace tools {

void register_document_tools(AIControlLayer& layer) {
    using C = ToolCategory;
    const auto add = tool_adder(layer);
    // The page property is zero-based, the same as the handler's start index; only the header
    // shown to the user adds one.
    add("analyze_pdf", C::FILE,
        {{"file_path", prop("string", "PDF文件路径")},
         {"page", prop("integer", "起始页（从0开始）", 0)},
         {"question", prop("string", "关于文档的问题", "")}},
        {"file_path"},
        "读取PDF文件内容。功能边界：每次最多5页。约束：文件必须存在。异常：无内容返回空，格式错误返回错误。注"
        "意：基于返回内容回答，不知道的如实说明。",
        {"总结这份PDF", "PDF第二部分讲了什么"},
        [](const json& a) { return handlers::analyze_pdf(str(a, "file_path"), integer(a, "page", 0)); });
    add("analyze_word", C::FILE, {{"file_path", prop("string", "Word文件路径（.docx）")}}, {"file_path"},
        "读取Word文件内容。功能边界：提取正文和表格。约束：文件必须存在。异常：无有效内容返回提示。注意：基于"
        "返回内容回答，不知道的如实说明。",
        {"读一下这个Word文档"}, [](const json& a) { return handlers::analyze_word(str(a, "file_path")); });
}

}  // namespace tools

}  // namespace lumora::ai
