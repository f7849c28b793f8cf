// SKILL.md files are written by users and shared between them: the front-matter split, the
// YAML reading and the table and hint scans must take any bytes without crashing or hanging.
// The linear front-matter scan is also checked against the rule written as a regular
// expression, on inputs small enough for the expression's backtracking.
#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <cstdint>

#include "fuzz_support.h"
#include "layer4ai/skill_loader.h"

using namespace lumora::ai;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QString text;
    try {
        text = skill_md::decode(bytes);
    } catch (const skill_md::FrontMatterError&) {
        text = QString::fromUtf8(bytes);
    }

    const auto split = skill_md::split_front_matter(text);
    if (size <= 2048) {
        static const QRegularExpression re(
            QStringLiteral("\\A---\\s*\\r?\\n(.*?)\\r?\\n---\\s*\\r?\\n?"),
            QRegularExpression::DotMatchesEverythingOption | QRegularExpression::UseUnicodePropertiesOption);
        const auto m = re.match(text);
        if (m.hasMatch() != split.has_value()) lumora::fuzzing::broken("front matter found by one rule only");
        if (split && (m.captured(1) != split->yaml || m.capturedEnd(0) != split->body_start))
            lumora::fuzzing::broken("front matter split differs", split->yaml.toStdString());
    }
    if (split) {
        try {
            const lumora::json meta = skill_md::parse_front_matter(split->yaml);
            for (const auto& item : meta.items()) {
                (void)skill_md::scalar_text(item.value());
                (void)skill_md::truthy(item.value());
            }
        } catch (const skill_md::FrontMatterError&) {
        }
    }
    (void)skill_md::strip_front_matter(text);
    (void)skill_md::table_tool_names(text);
    (void)skill_md::trigger_hint(text);
    return 0;
}
