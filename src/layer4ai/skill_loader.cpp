/*
 * Reads SKILL.md files from per-skill folders under a workspace and turns their optional YAML
 * front matter into JSON values that both the loader and the skill index use. Text goes from raw
 * bytes through decode, then split_front_matter, then parse_front_matter. Along the way, to_json
 * limits the YAML tree by node count and depth, and resolve_plain gives plain scalars their types.
 * SkillsLoader reads the folder and its files again on every call, so listings, summaries,
 * always-on skills and context bodies match the disk at that moment. install_default_skills copies
 * the compiled-in skills to disk once, and make_skills_provider runs it before wrapping a loader
 * in the agent's SkillsProvider interface.
 */
#include "layer4ai/skill_loader.h"

#include <yaml-cpp/yaml.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "layer4ai/agent_interfaces.h"
#include "platform/atomic_file.h"
#include "platform/text_util.h"

Q_LOGGING_CATEGORY(lcSkillLoader, "skill_loader")

// The shipped skills are compiled into the library; a static library needs its resources
// registered by hand, and only from the global namespace.
static void init_default_skill_resources() {
    Q_INIT_RESOURCE(default_skills);
}

namespace lumora::ai {
namespace skill_md {
namespace {

// Aliases can make a tiny block expand into a huge tree; a skill's front matter is a handful
// of keys, so anything this large is refused rather than converted.
constexpr int kMaxYamlNodes = 20000;
// An alias may also point back into its own anchor, which makes the tree cyclic.
constexpr int kMaxYamlDepth = 64;

// True when a closing "---" line begins at p, written either as "\n---" (4 characters) or
// "\r\n---" (5). The caller uses that length to step past it. Only the start of the line is
// checked, so "----" or "--- x" also close a block.
bool is_closing_at(const QString& t, int p) {
    const int n = t.size();
    if (p + 4 <= n && t[p] == QLatin1Char('\n') && t.midRef(p + 1, 3) == QLatin1String("---")) return true;
    return p + 5 <= n && t[p] == QLatin1Char('\r') && t[p + 1] == QLatin1Char('\n') &&
           t.midRef(p + 2, 3) == QLatin1String("---");
}

// Accepts YAML 1.1 decimal integers with an optional sign and underscores, but no leading zero.
// "1_000" and "-7" match; "007" does not and stays text.
const QRegularExpression& int_re() {
    static const QRegularExpression re(QStringLiteral("\\A[-+]?(0|[1-9][0-9_]*)\\z"));
    return re;
}
// YAML 1.1 floats need a dot, and an exponent needs a sign. "1.5e+3", "1." and ".5" match, while
// "1e3" and "1.5e3" do not and stay text. The .inf and .nan spellings are accepted in their three
// case forms.
const QRegularExpression& float_re() {
    static const QRegularExpression re(QStringLiteral(
        "\\A(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?"
        "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))\\z"));
    return re;
}

// Gives a plain scalar its YAML 1.1 type, trying in this order: null words and the empty string,
// boolean words, decimal integers, hexadecimal, floats, and otherwise the text itself. Underscores
// are removed before conversion, so "1_000" gives 1000 and "0x1F" gives 31.
json resolve_plain(const std::string& s) {
    static const std::set<std::string> trues = {"yes",  "Yes", "YES", "true", "True",
                                                "TRUE", "on",  "On",  "ON"};
    static const std::set<std::string> falses = {"no",    "No",  "NO",  "false", "False",
                                                 "FALSE", "off", "Off", "OFF"};
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (trues.count(s)) return true;
    if (falses.count(s)) return false;
    const QString q = QString::fromStdString(s);
    if (int_re().match(q).hasMatch()) {
        QString digits = q;
        digits.remove(QLatin1Char('_'));
        bool ok = false;
        const qlonglong v = digits.toLongLong(&ok, 10);
        if (ok) return static_cast<long long>(v);
        return s;  // beyond 64 bits: kept as text rather than rounded
    }
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        QString digits = q.mid(2);
        digits.remove(QLatin1Char('_'));
        bool ok = false;
        const qlonglong v = digits.toLongLong(&ok, 16);
        // A bare "0x" or "0x_" leaves no digits and stays text.
        if (ok && !digits.isEmpty()) return static_cast<long long>(v);
        return s;
    }
    if (float_re().match(q).hasMatch()) {
        QString t = q;
        t.remove(QLatin1Char('_'));
        // The float pattern has already limited the spellings; this only decides the value, so
        // "-.inf" gives negative infinity and "+.inf" positive.
        if (t.endsWith(QLatin1String("inf"), Qt::CaseInsensitive))
            return t.startsWith(QLatin1Char('-')) ? -INFINITY : INFINITY;
        if (t.endsWith(QLatin1String("nan"), Qt::CaseInsensitive)) return NAN;
        return t.toDouble();
    }
    return s;
}

// Converts a YAML node recursively. budget is shared by the whole walk and drops by one for each
// node visited, so an alias referenced many times is counted every time it is expanded. depth
// grows by one for each sequence or mapping level. Going past either limit throws rather than
// returning a partial tree.
json to_json(const YAML::Node& node, int& budget, int depth = 0) {
    if (--budget < 0) throw FrontMatterError("front matter is too large");
    if (depth > kMaxYamlDepth) throw FrontMatterError("front matter is nested too deeply");
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return nullptr;
        case YAML::NodeType::Scalar: {
            const std::string& tag = node.Tag();
            const std::string& s = node.Scalar();
            // In yaml-cpp a plain scalar carries the non-specific tag "?". A quoted scalar does
            // not, so it falls through to the text return below.
            if (tag == "?") return resolve_plain(s);
            // An explicit core tag is resolved with the plain rules too, and a value that does not
            // fit comes back as text, so "!!int abc" gives "abc".
            if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
                json v = resolve_plain(s);
                return v;
            }
            return s;
        }
        case YAML::NodeType::Sequence: {
            json out = json::array();
            for (const auto& item : node) out.push_back(to_json(item, budget, depth + 1));
            return out;
        }
        case YAML::NodeType::Map: {
            json out = json::object();
            // Scalar keys are used as written, so a key "1" or "yes" stays text. A later duplicate
            // key overwrites the earlier value.
            for (const auto& kv : node) {
                std::string key;
                if (kv.first.IsScalar()) {
                    key = kv.first.Scalar();
                } else {
                    // A sequence or mapping used as a key becomes its compact JSON dump, with
                    // invalid UTF-8 replaced rather than throwing.
                    key = to_json(kv.first, budget, depth + 1)
                              .dump(-1, ' ', false, json::error_handler_t::replace);
                }
                out[key] = to_json(kv.second, budget, depth + 1);
            }
            return out;
        }
    }
    return nullptr;
}

}  // namespace

// Worked example: for "---\nkey: v\n---\nbody" the opening run ends at 4 and the only start is 4.
// The closing "\n---" sits at 10, so yaml is "key: v", and body_start skips the line feed after
// the dashes to land on 15. A text like "----" or "--- title" has no line feed in its opening run
// and so has no block.
std::optional<FrontMatterSplit> split_front_matter(const QString& t) {
    if (!t.startsWith(QLatin1String("---"))) return std::nullopt;
    const int n = t.size();
    int run_end = 3;
    while (run_end < n && t[run_end].isSpace()) ++run_end;
    // The opening line may be followed by blank lines; the block then starts after one of
    // their line feeds, the latest one that still leaves a closing line after it.
    std::vector<int> starts;
    for (int k = 3; k < run_end; ++k)
        if (t[k] == QLatin1Char('\n')) starts.push_back(k + 1);
    if (starts.empty()) return std::nullopt;
    // Taking the last closing line first settles which starts are usable. The closing line
    // actually used is the first one after the chosen start, which keeps the block as short as
    // possible.
    const int last_closing = t.lastIndexOf(QLatin1String("\n---"));
    if (last_closing < 0) return std::nullopt;
    int g = -1;
    // For "---\n\n---\nbody" the starts are 4 and 5 and the last closing is at 4, so start 4 is
    // chosen and the block is empty.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        if (*it <= last_closing) {
            g = *it;
            break;
        }
    }
    if (g < 0) return std::nullopt;
    const int q = t.indexOf(QLatin1String("\n---"), g);
    int p = q;
    // When the closing line follows a CRLF, p moves back onto the "\r" so it is not left at the
    // end of the yaml text.
    if (q - 1 >= g && is_closing_at(t, q - 1)) p = q - 1;
    // e passes the 4 or 5 characters of the line break and dashes, then all white space after
    // them, including further blank lines.
    int e = p + (t[p] == QLatin1Char('\r') ? 5 : 4);
    while (e < n && t[e].isSpace()) ++e;
    return FrontMatterSplit{t.mid(g, p - g), e};
}

// Without a block the text comes back untrimmed; with one, the body is trimmed on both sides.
QString strip_front_matter(const QString& text) {
    const auto split = split_front_matter(text);
    if (!split) return text;
    return text.mid(split->body_start).trimmed();
}

// An empty block parses to a null root and is refused as not a mapping, so read_front_matter
// yields nothing for it. YAML errors raised while walking the tree are converted too, so callers
// only need to catch FrontMatterError.
json parse_front_matter(const QString& yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(yaml.toStdString());
    } catch (const YAML::Exception& e) {
        throw FrontMatterError(e.what());
    }
    if (!root.IsMap()) throw FrontMatterError("front matter is not a mapping");
    int budget = kMaxYamlNodes;
    try {
        return to_json(root, budget);
    } catch (const YAML::Exception& e) {
        throw FrontMatterError(e.what());
    }
}

// Parse failures are dropped here without a warning; get_skill_metadata is the path that reports
// them.
std::optional<json> read_front_matter(const QString& text) {
    const auto split = split_front_matter(text);
    if (!split) return std::nullopt;
    try {
        return parse_front_matter(split->yaml);
    } catch (const FrontMatterError&) {
        return std::nullopt;
    }
}

std::vector<std::string> table_tool_names(const QString& text) {
    // The closing bar is looked at, not taken, so "| `a` | `b` |" gives both names.
    static const QRegularExpression re(QStringLiteral("\\| `([^`\\r\\n]+)` (?=\\|)"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    // The pattern requires exactly one space on each side of the backticked name, so "|`a`|"
    // yields nothing.
    std::vector<std::string> names;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (!name.startsWith(QLatin1Char('-'))) names.push_back(name.toStdString());
    }
    return names;
}

// Only the first qualifying line is used. It is cut at its first full-width stop "。" wherever that
// falls, so a long sentence ending in one is not limited to 60 characters.
std::string trigger_hint(const QString& text) {
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("---")) || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QLatin1Char('|')))
            continue;
        const int stop = line.indexOf(QStringLiteral("。"));
        return (stop >= 0 ? line.left(stop) : text::left(line, 60)).toStdString();
    }
    return std::string();
}

// Floats are printed the way Python prints them: nan, inf and -inf are spelled out, and a dump
// with no '.' or 'e' gets ".0" added so a whole-valued float never reads as an integer.
std::optional<std::string> scalar_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::string(value.get<bool>() ? "True" : "False");
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return std::string("nan");
        if (std::isinf(d)) return std::string(d > 0 ? "inf" : "-inf");
        std::string s = value.dump();
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }
    return std::nullopt;
}

// Arrays and objects are truthy when non-empty. Any non-empty string counts as true, so a quoted
// always: 'no' is true while a plain always: no is false.
bool truthy(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

// The byte order mark is removed before checking, so it never counts as content. The error message
// is formatted into a fixed 160-byte buffer, so a long reason is cut short.
QString decode(const QByteArray& bytes) {
    std::string s = bytes.toStdString();
    if (s.rfind("\xEF\xBB\xBF", 0) == 0) s.erase(0, 3);
    if (const auto fault = text::first_utf8_fault(s)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      fault->byte, fault->position, fault->reason);
        throw FrontMatterError(buf);
    }
    return QString::fromStdString(s);
}

}  // namespace skill_md

namespace {

// Only a plain folder name can name a skill: a name with a path in it must not reach a file
// outside the skills folder.
bool is_skill_name(const std::string& name) {
    // Hidden names such as ".git" are still accepted; only the two dot entries, path separators
    // and NUL are refused.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// A broken skill file is reported once per problem, not on every model call.
void warn_once(const QString& message) {
    // The set of seen messages lasts for the whole process and grows with each distinct message.
    // The lock covers only the insert, so logging runs outside it.
    static std::mutex mutex;
    static std::set<QString> seen;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!seen.insert(message).second) return;
    }
    qCWarning(lcSkillLoader).noquote() << message;
}

}  // namespace

// skills_dir_ is the subfolder joined onto the workspace; nothing is read until a method is
// called.
SkillsLoader::SkillsLoader(const QString& workspace, const QString& skills_subdir,
                           std::set<std::string> disabled)
    : workspace_(workspace),
      skills_dir_(QDir(workspace).filePath(skills_subdir)),
      disabled_(std::move(disabled)) {}

std::vector<SkillEntry> SkillsLoader::list_skills() const {
    std::vector<SkillEntry> entries;
    const QDir dir(skills_dir_);
    if (!dir.exists()) return entries;
    // Hidden folders are listed too. A folder counts only when the SKILL.md inside it is a regular
    // file, and a disabled name must equal the folder name exactly.
    const auto folders = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& folder : folders) {
        const QString file = folder.absoluteFilePath() + QStringLiteral("/SKILL.md");
        if (!QFileInfo(file).isFile()) continue;
        const std::string name = folder.fileName().toStdString();
        if (disabled_.count(name)) continue;
        entries.push_back(SkillEntry{name, file, "local"});
    }
    // Sorted in byte-wise std::string order, so uppercase names come before lowercase ones.
    std::sort(entries.begin(), entries.end(),
              [](const SkillEntry& a, const SkillEntry& b) { return a.name < b.name; });
    return entries;
}

// Disabled names are not checked here, so load_skill and load_skills_for_context still read a
// disabled skill that is asked for by name. Read and decode failures are warned once per distinct
// message and give nothing.
std::optional<QString> SkillsLoader::read_text(const std::string& name) const {
    if (!is_skill_name(name)) return std::nullopt;
    const QString path =
        skills_dir_ + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral("/SKILL.md");
    if (!QFileInfo(path).isFile()) return std::nullopt;
    QByteArray bytes;
    QString error;
    if (!files::read_all(path, &bytes, &error)) {
        warn_once(QStringLiteral("读取技能文件失败 %1: %2").arg(path, error));
        return std::nullopt;
    }
    try {
        return skill_md::decode(bytes);
    } catch (const skill_md::FrontMatterError& e) {
        warn_once(QStringLiteral("读取技能文件失败 %1: %2").arg(path, QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

std::optional<std::string> SkillsLoader::load_skill(const std::string& name) const {
    const auto text = read_text(name);
    if (!text) return std::nullopt;
    return text->toStdString();
}

// A name whose file is missing or unreadable is skipped without leaving a separator. For a,
// missing, b the result is the a section, then "\n\n---\n\n", then the b section.
std::string SkillsLoader::load_skills_for_context(const std::vector<std::string>& names) const {
    std::string out;
    bool first = true;
    for (const std::string& name : names) {
        const auto text = read_text(name);
        if (!text) continue;
        if (!first) out += "\n\n---\n\n";
        first = false;
        out += "### Skill: " + name + "\n\n" + skill_md::strip_front_matter(*text).toStdString();
    }
    return out;
}

// Each listed skill's file is read again for its metadata. The description falls back to the
// folder name when the front matter is missing or bad, or when description is null, a list, a
// mapping or empty text.
std::string SkillsLoader::build_skills_summary() const {
    std::string out;
    for (const SkillEntry& entry : list_skills()) {
        std::string desc = entry.name;
        if (const auto meta = get_skill_metadata(entry.name)) {
            const auto it = meta->find("description");
            if (it != meta->end()) {
                const auto text = skill_md::scalar_text(*it);
                if (text && !text->empty()) desc = *text;
            }
        }
        if (!out.empty()) out += '\n';
        out += "- **" + entry.name + "** — " + desc;
    }
    return out;
}

// Names come out in list_skills order. always is tested for Python truthiness, so always: 1 or
// always: yes selects a skill and a missing key does not.
std::vector<std::string> SkillsLoader::get_always_skills() const {
    std::vector<std::string> names;
    for (const SkillEntry& entry : list_skills()) {
        const auto meta = get_skill_metadata(entry.name);
        if (!meta) continue;
        const auto it = meta->find("always");
        if (it != meta->end() && skill_md::truthy(*it)) names.push_back(entry.name);
    }
    return names;
}

// A file with no front matter block gives nothing silently; only a block that fails to parse
// produces a warning.
std::optional<json> SkillsLoader::get_skill_metadata(const std::string& name) const {
    const auto text = read_text(name);
    if (!text) return std::nullopt;
    const auto split = skill_md::split_front_matter(*text);
    if (!split) return std::nullopt;
    try {
        return skill_md::parse_front_matter(split->yaml);
    } catch (const skill_md::FrontMatterError& e) {
        warn_once(QStringLiteral("技能 %1 的元数据无效: %2")
                      .arg(QString::fromStdString(name), QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

// Each top-level folder in the compiled-in resource tree is one skill name.
std::vector<std::string> default_skill_names() {
    init_default_skill_resources();
    std::vector<std::string> names;
    for (const QFileInfo& info : QDir(QStringLiteral(":/default_skills")).entryInfoList(QDir::Dirs))
        names.push_back(info.fileName().toStdString());
    std::sort(names.begin(), names.end());
    return names;
}

// The function-local mutex serialises concurrent first runs within this process only. Any existing
// entry at the target path, whether a folder or not, counts as already installed.
bool install_default_skills(const QString& workspace, QString* error) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    init_default_skill_resources();
    const QString parent = QDir(workspace).filePath(QStringLiteral("knowledge_files"));
    const QString target = parent + QStringLiteral("/skills");
    if (QFileInfo::exists(target)) return true;
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        qCWarning(lcSkillLoader).noquote() << QStringLiteral("安装默认技能失败: %1").arg(why);
        return false;
    };
    if (!QDir().mkpath(parent)) return fail(QStringLiteral("无法创建目录 %1").arg(parent));
    // Built aside and renamed into place, so an interrupted first run leaves no half-filled
    // skills folder that would then count as the user's own.
    QTemporaryDir staging(parent + QStringLiteral("/.skills-install-XXXXXX"));
    if (!staging.isValid()) return fail(staging.errorString());
    const QString root = QStringLiteral(":/default_skills");
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // Removing the ":/default_skills" prefix from the resource path gives the same relative
        // layout inside the staging folder.
        const QString dest = staging.path() + source.mid(root.size());
        // A failed mkpath is not checked here; the write that follows then fails and reports its
        // own error.
        QDir().mkpath(QFileInfo(dest).absolutePath());
        QByteArray bytes;
        QString why;
        // Returning through fail lets staging's destructor delete the partial copy.
        if (!files::read_all(source, &bytes, &why) || !files::write_atomic(dest, bytes, &why))
            return fail(why);
    }
    // If the rename fails because another process put a folder there first, that folder is taken
    // as the install and the staging copy is discarded.
    if (!QDir().rename(staging.path(), target)) {
        if (QFileInfo::exists(target)) return true;
        return fail(QStringLiteral("无法创建目录 %1").arg(target));
    }
    // After a successful rename the staging path names nothing, so automatic removal is switched
    // off.
    staging.setAutoRemove(false);
    qCInfo(lcSkillLoader).noquote() << QStringLiteral("已安装默认技能到 %1").arg(target);
    return true;
}

namespace {

// Adapts SkillsLoader to the agent's SkillsProvider interface. Every call passes straight through,
// so each one reads the skills folder again.
class LoaderSkillsProvider : public SkillsProvider {
  public:
    explicit LoaderSkillsProvider(const QString& workspace) : loader_(workspace) {}
    std::size_t skill_count() override { return loader_.list_skills().size(); }
    std::string build_skills_summary() override { return loader_.build_skills_summary(); }
    std::vector<std::string> get_always_skills() override { return loader_.get_always_skills(); }
    std::string load_skills_for_context(const std::vector<std::string>& names) override {
        return loader_.load_skills_for_context(names);
    }

  private:
    SkillsLoader loader_;
};

}  // namespace

// The install result is ignored because a failure has already been logged. The provider is still
// built, and it lists nothing while the folder is missing.
std::shared_ptr<SkillsProvider> make_skills_provider(const QString& workspace) {
    install_default_skills(workspace);
    return std::make_shared<LoaderSkillsProvider>(workspace);
}

}  // namespace lumora::ai
