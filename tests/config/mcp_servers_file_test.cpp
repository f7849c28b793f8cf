// The MCP server list as the settings dialog edits it: the file keeps what the dialog does not
// show, is written for its owner only, and a form with a mistake never reaches it.
#include "config/mcp_servers_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "platform/atomic_file.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::config;

namespace {

// A hand-edited file with keys the form does not show: comment, enabledTools, note and headers.
// The edit test checks that they survive a save.
const char* const kHandEdited = R"({
  "comment": "mine",
  "mcpServers": {
    "files": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"],
      "enabledTools": ["read_file"],
      "note": "kept"
    },
    "remote": {
      "url": "https://example.org/sse/",
      "headers": {"Authorization": "Bearer k"}
    }
  }
})";

// Only the permission bits are returned; a failed stat leaves the zeroed struct, giving 0.
mode_t mode_of(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

// A minimal valid stdio form; each row of the mistake table starts from it and breaks one field.
McpServerForm stdio_form() {
    McpServerForm f;
    f.name = "demo";
    f.command = "python3";
    return f;
}

}  // namespace

TEST(McpServersFile, AnEditKeepsWhatTheFormDoesNotShowAndTheFileIsWrittenForItsOwnerOnly) {
    const QString path = mcp_config_path();
    test::write_file(path, kHandEdited);
    ::chmod(QFile::encodeName(path).constData(), 0644);
    McpServersFile file;
    ASSERT_TRUE(file.load());
    ASSERT_EQ(file.servers().size(), 2u);
    // remote has a URL ending in /sse and no type, so its transport reads as sse.
    EXPECT_EQ(mcp_transport_of(file.servers()["remote"]), "sse");

    McpServerForm f = mcp_form_from_record("files", file.servers()["files"]);
    // args are shown in the form one per line.
    EXPECT_EQ(f.args_text, "-y\n@modelcontextprotocol/server-filesystem\n/tmp");
    f.timeout_s = 60;
    // Each env line splits at its first '=' only, so TOKEN=abc=def gives the value abc=def; blank
    // lines are skipped.
    f.env_text = "TOKEN=abc=def\n\n";
    json record;
    // The existing record is passed in so its unshown keys carry over. An empty error list means
    // the form was accepted.
    ASSERT_TRUE(mcp_record_from_form(f, file.servers()["files"], file.servers(), "files", &record).empty());
    file.put("files", "files", record);
    // In the expected text, disabling adds "enabled": false after remote's own keys. The new env
    // and toolTimeout keys follow the kept keys of files, and arrays are written one item per
    // line.
    file.set_enabled("remote", false);
    ASSERT_TRUE(file.save());
    EXPECT_EQ(test::read_file(path).toStdString(), R"({
  "comment": "mine",
  "mcpServers": {
    "files": {
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem",
        "/tmp"
      ],
      "enabledTools": [
        "read_file"
      ],
      "note": "kept",
      "env": {
        "TOKEN": "abc=def"
      },
      "toolTimeout": 60
    },
    "remote": {
      "url": "https://example.org/sse/",
      "headers": {
        "Authorization": "Bearer k"
      },
      "enabled": false
    }
  }
})");
    EXPECT_EQ(mode_of(path), 0600u);

    // A rename keeps the server's place; a removal leaves the others.
    file.put("files", "disk", record);
    file.remove("remote");
    ASSERT_TRUE(file.save());
    ASSERT_TRUE(file.load());
    ASSERT_EQ(file.servers().size(), 1u);
    EXPECT_EQ(file.servers().begin().key(), "disk");
}

// Each row expects exactly one error, naming the broken field with the given message, and the
// output record left as it was.
TEST(McpServersFile, EveryMistakeIsNamedAtItsField) {
    const QString folder = QDir::tempPath();
    struct Case {
        std::function<void(McpServerForm&)> change;
        std::string field, message;
    };
    const std::vector<Case> cases = {
        {[](McpServerForm& f) { f.name = "  "; }, "name", "请填写服务器名称"},
        {[](McpServerForm& f) { f.name = "other"; }, "name", "已有同名的服务器"},
        {[](McpServerForm& f) { f.command = ""; }, "command", "请填写要启动的命令"},
        {[](McpServerForm& f) { f.env_text = "A=1\nnoequals"; }, "env_text", "第 2 行应写成 名称=值"},
        {[](McpServerForm& f) { f.env_text = "1X=1"; }, "env_text",
         "第 1 行的变量名只能含字母、数字和下划线，且不以数字开头"},
        {[](McpServerForm& f) { f.cwd = "/no/such/folder"; }, "cwd", "工作目录不存在"},
        {[](McpServerForm& f) { f.timeout_s = 0; }, "timeout_s", "超时应在 1 到 86400 秒之间"},
        {[](McpServerForm& f) { f.transport = "sse", f.url = "localhost:8000/sse"; }, "url",
         "请填写以 http:// 或 https:// 开头的完整地址"},
        {[](McpServerForm& f) { f.transport = "streamable_http", f.url = "ftp://host/mcp"; }, "url",
         "请填写以 http:// 或 https:// 开头的完整地址"},
        {[](McpServerForm& f) { f.transport = "streamable_http", f.url = "http:///mcp"; }, "url",
         "请填写以 http:// 或 https:// 开头的完整地址"},
        {[](McpServerForm& f) {
             f.transport = "sse", f.url = "http://h/sse", f.headers_text = "Bad Name: x";
         },
         "headers_text", "第 1 行的名称含有不允许的字符"},
        {[](McpServerForm& f) { f.transport = "sse", f.url = "http://h/sse", f.headers_text = "novalue"; },
         "headers_text", "第 1 行应写成 名称: 值"},
    };
    const json servers = json{{"demo", json{{"command", "x"}}}, {"other", json{{"command", "y"}}}};
    for (const auto& c : cases) {
        McpServerForm f = stdio_form();
        c.change(f);
        json record = json{{"untouched", true}};
        // record is filled beforehand to show that a rejected form writes nothing into it.
        const auto errors = mcp_record_from_form(f, json::object(), servers, "demo", &record);
        ASSERT_EQ(errors.size(), 1u) << c.message;
        EXPECT_EQ(errors[0].field, c.field);
        EXPECT_EQ(errors[0].message, c.message);
        EXPECT_EQ(record, (json{{"untouched", true}})) << "no record from a bad form";
    }
    McpServerForm ok = stdio_form();
    ok.cwd = folder.toStdString();
    // A null record pointer is accepted when only validation is wanted; here cwd is the temp
    // folder, which exists.
    EXPECT_TRUE(mcp_record_from_form(ok, json::object(), servers, "demo", nullptr).empty());
}

// The URL alone picks SSE (ends in /sse) or streamable HTTP; `type` is written only where the
// user chose the other, and a change of transport drops the other transport's keys.
TEST(McpServersFile, TransportChoiceAndItsKeys) {
    // base is a stdio record. Switching it to a URL transport must drop command, args, env and
    // cwd, as every expected record shows.
    const json base = json{{"command", "node"}, {"args", {"s.js"}}, {"env", {{"K", "v"}}}, {"cwd", "/"}};
    struct Case {
        std::string transport, url;
        json expected;
    };
    const std::vector<Case> cases = {
        {"sse", "http://h/sse", json{{"url", "http://h/sse"}}},
        {"sse", "http://h/mcp", json{{"url", "http://h/mcp"}, {"type", "sse"}}},
        {"streamable_http", "http://h/mcp", json{{"url", "http://h/mcp"}}},
        {"streamable_http", "http://h/sse", json{{"url", "http://h/sse"}, {"type", "streamable_http"}}},
    };
    for (const auto& c : cases) {
        McpServerForm f = mcp_form_from_record("s", base);
        f.transport = c.transport;
        f.url = c.url;
        json record;
        ASSERT_TRUE(mcp_record_from_form(f, base, json::object(), "s", &record).empty());
        EXPECT_EQ(record, c.expected) << c.transport << " " << c.url;
        EXPECT_EQ(mcp_transport_of(record), c.transport);
        // Reading the record back gives the same transport, both through mcp_transport_of and
        // through a fresh form.
        EXPECT_EQ(mcp_form_from_record("s", record).transport, c.transport);
    }
}

TEST(McpServersFile, AnUnusableFileIsKeptAsideAndAFailedWriteChangesNothing) {
    const QString path = mcp_config_path();
    test::write_file(path, R"({"mcpServers": ["not", "an", "object"]})");
    McpServersFile file;
    QString error;
    // mcpServers must be an object; an array makes load fail, leave servers empty, and keep one
    // corrupt-* copy beside the file.
    EXPECT_FALSE(file.load(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("原文件已另存为"))) << error.toStdString();
    EXPECT_TRUE(file.servers().empty());
    const QStringList kept =
        QDir(QFileInfo(path).absolutePath())
            .entryList({QStringLiteral("mcp_server_config.json.corrupt-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);

    test::write_file(path, kHandEdited);
    ASSERT_TRUE(file.load());
    file.remove("files");
    files::set_write_failure_hook([](const QString&) { return true; });
    // With every write failing, save returns false and the file keeps its hand-edited bytes,
    // although files was removed in memory.
    EXPECT_FALSE(file.save(&error));
    files::set_write_failure_hook(nullptr);
    EXPECT_EQ(test::read_file(path), QByteArray(kHandEdited));
}
