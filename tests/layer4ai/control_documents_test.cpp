/*
 * Tests the control handlers through the strings they return: PDF page windows and truncation,
 * Word body and table text, the Bilibili subtitle chain with its cookie checks, and a web search
 * that falls back from SerpAPI to Tavily. make_pdf and make_docx build small input files in
 * memory, and the tests write them under the temp root before calling the handlers. The web tests
 * point each service's base URL at a FakeJsonSite through environment variables, check the
 * recorded requests, and unset the variables at the end.
 */
#include <gtest/gtest.h>
#include <quazip5/quazip.h>
#include <quazip5/quazipfile.h>

#include <QBuffer>
#include <QByteArray>

#include "fakes/fake_json_site.h"
#include "layer4ai/control_handlers.h"
#include "layer4ai/llm_control.h"
#include "platform/env_table.h"
#include "support/test_support.h"
#include "utilities/web_cookies.h"

using namespace lumora;
using namespace lumora::ai;

namespace {

// A PDF with one text line per page in a standard font, so no font file is needed to make or
// to read it. The text is 1 pt high so that long lines stay inside the page. Offsets in the
// cross-reference table are computed as the file is written.
QByteArray make_pdf(const std::vector<std::string>& pages) {
    const int n = static_cast<int>(pages.size());
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // Page objects are numbered 4, 6, 8 and so on, and their content streams 5, 7, 9, after the
    // catalog (1), the page tree (2) and the font (3); with two pages, kids is "4 0 R 6 0 R ".
    for (int i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < n; ++i) {
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
            "/Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        // Page text goes into the literal string as given, so it must contain no parentheses or
        // backslashes.
        const std::string stream = "BT /F1 1 Tf 5 700 Td (" + pages[static_cast<std::size_t>(i)] + ") Tj ET";
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                          "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Each offset is taken before the "N 0 obj" header, the byte its xref entry points at;
        // object i is written as number i + 1 to match the references above.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The table covers objects 0 through objects.size(), with entry 0 as the free-list head, so
    // the trailer's Size uses the same count.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t off : offsets) {
        char line[32];
        // %010zu keeps every entry exactly 20 bytes: ten digits, a space, five digits, a space, n,
        // a space and a newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return QByteArray::fromStdString(out);
}

// Builds a zip in memory that holds only a stub [Content_Types].xml and the given
// word/document.xml. It uses EXPECT_TRUE because gtest's ASSERT macros need a function that
// returns void.
QByteArray make_docx(const std::string& document_xml) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QuaZip zip(&buffer);
    EXPECT_TRUE(zip.open(QuaZip::mdCreate));
    auto add = [&](const char* name, const std::string& data) {
        QuaZipFile f(&zip);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly, QuaZipNewInfo(name)));
        f.write(data.data(), static_cast<qint64>(data.size()));
        f.close();
    };
    add("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    add("word/document.xml", document_xml);
    zip.close();
    return bytes;
}

// Covers the extraction rules the expected output shows: two runs join into one line, a blank
// paragraph drops out, an empty row and an empty cell vanish, cell text is trimmed, deleted text
// is left out, and a table with no text gets no heading.
const char* kDocumentXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>
<w:p><w:r><w:t>季度</w:t></w:r><w:r><w:t xml:space="preserve"> 报告</w:t></w:r></w:p>
<w:p><w:r><w:t>   </w:t></w:r></w:p>
<w:tbl>
 <w:tr><w:tc><w:p><w:r><w:t>项目</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>金额</w:t></w:r></w:p></w:tc></w:tr>
 <w:tr><w:tc><w:p/></w:tc><w:tc><w:p/></w:tc></w:tr>
 <w:tr><w:tc><w:p><w:r><w:t> 差旅 </w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc><w:tc><w:p><w:r><w:t>300</w:t></w:r></w:p></w:tc></w:tr>
</w:tbl>
<w:p><w:r><w:t>结语</w:t></w:r><w:r><w:del><w:r><w:delText>删掉的</w:delText></w:r></w:del></w:r></w:p>
<w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>
</w:body></w:document>)";

std::string path_in_temp(const char* name) {
    return (test::temp_root() + "/" + name).toStdString();
}

}  // namespace

TEST(ControlDocuments, PdfPagesInWindowsOfFive) {
    std::vector<std::string> pages;
    for (int i = 1; i <= 12; ++i) pages.push_back("Page " + std::to_string(i) + " marker");
    // The upper-case extension shows that the .pdf check ignores case.
    const std::string pdf = path_in_temp("report.PDF");
    test::write_file(QString::fromStdString(pdf), make_pdf(pages));

    // The second argument acts as a zero-based first page: 10 gives pages 11 and 12, a five-page
    // window cut short by the end, while -3 falls back to pages 1 to 5.
    const std::string tail = handlers::analyze_pdf(pdf, 10);
    EXPECT_EQ(tail,
              "PDF 共 12 页，当前显示第 11-12 页:\n\n--- 第 11 页 ---\nPage 11 marker\n--- 第 12 页 "
              "---\nPage 12 marker");
    const std::string head = handlers::analyze_pdf(pdf, -3);
    EXPECT_EQ(head.rfind("PDF 共 12 页，当前显示第 1-5 页:\n", 0), 0u);
    EXPECT_NE(head.find("--- 第 5 页 ---\nPage 5 marker"), std::string::npos);
    EXPECT_EQ(head.find("Page 6 marker"), std::string::npos);

    // Long pages are cut at 3000 characters with a note on how to read on.
    std::vector<std::string> long_pages(6, std::string(900, 'x'));
    const std::string big = path_in_temp("big.pdf");
    test::write_file(QString::fromStdString(big), make_pdf(long_pages));
    // Six pages of 900 characters put 4500 characters into the first window of five, well past the
    // 3000 limit.
    const std::string cut = handlers::analyze_pdf(big, 0);
    const std::string note = "\n... (内容已截断，可用 page 参数查看后续页)";
    ASSERT_GT(cut.size(), note.size());
    EXPECT_EQ(cut.substr(cut.size() - note.size()), note);
    // The length is counted in QString characters rather than bytes, because the page headers
    // contain Chinese text.
    EXPECT_EQ(QString::fromStdString(cut.substr(0, cut.size() - note.size())).size(), 3000);

    const std::string broken = path_in_temp("broken.pdf");
    test::write_file(QString::fromStdString(broken), "%PDF-1.4 this is not really a pdf");
    EXPECT_EQ(handlers::analyze_pdf(broken, 0).rfind("读取 PDF 失败: ", 0), 0u);
    const std::string txt = path_in_temp("notes.txt");
    test::write_file(QString::fromStdString(txt), "hello");
    EXPECT_EQ(handlers::analyze_pdf(txt, 0), "此工具仅支持 .pdf 文件");
    EXPECT_EQ(handlers::analyze_pdf(path_in_temp("missing.pdf"), 0),
              "文件不存在: " + path_in_temp("missing.pdf"));
    // The /etc refusal wins even though the file does not exist, so that check comes before the
    // existence check.
    EXPECT_EQ(handlers::analyze_pdf("/etc/missing.pdf", 0), "安全限制：不允许操作 /etc");
}

TEST(ControlDocuments, WordBodyAndTables) {
    const std::string docx = path_in_temp("plan.docx");
    test::write_file(QString::fromStdString(docx), make_docx(kDocumentXml));
    EXPECT_EQ(handlers::analyze_word(docx),
              "【正文内容】\n季度 报告\n结语\n\n【表格 1】\n项目 | 金额\n差旅 | 300");

    const std::string blank = path_in_temp("blank.docx");
    test::write_file(QString::fromStdString(blank),
                     make_docx("<w:document xmlns:w=\"x\"><w:body><w:p/></w:body></w:document>"));
    EXPECT_EQ(handlers::analyze_word(blank), "Word 文档无有效文本内容（可能是空白文档或纯图片）");

    // A file that starts with the letters PK but is not a real zip gives the read-failure prefix.
    const std::string not_zip = path_in_temp("fake.docx");
    test::write_file(QString::fromStdString(not_zip), "PK but not really");
    EXPECT_EQ(handlers::analyze_word(not_zip).rfind("读取 Word 文件失败: ", 0), 0u);
    const std::string bad_xml = path_in_temp("bad.docx");
    test::write_file(QString::fromStdString(bad_xml), make_docx("<w:document><w:body><w:p>"));
    EXPECT_EQ(handlers::analyze_word(bad_xml).rfind("读取 Word 文件失败: document.xml 解析失败", 0), 0u);
    // With a .doc path, the missing file is reported first; once the file exists, the .docx-only
    // message follows, so existence is checked before the extension.
    EXPECT_EQ(handlers::analyze_word(path_in_temp("a.doc")), "文件不存在: " + path_in_temp("a.doc"));
    test::write_file(QString::fromStdString(path_in_temp("a.doc")), "x");
    EXPECT_EQ(handlers::analyze_word(path_in_temp("a.doc")), "此工具仅支持 .docx 文件");
}

TEST(ControlBilibili, IdsCookiesAndTheSubtitleChain) {
    const std::string home = test::home().toStdString();
    // A URL with no BV id, an av id and an id containing path characters are all rejected before
    // the missing cookie file is reported.
    EXPECT_EQ(handlers::analyze_bilibili("https://www.bilibili.com/video/", home), "无法从 URL 中提取 BV 号");
    EXPECT_EQ(handlers::analyze_bilibili("av170001", home), "BV 号格式不正确，应为 BV 开头的字符串");
    EXPECT_EQ(handlers::analyze_bilibili("BV1x/../x", home), "BV 号格式不正确，应为 BV 开头的字符串");
    EXPECT_EQ(handlers::analyze_bilibili("BV1xx411c7mD", home),
              "未找到 B 站 Cookie 文件，请先通过浏览器登录 B 站（使用 web_navigate）");
    const QString cookies = test::home() + "/web_data/web_turnto_cookies/www.bilibili.com.json";
    test::write_file(cookies, R"([{"name":"buvid3","value":"b3"}])");
    EXPECT_EQ(handlers::analyze_bilibili("BV1xx411c7mD", home), "Cookie 中缺少 SESSDATA，请重新登录 B 站");
    // Without a named folder the browser's cookies are looked up in the application
    // directory, where the browser keeps them, not beside the executable.
    EXPECT_EQ(handlers::analyze_bilibili("BV1xx411c7mD", ""), "Cookie 中缺少 SESSDATA，请重新登录 B 站");

    // The browser and the account write the list protected.
    web::write_cookie_file(
        cookies,
        json::parse(
            R"([{"name":"SESSDATA","value":"sess-secret"},{"name":"bili_jct","value":"jct"},{"name":"buvid3","value":"b3"}])"));
    // From here the API base points at the fake site: its view reply gives cid 77 and its player
    // reply lists one zh-CN subtitle, and the three recorded requests show the subtitle URL was
    // also fetched from this site.
    fakes::FakeJsonSite site;
    env::set("BILIBILI_API_BASE", site.base_url());
    site.route("/x/web-interface/view",
               R"({"code":0,"data":{"title":"测试视频","cid":77,"pages":[{"cid":77}]}})");
    site.route(
        "/x/player/v2",
        R"({"code":0,"data":{"subtitle":{"subtitles":[{"lan":"zh-CN","subtitle_url":"{{SITE}}/sub/77.json"}]}}})");
    site.route("/sub/77.json",
               R"({"body":[{"from":0,"to":1,"content":"大家好"},{"from":1,"to":2,"content":"今天讲C++"}]})");
    // The BV id is taken out of a full URL with a query, and the title line is followed by the
    // subtitle lines joined with spaces.
    EXPECT_EQ(handlers::analyze_bilibili("https://www.bilibili.com/video/BV1xx411c7mD?p=1", home),
              "视频: 测试视频\n\n大家好 今天讲C++");
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].params.at("bvid"), "BV1xx411c7mD");
    EXPECT_EQ(requests[1].params.at("cid"), "77");
    // Every cookie in the file goes into the header, in file order, joined by "; ".
    EXPECT_EQ(requests[0].headers.at("Cookie"), "SESSDATA=sess-secret; bili_jct=jct; buvid3=b3");

    site.route("/x/player/v2", R"({"code":0,"data":{"subtitle":{"subtitles":[]}}})");
    EXPECT_EQ(handlers::analyze_bilibili("BV1xx411c7mD", home),
              "未获取到视频字幕内容（该视频可能没有字幕/CC）");
    // A failing view request yields the failure prefix, and the SESSDATA value must not appear in
    // the message.
    site.route("/x/web-interface/view", "oops", 500);
    const std::string failed = handlers::analyze_bilibili("BV1xx411c7mD", home);
    EXPECT_EQ(failed.rfind("提取 B 站视频失败: ", 0), 0u);
    EXPECT_EQ(failed.find("sess-secret"), std::string::npos);
    env::unset("BILIBILI_API_BASE");
}

TEST(ControlSearch, SerpApiThenTavily) {
    fakes::FakeJsonSite serp, tavily;
    env::set("SERPAPI_BASE_URL", serp.base_url());
    env::set("TAVILY_BASE_URL", tavily.base_url());
    env::set("SERPAPI_API_KEY", "serp-key");
    env::set("TAVILY_API_KEY", "tavily-key");
    serp.route("/search.json",
               R"({"organic_results":[{"title":"Qt","snippet":"跨平台框架","link":"https://qt.io"}]})");
    EXPECT_EQ(handlers::search_tool("什么是Qt"), "搜索结果：Qt: 跨平台框架 (https://qt.io)");
    EXPECT_EQ(serp.requests().back().params.at("q"), "什么是Qt");
    EXPECT_EQ(serp.requests().back().params.at("api_key"), "serp-key");

    // A 401 from SerpAPI sends the query on to Tavily as a JSON body that asks for three results,
    // with the Tavily key as a Bearer token.
    serp.route("/search.json", R"({"error":"Invalid API key"})", 401);
    tavily.route("/search", R"({"results":[{"title":"T","content":"答案","url":"https://t.example"}]})");
    EXPECT_EQ(handlers::search_tool("问题"), "搜索结果：T: 答案 (https://t.example)");
    const json sent = json::parse(tavily.requests().back().body);
    EXPECT_EQ(sent["query"], "问题");
    EXPECT_EQ(sent["max_results"], 3);
    EXPECT_EQ(tavily.requests().back().headers.at("Authorization"), "Bearer tavily-key");

    tavily.route("/search", R"({"results":[]})");
    EXPECT_EQ(handlers::search_tool("问题"), "");
    tavily.route("/search", "down", 503);
    const std::string failed = handlers::search_tool("问题");
    EXPECT_EQ(failed.rfind("搜索失败: ", 0), 0u);
    // A Tavily 503 gives a message framed by the failure prefix and the network hint, and the
    // message does not contain the key.
    EXPECT_EQ(failed.substr(failed.size() - std::string("。请检查网络连接。").size()), "。请检查网络连接。");
    EXPECT_EQ(failed.find("tavily-key"), std::string::npos);

    env::unset("SERPAPI_API_KEY");
    env::unset("TAVILY_API_KEY");
    EXPECT_EQ(handlers::search_tool("问题"), "搜索失败: 未配置 TAVILY_API_KEY。请检查网络连接。");
    env::unset("SERPAPI_BASE_URL");
    env::unset("TAVILY_BASE_URL");
}
