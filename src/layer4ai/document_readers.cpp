/*
 * Turns raw file bytes into plain text for two formats. PDF bytes become one UTF-8 string per page
 * through Poppler. A .docx archive is opened in memory with QuaZip, its word/document.xml part is
 * read under a size cap, and pugixml walks that XML into paragraphs and tables. At body level,
 * paragraphs and tables are collected and content-control wrappers are descended into; inside a
 * paragraph, text, tabs and breaks are concatenated recursively. Every failure shown here is
 * reported by throwing std::runtime_error with a message meant for the user.
 */
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <quazip5/quazip.h>
#include <quazip5/quazipfile.h>

#include <QBuffer>
#include <QByteArray>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>

#include "layer4ai/llm_control.h"

namespace lumora::ai {

namespace {

// Poppler reports damaged files on stderr; the caller gets our own error text instead.
void quiet_poppler(const std::string&, void*) {}

}  // namespace

// The error handler is installed on the first call only: the lambda runs once as the initialiser
// of a function-local static, and later calls skip it.
std::vector<std::string> pdf_page_texts(const std::string& bytes) {
    static const bool silenced = [] {
        poppler::set_debug_error_function(quiet_poppler, nullptr);
        return true;
    }();
    (void)silenced;
    if (bytes.empty()) throw std::runtime_error("文件为空");
    // data is declared before doc, so the byte vector Poppler loads from is destroyed only after
    // the document is.
    std::vector<char> data(bytes.begin(), bytes.end());
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&data));
    if (!doc) throw std::runtime_error("不是有效的 PDF 文件");
    if (doc->is_locked()) throw std::runtime_error("PDF 文件已加密");
    std::vector<std::string> pages;
    const int n = doc->pages();
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page Poppler cannot create still adds an empty string, so index i of the result always
        // matches page i of the file.
        if (!page) {
            pages.emplace_back();
            continue;
        }
        const poppler::byte_array utf8 = page->text().to_utf8();
        pages.emplace_back(utf8.begin(), utf8.end());
    }
    return pages;
}

namespace {

// Element names without their namespace prefix ("w:p" -> "p").
const char* local(const pugi::xml_node& node) {
    // A name without a colon is returned whole, so comparisons work whichever prefix, or none, the
    // document uses.
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}
bool is(const pugi::xml_node& node, const char* name) {
    return node.type() == pugi::node_element && std::strcmp(local(node), name) == 0;
}

// Appends in document order: a t element adds its text, tab adds a tab, and br or cr adds a
// newline. Any other element, such as a run or hyperlink, is descended into, so text nested at any
// depth is found. The recursion goes as deep as the XML nesting.
void run_text(const pugi::xml_node& node, std::string& out) {
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (is(child, "t")) {
            out += child.text().get();
        } else if (is(child, "tab")) {
            out += '\t';
        } else if (is(child, "br") || is(child, "cr")) {
            out += '\n';
        } else if (is(child, "tbl") || is(child, "del") || is(child, "pPr") || is(child, "rPr")) {
            // Nested tables are read as tables; deleted text and properties are not content.
        } else {
            run_text(child, out);
        }
    }
}

std::string paragraph_text(const pugi::xml_node& p) {
    std::string out;
    run_text(p, out);
    return out;
}

// Each tr becomes a row and each tc a cell. A cell's paragraphs are joined with newlines, so
// paragraphs "a" and "b" give "a\nb". Rows are not padded, so they may hold different numbers of
// cells.
std::vector<std::vector<std::string>> table_rows(const pugi::xml_node& tbl) {
    std::vector<std::vector<std::string>> rows;
    for (pugi::xml_node tr : tbl.children()) {
        if (!is(tr, "tr")) continue;
        std::vector<std::string> cells;
        for (pugi::xml_node tc : tr.children()) {
            if (!is(tc, "tc")) continue;
            std::string text;
            bool first = true;
            for (pugi::xml_node p : tc.children()) {
                if (!is(p, "p")) continue;
                if (!first) text += '\n';
                text += paragraph_text(p);
                first = false;
            }
            cells.push_back(text);
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Only p, tbl and the wrapper elements are used at this level; any other child element is skipped.
void walk_body(const pugi::xml_node& parent, WordContent& out) {
    for (pugi::xml_node child : parent.children()) {
        if (is(child, "p")) {
            out.paragraphs.push_back(paragraph_text(child));
        } else if (is(child, "tbl")) {
            out.tables.push_back(table_rows(child));
        } else if (is(child, "sdt") || is(child, "sdtContent") || is(child, "customXml")) {
            walk_body(child, out);  // content controls wrap ordinary body content
        }
    }
}

}  // namespace

// The root must be an element whose local name is document. Each body child is walked in turn, so
// paragraphs and tables accumulate in document order.
WordContent parse_word_document_xml(const std::string& xml) {
    pugi::xml_document doc;
    // No DOCTYPE handling in pugixml: entities from outside are never fetched.
    const pugi::xml_parse_result ok =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!ok) throw std::runtime_error(std::string("document.xml 解析失败: ") + ok.description());
    pugi::xml_node root = doc.document_element();
    if (!is(root, "document")) throw std::runtime_error("document.xml 缺少 document 根元素");
    WordContent out;
    for (pugi::xml_node body : root.children())
        if (is(body, "body")) walk_body(body, out);
    return out;
}

WordContent read_docx(const std::string& bytes) {
    // A small archive can inflate to gigabytes; the document part is read up to this size.
    constexpr qint64 kMaxXml = 64LL << 20;
    QByteArray data = QByteArray::fromStdString(bytes);
    QBuffer buffer(&data);
    QuaZip zip(&buffer);
    // QuaZip reads the archive through a QBuffer over the in-memory copy, so no file is written.
    if (!zip.open(QuaZip::mdUnzip)) throw std::runtime_error("不是有效的 .docx 文件（无法打开 zip 包）");
    if (!zip.setCurrentFile(QStringLiteral("word/document.xml")))
        throw std::runtime_error("不是有效的 .docx 文件（缺少 word/document.xml）");
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("无法读取 word/document.xml");
    QByteArray xml;
    char chunk[65536];
    for (;;) {
        // Reads in 64 KiB chunks. The size is checked after each append, so at most one chunk
        // beyond the cap is held before the throw.
        const qint64 n = file.read(chunk, sizeof chunk);
        if (n < 0) throw std::runtime_error("word/document.xml 解压失败");
        if (n == 0) break;
        xml.append(chunk, static_cast<int>(n));
        if (xml.size() > kMaxXml) throw std::runtime_error("word/document.xml 过大");
    }
    file.close();
    // The zip error is read after close, so a part whose stream fails its final check is rejected
    // rather than parsed.
    if (file.getZipError() != 0) throw std::runtime_error("word/document.xml 校验失败");
    return parse_word_document_xml(xml.toStdString());
}

}  // namespace lumora::ai
