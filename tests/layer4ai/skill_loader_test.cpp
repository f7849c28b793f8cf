/*
 * Tests the skill_md helpers and SkillsLoader. The helpers split YAML front matter from a
 * SKILL.md, read it into JSON, pull backticked tool names out of table rows and pick a trigger
 * hint. SkillsLoader lists skill folders, reads their metadata and joins skill bodies into context
 * text. The splitter is compared case by case against a reference regular expression. The loader
 * tests write files into test::home() and build a fresh loader over them. The last two tests cover
 * installing the shipped skills and the agent-facing provider, which reads the folder anew at
 * every call.
 */
#include "layer4ai/skill_loader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <set>

#include "layer4ai/agent_interfaces.h"
#include "support/test_support.h"

using namespace lumora;
using namespace lumora::ai;

namespace {

// Unlike the integration tests' helper, this one takes the workspace explicitly, but it writes the
// same <workspace>/knowledge_files/skills/<name>/SKILL.md layout.
void write_skill(const QString& workspace, const QString& name, const QByteArray& text) {
    test::write_file(workspace + "/knowledge_files/skills/" + name + "/SKILL.md", text);
}

// The front-matter rule written as one regular expression; the library's linear scan must
// agree with it.
std::optional<std::pair<QString, int>> regex_split(const QString& text) {
    // \A anchors the match at the first character. The opening --- may be followed only by white
    // space before its newline. The lazy (.*?) stops at the first line that starts with ---, so
    // "----extra" also closes the block. UseUnicodePropertiesOption lets \s match U+3000, and the
    // optional \r?\n? after the closing line lets a file end right after ---.
    static const QRegularExpression re(
        QStringLiteral("\\A---\\s*\\r?\\n(.*?)\\r?\\n---\\s*\\r?\\n?"),
        QRegularExpression::DotMatchesEverythingOption | QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    // The end offset of the whole match is where the body begins, counted in QString UTF-16 units,
    // which is what body_start is compared with.
    return std::make_pair(m.captured(1), m.capturedEnd(0));
}

}  // namespace

TEST(SkillFrontMatter, SplitAgreesWithTheRegularExpression) {
    const char* cases[] = {
        "---\nname: a\n---\nbody",
        "---  \r\nname: a\r\ndescription: b\r\n---\r\n\r\nbody\r\n",
        "---\n\n---\nbody",                 // empty block after a blank line
        "---\n\n\nx: 1\n---",               // blank lines before the block
        "---\nx: 1\n----extra\nbody",       // a closing line only has to start with ---
        "---\nx: 1\n---\n---\nbody",        // the first closing line ends the block
        "---\nx: 1\nno closing line",       // unterminated
        "--- x: 1\n---\n",                  // text on the opening line
        "----\nx: 1\n---\n",                // four dashes do not open a block
        "\n---\nx: 1\n---\n",               // not at the very start
        "---\n",                            // opening line only
        "---\r\n---\r\n",                   // nothing between
        "---\n \n\t\n---\n",                // block of white space
        "---\nx: 1\r\n---   \n\n\nbody  ",  // white space after the closing line
        "---\u3000\nx: 1\n---\n",           // Unicode white space on the opening line
        "# title\n---\nx: 1\n---\n",
    };
    for (const char* c : cases) {
        const QString text = QString::fromUtf8(c);
        const auto expected = regex_split(text);
        const auto got = skill_md::split_front_matter(text);
        // Presence is checked first, and the loop skips the content checks when both sides agree
        // that there is no block.
        ASSERT_EQ(expected.has_value(), got.has_value()) << c;
        if (!got) continue;
        EXPECT_EQ(expected->first, got->yaml) << c;
        EXPECT_EQ(expected->second, got->body_start) << c;
    }
    // Front matter is removed and the body trimmed, but text without front matter comes back
    // untouched, surrounding spaces included.
    EXPECT_EQ(skill_md::strip_front_matter("---\nx: 1\n---\n\n  body\n\n"), "body");
    EXPECT_EQ(skill_md::strip_front_matter("  no front matter  "), "  no front matter  ");
}

TEST(SkillFrontMatter, ReadsMappingsOnlyWithPythonStyleScalars) {
    // Scalars are converted as Python's YAML loader would: yes becomes true, a quoted '123' stays
    // a string, 7 an integer, 1.5 a double, a flow list keeps mixed types and an empty value
    // becomes null.
    const auto meta = skill_md::read_front_matter(
        QStringLiteral("---\nname: demo\ndescription: '123'\nalways: yes\npriority: 7\nratio: 1.5\nlist: [a, "
                       "2]\nnothing:\n---\n"));
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["name"], "demo");
    EXPECT_EQ((*meta)["description"], "123");  // quoted stays text
    EXPECT_EQ((*meta)["always"], true);
    EXPECT_EQ((*meta)["priority"], 7);
    EXPECT_DOUBLE_EQ((*meta)["ratio"].get<double>(), 1.5);
    EXPECT_EQ((*meta)["list"], json::parse(R"(["a", 2])"));
    EXPECT_TRUE((*meta)["nothing"].is_null());

    for (const char* bad : {
             "no front matter at all", "---\nx: 1\nnever closed\n",
             "---\n- a\n- b\n---\n",      // a list, not a mapping
             "---\nplain text\n---\n",    // a scalar
             "---\nx: [1, 2\n---\n",      // YAML syntax error
             "---\nx: 1\nx: : :\n---\n",  // YAML syntax error
         }) {
        // read_front_matter returns nothing both when there is no block and when the block is not
        // a YAML mapping.
        EXPECT_FALSE(skill_md::read_front_matter(QString::fromUtf8(bad))) << bad;
    }
    // Aliases that would expand into a huge tree are refused, not expanded.
    QString bomb = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c)
        bomb +=
            QString("%1: &%1 [*%2, *%2, *%2, *%2, *%2, *%2, *%2, *%2, *%2, *%2]\n").arg(c).arg(QChar(c - 1));
    bomb += "---\n";
    EXPECT_THROW(skill_md::parse_front_matter(skill_md::split_front_matter(bomb)->yaml),
                 skill_md::FrontMatterError);
}

TEST(SkillFrontMatter, TableToolNamesAndTriggerHints) {
    const QString table = QStringLiteral(
        "| 步骤 | 工具 |\n|---|---|\n| 1 | `read_file_content` |\n| `list_files` | `search_files` |\n"
        "| 2 | `-` |\n| 3 | `read_file_content` |\nnot a cell: `calculate`\n| `a b`|\n");
    // Only lines starting with | are searched, and a cell must be a whole backticked name. The
    // header, the separator, the `-` cell, the prose line and the last row give nothing, and the
    // repeated read_file_content is kept.
    EXPECT_EQ(
        skill_md::table_tool_names(table),
        (std::vector<std::string>{"read_file_content", "list_files", "search_files", "read_file_content"}));

    // A hint is the first line that is not blank, a heading, a table row or ---. It is trimmed and
    // cut before the first 。, so a line starting with 。 gives an empty hint. Front-matter lines
    // are not skipped.
    struct Case {
        const char* text;
        const char* hint;
    } cases[] = {
        {"---\nname: demo\n---\nbody", "name: demo"},  // a front-matter line counts
        {"# Title\n\n| a | b |\n  用于审查代码。其余不要  \nmore", "用于审查代码"},
        {"。starts with a full stop", ""},
        {"\r\n   \r\nline with crlf\r\n", "line with crlf"},
        {"# only headings\n---\n|table|", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skill_md::trigger_hint(QString::fromUtf8(c.text)), c.hint) << c.text;
    // U+4E00 is one UTF-16 unit but three UTF-8 bytes. Getting back exactly 60 of them from 70
    // shows the cap counts characters, not the bytes of the returned std::string.
    const QString long_line = QString(70, QChar(0x4E00));
    EXPECT_EQ(QString::fromStdString(skill_md::trigger_hint(long_line)), QString(60, QChar(0x4E00)));
}

// A missing folder is not an error: every query returns empty, and load_skill returns no value.
TEST(SkillsLoaderTest, MissingFolderGivesNothing) {
    SkillsLoader loader(test::home());
    EXPECT_TRUE(loader.list_skills().empty());
    EXPECT_EQ(loader.build_skills_summary(), "");
    EXPECT_TRUE(loader.get_always_skills().empty());
    EXPECT_FALSE(loader.load_skill("anything"));
    EXPECT_EQ(loader.load_skills_for_context({"anything"}), "");
}

TEST(SkillsLoaderTest, ListsSkillFoldersSortedWithDescriptions) {
    const QString ws = test::home();
    write_skill(ws, "zeta", "---\ndescription: 最后一个\n---\n正文");
    write_skill(ws, "alpha", "没有前置元数据的技能");
    write_skill(ws, "mid", "---\ndescription: 中间\nalways: false\n---\n");
    write_skill(ws, "off", "---\ndescription: 被禁用\n---\n");
    QDir().mkpath(ws + "/knowledge_files/skills/empty-folder");
    test::write_file(ws + "/knowledge_files/skills/loose.md", "not in a folder");

    // The second argument is the skills folder relative to the workspace, and the third lists
    // names to hide. "off" is therefore dropped, as are the folder without SKILL.md and the loose
    // .md file.
    SkillsLoader loader(ws, "knowledge_files/skills", {"off"});
    const auto entries = loader.list_skills();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "alpha");
    EXPECT_EQ(entries[0].source, "local");
    EXPECT_EQ(entries[0].path, ws + "/knowledge_files/skills/alpha/SKILL.md");
    // Lines are "- **name** — description", sorted by name. A skill with no description uses its
    // own name, as alpha does.
    EXPECT_EQ(loader.build_skills_summary(), "- **alpha** — alpha\n- **mid** — 中间\n- **zeta** — 最后一个");
    // load_skill returns the file verbatim, front matter included.
    EXPECT_EQ(*loader.load_skill("zeta"), "---\ndescription: 最后一个\n---\n正文");
    EXPECT_FALSE(loader.load_skill("empty-folder"));
}

TEST(SkillsLoaderTest, AlwaysSkillsLoadStrippedUnderTheirHeading) {
    const QString ws = test::home();
    write_skill(ws, "routine",
                "---\r\ndescription: 每次都用\r\nalways: true\r\n---\r\n\r\n# 例行\r\n先问好。\r\n");
    write_skill(ws, "other", "---\nalways: yes\n---\n第二个");
    write_skill(ws, "never", "---\nalways: false\n---\n不要");

    SkillsLoader loader(ws);
    // Both true and yes count as always, and the names come back sorted, so "other" precedes
    // "routine".
    EXPECT_EQ(loader.get_always_skills(), (std::vector<std::string>{"other", "routine"}));
    // Skills are taken in the requested order, and "missing" is skipped silently. Each body is
    // stripped of front matter and trimmed, but inner \r\n line ends are kept. The parts are
    // joined by a --- rule.
    EXPECT_EQ(loader.load_skills_for_context({"routine", "missing", "other"}),
              "### Skill: routine\n\n# 例行\r\n先问好。\n\n---\n\n### Skill: other\n\n第二个");
    const auto meta = loader.get_skill_metadata("routine");
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["description"], "每次都用");
}

TEST(SkillsLoaderTest, BrokenFilesNeverStopTheOthers) {
    const QString ws = test::home();
    write_skill(ws, "bad-yaml", "---\ndescription: [unclosed\n---\nbody");
    write_skill(ws, "bad-bytes", "---\ndescription: \xff\xfe\n---\n");
    // The leading UTF-8 byte order mark is dropped before the split, so this front matter is still
    // found.
    write_skill(ws, "bom", "\xEF\xBB\xBF---\ndescription: 带字节序标记\n---\n");
    write_skill(ws, "good", "---\ndescription: 好的\n---\n");
    // A name with a path in it never reaches a SKILL.md outside the skills folder.
    test::write_file(ws + "/knowledge_files/SKILL.md", "---\ndescription: outside\n---\n");

    SkillsLoader loader(ws);
    // A skill whose YAML or bytes cannot be read is still listed, with its name standing in for
    // the description.
    EXPECT_EQ(loader.build_skills_summary(),
              "- **bad-bytes** — bad-bytes\n- **bad-yaml** — bad-yaml\n- **bom** — 带字节序标记\n- **good** "
              "— 好的");
    EXPECT_FALSE(loader.get_skill_metadata("bad-yaml"));
    EXPECT_FALSE(loader.load_skill("bad-bytes"));
    // ".." would resolve to knowledge_files/SKILL.md, which exists here, so refusing both names
    // shows path-like names are rejected rather than merely not found.
    EXPECT_FALSE(loader.load_skill(".."));
    EXPECT_FALSE(loader.load_skill("../skills/good"));
}

TEST(SkillsLoaderTest, ShippedSkillsInstallOnceAndNameCatalogueTools) {
    const QString ws = test::home();
    // install_default_skills writes every shipped skill into the empty workspace.
    ASSERT_TRUE(install_default_skills(ws));
    SkillsLoader loader(ws);
    const auto names = default_skill_names();
    ASSERT_GE(names.size(), 2u);
    std::vector<std::string> listed;
    for (const auto& e : loader.list_skills()) listed.push_back(e.name);
    // The listing is sorted by name, so this equality also shows default_skill_names() is in
    // sorted order.
    EXPECT_EQ(listed, names);

    // Tools the shipped routines may name: the agent's catalogue.
    const std::set<std::string> catalogue = {"list_files",
                                             "search_files",
                                             "open_file_explorer",
                                             "open_file",
                                             "read_file_content",
                                             "create_code_file",
                                             "edit_code_file",
                                             "read_code_file",
                                             "execute_python_code",
                                             "execute_code_file",
                                             "execute_cmd_command",
                                             "install_package",
                                             "analyze_code_structure",
                                             "search_tool",
                                             "get_7d_weather_forecast",
                                             "get_live_suggestions",
                                             "calculate",
                                             "advanced_calculate",
                                             "save_to_memory",
                                             "search_knowledge_domain",
                                             "write_knowledge_note",
                                             "list_knowledge_notes",
                                             "move_file",
                                             "rename_file",
                                             "delete_file",
                                             "send_email",
                                             "analyze_pdf",
                                             "analyze_word",
                                             "analyze_bilibili"};
    for (const std::string& name : names) {
        const auto meta = loader.get_skill_metadata(name);
        ASSERT_TRUE(meta) << name;
        EXPECT_TRUE((*meta)["description"].is_string()) << name;
        const auto tools = skill_md::table_tool_names(QString::fromStdString(*loader.load_skill(name)));
        // Each shipped routine must name at least three tools, and every one must be in the
        // catalogue above.
        EXPECT_GE(tools.size(), 3u) << name;
        for (const std::string& tool : tools) EXPECT_TRUE(catalogue.count(tool)) << name << ": " << tool;
    }

    // A user's own edits and deletions stand: an existing folder is never refilled.
    const QString first = ws + "/knowledge_files/skills/" + QString::fromStdString(names.front());
    test::write_file(first + "/SKILL.md", "---\ndescription: 我改过\n---\n");
    QDir(ws + "/knowledge_files/skills/" + QString::fromStdString(names.back())).removeRecursively();
    // The second install runs over a skills folder that already exists: the edited file stays as
    // written and the deleted skill is not restored.
    ASSERT_TRUE(install_default_skills(ws));
    EXPECT_EQ(test::read_file(first + "/SKILL.md"), "---\ndescription: 我改过\n---\n");
    EXPECT_EQ(loader.list_skills().size(), names.size() - 1);
    // Afterwards no hidden .skills-install-* directory may remain beside the skills folder.
    EXPECT_TRUE(
        QDir(ws + "/knowledge_files").entryList({".skills-install-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
}

TEST(SkillsLoaderTest, AgentProviderInstallsAndSummarisesShippedSkills) {
    // Creating the provider installs the shipped skills, so its count matches
    // default_skill_names() at once.
    const auto provider = make_skills_provider(test::home());
    ASSERT_TRUE(provider);
    const auto names = default_skill_names();
    EXPECT_EQ(provider->skill_count(), names.size());
    const std::string summary = provider->build_skills_summary();
    for (const std::string& name : names) {
        const auto meta = SkillsLoader(test::home()).get_skill_metadata(name);
        ASSERT_TRUE(meta);
        EXPECT_NE(summary.find("- **" + name + "** — " + (*meta)["description"].get<std::string>()),
                  std::string::npos);
    }
    // None of the shipped skills is marked always.
    EXPECT_TRUE(provider->get_always_skills().empty());
    // The provider reads the folder as it is at each call.
    write_skill(test::home(), "added", "---\ndescription: 新加的\nalways: true\n---\n新技能正文");
    EXPECT_EQ(provider->get_always_skills(), std::vector<std::string>{"added"});
    // Context text is the stripped body under its "### Skill:" heading, as with SkillsLoader.
    EXPECT_EQ(provider->load_skills_for_context({"added"}), "### Skill: added\n\n新技能正文");
}
