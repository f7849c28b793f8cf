#include <gtest/gtest.h>

#include <QDir>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/env_table.h"
#include "platform/json_file.h"
#include "platform/logging.h"
#include "platform/secret.h"
#include "platform/text_util.h"
#include "support/test_support.h"

using namespace lumora;
using lumora::test::read_file;
using lumora::test::temp_root;
using lumora::test::write_file;

TEST(Text, CodePointCutsAndInvalidUtf8) {
    EXPECT_EQ(text::left(std::string("知识库abc"), 2), "知识");
    EXPECT_EQ(text::left(std::string("ab"), 5), "ab");
    EXPECT_EQ(text::code_point_count(std::string("😀知a")), 3u);
    EXPECT_EQ(text::left(QString::fromUtf8("😀😀x"), 1), QString::fromUtf8("😀"));
    EXPECT_EQ(text::code_point_count(QString::fromUtf8("😀知a")), 3);
    EXPECT_EQ(text::sanitize_utf8("a\xff"
                                  "b\xe4\xb8"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(text::sanitize_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(text::strip(std::string("\u3000 x \n")), "x");
}

// What child programs print and what is read "ignoring errors" keeps every valid sequence and
// loses each byte that belongs to none, as Python's decoder does with errors="ignore".
TEST(Text, DropInvalidUtf8KeepsEveryValidSequence) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\xff"
         "b",
         "ab"},  // invalid start byte
        {"\xe4\xb8"
         "A",
         "A"},                 // cut short by the next character
        {"x\xe4\xb8", "x"},    // cut short by the end
        {"\xe0\x80\xaf", ""},  // overlong form
        {"\xed\xa0\x80"
         "z",
         "z"},                       // surrogate
        {"\xf4\x90\x80\x80", ""},    // beyond U+10FFFF
        {"\x80知😀", "知😀"},          // stray continuation byte
        {"\xe4\xe7\x9f\xa5", "知"},  // a lead byte followed by a whole sequence
    };
    for (const auto& c : cases) EXPECT_EQ(text::drop_invalid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(text::join({}, ", "), "");
    EXPECT_EQ(text::join({"a", "", "b"}, "|"), "a||b");
}

TEST(JsonFile, FormatsLikeThePythonWriters) {
    json v = json::object();
    v["b"] = "中文";
    v["a"] = json::array();
    v["c"] = json{{"x", 1}};
    EXPECT_EQ(jsonfile::dump(v), "{\n  \"b\": \"中文\",\n  \"a\": [],\n  \"c\": {\n    \"x\": 1\n  }\n}");
    json line = json::object();
    line["t"] = "a, b: \"c\"";
    line["n"] = json::array({1, 2});
    EXPECT_EQ(jsonfile::dump_python_compact(line), R"({"t": "a, b: \"c\"", "n": [1, 2]})");
    json bad = std::string("x\xff");
    EXPECT_EQ(jsonfile::dump(bad), "\"x\xEF\xBF\xBD\"");
}

TEST(JsonFile, UnparsableFileIsKeptAsideOnce) {
    const QString path = temp_root() + "/d/data.json";
    write_file(path, "[1, 2");
    auto r = jsonfile::read(path);
    EXPECT_EQ(r.status, jsonfile::ReadStatus::Unreadable);
    ASSERT_FALSE(r.kept_as.isEmpty());
    EXPECT_EQ(read_file(r.kept_as), "[1, 2");
    // Read again: no second copy, the first one is named.
    EXPECT_EQ(jsonfile::read(path).kept_as, r.kept_as);
    EXPECT_EQ(QDir(temp_root() + "/d").entryList({"data.json.corrupt-*"}, QDir::Files).size(), 1);
    EXPECT_EQ(jsonfile::read(temp_root() + "/none.json").status, jsonfile::ReadStatus::Missing);
}

// Whoever keeps a file aside notes it, once per copy, for the windows to tell the user.
TEST(JsonFile, KeptAsideFilesAreNotedForTheUser) {
    (void)files::take_kept_aside();
    const QString garbage = temp_root() + "/n/garbage.json";
    const QString object = temp_root() + "/n/object.json";
    write_file(garbage, "{oops");
    write_file(object, "{\"a\": 1}");
    const QString copy = jsonfile::read(garbage).kept_as;
    (void)jsonfile::read(garbage);
    const QString other = jsonfile::keep_aside_once(object);
    EXPECT_EQ(jsonfile::keep_aside_once(object), other);
    const QString quiet = files::keep_aside(object, false);
    ASSERT_FALSE(quiet.isEmpty());
    const auto notes = files::take_kept_aside();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].original, garbage);
    EXPECT_EQ(notes[0].copy, copy);
    EXPECT_EQ(notes[1].original, object);
    EXPECT_EQ(notes[1].copy, other);
    EXPECT_TRUE(files::take_kept_aside().empty());
    EXPECT_TRUE(jsonfile::keep_aside_once(temp_root() + "/n/missing.json").isEmpty());
}

TEST(AtomicFile, FailedWriteLeavesOldContentAndNoTemporaryFiles) {
    const QString path = temp_root() + "/f.txt";
    ASSERT_TRUE(files::write_atomic(path, "one"));
    files::set_write_failure_hook([](const QString&) { return true; });
    QString err;
    EXPECT_FALSE(files::write_atomic(path, "two", &err));
    EXPECT_FALSE(err.isEmpty());
    files::set_write_failure_hook(nullptr);
    EXPECT_EQ(read_file(path), "one");
    // A folder in the way makes the rename fail for real.
    const QString dirpath = temp_root() + "/adir";
    QDir().mkpath(dirpath + "/inner");
    EXPECT_FALSE(files::write_atomic(dirpath, "x", &err));
    EXPECT_EQ(QDir(temp_root()).entryList({".*tmp*"}, QDir::Files | QDir::Hidden).size(), 0);
}

TEST(Secret, RoundTripAndDamage) {
    std::string stored, back;
    ASSERT_TRUE(secret::protect("密码 pw-Secret-42", &stored));
    EXPECT_TRUE(secret::is_protected(stored));
    EXPECT_EQ(stored.find("Secret-42"), std::string::npos);
    ASSERT_TRUE(secret::unprotect(stored, &back));
    EXPECT_EQ(back, "密码 pw-Secret-42");
    std::string other;
    ASSERT_TRUE(secret::protect("密码 pw-Secret-42", &other));
    EXPECT_NE(other, stored);  // fresh nonce each time
    EXPECT_TRUE(secret::unprotect("plain", &back));
    EXPECT_EQ(back, "plain");
    stored[20] = stored[20] == 'A' ? 'B' : 'A';
    QString err;
    EXPECT_FALSE(secret::unprotect(stored, &back, &err));
    EXPECT_FALSE(err.isEmpty());
}

TEST(Env, TableAndDotenv) {
    env::set("LUMO_A", "keep");
    const QString path = temp_root() + "/.env";
    write_file(
        path,
        "# comment\nLUMO_A=new\nexport LUMO_B = \"two words\" \nLUMO_C=x # note\n\nbad line\nLUMO_D='q#'\n");
    EXPECT_EQ(env::load_dotenv(path), 4);
    EXPECT_EQ(env::value("LUMO_A"), "keep");
    EXPECT_EQ(env::value("LUMO_B"), "two words");
    EXPECT_EQ(env::value("LUMO_C"), "x");
    EXPECT_EQ(env::value("LUMO_D"), "q#");
    env::load_dotenv(path, true);
    EXPECT_EQ(env::value("LUMO_A"), "new");
    EXPECT_EQ(env::load_dotenv(temp_root() + "/missing"), 0);
}

TEST(Logging, PythonLikeLineFormat) {
    clock::freeze(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 67)));
    EXPECT_EQ(logging::format_line(QtWarningMsg, "storage", "坏了"),
              QString::fromUtf8("2026-01-02 03:04:05,067 - storage - WARNING - 坏了"));
    EXPECT_TRUE(logging::format_line(QtCriticalMsg, "x", "m").contains(" - ERROR - "));
    EXPECT_TRUE(logging::format_line(QtInfoMsg, "x", "m").contains(" - INFO - "));
    const QString log = temp_root() + "/ai_control.log";
    ASSERT_TRUE(logging::add_file_sink(log));
    qInfo("hello sink");
    logging::clear_file_sinks();
    EXPECT_TRUE(read_file(log).contains("- root - INFO - hello sink"));
}

TEST(Clock, FreezeAndAdvance) {
    const QDateTime t(QDate(2026, 5, 1), QTime(8, 0));
    clock::freeze(t);
    clock::advance_ms(61000);
    EXPECT_EQ(clock::now(), t.addSecs(61));
    clock::unfreeze();
    EXPECT_LE(qAbs(clock::now().secsTo(QDateTime::currentDateTime())), 2);
}
